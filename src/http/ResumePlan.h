#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "http/StateStore.h"

namespace quarn::http {

using ByteRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A file found at the output path that "continue" may take over.
struct FoundFile {
    std::string path;
    std::int64_t size = 0;
    // The row an earlier run of this program stored for the path, if any.
    std::optional<ResumeRecord> row;
    // What the file system reports as data (holes are not), none when it
    // cannot tell (see `fileDataRanges`).
    std::optional<ByteRanges> data;
};

// What the first accepted response says of the remote file.
struct RemoteFile {
    std::int64_t total = -1;  // -1 when not given
    bool rangesSupported = true;
    std::string etag;          // as sent, weak or strong; empty when absent
    std::string lastModified;  // as sent, of any age; empty when absent
};

// What becomes of a found file.
struct ResumePlan {
    enum class Kind {
        Adopt,      // `present` is on disk; the rest is fetched
        StartOver,  // our own partial of another version: rewritten from byte 0
        Fail,       // `code` and `message`
    };
    Kind kind = Kind::Adopt;
    ByteRanges present;
    bool ownsFile = false;
    bool fromRow = false;  // `present` comes from an earlier run's row
    ErrorCode code = ErrorCode::None;
    std::string message;
    // Why a StartOver starts over, in words a user knows: "the remote file changed".
    std::string reason;
};

// Decides how "continue" takes over `file`. A file with a row holds exactly
// the row's ranges, and only while the remote file is the version the row
// names; a file without one holds what the file system reports as data, and
// when that cannot be told it is never taken as complete. Never rewrites a
// file this program did not create.
ResumePlan planContinue(const FoundFile& file, const RemoteFile& remote);

// The byte ranges of the file at `path` that hold data, by SEEK_DATA and
// SEEK_HOLE. A file with holes has each run cut inward to whole blocks (but
// not before byte 0): a block written in part reads as data, zeros beside the
// bytes included. None when the file cannot be read or the file system cannot
// tell holes.
std::optional<ByteRanges> fileDataRanges(const std::string& path);

// Whether a row's validators name the version a response describes. A row
// that recorded a validator needs the same one back: its absence proves nothing.
bool sameVersion(const ResumeRecord& row, const RemoteFile& remote);

// `ranges` cut to the first `size` bytes.
ByteRanges rangesWithin(const ByteRanges& ranges, std::int64_t size);

// The bytes both lists of disjoint ranges hold.
ByteRanges commonRanges(ByteRanges a, ByteRanges b);

// The number of bytes `ranges` hold.
std::int64_t byteCount(const ByteRanges& ranges);

}  // namespace quarn::http
