/*
 * Checks how planContinue chooses between adopting a local file's bytes, starting over and
 * failing. It weighs the file's size, its stored row and the data ranges the file system reports
 * against the remote length, range support and validators. It also checks that fileDataRanges
 * reports only whole written blocks of a sparse file. Each case compares the plan's kind, its
 * reason or message, and, on adoption, the bytes kept and whether they came from the row.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "http/ResumePlan.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

// Builds a stored row for the one path every case uses, with gid 1. owns defaults to true, so only
// the adopted-file case passes false, which makes a changed file fail instead of starting over.
ResumeRecord row(std::string etag, std::string lastModified, std::int64_t total, ByteRanges ranges,
                 bool owns = true) {
    ResumeRecord r;
    r.gid = 1;
    r.path = "/d/f.bin";
    r.etag = std::move(etag);
    r.lastModified = std::move(lastModified);
    r.totalLength = total;
    r.completedRanges = std::move(ranges);
    r.ownsFile = owns;
    return r;
}

TEST(ResumePlanTest, ContinueTrustsOnlyWhatAKnownRowClaims) {
    using Kind = ResumePlan::Kind;
    const std::string lm = "Tue, 01 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        std::int64_t size;
        std::optional<ResumeRecord> row;
        RemoteFile remote;
        Kind kind;
        ByteRanges present;
        bool owns;
        std::string message;  // or a StartOver's reason
        // What the file system reports as data; none when it cannot tell.
        std::optional<ByteRanges> data = std::nullopt;
    };
    // The remote side reads as length, range support, ETag and Last-Modified. Ranges are
    // half-open: with a 550-byte file the row's 500–600 is cut to 500–550. Without a row, a
    // 400-byte file counts as 0–400 unless the file system reports its data.
    const Case cases[] = {
        // An early crash leaves the file stretched to full length and a row that claims nothing.
        {"stretched file with an empty row",
         1000,
         row("\"a\"", "", 1000, {}),
         {1000, true, "\"a\"", ""},
         Kind::Adopt,
         {},
         true,
         ""},
        {"holes of the row",
         1000,
         row("\"a\"", "", 1000, {{0, 100}, {500, 600}}),
         {1000, true, "\"a\"", ""},
         Kind::Adopt,
         {{0, 100}, {500, 600}},
         true,
         ""},
        {"row ranges past a shorter file are cut",
         550,
         row("", "", 1000, {{0, 100}, {500, 600}}),
         {1000, true, "", ""},
         Kind::Adopt,
         {{0, 100}, {500, 550}},
         true,
         ""},
        {"changed ETag, own file",
         1000,
         row("\"a\"", "", 1000, {{0, 100}}),
         {1000, true, "\"b\"", ""},
         Kind::StartOver,
         {},
         true,
         "the remote file changed"},
        {"ETag gone, own file",
         1000,
         row("\"a\"", "", 1000, {{0, 100}}),
         {1000, true, "", ""},
         Kind::StartOver,
         {},
         true,
         "the remote file changed"},
        {"changed Last-Modified, own file",
         1000,
         row("", lm, 1000, {{0, 100}}),
         {1000, true, "", "Wed, 02 Dec 2026 10:00:00 GMT"},
         Kind::StartOver,
         {},
         true,
         "the remote file changed"},
        {"same Last-Modified",
         1000,
         row("", lm, 1000, {{0, 100}}),
         {1000, true, "", lm},
         Kind::Adopt,
         {{0, 100}},
         true,
         ""},
        {"changed ETag, adopted file",
         1000,
         row("\"a\"", "", 1000, {{0, 100}}, false),
         {1000, true, "\"b\"", ""},
         Kind::Fail,
         {},
         false,
         "The remote file changed (validator mismatch); /d/f.bin was left unchanged"},
        {"row of another length",
         1000,
         row("", "", 2000, {{0, 100}}),
         {1000, true, "", ""},
         Kind::Fail,
         {},
         false,
         "/d/f.bin holds an unfinished download of a different file"},
        {"own partial, ranges ignored",
         1000,
         row("", "", 1000, {{0, 100}}),
         {1000, false, "", ""},
         Kind::StartOver,
         {},
         true,
         "the server ignores byte ranges"},
        {"own partial, larger than the remote file",
         2000,
         row("", "", 1000, {{0, 100}}),
         {1000, true, "", ""},
         Kind::StartOver,
         {},
         true,
         "the local file is larger than the remote file"},
        {"file without a row counts whole",
         400,
         std::nullopt,
         {1000, true, "\"a\"", ""},
         Kind::Adopt,
         {{0, 400}},
         false,
         ""},
        {"empty file without a row", 0, std::nullopt, {1000, true, "", ""}, Kind::Adopt, {}, false, ""},
        {"file without a row, larger",
         2000,
         std::nullopt,
         {1000, true, "", ""},
         Kind::Fail,
         {},
         false,
         "/d/f.bin is larger than the remote file"},
        {"file without a row, ranges ignored",
         400,
         std::nullopt,
         {1000, false, "", ""},
         Kind::Fail,
         {},
         false,
         "The server ignores byte ranges; /d/f.bin was left unchanged"},
        {"stretched file without a row: only its data",
         1000,
         std::nullopt,
         {1000, true, "", ""},
         Kind::Adopt,
         {{0, 100}, {500, 700}},
         false,
         "",
         ByteRanges{{0, 100}, {500, 700}}},
        {"full-length file without a row whose holes cannot be told",
         1000,
         std::nullopt,
         {1000, true, "", ""},
         Kind::Fail,
         {},
         false,
         "Which bytes of /d/f.bin are data cannot be told on this file system; it was left unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The local side is the path, the size on disk, the row if any and the reported data
        // ranges, in that order.
        const ResumePlan plan = planContinue({"/d/f.bin", c.size, c.row, c.data}, c.remote);
        EXPECT_EQ(plan.kind, c.kind);
        // A fresh start says why in words of its own; a failure says it in its message.
        EXPECT_EQ(c.kind == Kind::StartOver ? plan.reason : plan.message, c.message);
        // A failure carries only its code and message, so ownership and present bytes go unchecked
        // for it.
        if (c.kind == Kind::Fail) {
            EXPECT_EQ(plan.code, ErrorCode::CannotResume);
            continue;
        }
        // Every StartOver here owns the file, while a changed file the download does not own fails
        // instead. An adopted file is owned only when a row said so.
        EXPECT_EQ(plan.ownsFile, c.owns);
        if (c.kind == Kind::Adopt) {
            EXPECT_EQ(plan.present, c.present);
            // fromRow tells whether the present bytes came from the row's claims rather than from
            // the file's size or data map.
            EXPECT_EQ(plan.fromRow, c.row.has_value());
        }
    }
}

// Only whole blocks inside what was written count: a block written in part
// reads as data with zeros beside the bytes.
TEST(FileDataRangesTest, HolesAndPartlyWrittenBlocksAreNotData) {
    test::TempDir dir;
    const std::string path = (dir / "sparse.bin").string();
    // Three half-open writes: one at the start, one beginning a few bytes past the 1 MiB mark, and
    // a 100-byte one at 2000000.
    const ByteRanges written{{0, 10000}, {1048581, 1068586}, {2000000, 2000100}};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string bytes(30000, 'x');
    for (const auto& [begin, end] : written)
        ASSERT_EQ(::pwrite(fd, bytes.data(), static_cast<std::size_t>(end - begin), begin), end - begin);
    // Stretching the file to 3 MiB leaves the bytes between and after the writes as holes.
    ASSERT_EQ(::ftruncate(fd, 3 * 1048576), 0);
    ::close(fd);
    const auto data = fileDataRanges(path);
    ASSERT_TRUE(data.has_value()) << "this file system tells holes";
    // Each reported range must lie inside one write, so a block written only in part never counts
    // as data.
    for (const auto& [begin, end] : *data) {
        EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                                [&](const auto& w) { return w.first <= begin && end <= w.second; }))
            << begin << "-" << end;
    }
    // The lower bound keeps the whole blocks inside the larger writes from being dropped along
    // with the partial ones.
    EXPECT_GE(byteCount(*data), 8192 + 8192);
    // A path that does not exist gives no answer at all, not an empty list.
    EXPECT_FALSE(fileDataRanges((dir / "absent.bin").string()).has_value());
}

}  // namespace
}  // namespace quarn::http
