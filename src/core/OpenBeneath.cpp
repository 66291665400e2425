#include "core/OpenBeneath.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/ConfigFile.h"
#include "core/FileHelpers.h"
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
            case PathRefusal::LockedByAnotherProgram:
                return "another program holds a lock on it";
            case PathRefusal::NotOwnFile:
                return "it is not the file this download wrote";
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

bool contains(const std::vector<Identity>& set, const Identity& found) {
    for (const auto& id : set)
        if (id == found) return true;
    return false;
}

bool contains(const std::vector<Identity>& set, const struct stat& st) {
    return contains(set, Identity{st.st_dev, st.st_ino});
}

// A directory a walk stands in; its identity is looked up once, when first asked.
struct Here {
    int fd = -1;
    std::optional<Identity> id;

    const Identity* identity() {
        if (!id) {
            struct stat st {};
            if (::fstat(fd, &st) < 0) return nullptr;
            id = Identity{st.st_dev, st.st_ino};
        }
        return &*id;
    }
};

// Where a protected path that is missing would be made: its nearest
// existing ancestor and the names that lead down from there.
struct Birth {
    Identity ancestor;
    std::vector<std::string> rest;
};

std::string parentOfCanonical(const std::string& dir) {
    const auto slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// How looking a path up as the kernel does, links on the way followed, ends.
enum class LookupEnd {
    Found,    // `at` is the deepest existing directory; `missing` the names below it, if any
    Blocked,  // a file stands on the way, or the path is a file
    Unknown,  // the way cannot be told
};

// `steps` (when given) gets each directory passed and the names looked up in
// it, as far as the path exists.
LookupEnd lookUp(const std::string& text, std::string& at, std::vector<std::string>& missing,
                 std::map<std::string, std::set<std::string>>* steps) {
    std::filesystem::path path = toPath(text);
    if (path.is_relative()) {
        std::error_code ec;
        path = std::filesystem::current_path(ec) / path;
        if (ec) return LookupEnd::Unknown;
    }
    std::vector<std::string> todo;  // the names still to look up, the next one last
    auto pushFront = [&todo](const std::filesystem::path& names) {
        std::vector<std::string> parts;
        for (const auto& part : names.relative_path()) parts.push_back(pathText(part));
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    pushFront(path);
    at = "/";
    missing.clear();
    for (int links = 0; !todo.empty();) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        if (name.empty() || name == ".") continue;
        if (!missing.empty()) {
            // Below a missing directory nothing is a link yet: the names are made as they read.
            if (name != "..")
                missing.push_back(std::move(name));
            else
                missing.pop_back();
            continue;
        }
        if (name == "..") {
            at = parentOfCanonical(at);
            continue;
        }
        if (steps) (*steps)[at].insert(name);
        const std::string next = at == "/" ? "/" + name : at + "/" + name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) < 0) {
            if (errno == ENOTDIR) return LookupEnd::Blocked;
            if (errno != ENOENT) return LookupEnd::Unknown;
            missing.push_back(std::move(name));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
            if (length <= 0 || length == sizeof target || ++links > 40) return LookupEnd::Unknown;
            const std::filesystem::path linked =
                toPath(std::string(target, static_cast<std::size_t>(length)));
            if (linked.is_absolute()) at = "/";
            pushFront(linked);
            continue;
        }
        // Nothing lies below a file: a directory made in its place is an entry changed above.
        if (!S_ISDIR(st.st_mode)) return LookupEnd::Blocked;
        at = next;
    }
    return LookupEnd::Found;
}

// Looked up as the kernel would, links on the way followed: a link to a
// directory not made yet protects where that directory will be made.
std::optional<Birth> birthOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string at;
    std::vector<std::string> missing;
    if (lookUp(text, at, missing, nullptr) != LookupEnd::Found || missing.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(at.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Birth{{st.st_dev, st.st_ino}, std::move(missing)};
}

// What an open is judged against: the program's own directories and files
// as they stand, and where those still missing would be made.
struct Guard {
    std::vector<Identity> directories;
    std::vector<Identity> files;
    std::vector<Birth> births;
};

Guard buildGuard(const OwnFiles& own) {
    Guard guard{identities(own.directories), identities(own.files), {}};
    for (const auto* list : {&own.directories, &own.files})
        for (const auto& path : *list)
            if (auto birth = birthOf(path)) guard.births.push_back(std::move(*birth));
    return guard;
}

bool anyRelative(const OwnFiles& own) {
    for (const auto* list : {&own.directories, &own.files})
        for (const auto& path : *list)
            if (!path.empty() && path.front() != '/') return true;
    return false;
}

// Each directory, and the names in it, that looking `text` up passes
// through, links followed as the kernel follows them, as far as the path
// exists: only an entry of one of those names changing in one of those
// directories can change what the path leads to. False when the way
// cannot be told.
bool lookupSteps(const std::string& text, std::map<std::string, std::set<std::string>>& steps) {
    if (text.empty()) return true;
    std::string at;
    std::vector<std::string> missing;
    return lookUp(text, at, missing, &steps) != LookupEnd::Unknown;
}

// The guard is built again only when an entry on the way to one of the
// program's own paths changed (made, removed, renamed, its attributes
// changed), the mounts changed, or the paths themselves did: the kernel
// queues those events before the call that made the change returns, so an
// open that follows it never meets the guard from before. Where the events
// cannot be had, each open builds the guard anew.
class GuardCache {
public:
    std::shared_ptr<const Guard> get() {
        OwnFiles own = currentOwnFiles();
        std::string cwd;
        if (anyRelative(own)) {
            std::error_code ec;
            cwd = pathText(std::filesystem::current_path(ec));
        }
        std::lock_guard lock(mutex_);
        if (guard_ && own.directories == paths_.directories && own.files == paths_.files && cwd == cwd_ &&
            !changed())
            return guard_;
        stopWatching();
        // After a failure to watch, the next tries wait a while: each would cost more than it saves.
        if (skipWatching_ > 0) {
            --skipWatching_;
            return std::make_shared<const Guard>(buildGuard(own));
        }
        // Watched first, then looked at: a change in between is an event, not a stale guard.
        const bool watching = watch(own);
        auto guard = std::make_shared<const Guard>(buildGuard(own));
        if (watching) {
            guard_ = guard;
            paths_ = std::move(own);
            cwd_ = std::move(cwd);
        } else {
            stopWatching();
            skipWatching_ = 256;
        }
        return guard;
    }

private:
    bool watch(const OwnFiles& own) {
        std::map<std::string, std::set<std::string>> steps;
        for (const auto* list : {&own.directories, &own.files})
            for (const auto& path : *list) {
                if (!lookupSteps(path, steps)) return false;
                // Where a missing one would be made is looked up by its plain form.
                std::error_code ec;
                const auto plain = pathText(std::filesystem::absolute(toPath(path), ec).lexically_normal());
                if (!path.empty() && (ec || !lookupSteps(plain, steps))) return false;
            }
        events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (events_ < 0) return false;
        mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mounts_ < 0) return false;
        constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        for (auto& [dir, names] : steps) {
            const int watch = ::inotify_add_watch(events_, dir.c_str(), mask);
            if (watch < 0) return false;
            names_[watch].insert(names.begin(), names.end());
        }
        return true;
    }

    void stopWatching() {
        guard_.reset();
        names_.clear();
        if (events_ >= 0) ::close(events_);
        if (mounts_ >= 0) ::close(mounts_);
        events_ = mounts_ = -1;
    }

    // Whether anything that may change the guard happened since it was built.
    bool changed() {
        pollfd fds[2] = {{events_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
        int ready;
        do ready = ::poll(fds, 2, 0);
        while (ready < 0 && errno == EINTR);
        if (ready < 0 || fds[1].revents != 0) return true;
        if (fds[0].revents == 0) return false;
        if (fds[0].revents != POLLIN) return true;
        alignas(inotify_event) char buffer[16384];
        while (true) {
            const ssize_t got = ::read(events_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return false;
            if (got <= 0) return true;
            for (const char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                // A lost queue, a directory on the way moved or gone, or a name that leads there.
                if (event->len == 0) return true;
                auto watched = names_.find(event->wd);
                if (watched == names_.end() || watched->second.count(event->name) > 0) return true;
            }
        }
    }

    std::mutex mutex_;
    std::shared_ptr<const Guard> guard_;
    OwnFiles paths_;
    std::string cwd_;
    int events_ = -1;
    int mounts_ = -1;
    int skipWatching_ = 0;
    std::map<int, std::set<std::string>> names_;  // watch, the names that matter in its directory
};

std::shared_ptr<const Guard> currentGuard() {
    // Outlives every thread that may still open a file while the program ends.
    static auto* cache = new GuardCache;
    return cache->get();
}

// The protected paths that the directories made so far in one walk lead
// towards: (birth, names matched).
using Chains = std::vector<std::pair<std::size_t, std::size_t>>;

// The chains that a step to `name` continues.
Chains continued(const Guard& guard, const Chains& chains, const std::string& name) {
    Chains next;
    for (const auto& [birth, matched] : chains) {
        const auto& rest = guard.births[birth].rest;
        if (matched < rest.size() && rest[matched] == name) next.emplace_back(birth, matched + 1);
    }
    return next;
}

// The chains that a step from the directory `at` to `name` continues or begins.
Chains advance(const Guard& guard, const Chains& chains, Here& at, const std::string& name) {
    Chains next = continued(guard, chains, name);
    if (guard.births.empty()) return next;
    if (const Identity* id = at.identity()) {
        for (std::size_t i = 0; i < guard.births.size(); ++i) {
            const Birth& birth = guard.births[i];
            if (birth.ancestor == *id && birth.rest.front() == name) next.emplace_back(i, 1);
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

// One walk down from a directory opened as named, or from one already opened.
struct Walk {
    std::shared_ptr<const Guard> guard = currentGuard();
    Here at;
    Descriptor owned;  // `at` once the walk has left the directory it began in
    Chains chains;
    bool made = false;  // a directory was made on the way

    void enter(int fd) {
        owned.reset(fd);
        at = Here{fd, std::nullopt};
    }
    // The directory reached, for the caller to keep; -1 on failure.
    int release() {
        if (owned.fd >= 0) {
            at.fd = -1;
            return owned.release();
        }
        return at.fd < 0 ? -1 : ::fcntl(at.fd, F_DUPFD_CLOEXEC, 0);
    }
};

std::error_code stepInto(Walk& walk, const std::string& name, bool create);

// Opens `dir` as named, checked with all above it. A missing one is made
// below its deepest existing directory, which is judged first.
std::error_code openBase(const std::string& dir, bool create, Walk& walk) {
    std::filesystem::path existing = toPath(dir.empty() ? "." : dir);
    std::vector<std::string> missing;
    while (true) {
        const int fd = openAtRetrying(AT_FDCWD, pathText(existing).c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            walk.enter(fd);
            break;
        }
        if (errno != ENOENT || !create) break;
        const auto parent = existing.parent_path();
        if (parent == existing || !existing.has_relative_path()) break;
        if (!existing.filename().empty()) missing.push_back(pathText(existing.filename()));
        existing = parent.empty() ? std::filesystem::path(".") : parent;
    }
    if (walk.at.fd < 0) return errnoCode();
    if (auto ec = checkDirectoryAndAbove(walk.at.fd, walk.guard->directories)) return ec;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == ".") continue;
        if (*it == "..") return PathRefusal::LeavesDirectory;
        if (auto ec = stepInto(walk, *it, true)) return ec;
    }
    return {};
}

// Steps into the directory `name` without following a link.
std::error_code stepInto(Walk& walk, const std::string& name, bool create) {
    Chains chains = advance(*walk.guard, walk.chains, walk.at, name);
    // Made there, it would be (or lead into) the program's own directory.
    if (reaches(*walk.guard, chains)) return PathRefusal::ProtectedDirectory;
    int next = openAtRetrying(walk.at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(walk.at.fd, name.c_str(), 0777) == 0)
            walk.made = true;
        else if (errno != EEXIST)
            return errnoCode();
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
    walk.enter(next);
    walk.chains = std::move(chains);
    const Identity* id = walk.at.identity();
    if (!id) return errnoCode();
    return contains(walk.guard->directories, *id) ? PathRefusal::ProtectedDirectory : std::error_code{};
}

std::error_code walk(const std::string& dir, const std::vector<std::string>& parts, std::size_t count,
                     bool create, Walk& walk) {
    if (auto ec = openBase(dir, create, walk)) return ec;
    for (std::size_t i = 0; i < count; ++i)
        if (auto ec = stepInto(walk, parts[i], create)) return ec;
    return {};
}

// Judges, making nothing, the directories `parts` beneath `dir` as a walk
// that makes them would: below a directory not there yet, each name is
// judged by where the program's own paths would be made, so nothing is
// found acceptable here that the walk making it would refuse half-way.
// `leaf`, when given, is judged as a file about to be made in the last of
// them; one that exists is left to whoever takes its place.
std::error_code judgeWithoutMaking(const std::string& dir, const std::vector<std::string>& parts,
                                   const std::string* leaf) {
    Walk at;
    std::filesystem::path existing = toPath(dir.empty() ? "." : dir);
    std::vector<std::string> names;
    while (true) {
        const int fd = openAtRetrying(AT_FDCWD, pathText(existing).c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            at.enter(fd);
            break;
        }
        const auto parent = existing.parent_path();
        if (errno != ENOENT || parent == existing || !existing.has_relative_path()) return errnoCode();
        if (!existing.filename().empty()) names.push_back(pathText(existing.filename()));
        existing = parent.empty() ? std::filesystem::path(".") : parent;
    }
    if (auto ec = checkDirectoryAndAbove(at.at.fd, at.guard->directories)) return ec;
    std::reverse(names.begin(), names.end());
    names.insert(names.end(), parts.begin(), parts.end());
    bool missing = false;
    for (const auto& name : names) {
        if (name == ".") continue;
        if (name == "..") return PathRefusal::LeavesDirectory;
        if (missing) {
            at.chains = continued(*at.guard, at.chains, name);
            if (reaches(*at.guard, at.chains)) return PathRefusal::ProtectedDirectory;
            continue;
        }
        const auto ec = stepInto(at, name, false);
        if (ec != std::errc::no_such_file_or_directory) {
            if (ec) return ec;
            continue;
        }
        at.chains = advance(*at.guard, at.chains, at.at, name);
        missing = true;
    }
    if (!leaf) return {};
    if (missing)
        return continued(*at.guard, at.chains, *leaf).empty() ? std::error_code{}
                                                              : PathRefusal::ProtectedDirectory;
    struct stat st {};
    if (::fstatat(at.at.fd, leaf->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    return advance(*at.guard, at.chains, at.at, *leaf).empty() ? std::error_code{}
                                                               : PathRefusal::ProtectedDirectory;
}

std::error_code renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errnoCode();
    // Some file systems know no such flag: a hard link fails as atomically on a taken name.
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) < 0) return errnoCode();
    if (::unlinkat(fromDir, from.c_str(), 0) < 0) {
        const auto ec = errnoCode();
        ::unlinkat(toDir, to.c_str(), 0);
        return ec;
    }
    return {};
}

// Onto another file system: a copy made new in `toDir`, on the device
// before the source goes; a partial copy is removed.
std::error_code copyAcross(int fromDir, const std::string& from, int toDir, const std::string& to,
                           mode_t mode, const std::vector<FileIdentity>* own = nullptr) {
    Descriptor source(openAtRetrying(fromDir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (source.fd < 0) return errnoCode();
    // Judged on what was opened: nothing else is read into the copy.
    if (own) {
        const auto found = fileIdentity(source.fd);
        if (!found || !isOneOf(*found, *own)) return PathRefusal::NotOwnFile;
    }
    Descriptor target(openAtRetrying(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (target.fd < 0) return errnoCode();
    std::error_code ec;
    std::vector<char> buffer(1 << 20);
    while (!ec) {
        const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) ec = errnoCode();
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(target.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ec = put < 0 ? errnoCode() : std::make_error_code(std::errc::no_space_on_device);
                break;
            }
            done += put;
        }
    }
    if (!ec && ::fsync(target.fd) < 0) ec = errnoCode();
    if (!ec && ::unlinkat(fromDir, from.c_str(), 0) < 0) ec = errnoCode();
    if (ec) ::unlinkat(toDir, to.c_str(), 0);
    return ec;
}

bool isOwnEntry(int dirfd, const std::string& name, const std::vector<FileIdentity>& own) {
    const auto found = fileIdentityIn(dirfd, name);
    return found && isOneOf(*found, own);
}

// Moves the regular file `from` in `fromDir` to the new name `to` in
// `toDir`. With `own`, only one of those files moves: judged before, and on
// the entry that arrived, which goes back when another was swapped in meanwhile.
std::error_code moveChecked(int fromDir, const std::string& from, const std::vector<FileIdentity>* own,
                            int toDir, const std::string& to) {
    struct stat st {};
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return errnoCode();
    if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
    if (own && !isOwnEntry(fromDir, from, *own)) return PathRefusal::NotOwnFile;
    auto ec = renameNoReplaceAt(fromDir, from, toDir, to);
    if (ec == std::errc::cross_device_link)
        return copyAcross(fromDir, from, toDir, to, st.st_mode & 07777, own);
    if (ec || !own || isOwnEntry(toDir, to, *own)) return ec;
    renameNoReplaceAt(toDir, to, fromDir, from);
    return PathRefusal::NotOwnFile;
}

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A file made at `name` in `at` would stand where one of the program's own
// directories or files is to be made, or on the way there.
bool blocksOwnPath(const Guard& guard, const Chains& chains, Here& at, const std::string& name) {
    return !advance(guard, chains, at, name).empty();
}

// Judged by the names that led here and, once a walk made directories on
// the way, by the guard as it stands after them.
bool leafBlocks(const Guard& guard, const Chains& chains, Here& at, const std::string& name, bool made) {
    if (blocksOwnPath(guard, chains, at, name)) return true;
    if (!made) return false;
    const auto after = currentGuard();
    return blocksOwnPath(*after, {}, at, name);
}

std::error_code openLeaf(Here& at, const std::string& name, const BeneathMode& how, int& fd,
                         const Guard& guard, const Chains& chains, bool made = false) {
    if ((how.flags & O_CREAT) && leafBlocks(guard, chains, at, name, made)) {
        struct stat st {};
        if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            return PathRefusal::ProtectedDirectory;
    }
    const int access = how.flags & (O_RDONLY | O_WRONLY | O_RDWR);
    // A file this open makes is no pipe or device to wait on.
    const bool making = (how.flags & O_CREAT) && (how.flags & O_EXCL);
    const int flags = access | (how.flags & (O_CREAT | O_EXCL | O_APPEND)) | (making ? 0 : O_NONBLOCK);
    Descriptor file(openAtRetrying(at.fd, name.c_str(), flags | O_NOFOLLOW, how.mode));
    if (file.fd < 0 && errno == ELOOP) {
        if (how.picked) return std::make_error_code(std::errc::file_exists);
        file.reset(openAtRetrying(at.fd, name.c_str(), flags, how.mode));
    }
    if (file.fd < 0) return errno == EISDIR ? PathRefusal::NotRegular : errnoCode();
    struct stat st {};
    if (::fstat(file.fd, &st) < 0) return errnoCode();
    if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
    if (contains(guard.files, st)) return PathRefusal::ProtectedFile;
    const bool readOnly = access == O_RDONLY && !(how.flags & (O_CREAT | O_TRUNC));
    if (how.picked && st.st_nlink > 1 && !(readOnly && how.hardLinksReadable))
        return std::make_error_code(std::errc::file_exists);
    // Of the flags F_SETFL sets, only O_APPEND was asked for.
    if (!making && ::fcntl(file.fd, F_SETFL, how.flags & O_APPEND) < 0) return errnoCode();
    // Before anything is cut: a file another process writes stays as it is.
    if (how.lock)
        if (auto ec = how.lock->acquire(file.fd, making)) {
            // Never an empty file left behind by a run that could not take it.
            if (making) {
                struct stat now {};
                if (::fstatat(at.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_size == 0)
                    ::unlinkat(at.fd, name.c_str(), 0);
            }
            return ec;
        }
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

// What a read-only open of `name` in `at` would find, judged as it would
// judge it, without opening it.
std::error_code statLeaf(Here& at, const std::string& name, const BeneathMode& how, const Guard& guard,
                         struct stat& st) {
    if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return errnoCode();
    if (S_ISLNK(st.st_mode)) {
        if (how.picked) return std::make_error_code(std::errc::file_exists);
        if (::fstatat(at.fd, name.c_str(), &st, 0) < 0) return errnoCode();
    }
    if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
    if (contains(guard.files, st)) return PathRefusal::ProtectedFile;
    if (how.picked && st.st_nlink > 1 && !how.hardLinksReadable)
        return std::make_error_code(std::errc::file_exists);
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
    if (auto failed = openLeaf(at.at, parts.back(), how, fd, *at.guard, at.chains, at.made)) return failed;
    if (parent) *parent = Directory(at.release());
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
    at.at.fd = base.fd();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (auto failed = stepInto(at, parts[i], how.makeDirectories)) return failed;
    if (auto failed = openLeaf(at.at, parts.back(), how, fd, *at.guard, at.chains, at.made)) return failed;
    if (parent) {
        *parent = Directory(at.release());
        if (!*parent) {
            const auto ec = errnoCode();
            ::close(fd);
            fd = -1;
            return ec;
        }
    }
    return {};
}

std::error_code KeptDirectory::open(const std::string& relative, const BeneathMode& how, int& fd,
                                    Directory* parent) {
    return reach(relative, how, &fd, parent, nullptr);
}

std::error_code KeptDirectory::stat(const std::string& relative, const BeneathMode& how, struct stat& st) {
    return reach(relative, how, nullptr, nullptr, &st);
}

std::error_code KeptDirectory::reach(const std::string& relative, const BeneathMode& how, int* fd,
                                     Directory* parent, struct stat* st) {
    // Descriptors of the directories below, so many that a torrent of many
    // directories does not hold too many open.
    constexpr std::size_t kEnteredKept = 64;
    if (fd) *fd = -1;
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    if (parts.empty()) return PathRefusal::NotRegular;
    if (!opened_) {
        entered_.clear();
        if (auto failed = openDirectoryBeneath(dir_, "", how.makeDirectories, opened_)) return failed;
        struct stat st {};
        if (::fstat(opened_.fd(), &st) < 0) {
            opened_ = Directory();
            return errnoCode();
        }
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    Walk at;
    at.at = Here{opened_.fd(), Identity{device_, inode_}};
    std::string below;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& name = parts[i];
        below += (i ? "/" : "") + name;
        if (auto kept = entered_.find(below); kept != entered_.end()) {
            struct stat st {};
            const Identity id{kept->second.device, kept->second.inode};
            if (::fstatat(at.at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                Identity{st.st_dev, st.st_ino} == id) {
                Chains chains = advance(*at.guard, at.chains, at.at, name);
                if (reaches(*at.guard, chains) || contains(at.guard->directories, id))
                    return PathRefusal::ProtectedDirectory;
                at.owned.reset();
                at.at = Here{kept->second.dir.fd(), id};
                at.chains = std::move(chains);
                continue;
            }
            // Another directory or a link stands there now: what was kept below it goes too.
            entered_.erase(entered_.lower_bound(below + '/'), entered_.lower_bound(below + '0'));
            entered_.erase(below);
        }
        if (auto failed = stepInto(at, name, how.makeDirectories)) return failed;
        if (entered_.size() < kEnteredKept && at.owned.fd >= 0) {
            const Identity id = *at.at.identity();
            entered_.emplace(below, Entered{Directory(at.owned.release()), id.device, id.inode});
        }
    }
    if (st) return statLeaf(at.at, parts.back(), how, *at.guard, *st);
    if (auto failed = openLeaf(at.at, parts.back(), how, *fd, *at.guard, at.chains, at.made)) return failed;
    if (parent) {
        *parent = Directory(at.release());
        if (!*parent) {
            const auto failed = errnoCode();
            ::close(*fd);
            *fd = -1;
            return failed;
        }
    }
    return {};
}

void KeptDirectory::moveTo(std::string dir) {
    dir_ = std::move(dir);
    opened_ = Directory();
    entered_.clear();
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
    opened = Directory(at.release());
    return {};
}

std::error_code openIn(const Directory& at, const std::string& name, const BeneathMode& how, int& fd) {
    fd = -1;
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(name)) return PathRefusal::LeavesDirectory;
    Here here{at.fd(), std::nullopt};
    return openLeaf(here, name, how, fd, *currentGuard(), {});
}

std::error_code openUnnamedIn(const Directory& at, const BeneathMode& how, int& fd) {
    fd = -1;
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    const int access = how.flags & (O_WRONLY | O_RDWR);
    Descriptor file(openAtRetrying(at.fd(), ".", O_TMPFILE | (access ? access : O_RDWR), how.mode));
    // A kernel without O_TMPFILE takes it for O_DIRECTORY and opens no directory to write.
    if (file.fd < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL
                   ? std::make_error_code(std::errc::operation_not_supported)
                   : errnoCode();
    if (how.lock)
        if (auto ec = how.lock->acquire(file.fd, true)) return ec;
    fd = file.release();
    return {};
}

std::error_code nameIn(const Directory& at, int fd, const std::string& name) {
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(name)) return PathRefusal::LeavesDirectory;
    Here here{at.fd(), std::nullopt};
    if (leafBlocks(*currentGuard(), {}, here, name, false)) return PathRefusal::ProtectedDirectory;
    // Through /proc: linking the descriptor itself (AT_EMPTY_PATH) needs a capability.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), at.fd(), name.c_str(), AT_SYMLINK_FOLLOW) < 0) return errnoCode();
    return {};
}

std::error_code renameIn(const Directory& at, const std::string& from, const std::string& to, bool replace,
                         bool picked) {
    if (!at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(from) || !isOneName(to)) return PathRefusal::LeavesDirectory;
    struct stat st {};
    const auto guard = currentGuard();
    Here here{at.fd(), std::nullopt};
    if (blocksOwnPath(*guard, {}, here, to)) return PathRefusal::ProtectedDirectory;
    if (::fstatat(at.fd(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link the user typed is replaced as a name; the file it leads to stays.
        if (S_ISLNK(st.st_mode) && picked) return std::make_error_code(std::errc::file_exists);
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) return PathRefusal::NotRegular;
            if (contains(guard->files, st)) return PathRefusal::ProtectedFile;
            if (picked && st.st_nlink > 1) return std::make_error_code(std::errc::file_exists);
        }
        if (!replace) return std::make_error_code(std::errc::file_exists);
    } else if (errno != ENOENT) {
        return errnoCode();
    }
    if (replace)
        return ::renameat(at.fd(), from.c_str(), at.fd(), to.c_str()) < 0 ? errnoCode() : std::error_code{};
    return renameNoReplaceAt(at.fd(), from, at.fd(), to);
}

std::error_code checkPlacementBeneath(const std::string& dir, const std::string& relative) {
    std::error_code ec;
    auto parts = components(relative, ec);
    if (ec) return ec;
    if (parts.empty()) return PathRefusal::NotRegular;
    const std::string leaf = std::move(parts.back());
    parts.pop_back();
    return judgeWithoutMaking(dir, parts, &leaf);
}

std::error_code moveBeneath(const std::string& from, const std::string& dir, const std::string& relative) {
    const auto source = toPath(from);
    const std::string name = pathText(source.filename());
    if (!isOneName(name)) return PathRefusal::NotRegular;
    const auto above = source.parent_path();
    Directory sourceDir(
        openAtRetrying(AT_FDCWD, above.empty() ? "." : pathText(above).c_str(), O_RDONLY | O_DIRECTORY));
    if (!sourceDir) return errnoCode();
    return moveBeneath(sourceDir, name, nullptr, dir, relative);
}

std::error_code moveBeneath(const Directory& from, const std::string& name,
                            const std::vector<FileIdentity>* own, const std::string& dir,
                            const std::string& relative, Directory* placed) {
    if (!from) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(name)) return PathRefusal::NotRegular;
    if (auto ec = checkPlacementBeneath(dir, relative)) return ec;
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    Walk at;
    if (auto failed = walk(dir, parts, parts.size() - 1, true, at)) return failed;
    const std::string& leaf = parts.back();
    if (leafBlocks(*at.guard, at.chains, at.at, leaf, at.made)) return PathRefusal::ProtectedDirectory;
    Directory target(at.release());
    if (!target) return errnoCode();
    if (auto failed = moveChecked(from.fd(), name, own, target.fd(), leaf)) return failed;
    if (placed) *placed = std::move(target);
    return {};
}

std::error_code moveBetween(const Directory& from, const std::string& name, const Directory& at,
                            const std::string& to) {
    if (!from || !at) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!isOneName(name) || !isOneName(to)) return PathRefusal::LeavesDirectory;
    return moveChecked(from.fd(), name, nullptr, at.fd(), to);
}

std::error_code openDirectoryBeneath(const Directory& base, const std::string& relative, Directory& opened) {
    if (!base) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    Walk at;
    at.at.fd = base.fd();
    for (const auto& part : parts)
        if (auto failed = stepInto(at, part, false)) return failed;
    opened = Directory(at.release());
    return opened ? std::error_code{} : errnoCode();
}

std::error_code checkDirectoriesBeneath(const std::string& dir, const std::string& relative, bool create) {
    std::error_code ec;
    const auto parts = components(relative, ec);
    if (ec) return ec;
    if (!create) return judgeWithoutMaking(dir, parts, nullptr);
    Walk at;
    return walk(dir, parts, parts.size(), create, at);
}

std::string ownFileAt(const std::string& path) {
    static const std::pair<const char*, const char*> kinds[] = {{"conf-path", "configuration file"},
                                                                {"log", "log file"},
                                                                {"save-session", "session file"},
                                                                {"input-file", "input file"}};
    auto given = currentOwnFiles().given;
    given.emplace_back("conf-path", defaultConfigPath());
    struct stat at {};
    const bool exists = ::stat(path.c_str(), &at) == 0;
    const auto birth = exists ? std::nullopt : birthOf(path);
    for (const auto& [option, value] : given) {
        const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                       [&option](const auto& k) { return option == k.first; });
        if (kind == std::end(kinds) || value.empty() || value == "-") continue;
        struct stat st {};
        if (::stat(value.c_str(), &st) == 0) {
            if (exists && st.st_dev == at.st_dev && st.st_ino == at.st_ino) return kind->second;
            continue;
        }
        if (!birth) continue;
        const auto other = birthOf(value);
        if (other && other->ancestor == birth->ancestor && other->rest == birth->rest) return kind->second;
    }
    return {};
}

bool isLinkedName(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return false;
    return S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1);
}

}  // namespace quarn
