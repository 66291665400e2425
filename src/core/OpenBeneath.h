#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/FileHelpers.h"

// Opening the files a download writes, judged on what is actually opened
// rather than on the path text some earlier check saw. Whatever links or
// names a caller, an input file or a remote document uses, and whatever is
// swapped in the meantime:
// - no directory opened on the way is the configuration or the state
//   directory or lies below them (compared by device and inode), and none
//   that is missing yet is made: a directory or file about to be made is
//   compared, by its parent's identity and its name, with where each of
//   those would be made, so a path outside them is judged even before the
//   program has made them;
// - the file opened is never the configuration, log, session or input file
//   nor the program itself;
// - below the download directory no symbolic link is followed: the directory
//   itself is opened as named (the user's download directory may well be a
//   link to another disk), every further component relative to it;
// - only a regular file is ever opened.
// Any thread may call these; nothing throws.
namespace quarn {

class Options;
class WriterLock;

// Takes the program's own files from the global options ("conf-path", "log",
// "save-session", "input-file", "state-dir"); until then the default
// configuration and state directories are guarded. Call before downloads begin.
void protectOwnFiles(const Options& global);

// True when `path` is the value the user gave `option` ("log",
// "save-session") at start-up, and not one a caller set since.
bool isUsersOwnFile(const std::string& option, const std::string& path);

// How `openBeneath` opens the file.
struct BeneathMode {
    // O_RDWR, O_WRONLY, O_CREAT, O_EXCL, O_APPEND, O_TRUNC as for open(2);
    // truncation happens only once the file has passed every check.
    int flags = 0;
    mode_t mode = 0666;
    // The name was picked by the download (a remote name, a caller's "out"),
    // not typed by the user on the command line: a symbolic link or a file
    // with more than one hard link at it is someone else's file and counts as
    // taken (file_exists). A typed name may be a link, still checked above.
    bool picked = true;
    // A read-only open of a picked name may take a file with other hard
    // links: reading it changes none of its names. A symbolic link still
    // counts as taken.
    bool hardLinksReadable = false;
    // Missing directories on the way are created.
    bool makeDirectories = true;
    // When given, the file is locked for this download before anything is
    // truncated; one another process holds is refused (WrittenElsewhere).
    WriterLock* lock = nullptr;
};

// A directory opened by these rules, closed with its owner. The files
// beside one another in it (a partial file and its final name) are reached
// through it, so whatever is swapped for a link on the way meanwhile, they
// stay where the first open judged them to be.
class Directory {
public:
    Directory() = default;
    explicit Directory(int fd) : fd_(fd) {}
    Directory(Directory&& other) noexcept : fd_(other.release()) {}
    Directory& operator=(Directory&& other) noexcept;
    ~Directory();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Another descriptor of the same directory; an empty one on failure.
    Directory duplicate() const;
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens `relative` (not absolute, no "..") beneath the directory `dir`
// (empty for the working directory); `fd` gets a close-on-exec descriptor the
// caller owns, `parent` (when given) the directory it lies in. Refusals come
// as `PathRefusal` codes.
std::error_code openBeneath(const std::string& dir, const std::string& relative, const BeneathMode& how,
                            int& fd, Directory* parent = nullptr);

// The same beneath `base`, a directory `openDirectoryBeneath` opened: it is
// not judged again, every component below it is.
std::error_code openBeneath(const Directory& base, const std::string& relative, const BeneathMode& how,
                            int& fd, Directory* parent = nullptr);

// A directory whose files are opened one after another (a torrent's save
// directory): opened as named and judged by the first open that reaches it,
// then kept, so that later opens neither walk to it nor judge it again.
// Every directory and file below it is judged at each open; a directory
// below that an earlier open entered is entered again through the
// descriptor kept of it only while its name still leads, without a link, to
// that very directory. One thread at a time.
class KeptDirectory {
public:
    explicit KeptDirectory(std::string dir) : dir_(std::move(dir)) {}
    const std::string& path() const { return dir_; }
    // As `openBeneath`; the directory itself is made when `how` makes directories.
    std::error_code open(const std::string& relative, const BeneathMode& how, int& fd,
                         Directory* parent = nullptr);
    // What a read-only open by `how` would find at `relative`, judged as it
    // would judge it, without opening the file.
    std::error_code stat(const std::string& relative, const BeneathMode& how, struct stat& st);
    // Another directory, opened by the next open.
    void moveTo(std::string dir);

private:
    std::error_code reach(const std::string& relative, const BeneathMode& how, int* fd, Directory* parent,
                          struct stat* st);

    struct Entered {
        Directory dir;
        dev_t device;
        ino_t inode;
    };
    std::string dir_;
    Directory opened_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::map<std::string, Entered> entered_;  // by the path below `dir_`
};

// The same for a file named by one whole path: the directory above it is
// opened as named, the file itself as `how` says.
std::error_code openGuarded(const std::string& path, const BeneathMode& how, int& fd,
                            Directory* parent = nullptr);

// Opens the directory `relative` beneath `dir` (empty or "." for `dir` itself).
std::error_code openDirectoryBeneath(const std::string& dir, const std::string& relative,
                                     bool makeDirectories, Directory& opened);

// Opens `name`, one component, in `at` as `openBeneath` opens its last one.
std::error_code openIn(const Directory& at, const std::string& name, const BeneathMode& how, int& fd);

// Makes an unnamed regular file in `at` (O_TMPFILE, with the access and
// mode of `how`; locked as `how.lock` says), to be named by `nameIn` once
// what must be recorded of it before anyone may find it is recorded.
// operation_not_supported where the file system makes no unnamed files.
std::error_code openUnnamedIn(const Directory& at, const BeneathMode& how, int& fd);
// Gives the file `openUnnamedIn` made, open at `fd`, the name `name` in
// `at`, judged as an open that makes it would judge it; file_exists when
// the name is taken.
std::error_code nameIn(const Directory& at, int fd, const std::string& name);

// Renames `from` to `to`, both names in `at`. What stands at `to` is judged
// as an open would judge it: one of the program's own files or no regular
// file is refused; at a `picked` name a link or a file with other hard links
// is taken (file_exists) and left as it is. Without `replace` nothing is
// replaced (file_exists).
std::error_code renameIn(const Directory& at, const std::string& from, const std::string& to, bool replace,
                         bool picked);

// Creates (with `create`) and checks the directories of `relative` beneath
// `dir` by the same rules, for files another library opens itself; without
// `create`, those not there yet are judged by where they would be made.
std::error_code checkDirectoriesBeneath(const std::string& dir, const std::string& relative, bool create);

// Judges, making nothing, a file about to be made at `relative` beneath
// `dir` as the open that makes it and its directories would, through
// directories that do not exist yet: where one of the program's own paths
// would be made, a directory or file is refused. One there already is not
// judged here.
std::error_code checkPlacementBeneath(const std::string& dir, const std::string& relative);

// Moves the regular file `from` to `relative` beneath `dir`, judged as
// `checkPlacementBeneath` does; the missing directories are made and the
// file renamed (or copied onto another file system) through the descriptors
// the walk holds. Nothing is replaced (file_exists).
std::error_code moveBeneath(const std::string& from, const std::string& dir, const std::string& relative);

// Opens the directory `relative` (empty for `base` itself) beneath `base`,
// every component without a link and judged as a walk judges it; nothing is made.
std::error_code openDirectoryBeneath(const Directory& base, const std::string& relative, Directory& opened);

// Moves the regular file `name` in `from`, a directory held open, to
// `relative` beneath `dir`, judged as the path form above. With `own`, only
// a file that is one of those identities moves (NotOwnFile), judged again on
// the entry moved. `placed`, when given, gets the directory it now lies in.
std::error_code moveBeneath(const Directory& from, const std::string& name,
                            const std::vector<FileIdentity>* own, const std::string& dir,
                            const std::string& relative, Directory* placed = nullptr);

// Moves the regular file `name` in `from` to `to` in `at`, both held open,
// copying across file systems; nothing is replaced (file_exists).
std::error_code moveBetween(const Directory& from, const std::string& name, const Directory& at,
                            const std::string& to);

// What `path` is among the program's own files ("session file", ...), by
// identity when it exists, else by where it would be made, links on the
// way followed; empty for none. A name chosen for a download takes another.
std::string ownFileAt(const std::string& path);

// True when an existing `path` is a symbolic link or a file with more than
// one hard link: at a picked name that counts as taken.
bool isLinkedName(const std::string& path);

enum class PathRefusal {
    ProtectedDirectory = 1,  // the configuration or state directory, or below
    ProtectedFile,           // one of the program's own files
    SymbolicLink,            // a link below the download directory
    NotRegular,              // a directory, device, pipe or socket
    LeavesDirectory,         // an absolute or ".." relative part
    WrittenElsewhere,        // a running download of another process writes it
    LockedByAnotherProgram,  // another program holds a lock on it
    NotOwnFile,              // not the file the download recorded as its own
};
const std::error_category& pathRefusalCategory();
std::error_code make_error_code(PathRefusal refusal);

}  // namespace quarn

template <>
struct std::is_error_code_enum<quarn::PathRefusal> : std::true_type {};
