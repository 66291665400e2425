#include "core/DownloadClaim.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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
// the claims a user's other runs hold.
constexpr int kLockFiles = 64;
// Files made together get neighbouring inode numbers: a group of this many
// numbers shares one lock file, so that a download of a few files needs one
// or two lock files open rather than one per file.
constexpr int kInodeGroupBits = 8;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << 58) - 1;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The claim key of a file: its lock file in the top bits, its byte below.
// Its birth time is part of the byte: a file made later on a deleted one's
// inode number meets no claim of that one where the file system keeps
// births. Two files meeting on one key only make one of them look claimed,
// which renames a download rather than losing one.
std::uint64_t keyOf(const FileIdentity& file) {
    const auto device = static_cast<std::uint64_t>(file.device);
    const auto inode = static_cast<std::uint64_t>(file.inode);
    const std::uint64_t lockFile = mix(mix(device) ^ (inode >> kInodeGroupBits)) % kLockFiles;
    const std::uint64_t byte = mix(mix(mix(device) ^ inode) ^ static_cast<std::uint64_t>(file.born));
    return lockFile << 58 | (byte & kOffsetMask);
}

int lockFileOf(std::uint64_t key) {
    return static_cast<int>(key >> 58);
}

struct flock byteLock(short type, std::uint64_t key) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(key & kOffsetMask);
    lock.l_len = 1;
    return lock;
}

int openRetrying(int at, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(at, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int lockRetrying(int fd, int command, struct flock& lock) {
    int result;
    do result = ::fcntl(fd, command, &lock);
    while (result < 0 && errno == EINTR);
    return result;
}

// Why a place or a lock file could not be had, as a warning says it.
std::string causeOf(int error) {
    if (error == EMFILE) return "this process has reached its limit of open file descriptors";
    if (error == ENFILE) return "the system has reached its limit of open files";
    if (error == ENOSPC) return "the file system that holds it has no space or no inodes left";
    if (error == EDQUOT) return "this user's disk quota is used up";
    return std::strerror(error);
}

// The directory that holds a user's claims: where it is and which one it is.
struct Place {
    std::string path;
    std::int64_t device = 0;
    std::int64_t inode = 0;
};

// `name` in the directory open at `parent`, made when missing, as a
// directory of this user's that nobody else can open; -1 with errno set
// when what is there is anything else (another user's, a link, a file).
int ownDirectoryIn(int parent, const std::string& name, Place& place) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = openRetrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    place.device = static_cast<std::int64_t>(st.st_dev);
    place.inode = static_cast<std::int64_t>(st.st_ino);
    return fd;
}

// A directory at `path` owned by `owner` that nobody else may change
// (`closed` names the mode bits others must not have); -1 with errno set.
int trustedDirectory(int at, const std::string& path, uid_t owner, mode_t closed) {
    const int fd = openRetrying(at, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & closed) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The home directory of the user `uid` as the account names it: the same
// for every run of the user, whatever its environment says.
std::string homeOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// Where this user's claims live, chosen from the user id alone so that every
// run of the user finds the same place: a service started at boot without a
// login session, a command in a terminal, `su -` or `runuser`, whatever
// XDG_RUNTIME_DIR, HOME or /run/user say. Root's is /run/tovrell-claims;
// another user's is tovrell-claims in the cache directory of the home
// directory the account names, which nobody else can write, and which
// logind's removal of a user's IPC objects at logout leaves alone. An
// account without a usable home directory keeps its claims in /dev/shm,
// and says so, since a run that can reach the home does not meet them.
// -1 with `why` set when no place can be had.
int claimsDirectory(Place& place, std::string& why, std::string& fallback) {
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        place.path = "/run/tovrell-claims";
        const int run = trustedDirectory(AT_FDCWD, "/run", 0, 022);
        int fd = run >= 0 ? ownDirectoryIn(run, "tovrell-claims", place) : -1;
        const int error = errno;
        if (run >= 0) ::close(run);
        if (fd < 0) why = causeOf(error);
        return fd;
    }
    const std::string home = homeOf(uid);
    int error = ENOENT;
    if (!home.empty()) {
        place.path = home + "/.cache/tovrell-claims";
        const int homeFd = trustedDirectory(AT_FDCWD, home, uid, 002);
        error = errno;
        if (homeFd >= 0) {
            if (::mkdirat(homeFd, ".cache", 0700) != 0 && errno != EEXIST) {
                error = errno;
                ::close(homeFd);
                why = causeOf(error);
                return -1;
            }
            // A cache directory the user has linked elsewhere is followed: only the user can make the link.
            const int cache = trustedDirectory(homeFd, ".cache", uid, 022);
            error = errno;
            ::close(homeFd);
            int fd = cache >= 0 ? ownDirectoryIn(cache, "tovrell-claims", place) : -1;
            if (cache >= 0) {
                error = errno;
                ::close(cache);
            }
            if (fd < 0) why = causeOf(error);
            return fd;
        }
    }
    // No home of the user's to hold them: an account that has none, or one another user owns.
    fallback = home.empty() ? "this user has no home directory"
                            : "the home directory " + home + " " +
                                  (error == EPERM ? "is not this user's alone"
                                                  : "cannot be opened (" + causeOf(error) + ")");
    place.path = "/dev/shm/tovrell-claims-" + std::to_string(uid);
    const int shm = openRetrying(AT_FDCWD, "/dev/shm", O_RDONLY | O_DIRECTORY);
    int fd = shm >= 0 ? ownDirectoryIn(shm, place.path.substr(9), place) : -1;
    error = errno;
    if (shm >= 0) ::close(shm);
    if (fd < 0) why = causeOf(error);
    return fd;
}

struct Claims {
    std::mutex mutex;
    // This process's claims, by key: how many holders each has.
    std::map<std::uint64_t, int> held;
    // Each lock file, open while this process holds a claim in it, and how many it holds there.
    std::array<int, kLockFiles> fds;
    std::array<int, kLockFiles> heldIn;
    pid_t owner = 0;
    bool placed = false;
    Place place;
    // Each cause is told once.
    std::set<std::string> told;
    Claims() {
        fds.fill(-1);
        heldIn.fill(0);
    }
};

Claims& claims() {
    static Claims* all = new Claims;  // used by holders torn down at exit
    return *all;
}

void tell(Claims& all, const std::string& message) {
    if (all.told.insert(message).second) log::warn("{}", message);
}

void closeLockFiles(Claims& all) {
    for (int& fd : all.fds)
        if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Finds (or makes) the place of the claims; false, told, when there is none.
bool place(Claims& all) {
    if (all.placed) return true;
    std::string why, fallback;
    Place found;
    const int fd = claimsDirectory(found, why, fallback);
    if (!fallback.empty())
        tell(all, "Download claims are kept in " + found.path + ", since " + fallback +
                      "; runs of this user that keep them in a home directory do not meet them");
    if (fd < 0) {
        tell(all, "Cannot keep download claims in " + found.path + " (" + why +
                      "): a paused download's files are not held against other runs of this user");
        return false;
    }
    ::close(fd);
    all.place = found;
    all.placed = true;
    return true;
}

// True while the place found is still the directory at its path and the
// lock files open are still in it: a cleaner or an administrator may have
// removed them, and a later run makes new ones there (a new directory may
// even get the old one's inode number).
bool placeStands(const Claims& all) {
    struct stat st {};
    if (::lstat(all.place.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<std::int64_t>(st.st_dev) != all.place.device ||
        static_cast<std::int64_t>(st.st_ino) != all.place.inode || st.st_uid != ::geteuid())
        return false;
    for (int fd : all.fds)
        if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) return false;
    return true;
}

// Opens lock file `file` and takes every claim this process holds in it;
// false, told, when it cannot be had. `all.mutex` held.
bool openLockFile(Claims& all, int file) {
    if (all.fds[file] >= 0) return true;
    if (!place(all)) return false;
    const std::string path = all.place.path + "/" + std::to_string(file);
    const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    const int error = errno;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::int64_t>(st.st_dev) != all.place.device) {
        if (fd >= 0) ::close(fd);
        tell(all, "Cannot keep download claims in " + all.place.path + " (" +
                      (fd < 0 ? causeOf(error) : path + " is not this user's file") +
                      "): a paused download's files are not held against other runs of this user");
        return false;
    }
    all.fds[file] = fd;
    const auto first = all.held.lower_bound(static_cast<std::uint64_t>(file) << 58);
    for (auto it = first; it != all.held.end() && lockFileOf(it->first) == file; ++it) {
        struct flock lock = byteLock(F_WRLCK, it->first);
        if (lockRetrying(fd, F_OFD_SETLK, lock) < 0)
            tell(all, "A file this run's downloads claim was claimed by another run of this user while " +
                          all.place.path + " was gone: the two may write the same file");
    }
    return true;
}

// Moves this process's claims into the place at the path when the one they
// were taken in was removed or replaced. `all.mutex` held.
void followPlace(Claims& all) {
    if (!all.placed || placeStands(all)) return;
    closeLockFiles(all);
    all.placed = false;
    for (int file = 0; file < kLockFiles; ++file)
        if (all.heldIn[file] > 0) (void)openLockFile(all, file);
}

// This process's claims: a child made by fork shares the parent's open
// file descriptions, whose locks are the parent's: it takes its own, and
// holds nothing yet. `all.mutex` held.
void ownClaims(Claims& all) {
    if (all.owner == ::getpid()) return;
    if (all.owner != 0) closeLockFiles(all);
    all.owner = ::getpid();
    all.held.clear();
    all.heldIn.fill(0);
    all.placed = false;
}

std::error_code claimKey(std::uint64_t key, bool made) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    ownClaims(all);
    auto found = all.held.find(key);
    if (found != all.held.end()) {
        ++found->second;
        return {};
    }
    const int file = lockFileOf(key);
    if (all.fds[file] < 0) followPlace(all);
    if (openLockFile(all, file)) {
        struct flock lock = byteLock(F_WRLCK, key);
        const int result = lockRetrying(all.fds[file], F_OFD_SETLK, lock);
        // A file just made is nobody else's, whatever claim its inode number still carries.
        const int error = errno;
        if (result < 0 && (error == EAGAIN || error == EACCES) && !made) {
            if (all.heldIn[file] == 0) ::close(std::exchange(all.fds[file], -1));
            return PathRefusal::WrittenElsewhere;
        }
        // Without the lock the download still runs, held only while its file is open.
        if (result < 0 && error != EAGAIN && error != EACCES)
            tell(all, "Cannot keep download claims in " + all.place.path + " (" + causeOf(error) +
                          "): a paused download's files are not held against other runs of this user");
    }
    all.held.emplace(key, 1);
    ++all.heldIn[file];
    return {};
}

// Each unlock walks its file's list too: a lock file with no claim of this
// process's left is closed, which lets go of everything in it at once.
void unclaimKeys(const std::set<std::uint64_t>& keys) {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    if (all.owner != ::getpid()) return;
    for (std::uint64_t key : keys) {
        auto found = all.held.find(key);
        if (found == all.held.end() || --found->second > 0) continue;
        all.held.erase(found);
        const int file = lockFileOf(key);
        if (--all.heldIn[file] == 0) {
            if (all.fds[file] >= 0) ::close(std::exchange(all.fds[file], -1));
        } else if (all.fds[file] >= 0) {
            struct flock lock = byteLock(F_UNLCK, key);
            (void)lockRetrying(all.fds[file], F_OFD_SETLK, lock);
        }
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
    ownClaims(all);
    if (all.held.count(key)) return false;
    const int file_ = lockFileOf(key);
    if (all.fds[file_] < 0) followPlace(all);
    if (all.fds[file_] < 0 && !place(all)) return false;
    // A lock file this process holds nothing in is opened for the look alone.
    int fd = all.fds[file_];
    if (fd < 0) {
        const std::string path = all.place.path + "/" + std::to_string(file_);
        fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW);
        // No such file: no run has claimed anything in it yet.
        if (fd < 0) return false;
    }
    // Locks of this description never conflict with it: what is found is another run's.
    struct flock lock = byteLock(F_WRLCK, key);
    const int result = lockRetrying(fd, F_OFD_GETLK, lock);
    if (fd != all.fds[file_]) ::close(fd);
    return result == 0 && lock.l_type != F_UNLCK;
}

void keepClaimsInPlace() {
    Claims& all = claims();
    std::lock_guard guard(all.mutex);
    if (all.owner == ::getpid() && !all.held.empty()) followPlace(all);
}

std::size_t claimDescriptorShare(std::size_t limit) {
    return std::min<std::size_t>(kLockFiles, limit / 8);
}

}  // namespace quarn
