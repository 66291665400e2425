/*
 * Decides how "continue" takes over a file found at the output path, and reads which of a file's
 * bytes the file system holds as data. `planContinue` checks a stored row first: it needs the same
 * total, the same validators, a size within the remote length and working ranges, and it starts
 * over only on a file the row says this program owns. Without a row it uses the `fileDataRanges`
 * result or, when there is none, the file's length. The helpers cut, intersect and sum lists of
 * half-open [begin, end) pairs.
 */
#include "http/ResumePlan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Path.h"
#include "http/RemoteVersion.h"

namespace quarn::http {

namespace {

ResumePlan failure(ErrorCode code, std::string message) {
    ResumePlan plan;
    plan.kind = ResumePlan::Kind::Fail;
    plan.code = code;
    plan.message = std::move(message);
    return plan;
}

ResumePlan startOver(std::string reason) {
    ResumePlan plan;
    plan.kind = ResumePlan::Kind::StartOver;
    plan.ownsFile = true;
    plan.reason = std::move(reason);
    return plan;
}

}  // namespace

// With a row ETag the answer must carry an ETag and name no other version; with only a row date
// the answer needs an equal date; a row with neither accepts any answer.
bool sameVersion(const ResumeRecord& row, const RemoteFile& remote) {
    if (!row.etag.empty())
        return !remote.etag.empty() &&
               !namesOtherVersion({row.etag, row.lastModified}, {remote.etag, remote.lastModified});
    if (!row.lastModified.empty())
        return !remote.lastModified.empty() && sameDate(row.lastModified, remote.lastModified);
    return true;
}

ByteRanges rangesWithin(const ByteRanges& ranges, std::int64_t size) {
    ByteRanges result;
    for (const auto& [begin, end] : ranges) {
        // Example: {(0,100),(200,300)} cut to 250 gives {(0,100),(200,250)}; a range that starts
        // at or past `size` is dropped.
        if (begin < std::min(end, size)) result.emplace_back(begin, std::min(end, size));
    }
    return result;
}

ByteRanges commonRanges(ByteRanges a, ByteRanges b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ByteRanges common;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const std::int64_t begin = std::max(a[i].first, b[j].first);
        const std::int64_t end = std::min(a[i].second, b[j].second);
        if (begin < end) common.emplace_back(begin, end);
        // The range that ends first can overlap nothing further in the other list. Example:
        // a={(0,10),(20,30)}, b={(5,25)} gives (5,10), then i moves on; (20,25), then j moves on,
        // giving {(5,10),(20,25)}.
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return common;
}

std::int64_t byteCount(const ByteRanges& ranges) {
    std::int64_t sum = 0;
    for (const auto& [begin, end] : ranges) sum += end - begin;
    return sum;
}

ResumePlan planContinue(const FoundFile& file, const RemoteFile& remote) {
    // An unknown remote total (-1) never makes the file too large.
    const bool tooLarge = remote.total != -1 && file.size > remote.total;
    if (file.row) {
        const ResumeRecord& row = *file.row;
        // This also fails when one side knows the total and the other does not.
        if (row.totalLength != remote.total) {
            return failure(
                ErrorCode::CannotResume,
                fmt::format("{} holds an unfinished download of a different file", displayPath(file.path)));
        }
        // Ranges of another version would make a mix of two files.
        if (!sameVersion(row, remote)) {
            if (row.ownsFile) return startOver("the remote file changed");
            return failure(ErrorCode::CannotResume,
                           fmt::format("The remote file changed (validator mismatch); {} was left unchanged",
                                       displayPath(file.path)));
        }
        ResumePlan plan;
        // The row's ranges are cut to the file's real size, so bytes past a shortened file are
        // fetched again.
        plan.present = rangesWithin(row.completedRanges, file.size);
        plan.ownsFile = row.ownsFile;
        plan.fromRow = true;
        if (tooLarge) {
            if (row.ownsFile) return startOver("the local file is larger than the remote file");
            return failure(ErrorCode::CannotResume,
                           fmt::format("{} is larger than the remote file", displayPath(file.path)));
        }
        // Without range support a row with nothing present is still adopted: the whole file is
        // fetched from byte 0.
        if (!remote.rangesSupported && !plan.present.empty()) {
            if (row.ownsFile) return startOver("the server ignores byte ranges");
            return failure(
                ErrorCode::CannotResume,
                fmt::format("The server ignores byte ranges; {} was left unchanged", displayPath(file.path)));
        }
        return plan;
    }
    if (tooLarge) {
        return failure(ErrorCode::CannotResume,
                       fmt::format("{} is larger than the remote file", displayPath(file.path)));
    }
    // Without ranges the file would be written again from its first byte.
    if (file.size > 0 && !remote.rangesSupported) {
        return failure(
            ErrorCode::CannotResume,
            fmt::format("The server ignores byte ranges; {} was left unchanged", displayPath(file.path)));
    }
    ResumePlan plan;
    // An empty or missing file is adopted with nothing present.
    if (file.size <= 0) return plan;
    if (file.data) {
        plan.present = rangesWithin(*file.data, file.size);
        return plan;
    }
    // A stretched file is all holes, and its length says nothing of what it holds.
    if (remote.total >= 0 && file.size >= remote.total) {
        return failure(ErrorCode::CannotResume,
                       fmt::format("Which bytes of {} are data cannot be told on this file system; it was "
                                   "left unchanged",
                                   displayPath(file.path)));
    }
    // The whole length is taken as written, as when appending.
    plan.present = {{0, file.size}};
    return plan;
}

std::optional<ByteRanges> fileDataRanges(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail to open, which gives none; O_NONBLOCK keeps the open
    // of a FIFO from waiting, and S_ISREG then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<ByteRanges> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::int64_t size = st.st_size;
        const std::int64_t block = std::max<std::int64_t>(st.st_blksize, 4096);
        ByteRanges ranges;
        bool told = true;
        for (std::int64_t at = 0; at < size;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) {
                // ENXIO means no data follows `at`, so the runs found so far are the answer; any
                // other error means holes cannot be told.
                told = errno == ENXIO;  // nothing but a hole after `at`
                break;
            }
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole <= data) {
                told = false;
                break;
            }
            ranges.emplace_back(data, std::min<std::int64_t>(hole, size));
            at = hole;
        }
        const bool whole =
            ranges.size() == 1 && ranges.front() == std::pair<std::int64_t, std::int64_t>{0, size};
        // A file system that cannot tell holes reports the whole length as
        // one run of data; then less allocated than that shows what it hides.
        if (told && whole && st.st_blocks * 512 < size - block) told = false;
        if (told && !whole) {
            // Beside holes, only whole blocks inside a run are surely written.
            ByteRanges inside;
            for (const auto& [data, end] : ranges) {
                // Example with block 4096: the run (5000,13000) becomes (8192,12288), dropping the
                // partial blocks at both ends; a run starting at 0 keeps its start.
                const std::int64_t from = data > 0 ? (data / block + 1) * block : 0;
                const std::int64_t to = (end - 1) / block * block;
                if (from < to) inside.emplace_back(from, to);
            }
            ranges = std::move(inside);
        }
        // When holes cannot be told, the result stays empty, so the caller falls back to the
        // file's length.
        if (told) result = std::move(ranges);
    }
    ::close(fd);
    return result;
}

}  // namespace quarn::http
