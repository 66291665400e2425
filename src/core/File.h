#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/FileHelpers.h"
#include "core/OpenBeneath.h"
#include "core/WriterLock.h"

namespace quarn {

// How `File::allocate` makes room for a file of known length.
enum class Allocation {
    Sparse,    // only the length is set; blocks are taken as data arrives
    Zeroed,    // reserved, then written with zeros ("prealloc")
    Reserved,  // reserved without writing ("falloc")
};

// The allocation that a "file-allocation" value asks for.
Allocation allocationFor(std::string_view fileAllocation);

// A blocking positional file handle: every read and write names its offset and
// the handle keeps no position of its own, so reads and writes may run on
// several threads at once; opening, sizing and closing need the handle to
// themselves. Any thread may set `cancelled` to end a zero-fill at its next block.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::atomic<bool> cancelled{false};

    void close();
    // Where the file may lie, for the opens that follow: below `directory`
    // (the download directory, empty for the working directory; without a
    // guard, or for a file not below it, the directory above the file)
    // no symbolic link is followed, and a `picked` name (not typed by the user
    // on the command line) that is a link or has other hard links is taken
    // (file_exists). Every open keeps out of the program's own files
    // (core/OpenBeneath.h).
    void guard(std::string directory, bool picked);
    // Creates missing parent directories; creates the file when missing.
    // The file is held for this process until `close` (core/WriterLock.h):
    // one another process holds fails with `PathRefusal::WrittenElsewhere`,
    // which counts as file_exists, before anything is truncated.
    std::error_code open(const std::string& path, bool truncate);
    // The same for a name that must be new: anything already there, even
    // something that appeared a moment ago, fails with file_exists, so two
    // writers never end up in one file.
    std::error_code create(const std::string& path);
    std::error_code openRead(const std::string& path);
    // An existing character device the user named, written as it is: nothing
    // is created, truncated, locked or allocated. One that cannot seek (a
    // terminal) fails with invalid_seek, as pieces arrive out of order.
    std::error_code openDevice(const std::string& path);
    bool isOpen() const { return handle_ >= 0; }

    std::error_code write(std::uint64_t offset, const void* data, std::size_t size);
    // One read of at most 1 GiB; the end of the file is no error.
    std::error_code read(std::uint64_t offset, void* buffer, std::size_t size, std::size_t& bytesRead);
    std::error_code resize(std::int64_t length);
    // Never shrinks the file. `preallocate` stands for `Allocation::Zeroed`.
    std::error_code allocate(std::int64_t length, bool preallocate);
    std::error_code allocate(std::int64_t length, Allocation mode);
    std::error_code flush();
    // Another descriptor of the same open file (-1 on failure), so that a sync
    // may run on another thread while this handle goes on or is closed.
    int duplicate() const;
    // The directory the last open found the file in (kept after `close`),
    // for a rename beside it that no link swapped in since can redirect.
    Directory directory() const { return directory_.duplicate(); }
    // Another hold of the open file's lock, to keep it past `close`.
    WriterLock sharedLock() const { return lock_.share(); }
    // What the last open of a regular file found (kept after `close`).
    FileIdentity identity() const { return identity_; }
    // Sets `mark` (core/FileMark.h) on the open file; false when not kept.
    bool mark(std::string_view mark) const;

private:
    std::error_code openWith(const std::string& path, int flags);
    std::error_code zeroFill(std::int64_t from, std::int64_t length);

    int handle_ = -1;
    std::string base_;
    bool picked_ = false;
    Directory directory_;
    WriterLock lock_;
    FileIdentity identity_;
};

}  // namespace quarn
