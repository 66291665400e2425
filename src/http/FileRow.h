#pragma once

#include <cstdint>
#include <optional>

#include "core/FileHelpers.h"
#include "core/LeftFile.h"
#include "http/ResumePlan.h"
#include "http/StateStore.h"

namespace quarn::http {

// How the resume row stored for a name stands to the file found there.
enum class RowFit {
    Own,    // the file the row was kept for (or a row from before rows named their file)
    Copy,   // another file of the row's length while the server still names the
            // row's version: the user's copy of the unfinished file put back
    Other,  // another file: judged as a file without a row
    // A new file on the inode number of the row's deleted one, which no birth
    // time but the missing mark of the row's file tells apart: someone
    // else's, kept as it is while the download takes another name.
    Foreign,
};

// The row speaks for the very file it was kept for. Another file at the name
// (a new inode: curl or wget2 fetched it anew, a backup was put back) is the
// unfinished file's copy only while the server names the version the row
// recorded by the same validator, or the row recorded none.
RowFit rowFit(const ResumeRecord& row, const std::optional<FileIdentity>& found, std::int64_t size,
              const RemoteFile& remote);
// The same, judged by what the download recorded of the file it left (its
// identity, its mark, and its size and time as a pause left it): a file
// written by someone else since is never the row's. `found` is read with the
// row's mark.
RowFit rowFit(const ResumeRecord& row, const std::optional<LeftFile>& found, const RemoteFile& remote);

// What the row recorded of the file it was kept for.
LeftFile leftFileOf(const ResumeRecord& row);

// The row a copy goes on with: the row's ranges where the copy still holds
// data (a copy may have written zeros over holes, or be older than the row),
// and a file this program did not create, never rewritten. `data`: what the
// file system reports as data, none when it cannot tell.
ResumeRecord rowOfCopy(ResumeRecord row, const std::optional<ByteRanges>& data);

}  // namespace quarn::http
