#include "core/DownloadClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/OpenBeneath.h"

namespace quarn {
namespace {

// The kernel keeps the locks of one file in one list that every lock and
// test walks: spread over this many files, a claim meets only a share of
// the claims a user's other runs hold, at one descriptor per file.
constexpr int kLockFiles = 64;

// The claim key of a file. Its birth time is part of it: a file made later
// on a deleted one's inode number meets no claim of that one where the
// file system keeps births. Two files meeting on one key only make one of
// them look claimed, which renames a download rather than losing one.
std::uint64_t keyOf(const FileIdentity& file) {
    auto mix = [](std::uint64_t x) {
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    };
    return mix(mix(mix(static_cast<std::uint64_t>(file.device)) ^ static_cast<std::uint64_t>(file.inode)) ^
               static_cast<std::uint64_t>(file.born));
}

int lockFileOf(std::uint64_t key) {
    return static_cast<int>(key >> 58) % kLockFiles;
}

struct flock byteLock(short type, std::uint64_t key) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(key & ((std::uint64_t{1} << 58) - 1));
    lock.l_len = 1;
    return lock;
}

struct Claims {
    std::mutex mutex;
    std::array<int, kLockFiles> fds;
    bool opened = false;
    pid_t openedBy = 0;
    // This process's claims, by key: how many holders each has.
    std::map<std::uint64_t, int> held;
    // How many of them each lock file has: one with none left is let go of at once.
    std::array<int, kLockFiles> heldIn;
    Claims() {
        fds.fill(-1);
        heldIn.fill(0);
    }
};

Claims& claims() {
    static Claims* all = new Claims;  // used by holders torn down at exit
    return *all;
}

int openRetrying(int at, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(at, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// `name` in the directory open at `parent`, made when missing, as a
// directory of this user's that nobody else can open; -1 when what is there
// is anything else (another user's, a link, a file).
int ownDirectoryIn(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = openRetrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A directory at `path` that only its owner, `owner`, may change.
int trustedParent(const std::string& path, uid_t owner, bool othersMayOpen) {
    const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    struct stat st {};
    const mode_t closed = othersMayOpen ? 022 : 077;
    if (::fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & closed) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The directory that holds this user's claims, -1 when none can be had.
// Every run of the user must find the same one, a service started without a
// login session (so without a runtime directory) as well as a command in a
// terminal: first a place that is there from boot and that only this user
// can hold (root's own /run, a directory of the user's in /dev/shm); should
// another user have made that name first, the user's runtime directory,
// then the user's cache directory, which nobody else can write.
int claimsDirectory(std::string& tried) {
    const uid_t uid = ::geteuid();
    struct Place {
        int parent;
        std::string name;
        std::string shown;
    };
    std::vector<Place> places;
    if (uid == 0) places.push_back({trustedParent("/run", 0, true), "tovrell-claims", "/run/tovrell-claims"});
    const std::string shm = "tovrell-claims-" + std::to_string(uid);
    places.push_back({openRetrying(AT_FDCWD, "/dev/shm", O_RDONLY | O_DIRECTORY), shm, "/dev/shm/" + shm});
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        places.push_back(
            {trustedParent(runtime, uid, false), "tovrell-claims", std::string(runtime) + "/tovrell-claims"});
    const std::string user = "/run/user/" + std::to_string(uid);
    places.push_back({trustedParent(user, uid, false), "tovrell-claims", user + "/tovrell-claims"});
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        const std::string cache = std::string(home) + "/.cache";
        places.push_back({trustedParent(cache, uid, true), "tovrell-claims", cache + "/tovrell-claims"});
    }
    int found = -1;
    for (const Place& place : places) {
        if (found < 0 && place.parent >= 0) found = ownDirectoryIn(place.parent, place.name);
        if (tried.empty()) tried = place.shown;
        if (place.parent >= 0) ::close(place.parent);
    }
    return found;
}

bool openLockFiles(Claims& all) {
    std::string tried;
    const int dir = claimsDirectory(tried);
    bool ok = dir >= 0;
    for (int i = 0; i < kLockFiles && ok; ++i) {
        const std::string name = std::to_string(i);
        all.fds[i] = openRetrying(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        struct stat st {};
        ok = all.fds[i] >= 0 && ::fstat(all.fds[i], &st) == 0 && S_ISREG(st.st_mode) &&
             st.st_uid == ::geteuid();
    }
    if (dir >= 0) ::close(dir);
    if (ok) return true;
    for (int& fd : all.fds)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    log::warn(
        "Cannot keep download claims in {}, a directory of this user's: a paused download's files are "
        "not held against other runs",
        tried);
    return false;
}

// The lock file of `key`, -1 when there is none to be had; `all.mutex` held.
int lockFd(Claims& all, std::uint64_t key) {
    // A child made by fork shares the parent's open file descriptions, whose
    // locks are the parent's: it takes its own, and holds nothing yet.
    if (all.opened && all.openedBy != ::getpid()) {
        for (int& fd : all.fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        all.opened = false;
        all.held.clear();
        all.heldIn.fill(0);
    }
    if (!all.opened) {
        all.opened = true;
        all.openedBy = ::getpid();
        (void)openLockFiles(all);
    }
    return all.fds[lockFileOf(key)];
}

std::error_code claimKey(std::uint64_t key, bool made) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    const int fd = lockFd(all, key);
    auto found = all.held.find(key);
    if (found != all.held.end()) {
        ++found->second;
        return {};
    }
    if (fd >= 0) {
        struct flock lock = byteLock(F_WRLCK, key);
        int result;
        do result = ::fcntl(fd, F_OFD_SETLK, &lock);
        while (result < 0 && errno == EINTR);
        // A file just made is nobody else's, whatever claim its inode number still carries.
        if (result < 0 && (errno == EAGAIN || errno == EACCES) && !made) return PathRefusal::WrittenElsewhere;
        // Without the lock the download still runs, held only while its file is open.
    }
    all.held.emplace(key, 1);
    ++all.heldIn[lockFileOf(key)];
    return {};
}

// Each unlock walks its file's list too: a file with no claim of this
// process's left is let go of whole, in one walk however many there were.
void unclaimKeys(const std::set<std::uint64_t>& keys) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    std::vector<std::uint64_t> gone;
    for (std::uint64_t key : keys) {
        auto found = all.held.find(key);
        if (found == all.held.end() || --found->second > 0) continue;
        all.held.erase(found);
        --all.heldIn[lockFileOf(key)];
        gone.push_back(key);
    }
    if (!all.opened || all.openedBy != ::getpid()) return;
    std::array<bool, kLockFiles> whole{};
    for (std::uint64_t key : gone) {
        const int file = lockFileOf(key);
        if (all.fds[file] < 0 || whole[file]) continue;
        struct flock lock = byteLock(F_UNLCK, key);
        if (all.heldIn[file] == 0) {
            lock.l_start = 0;
            lock.l_len = 0;
            whole[file] = true;
        }
        (void)::fcntl(all.fds[file], F_OFD_SETLK, &lock);
    }
}

}  // namespace

DownloadClaim::DownloadClaim(DownloadClaim&& other) noexcept : keys_(std::exchange(other.keys_, {})) {}

DownloadClaim& DownloadClaim::operator=(DownloadClaim&& other) noexcept {
    if (this != &other) {
        release();
        keys_ = std::exchange(other.keys_, {});
    }
    return *this;
}

DownloadClaim::~DownloadClaim() {
    release();
}

std::error_code DownloadClaim::add(const FileIdentity& file, bool made) {
    const std::uint64_t key = keyOf(file);
    if (keys_.count(key)) return {};
    if (auto ec = claimKey(key, made)) return ec;
    keys_.insert(key);
    return {};
}

std::error_code DownloadClaim::add(const std::string& path) {
    if (const auto identity = fileIdentityIn(AT_FDCWD, path)) return add(*identity);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {errno, std::system_category()};
    return PathRefusal::NotRegular;
}

void DownloadClaim::release() {
    unclaimKeys(std::exchange(keys_, {}));
}

void DownloadClaim::remove(const std::string& path) {
    const auto identity = fileIdentityIn(AT_FDCWD, path);
    if (!identity) return;
    auto found = keys_.find(keyOf(*identity));
    if (found == keys_.end()) return;
    unclaimKeys({*found});
    keys_.erase(found);
}

std::error_code claimFile(const FileIdentity& file, bool made) {
    return claimKey(keyOf(file), made);
}

void unclaimFile(const FileIdentity& file) {
    unclaimKeys({keyOf(file)});
}

bool claimedElsewhere(const FileIdentity& file) {
    const std::uint64_t key = keyOf(file);
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    const int fd = lockFd(all, key);
    if (fd < 0 || all.held.count(key)) return false;
    // Locks of this description never conflict with it: what is found is another run's.
    struct flock lock = byteLock(F_WRLCK, key);
    int result;
    do result = ::fcntl(fd, F_OFD_GETLK, &lock);
    while (result < 0 && errno == EINTR);
    return result == 0 && lock.l_type != F_UNLCK;
}

}  // namespace quarn
