/*
 * Table tests for two functions. rowFit decides whether a saved resume row speaks for the file now
 * found at its path (Own), for a copy of it (Copy) or for neither (Other). It is given the row,
 * the identity of the file found (or none), that file's size and what the server now says of the
 * remote file. In the expected results, a matching identity, or a row with no identity, gives Own.
 * Another identity gives Copy only when its size is the row's and the server names the row's
 * version, or the row has no validators. rowOfCopy derives the row a copy may keep.
 */
#include <gtest/gtest.h>

#include "http/FileRow.h"

namespace quarn::http {
namespace {

// Every row has gid 1, the path /d/f.bin, a total of 1000 bytes and the completed ranges [0,100)
// and [500,600); only the validators and the file identity vary.
ResumeRecord row(std::string etag, std::string lastModified, FileIdentity file) {
    ResumeRecord r;
    r.gid = 1;
    r.path = "/d/f.bin";
    r.etag = std::move(etag);
    r.lastModified = std::move(lastModified);
    r.totalLength = 1000;
    r.completedRanges = {{0, 100}, {500, 600}};
    r.file = file;
    return r;
}

TEST(FileRowTest, ARowSpeaksForItsFileAndForACopyOnlyWhileTheServerNamesItsVersion) {
    const std::string day = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::string nextDay = "Wed, 02 Dec 2026 10:00:00 GMT";
    // kept and other differ in their last two values, so the cases can tell the row's own file
    // from a different one.
    const FileIdentity kept{10, 20, 30};
    const FileIdentity other{10, 21, 40};
    struct Case {
        const char* name;
        ResumeRecord row;
        std::optional<FileIdentity> found;
        std::int64_t size;
        RemoteFile remote;
        RowFit fit;
    };
    const Case cases[] = {
        {"the row's own file", row("\"a\"", "", kept), kept, 1000, {1000, true, "\"a\"", ""}, RowFit::Own},
        // Which version it is, is the plan's to judge: the row is the file's own.
        {"the row's own file, a new version on the server",
         row("\"a\"", "", kept),
         kept,
         1000,
         {1000, true, "\"b\"", ""},
         RowFit::Own},
        {"a row from before rows named their file",
         row("\"a\"", "", {}),
         other,
         1000,
         {1000, true, "\"b\"", ""},
         RowFit::Own},
        // cp --sparse=never, a backup put back: a new inode of the row's length.
        {"a copy while the server names the row's ETag",
         row("\"a\"", "", kept),
         other,
         1000,
         {1000, true, "\"a\"", ""},
         RowFit::Copy},
        {"a copy while the server names the row's Last-Modified",
         row("", day, kept),
         other,
         1000,
         {1000, true, "", day},
         RowFit::Copy},
        // Validators that only look different name the row's version.
        {"a copy while the server names the row's Last-Modified in RFC 850",
         row("", day, kept),
         other,
         1000,
         {1000, true, "", "Tuesday, 01-Dec-26 10:00:00 GMT"},
         RowFit::Copy},
        {"a copy while the server names the row's weak ETag in its strong form",
         row("W/\"a\"", "", kept),
         other,
         1000,
         {1000, true, "\"a\"", ""},
         RowFit::Copy},
        {"another file while the server names another weak ETag",
         row("W/\"a\"", "", kept),
         other,
         1000,
         {1000, true, "W/\"b\"", ""},
         RowFit::Other},
        // The server's new version, fetched whole by curl or wget2 after a kill.
        {"another file while the server names another ETag",
         row("\"a\"", "", kept),
         other,
         1000,
         {1000, true, "\"b\"", ""},
         RowFit::Other},
        {"another file while the server names another Last-Modified",
         row("", day, kept),
         other,
         1000,
         {1000, true, "", nextDay},
         RowFit::Other},
        {"another file while the server names no version of the row's kind",
         row("\"a\"", "", kept),
         other,
         1000,
         {1000, true, "", day},
         RowFit::Other},
        {"another file of another length",
         row("\"a\"", "", kept),
         other,
         400,
         {1000, true, "\"a\"", ""},
         RowFit::Other},
        {"no file that can be told",
         row("\"a\"", "", kept),
         std::nullopt,
         1000,
         {1000, true, "\"b\"", ""},
         RowFit::Other},
        // Nothing contradicts a row without validators; zeros a copy wrote over
        // its holes must not be taken for the download's bytes.
        {"a row without validators", row("", "", kept), other, 1000, {1000, true, "", ""}, RowFit::Copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rowFit(c.row, c.found, c.size, c.remote), c.fit);
    }
}

// With data [0,50) the copy keeps only [0,50): [0,100) is cut back to where the copy holds data,
// and [500,600) falls in a hole. When the holes cannot be told (nullopt), the row's ranges are
// kept whole. In every case the copy's row does not own its file and keeps the row's ETag.
TEST(FileRowTest, ACopyKeepsTheRowsBytesWhereItHoldsDataAndIsNeverRewritten) {
    const ResumeRecord original = row("\"a\"", "", {10, 20, 30});
    struct Case {
        const char* name;
        std::optional<ByteRanges> data;
        ByteRanges kept;
    };
    const Case cases[] = {
        {"data throughout", ByteRanges{{0, 1000}}, {{0, 100}, {500, 600}}},
        {"an older copy, holes where the row wrote later", ByteRanges{{0, 50}}, {{0, 50}}},
        {"holes that cannot be told", std::nullopt, {{0, 100}, {500, 600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResumeRecord copy = rowOfCopy(original, c.data);
        EXPECT_EQ(copy.completedRanges, c.kept);
        EXPECT_FALSE(copy.ownsFile);
        EXPECT_EQ(copy.etag, original.etag);
    }
}

}  // namespace
}  // namespace quarn::http
