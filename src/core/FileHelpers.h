#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// File-system chores of the download kinds. Paths are UTF-8 text; failures are
// error codes in the system category, and nothing here throws.
namespace quarn {

// Creates the missing directories above `path`.
std::error_code createParentDirectories(const std::string& path);

// True for "prealloc" and "falloc" of "file-allocation".
bool wantsPreallocation(std::string_view fileAllocation);
// True for "parentheses" of "auto-file-renaming-style".
bool isParenthesesStyle(std::string_view style);

// True for the failures of a device or quota that has no room left.
bool isOutOfSpace(const std::error_code& error);

// True when the process or the system has no descriptor left to open one more file.
bool isOutOfDescriptors(const std::error_code& error);

// A file that does not exist is no error.
std::error_code removeFile(const std::string& path);
// Without `replace`, an existing target is never replaced, even one that
// appears while the rename runs: the result is then "file exists".
std::error_code renameFile(const std::string& from, const std::string& to, bool replace = true);
// Creates the target's missing directories; across devices the file is copied
// (never over an existing target) and the source removed.
std::error_code moveFile(const std::string& from, const std::string& to, bool replace = true);

bool pathExists(const std::string& path);
// Why `path` cannot be read whole as a regular file of at most `maxSize`
// bytes ("it is not a regular file", the system's message, ...); nothing when it can.
std::optional<std::string> unreadableFileReason(const std::string& path, std::int64_t maxSize);
// `path` read whole, up to `maxSize` bytes: a regular file, and also a FIFO
// or a character device, read as a stream to its end (process substitution,
// a named pipe, /dev/null); nothing, with `reason` set, when it cannot be.
// Without `waitForWriter`, a FIFO gives only what a writer that has it open
// already writes, and nothing when none has.
std::optional<std::string> readFileOrStream(const std::string& path, std::int64_t maxSize,
                                            std::string& reason, bool waitForWriter = true);
// An open descriptor read to its end, as above.
std::optional<std::string> readStream(int fd, std::int64_t maxSize, std::string& reason);
// The reason shown when the file that option `option` names cannot be read:
// a URL given where a local file is wanted is told as such.
std::string optionFileReason(std::string_view option, std::string_view value, std::string reason);
// -1 when the size cannot be read.
std::int64_t fileSize(const std::string& path);

// What a file is, whatever its name: its device, inode and birth time in
// nanoseconds (0 where the file system keeps none). An inode number comes
// back for a later file; its birth does not.
struct FileIdentity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t born = 0;
    bool known() const { return device != 0 || inode != 0; }
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file open at `fd`.
std::optional<FileIdentity> fileIdentity(int fd);
// The identity of the regular file at `path`, a link not followed.
std::optional<FileIdentity> fileIdentityAt(const std::string& path);
// The identity of the regular file `name` in the directory open at `dirfd`, a link not followed.
std::optional<FileIdentity> fileIdentityIn(int dirfd, const std::string& name);
// Whether `found` is one of `own`: the same device and inode, and the same
// birth where both know theirs.
bool isOneOf(const FileIdentity& found, const std::vector<FileIdentity>& own);

// One file of a download to move.
struct MoveStep {
    std::string from;
    std::string to;
    // The file the download wrote at `from`, as it recorded it (more than
    // one where records of earlier directories differ): a file found there
    // that is none of them is someone else's and is not moved. Empty where
    // the download recorded none.
    std::vector<FileIdentity> own;
    // Where it recorded none: the directory it writes its files beneath,
    // as it found it when it began; only a file beneath that very
    // directory, reached without a link, is taken for its own.
    FileIdentity directory;
};
using MovePlan = std::vector<MoveStep>;
// Moves every step or none; the empty text on success, else the reason.
// Each new path lies beneath `newDirectory` and is judged, with the
// directories made for it, as a file opened there would be. Each file is
// taken through descriptors held from `oldDirectory`, no link followed
// below it, and only when it is the download's own (`MoveStep::own`); one
// the download recorded nothing of only from the directory it recorded
// (`MoveStep::directory`), or beside a file that proved the directory the
// download's. Directories under `oldDirectory` that the move leaves empty
// are removed.
std::string moveFiles(const MovePlan& plan, const std::string& oldDirectory, const std::string& newDirectory);

// Sets the last-access and last-write times; failures are ignored.
void setModificationTime(const std::string& path, std::int64_t unixSeconds);

// The first of "name.1.ext" ... "name.9999.ext" (or "name (1).ext" ...) that
// does not exist and that `taken`, when given, does not claim.
std::optional<std::string> nextFreeName(const std::string& path, bool parentheses,
                                        const std::function<bool(const std::string&)>& taken = {});

}  // namespace quarn
