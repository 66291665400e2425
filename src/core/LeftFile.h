#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileHelpers.h"

// Whether the file at a download's name is still the file the download left
// there, asked by every kind of download wherever it goes on (a start, an
// unpause, a restart of the service, a move): only that file is written
// again; any other file found there is someone else's and is kept.
namespace quarn {

// What a download knows of the file it left: what the file is, its size
// and modification time when it last recorded them (-1: unknown), and
// whether nothing was written since (`settled`: paused or stopped with
// every write done), so that any other size or time is someone else's write.
struct LeftFile {
    FileIdentity identity;
    std::int64_t size = -1;
    std::int64_t modified = -1;  // nanoseconds since the epoch
    bool settled = false;
    // The mark the download set on the file (core/FileMark.h); of a file
    // found, the one asked for when it carries it. Empty: none.
    std::string mark;
    bool timed() const { return size >= 0 && modified >= 0; }
    bool operator==(const LeftFile&) const = default;
};

// How the file found at the name stands to the one the download left.
enum class LeftFit {
    Same,       // the very file, as far as what was recorded tells
    Copy,       // another file with the size and time the left one was settled
                // with: the left file put back as a copy (`cp -a`, a restore)
    Unproven,   // the same device and inode, no birth time to tell, and another
                // size or time than last recorded while the download still
                // wrote: a new file may have got a deleted one's inode number;
                // only its data can tell
    Rewritten,  // the same device and inode, with another size or time than
                // it was settled with: someone else wrote it, or a new file
                // took the inode number
    Unmarked,   // the same device and inode, no birth time, and without the
                // mark the left file was made with: a new file that got a
                // deleted one's inode number
    Other,      // another file
    Gone,       // nothing, or no regular file, at the name
};

// The regular file open at `fd`, as a download records it, with `mark`
// where it has no birth time and carries that mark.
std::optional<LeftFile> leftFileOf(int fd, std::string_view mark = {});
// The regular file at `path`, a link not followed.
std::optional<LeftFile> leftFileAt(const std::string& path, std::string_view mark = {});

// How `found` stands to `left`. A left file whose identity was never
// recorded (a record of an older run) is taken as found. Where no birth time
// tells the file and the left one was marked, a file without that mark is
// not it, unless settled with the very size and time recorded.
LeftFit fitOfLeft(const LeftFile& left, const std::optional<LeftFile>& found);

// Whether a download goes on in the file: the same file as it was left, or
// a copy of it.
inline bool continuesIn(LeftFit fit) {
    return fit == LeftFit::Same || fit == LeftFit::Copy;
}

}  // namespace quarn
