#include "core/DownloadClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/Log.h"
#include "core/OpenBeneath.h"

namespace quarn {
namespace {

// One place for every run on the machine, whoever runs it and with whatever
// state directory: shared memory, which a service's private /tmp does not hide.
constexpr const char* kClaimsFile = "/dev/shm/tovrell-download-claims";
constexpr const char* kClaimsFileElsewhere = "/tmp/tovrell-download-claims";

// The byte that stands for a file. Two files meeting on one byte only make
// one of them look claimed, which renames a download rather than losing one.
std::uint64_t byteOf(dev_t device, ino_t inode) {
    auto mix = [](std::uint64_t x) {
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    };
    return mix(mix(static_cast<std::uint64_t>(device)) ^ static_cast<std::uint64_t>(inode)) &
           ((std::uint64_t{1} << 62) - 1);
}

struct flock byteLock(short type, std::uint64_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(byte);
    lock.l_len = 1;
    return lock;
}

struct Claims {
    std::mutex mutex;
    int fd = -1;
    pid_t openedBy = 0;
    bool warned = false;
    // This process's claims, by byte: how many holders each has.
    std::map<std::uint64_t, int> held;
};

Claims& claims() {
    static Claims* all = new Claims;  // used by holders torn down at exit
    return *all;
}

int openClaimsFile(const char* path) {
    int fd;
    do fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        // Every user's runs lock it: the umask must not keep them out.
        if (fd >= 0)
            (void)::fchmod(fd, 0666);
        else if (errno == EEXIST)
            fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The claims file's descriptor, -1 when there is none to be had; `all.mutex` held.
int claimsFd(Claims& all) {
    // A child made by fork shares the parent's open file description, whose
    // locks are the parent's: it takes one of its own, and holds nothing yet.
    if (all.fd >= 0 && all.openedBy == ::getpid()) return all.fd;
    if (all.fd >= 0) {
        ::close(all.fd);
        all.fd = -1;
        all.held.clear();
    }
    struct stat st {};
    const bool shared = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
    all.fd = openClaimsFile(shared ? kClaimsFile : kClaimsFileElsewhere);
    all.openedBy = ::getpid();
    if (all.fd < 0 && !all.warned) {
        all.warned = true;
        log::warn("Cannot open {}: a paused download's files are not held against other runs",
                  shared ? kClaimsFile : kClaimsFileElsewhere);
    }
    return all.fd;
}

std::error_code claimByte(std::uint64_t byte) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    const int fd = claimsFd(all);
    auto found = all.held.find(byte);
    if (found != all.held.end()) {
        ++found->second;
        return {};
    }
    if (fd >= 0) {
        struct flock lock = byteLock(F_WRLCK, byte);
        int result;
        do result = ::fcntl(fd, F_OFD_SETLK, &lock);
        while (result < 0 && errno == EINTR);
        if (result < 0 && (errno == EAGAIN || errno == EACCES)) return PathRefusal::WrittenElsewhere;
        // Without the lock the download still runs, held only while its file is open.
    }
    all.held.emplace(byte, 1);
    return {};
}

void unclaimByte(std::uint64_t byte) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    auto found = all.held.find(byte);
    if (found == all.held.end() || --found->second > 0) return;
    all.held.erase(found);
    if (all.fd >= 0 && all.openedBy == ::getpid()) {
        struct flock lock = byteLock(F_UNLCK, byte);
        (void)::fcntl(all.fd, F_OFD_SETLK, &lock);
    }
}

}  // namespace

DownloadClaim::DownloadClaim(DownloadClaim&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

DownloadClaim& DownloadClaim::operator=(DownloadClaim&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

DownloadClaim::~DownloadClaim() {
    release();
}

std::error_code DownloadClaim::add(dev_t device, ino_t inode) {
    const std::uint64_t byte = byteOf(device, inode);
    if (bytes_.count(byte)) return {};
    if (auto ec = claimByte(byte)) return ec;
    bytes_.insert(byte);
    return {};
}

std::error_code DownloadClaim::add(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {errno, std::system_category()};
    if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
    return add(st.st_dev, st.st_ino);
}

void DownloadClaim::release() {
    for (std::uint64_t byte : std::exchange(bytes_, {})) unclaimByte(byte);
}

std::error_code claimFile(dev_t device, ino_t inode) {
    return claimByte(byteOf(device, inode));
}

void unclaimFile(dev_t device, ino_t inode) {
    unclaimByte(byteOf(device, inode));
}

bool claimedElsewhere(dev_t device, ino_t inode) {
    const std::uint64_t byte = byteOf(device, inode);
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    const int fd = claimsFd(all);
    if (fd < 0 || all.held.count(byte)) return false;
    // Locks of this description never conflict with it: what is found is another run's.
    struct flock lock = byteLock(F_WRLCK, byte);
    int result;
    do result = ::fcntl(fd, F_OFD_GETLK, &lock);
    while (result < 0 && errno == EINTR);
    return result == 0 && lock.l_type != F_UNLCK;
}

}  // namespace quarn
