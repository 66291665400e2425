#include "http/FileRow.h"

#include <utility>

namespace quarn::http {

RowFit rowFit(const ResumeRecord& row, const std::optional<FileIdentity>& found, std::int64_t size,
              const RemoteFile& remote) {
    if (!row.file.known() || found == row.file) return RowFit::Own;
    // A row that recorded no validator is contradicted by none: a copy that
    // wrote zeros over the holes would otherwise be taken as complete.
    if (size == row.totalLength && sameVersion(row, remote)) return RowFit::Copy;
    return RowFit::Other;
}

LeftFile leftFileOf(const ResumeRecord& row) {
    return {row.file, row.settledSize, row.settledModified, row.settledModified >= 0, row.mark};
}

RowFit rowFit(const ResumeRecord& row, const std::optional<LeftFile>& found, const RemoteFile& remote) {
    const LeftFit fit = fitOfLeft(leftFileOf(row), found);
    if (fit == LeftFit::Same) return RowFit::Own;
    if (fit == LeftFit::Rewritten) return RowFit::Other;
    if (fit == LeftFit::Unmarked) return RowFit::Foreign;
    const std::int64_t size = found ? found->size : -1;
    if (size == row.totalLength && sameVersion(row, remote)) return RowFit::Copy;
    return RowFit::Other;
}

ResumeRecord rowOfCopy(ResumeRecord row, const std::optional<ByteRanges>& data) {
    if (data) row.completedRanges = commonRanges(std::move(row.completedRanges), *data);
    row.ownsFile = false;
    return row;
}

}  // namespace quarn::http
