// ISO readers over files that ffmpeg wrote, checked against what ffprobe reads.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "media/client/ClientFixtures.h"
#include "media/client/Mp4Boxes.h"

namespace quarn::media {
namespace {

namespace fx = test::client_fixtures;

// Returns the container duration in seconds as printed by ffprobe, in bare CSV form. A nonzero
// exit status is recorded as a test failure, but the function still returns what it could read.
double probedDuration(const std::filesystem::path& file) {
    auto r = test::runProgram(
        fx::kFfprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    double seconds = -1;
    in >> seconds;
    return seconds;
}

TEST(Mp4BoxesIntegrationTest, DurationsOfMoviesAndFragmentedMovies) {
    // The test is skipped, not failed, when the media fixtures could not be made.
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    for (const char* name : {"movie.mp4", "fragments.mp4", "fragment-header.mp4"}) {
        SCOPED_TRACE(name);
        const auto file = fx::clientFixture("movies") / name;
        auto ms = isoDurationMs(test::readFile(file));
        ASSERT_TRUE(ms);
        // The duration read from the boxes must match ffprobe's within 1 ms.
        EXPECT_NEAR(static_cast<double>(*ms), probedDuration(file) * 1000, 1.0);
    }
}

TEST(Mp4BoxesIntegrationTest, SegmentIndexOfAnFfmpegFileListsItsFragments) {
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    auto bytes = test::readFile(fx::clientFixture("dash-base") / "whole.mp4");
    // Only top-level boxes are scanned. If there are several sidx boxes, the last one is used.
    auto boxes = fx::topBoxes(bytes);
    std::vector<std::int64_t> moofs;
    std::int64_t sidxAt = -1;
    for (const auto& b : boxes) {
        if (b.type == "moof") moofs.push_back(b.offset);
        if (b.type == "sidx") sidxAt = b.offset;
    }
    ASSERT_GE(sidxAt, 0);
    // The slice starts at the sidx box and its file offset is passed along, so reference offsets
    // come out as absolute positions that can be compared with the moof offsets.
    auto sidx = parseSidx(std::string_view(bytes).substr(static_cast<std::size_t>(sidxAt)),
                          static_cast<std::uint64_t>(sidxAt));
    ASSERT_TRUE(sidx);
    ASSERT_EQ(sidx->references.size(), moofs.size());
    for (std::size_t i = 0; i < moofs.size(); ++i) {
        SCOPED_TRACE(i);
        // Each reference must point at the start of its matching moof box, in file order.
        EXPECT_EQ(sidx->references[i].offset, static_cast<std::uint64_t>(moofs[i]));
        EXPECT_FALSE(sidx->references[i].nested);
        // Each fragment must last 2000 ms once its duration is converted from the index timescale.
        EXPECT_EQ(static_cast<std::int64_t>(sidx->references[i].duration) * 1000 / sidx->timescale, 2000);
    }
}

}  // namespace
}  // namespace quarn::media
