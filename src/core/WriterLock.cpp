#include "core/WriterLock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/DownloadClaim.h"
#include "core/OpenBeneath.h"

namespace quarn {
namespace {

// The files this process holds, each with a descriptor of its own that keeps
// the lock while any of its openings lives: a reopening finds the lock here
// instead of against itself.
struct Held {
    int fd = -1;
    int users = 0;
};

std::mutex heldMutex;
std::map<std::pair<std::int64_t, std::int64_t>, Held> heldFiles;

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

WriterLock::WriterLock(WriterLock&& other) noexcept
    : held_(std::exchange(other.held_, false)), file_(other.file_) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
        file_ = other.file_;
    }
    return *this;
}

WriterLock::~WriterLock() {
    release();
}

std::error_code WriterLock::acquire(int fd, bool made) {
    release();
    const auto file = fileIdentity(fd);
    if (!file) return {errno, std::system_category()};
    const std::pair key{file->device, file->inode};
    std::lock_guard guard(heldMutex);
    if (auto found = heldFiles.find(key); found != heldFiles.end()) {
        ++found->second.users;
    } else {
        // A paused download of another process holds its file by its claim alone.
        if (auto ec = claimFile(*file, made)) return ec;
        const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            const int error = errno;
            unclaimFile(*file);
            return {error, std::system_category()};
        }
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(kept, F_OFD_SETLK, &lock) < 0) {
            const int error = errno;
            ::close(kept);
            // A file system without such locks still takes the download.
            if (error != EINVAL && error != ENOLCK && error != EOPNOTSUPP) {
                unclaimFile(*file);
                if (error == EAGAIN || error == EACCES) return PathRefusal::WrittenElsewhere;
                return {error, std::system_category()};
            }
            heldFiles.emplace(key, Held{-1, 1});
        } else {
            heldFiles.emplace(key, Held{kept, 1});
        }
    }
    held_ = true;
    file_ = *file;
    return {};
}

WriterLock WriterLock::share() const {
    WriterLock copy;
    if (!held_) return copy;
    std::lock_guard guard(heldMutex);
    auto found = heldFiles.find({file_.device, file_.inode});
    if (found == heldFiles.end()) return copy;
    ++found->second.users;
    copy.held_ = true;
    copy.file_ = file_;
    return copy;
}

void WriterLock::release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard guard(heldMutex);
    auto found = heldFiles.find({file_.device, file_.inode});
    if (found == heldFiles.end() || --found->second.users > 0) return;
    if (found->second.fd >= 0) ::close(found->second.fd);
    heldFiles.erase(found);
    unclaimFile(file_);
}

namespace {

// The lock another holder has on the regular file at `path` (a link not
// followed) that keeps this program from taking a lock of `type`, if any;
// this program's own locks are not counted.
std::optional<struct flock> otherHoldersLock(const std::string& path, short type = F_WRLCK) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<struct flock> found;
    std::optional<FileIdentity> file;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (file = fileIdentity(fd))) {
        bool ours;
        {
            std::lock_guard guard(heldMutex);
            ours = heldFiles.count({file->device, file->inode}) > 0;
        }
        struct flock lock = wholeFile(type);
        if (!ours && claimedElsewhere(*file)) {
            // Claimed for a download's whole life, open or not: as a running one's lock.
            lock = wholeFile(F_WRLCK);
            lock.l_pid = -1;
            found = lock;
        } else if (!ours && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
            found = lock;
        }
    }
    ::close(fd);
    return found;
}

// A download holds an open file description's write lock on the whole file
// (such a lock reports no process); a read lock, a lock of a range or a
// process's own lock is some other program's.
bool isDownloadsLock(const struct flock& lock) {
    return lock.l_type == F_WRLCK && lock.l_pid == -1 && lock.l_start == 0 && lock.l_len == 0;
}

}  // namespace

LockHolder lockHolderOf(const std::string& path) {
    const auto lock = otherHoldersLock(path);
    if (!lock) return LockHolder::None;
    if (isDownloadsLock(*lock)) return LockHolder::AnotherDownload;
    // A reader's lock keeps writers out, never another reader.
    return otherHoldersLock(path, F_RDLCK) ? LockHolder::AnotherProgram : LockHolder::AnotherProgramReading;
}

std::string writtenElsewhereReason(const std::string& path) {
    const auto lock = otherHoldersLock(path);
    if (!lock) return {};
    if (isDownloadsLock(*lock)) return "is written by another running download";
    return lock->l_pid > 0 ? fmt::format("is locked by another program (process {})", lock->l_pid)
                           : "is locked by another program";
}

bool isWrittenElsewhere(const std::string& path) {
    return !writtenElsewhereReason(path).empty();
}

}  // namespace quarn
