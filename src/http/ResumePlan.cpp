#include "http/ResumePlan.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/Path.h"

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

bool sameVersion(const ResumeRecord& row, const RemoteFile& remote) {
    if (!row.etag.empty()) return row.etag == remote.etag;
    if (!row.lastModified.empty()) return row.lastModified == remote.lastModified;
    return true;
}

ByteRanges rangesWithin(const ByteRanges& ranges, std::int64_t size) {
    ByteRanges result;
    for (const auto& [begin, end] : ranges) {
        if (begin < std::min(end, size)) result.emplace_back(begin, std::min(end, size));
    }
    return result;
}

std::int64_t byteCount(const ByteRanges& ranges) {
    std::int64_t sum = 0;
    for (const auto& [begin, end] : ranges) sum += end - begin;
    return sum;
}

ResumePlan planContinue(const FoundFile& file, const RemoteFile& remote) {
    const bool tooLarge = remote.total != -1 && file.size > remote.total;
    if (file.row) {
        const ResumeRecord& row = *file.row;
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
        plan.present = rangesWithin(row.completedRanges, file.size);
        plan.ownsFile = row.ownsFile;
        plan.fromRow = true;
        if (tooLarge) {
            if (row.ownsFile) return startOver("the local file is larger than the remote file");
            return failure(ErrorCode::CannotResume,
                           fmt::format("{} is larger than the remote file", displayPath(file.path)));
        }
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
    if (file.size > 0) plan.present = {{0, file.size}};
    return plan;
}

}  // namespace quarn::http
