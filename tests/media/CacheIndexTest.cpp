/*
 * Exercises CacheIndex over a temporary cache directory and a Store. commitSegment accepts HLS
 * segments only when their numbers follow on, and timed segments only when each starts within 1 ms
 * of where the previous one ended. Accepted rows stay pending until save() writes them to the
 * Store. totalBytes counts a file shared by several segments once. resolveFile accepts only files
 * directly inside the cache and cuts byte ranges into files named by a digest. recordedDuration is
 * checked for both on-demand and live cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/CacheIndex.h"
#include "media/Digests.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class CacheIndexTest : public ::testing::Test {
protected:
    // Every segment lasts 2000. A new file gets 100 + number bytes, while an existing file is
    // reused unchanged, so segments that name the same file also share its size.
    SegmentRecord segment(const std::string& track, std::int64_t number, std::int64_t start, bool hls,
                          const std::string& file = "") {
        SegmentRecord s;
        s.track = track;
        s.number = number;
        s.start = start;
        s.duration = 2000;
        s.hls = hls;
        s.type = track;
        s.path = (cache / (file.empty() ? track + std::to_string(number) : file)).string();
        if (!fs::exists(s.path)) test::writeFile(s.path, std::string(100 + number, 'x'));
        s.bytes = static_cast<std::int64_t>(fs::file_size(s.path));
        return s;
    }
    std::int64_t storedStart(std::int64_t number) {
        // Saving first puts pending rows into the Store; -1 means the number was never stored.
        index.save();
        for (const auto& s : store.loadSegments())
            if (s.number == number) return s.start;
        return -1;
    }

    TempDir dir;
    fs::path cache = dir.path() / "cache";
    Store store{(dir.path() / "state").string(), "0123456789abcdef"};
    // Members initialise in declaration order, so the cache directory exists before index is
    // constructed.
    bool made = fs::create_directories(cache);
    CacheIndex index{cache.string(), store, false};
};

TEST_F(CacheIndexTest, HlsNumbersMustFollowOnAndRecommitKeepsTheStart) {
    ASSERT_TRUE(index.commitSegment(segment("video", 5, 10000, true)));
    ASSERT_TRUE(index.commitSegment(segment("video", 6, 99999, true)));
    // 10000 + 2000 = 12000.
    EXPECT_EQ(storedStart(6), 12000);  // placed after its predecessor, not where the client said
    auto again = segment("video", 6, 55555, true);
    // Recommitting number 6 succeeds but keeps the start it was first placed at.
    EXPECT_TRUE(index.commitSegment(again));
    EXPECT_EQ(storedStart(6), 12000);
    // Number 4 comes before the last committed number 6, so it is refused quietly rather than
    // thrown.
    EXPECT_FALSE(index.commitSegment(segment("video", 4, 8000, true)));
    EXPECT_EQ(storedStart(4), -1);
    try {
        // Number 8 skips 7.
        index.commitSegment(segment("video", 8, 16000, true));
        ADD_FAILURE() << "a gap was committed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Media segments are missing; refusing to save an incomplete presentation");
    }
    EXPECT_EQ(storedStart(8), -1);
    // Only numbers 5 and 6 were kept, 2 × 2000 = 4000.
    EXPECT_EQ(index.recordedDuration(false), 4000);
}

TEST_F(CacheIndexTest, TimedSegmentsMayLeaveOneMillisecond) {
    ASSERT_TRUE(index.commitSegment(segment("audio", 0, 0, false)));
    ASSERT_TRUE(index.commitSegment(segment("audio", 2000, 2000, false)));
    // The previous segment ended at 4000, so a start of 4001 leaves a 1 ms gap, which is allowed.
    EXPECT_TRUE(index.commitSegment(segment("audio", 4001, 4001, false)));
    // This segment ended at 6001, so 6003 leaves 2 ms and throws.
    EXPECT_THROW(index.commitSegment(segment("audio", 6003, 6003, false)), std::runtime_error);
    // On demand the rows wait for their batch to be stored.
    EXPECT_TRUE(store.loadSegments().empty());
    EXPECT_TRUE(index.unsaved());
    index.save();
    EXPECT_FALSE(index.unsaved());
    const auto stored = store.loadSegments();
    // The segment that threw left no row.
    ASSERT_EQ(stored.size(), 3u);
    // Number 0 wrote 100 bytes.
    EXPECT_EQ(stored[0].bytes, 100);
    EXPECT_EQ(stored[0].digest, contentDigest(stored[0].path));
    EXPECT_EQ(stored[0].initDigest, "");
}

TEST_F(CacheIndexTest, ASharedFileCountsOnceUntilItsLastReferenceGoes) {
    // Both segments name "whole", which is written once with 100 bytes.
    ASSERT_TRUE(index.commitSegment(segment("video", 0, 0, false, "whole")));
    ASSERT_TRUE(index.commitSegment(segment("video", 2000, 2000, false, "whole")));
    EXPECT_EQ(index.totalBytes(), 100);
    // Re-indexing number 0 onto "other" adds that file's 100 bytes, while "whole" is still held by
    // number 2000.
    index.indexSegment(segment("video", 0, 0, false, "other"));
    EXPECT_EQ(index.totalBytes(), 200);
    // This removes the last reference to "whole", so only "other" counts.
    index.indexSegment(segment("video", 2000, 2000, false, "other"));
    EXPECT_EQ(index.totalBytes(), 100);
    EXPECT_EQ(index.recordedDuration(false), 4000);
}

TEST_F(CacheIndexTest, ResolvesFilesAndCutsRanges) {
    const fs::path file = cache / "res";
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    test::writeFile(file, content);
    // A last of 999 or -1 covers the whole 1000-byte file, so the original path comes back.
    EXPECT_EQ(index.resolveFile(file.string(), 0, 999), file.string());
    EXPECT_EQ(index.resolveFile(file.string(), 0, -1), file.string());
    // The range is inclusive, so 100..199 is 100 bytes.
    const std::string cut = index.resolveFile(file.string(), 100, 199);
    EXPECT_EQ(fs::path(cut).filename(), identityDigest(file.string() + ":100:199"));
    std::ifstream in(cut, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content.substr(100, 100));
    EXPECT_THROW(
        {
            try {
                // Byte 1000 lies past the end of a 1000-byte file.
                index.resolveFile(file.string(), 100, 1000);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cached media resource does not contain the required byte range");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(index.resolveFile("", 0, -1), "");

    fs::create_directories(cache / "sub");
    test::writeFile(cache / "sub" / "f", "x");
    test::writeFile(dir.path() / "outside", "x");
    // A file in a subdirectory, a file outside the cache, a ".." path and a directory must all be
    // refused.
    for (const fs::path& p :
         {cache / "sub" / "f", dir.path() / "outside", cache / ".." / "outside", cache / "sub"}) {
        SCOPED_TRACE(p.string());
        try {
            index.resolveFile(p.string(), 0, -1);
            ADD_FAILURE() << "resolved";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Manifest requested a file outside its media cache");
        }
    }
}

TEST_F(CacheIndexTest, LiveHlsDurationIsTheCommonWindow) {
    for (int i = 0; i < 30; ++i) {
        // Video runs from 10000 to 70000.
        auto v = segment("video", i, 10000 + i * 2000, true);
        v.start = 10000 + i * 2000;
        index.indexSegment(v);
        // Audio runs from 12000 to 72000.
        auto a = segment("audio", i, 12000 + i * 2000, true);
        index.indexSegment(a);
    }
    // Both tracks cover 12000..70000, which is 58000.
    EXPECT_EQ(index.recordedDuration(true), 58000);
    // 30 segments × 2000 = 60000.
    EXPECT_EQ(index.recordedDuration(false), 60000);
}

}  // namespace
}  // namespace quarn::media
