#include "core/OpenBeneath.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ConfigFile.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/WriterLock.h"
#include "http/StateStore.h"

namespace quarn {
namespace {

std::error_code errnoCode() {
    return {errno, std::system_category()};
}

class PathRefusalCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "quarn.path"; }
    std::string message(int value) const override {
        switch (static_cast<PathRefusal>(value)) {
            case PathRefusal::ProtectedDirectory:
                return "it lies in the program's configuration or state directory";
            case PathRefusal::ProtectedFile:
                return "it is one of the program's own files";
            case PathRefusal::SymbolicLink:
                return "a symbolic link stands below the download directory";
            case PathRefusal::NotRegular:
                return "it is not a regular file";
            case PathRefusal::LeavesDirectory:
                return "it leads out of the download directory";
            case PathRefusal::WrittenElsewhere:
                return "another running download writes it";
        }
        return "refused path";
    }
    // A file another process writes is taken, as a file already there is.
    std::error_condition default_error_condition(int value) const noexcept override {
        if (static_cast<PathRefusal>(value) == PathRefusal::WrittenElsewhere) return std::errc::file_exists;
        return {value, *this};
    }
};

// Closes on every way out.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset(int value = -1) {
        if (fd >= 0) ::close(fd);
        fd = value;
    }
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

int openAtRetrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Paths, not identities: a file replaced since the start (a session file
// written anew) is still recognised.
struct OwnFiles {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> given;  // option, value at start-up
};

std::mutex ownFilesMutex;
OwnFiles ownFiles;
bool ownFilesSet = false;

OwnFiles defaultOwnFiles() {
    OwnFiles own;
    own.directories.push_back(pathText(toPath(defaultConfigPath()).parent_path()));
    if (auto state = defaultStateDir(); !state.empty()) own.directories.push_back(state);
    own.files.push_back(defaultConfigPath());
    return own;
}

OwnFiles currentOwnFiles() {
    std::lock_guard lock(ownFilesMutex);
    if (!ownFilesSet) return defaultOwnFiles();
    return ownFiles;
}

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

std::vector<Identity> identities(const std::vector<std::string>& paths) {
    std::vector<Identity> found;
    for (const auto& path : paths) {
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) found.push_back({st.st_dev, st.st_ino});
    }
    return found;
}

bool contains(const std::vector<Identity>& set, const struct stat& st) {
    for (const auto& id : set)
        if (id.device == st.st_dev && id.inode == st.st_ino) return true;
    return false;
}

// Where a protected path that is missing would be made: its nearest
// existing ancestor and the names that lead down from there.
struct Birth {
    Identity ancestor;
    std::vector<std::string> rest;
};

std::optional<Birth> birthOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::filesystem::path path = toPath(text);
    std::error_code ec;
    if (path.is_relative()) path = std::filesystem::current_path(ec) / path;
    path = path.lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    std::vector<std::string> missing;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (missing.empty() || !S_ISDIR(st.st_mode)) return std::nullopt;
            return Birth{{st.st_dev, st.st_ino}, {missing.rbegin(), missing.rend()}};
        }
        // A file in the way: nothing can be made below it.
        if (errno != ENOENT || !path.has_relative_path()) return std::nullopt;
        missing.push_back(pathText(path.filename()));
        path = path.parent_path();
    }
    return std::nullopt;
}

// What every open of one call is judged against, taken once per call.
struct Guard {
    std::vector<Identity> directories;
    std::vector<Birth> births;
};

Guard currentGuard() {
    const OwnFiles own = currentOwnFiles();
    Guard guard{identities(own.directories), {}};
    for (const auto* list : {&own.directories, &own.files})
        for (const auto& path : *list)
            if (auto birth = birthOf(path)) guard.births.push_back(std::move(*birth));
    return guard;
}

// The protected paths that the directories made so far in one walk lead
// towards: (birth, names matched).
using Chains = std::vector<std::pair<std::size_t, std::size_t>>;

// The chains that a step from the directory `at` to `name` continues or begins.
Chains advance(const Guard& guard, const Chains& chains, int at, const std::string& name) {
    Chains next;
    for (const auto& [birth, matched] : chains) {
        const auto& rest = guard.births[birth].rest;
        if (matched < rest.size() && rest[matched] == name) next.emplace_back(birth, matched + 1);
    }
    struct stat st {};
    if (!guard.births.empty() && ::fstat(at, &st) == 0) {
        for (std::size_t i = 0; i < guard.births.size(); ++i) {
            const Birth& birth = guard.births[i];
            if (birth.ancestor.device == st.st_dev && birth.ancestor.inode == st.st_ino &&
                birth.rest.front() == name)
                next.emplace_back(i, 1);
        }
    }
    return next;
}

bool reaches(const Guard& guard, const Chains& chains) {
    for (const auto& [birth, matched] : chains)
        if (matched >= guard.births[birth].rest.size()) return true;
    return false;
}

// The directory `fd` and every directory above it, as far as the root.
std::error_code checkDirectoryAndAbove(int fd, const std::vector<Identity>& guarded) {
    struct stat root {};
    if (::stat("/", &root) < 0) return errnoCode();
    Descriptor current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (current.fd < 0) return errnoCode();
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat st {};
        if (::fstat(current.fd, &st) < 0) return errnoCode();
        if (contains(guarded, st)) return PathRefusal::ProtectedDirectory;
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return {};
        const int parent = openAtRetrying(current.fd, "..", O_RDONLY | O_DIRECTORY);
        if (parent < 0) return errnoCode();
        current.reset(parent);
    }
    return {};
}

std::error_code checkOneDirectory(int fd, const std::vector<Identity>& guarded) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return errnoCode();
    return contains(guarded, st) ? PathRefusal::ProtectedDirectory : std::error_code{};
}

std::vector<std::string> components(const std::string& relative, std::error_code& ec) {
    std::vector<std::string> parts;
    const auto path = toPath(relative);
    if (path.is_absolute() || path.has_root_directory()) {
        ec = PathRefusal::LeavesDirectory;
        return {};
    }
    for (const auto& part : path) {
        const std::string text = pathText(part);
        if (text.empty() || text == ".") continue;
        if (text == "..") {
            ec = PathRefusal::LeavesDirectory;
            return {};
        }
        parts.push_back(text);
    }
    return parts;
}

// One walk down from a directory opened as named.
struct Walk {
    Guard guard = currentGuard();
    Descriptor at;
    Chains chains;
};

std::error_code stepInto(Walk& walk, const std::string& name, bool create);

// Opens `dir` as named, checked with all above it. A missing one is made
// below its deepest existing directory, which is judged first.
std::error_code openBase(const std::string& dir, bool create, Walk& walk) {
    std::filesystem::path existing = toPath(dir.empty() ? "." : dir);
    std::vector<std::string> missing;
    while (true) {
        walk.at.reset(openAtRetrying(AT_FDCWD, pathText(existing).c_str(), O_RDONLY | O_DIRECTORY));
        if (walk.at.fd >= 0 || errno != ENOENT || !create) break;
        const auto parent = existing.parent_path();
        if (parent == existing || !existing.has_relative_path()) break;
        if (!existing.filename().empty()) missing.push_back(pathText(existing.filename()));
        existing = parent.empty() ? std::filesystem::path(".") : parent;
    }
    if (walk.at.fd < 0) return errnoCode();
    if (auto ec = checkDirectoryAndAbove(walk.at.fd, walk.guard.directories)) return ec;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == ".") continue;
        if (*it == "..") return PathRefusal::LeavesDirectory;
        if (auto ec = stepInto(walk, *it, true)) return ec;
    }
    return {};
}

// Steps into the directory `name` without following a link.
std::error_code stepInto(Walk& walk, const std::string& name, bool create) {
    Chains chains = advance(walk.guard, walk.chains, walk.at.fd, name);
    // Made there, it would be (or lead into) the program's own directory.
    if (reaches(walk.guard, chains)) return PathRefusal::ProtectedDirectory;
    int next = openAtRetrying(walk.at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(walk.at.fd, name.c_str(), 0777) < 0 && errno != EEXIST) return errnoCode();
        next = openAtRetrying(walk.at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (next < 0) {
        if (errno == ELOOP) return PathRefusal::SymbolicLink;
        // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
        struct stat st {};
        if (errno == ENOTDIR && ::fstatat(walk.at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return PathRefusal::SymbolicLink;
        return errnoCode();
    }
    walk.at.reset(next);
    walk.chains = std::move(chains);
    return checkOneDirectory(walk.at.fd, walk.guard.directories);
}

std::error_code walk(const std::string& dir, const std::vector<std::string>& parts, std::size_t count,
                     bool create, Walk& walk) {
    if (auto ec = openBase(dir, create, walk)) return ec;
    for (std::size_t i = 0; i < count; ++i)
        if (auto ec = stepInto(walk, parts[i], create)) return ec;
    return {};
}

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A file made at `name` in `at` would stand where one of the program's own
// directories or files is to be made, or on the way there.
bool blocksOwnPath(const Guard& guard, const Chains& chains, int at, const std::string& name) {
    return !advance(guard, chains, at, name).empty();
}

std::error_code openLeaf(int at, const std::string& name, const BeneathMode& how, int& fd, const Guard& guard,
                         const Chains& chains) {
    const OwnFiles own = currentOwnFiles();
    if ((how.flags & O_CREAT) && blocksOwnPath(guard, chains, at, name)) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return PathRefusal::ProtectedDirectory;
    }
    const int access = how.flags & (O_RDONLY | O_WRONLY | O_RDWR);
    const int flags = access | (how.flags & (O_CREAT | O_EXCL | O_APPEND)) | O_NONBLOCK;
    Descriptor file(openAtRetrying(at, name.c_str(), flags | O_NOFOLLOW, how.mode));
    if (file.fd < 0 && errno == ELOOP) {
        if (how.picked) return std::make_error_code(std::errc::file_exists);
        file.reset(openAtRetrying(at, name.c_str(), flags, how.mode));
    }
    if (file.fd < 0) return errno == EISDIR ? PathRefusal::NotRegular : errnoCode();
    struct stat st {};
    if (::fstat(file.fd, &st) < 0) return errnoCode();
    if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
    if (contains(identities(own.files), st)) return PathRefusal::ProtectedFile;
    const bool readOnly = access == O_RDONLY && !(how.flags & (O_CREAT | O_TRUNC));
    if (how.picked && st.st_nlink > 1 && !(readOnly && how.hardLinksReadable))
        return std::make_error_code(std::errc::file_exists);
    const int status = ::fcntl(file.fd, F_GETFL);
    if (status < 0 || ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) < 0) return errnoCode();
    // Before anything is cut: a file another process writes stays as it is.
    if (how.lock)
        if (auto ec = how.lock->acquire(file.fd)) return ec;
    if ((how.flags & O_TRUNC) && st.st_size > 0) {
        int rc;
        do rc = ::ftruncate(file.fd, 0);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            if (how.lock) how.lock->release();
            return errnoCode();
        }
    }
    fd = file.release();
    return {};
}

}  // namespace

const std::error_category& pathRefusalCategory() {
    static const PathRefusalCategory category;
    return category;
}

std::error_code make_error_code(PathRefusal refusal) {
    return {static_cast<int>(refusal), pathRefusalCategory()};
}

void protectOwnFiles(const Options& global) {
    OwnFiles own = defaultOwnFiles();
    const std::string state = global.get("state-dir");
    if (!state.empty()) own.directories.push_back(state);
    for (const char* name : {"conf-path", "log", "save-session", "input-file"}) {
        const std::string value = global.get(name);
        if (!value.empty() && value != "-") own.files.push_back(value);
        own.given.emplace_back(name, value);
    }
    // Not guarded, but the user's own at start-up.
    own.given.emplace_back("save-cookies", global.get("save-cookies"));
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) own.files.push_back(pathText(self));
    std::lock_guard lock(ownFilesMutex);
    ownFiles = std::move(own);
    ownFilesSet = true;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

Directory Directory::duplicate() const {
    return Directory(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

bool isUsersOwnFile(const std::string& option, const std::string& path) {
    const OwnFiles own = currentOwnFiles();
    for (const auto& [name, value] : own.given)
        if (name == option) return !path.empty() && samePath(value, path);
    return false;
}

std::error_code openBeneath(const std::string& dir, const std::string& relative, const BeneathMode& how,
                            int& fd, Directory* parent) {
    fd = -1;
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    if (parts.empty()) return PathRefusal::NotRegular;
    Walk at;
    if (auto failed = walk(dir, parts, parts.size() - 1, how.makeDirectories, at)) return failed;
    if (auto failed = openLeaf(at.at.fd, parts.back(), how, fd, at.guard, at.chains)) return failed;
    if (parent) *parent = Directory(at.at.release());
    return {};
}

std::error_code openBeneath(const Directory& base, const std::string& relative, const BeneathMode& how,
                            int& fd, Directory* parent) {
    fd = -1;
    if (!base) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    if (parts.empty()) return PathRefusal::NotRegular;
    Walk at;
    at.at.reset(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
    if (at.at.fd < 0) return errnoCode();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (auto failed = stepInto(at, parts[i], how.makeDirectories)) return failed;
    if (auto failed = openLeaf(at.at.fd, parts.back(), how, fd, at.guard, at.chains)) return failed;
    if (parent) *parent = Directory(at.at.release());
    return {};
}

std::error_code openGuarded(const std::string& path, const BeneathMode& how, int& fd, Directory* parent) {
    const auto whole = toPath(path);
    const std::string name = pathText(whole.filename());
    if (name.empty() || name == "." || name == "..") return PathRefusal::NotRegular;
    return openBeneath(pathText(whole.parent_path()), name, how, fd, parent);
}

std::error_code openDirectoryBeneath(const std::string& dir, const std::string& relative,
                                     bool makeDirectories, Directory& opened) {
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    Walk at;
    if (auto failed = walk(dir, parts, parts.size(), makeDirectories, at)) return failed;
    opened = Directory(at.at.release());
    return {};
}

std::error_code openIn(const Directory& at, const std::string& name, const BeneathMode& how, int& fd) {
    fd = -1;
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(name)) return PathRefusal::LeavesDirectory;
    return openLeaf(at.fd(), name, how, fd, currentGuard(), {});
}

std::error_code renameIn(const Directory& at, const std::string& from, const std::string& to, bool replace,
                         bool picked) {
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(from) || !isOneName(to)) return PathRefusal::LeavesDirectory;
    struct stat st {};
    if (blocksOwnPath(currentGuard(), {}, at.fd(), to)) return PathRefusal::ProtectedDirectory;
    if (::fstatat(at.fd(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link the user typed is replaced as a name; the file it leads to stays.
        if (S_ISLNK(st.st_mode) && picked) return std::make_error_code(std::errc::file_exists);
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
            if (contains(identities(currentOwnFiles().files), st)) return PathRefusal::ProtectedFile;
            if (picked && st.st_nlink > 1) return std::make_error_code(std::errc::file_exists);
        }
        if (!replace) return std::make_error_code(std::errc::file_exists);
    } else if (errno != ENOENT) {
        return errnoCode();
    }
    if (replace)
        return ::renameat(at.fd(), from.c_str(), at.fd(), to.c_str()) < 0 ? errnoCode() : std::error_code{};
    if (::renameat2(at.fd(), from.c_str(), at.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errnoCode();
    // Some file systems know no such flag: a hard link fails as atomically on a taken name.
    if (::linkat(at.fd(), from.c_str(), at.fd(), to.c_str(), 0) < 0) return errnoCode();
    if (::unlinkat(at.fd(), from.c_str(), 0) < 0) {
        const auto ec = errnoCode();
        ::unlinkat(at.fd(), to.c_str(), 0);
        return ec;
    }
    return {};
}

std::error_code checkDirectoriesBeneath(const std::string& dir, const std::string& relative, bool create) {
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    Walk at;
    auto failed = walk(dir, parts, parts.size(), create, at);
    // What is not there yet cannot lead anywhere: the checks end where it begins.
    if (!create && failed == std::errc::no_such_file_or_directory) return {};
    return failed;
}

bool isLinkedName(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return false;
    return S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1);
}

}  // namespace quarn
