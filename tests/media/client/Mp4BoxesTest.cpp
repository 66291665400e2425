/*
 * Builds ISO base media boxes byte by byte and checks three readers: the segment index (sidx),
 * which must yield absolute byte ranges; movie duration; and WebVTT samples. `be` writes
 * big-endian integers, `box` prefixes a payload with its size and type, and `full` adds the
 * version and flags header of a full box. The tests compose these helpers into complete
 * structures. Truncated and inconsistent variants check that the readers return no value rather
 * than a partial result.
 */
#include <gtest/gtest.h>

#include "media/client/Mp4Boxes.h"

namespace quarn::media {
namespace {

// Writes the lowest `width` bytes of `v`, most significant first. For example, be(300, 2) is the
// two bytes 0x01 0x2c.
std::string be(std::uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// The 32-bit size counts the 8-byte header too, so a "free" box holding "xx" is 10 bytes long.
std::string box(const std::string& type, const std::string& payload) {
    return be(8 + payload.size(), 4) + type + payload;
}
// One version byte followed by three flag bytes, all zero.
std::string full(int version, const std::string& rest) {
    return be(version, 1) + be(0, 3) + rest;
}

TEST(Mp4BoxesTest, SidxGivesAbsoluteRangesAfterTheBox) {
    struct Case {
        const char* name;
        int version;
    } cases[] = {{"version 0", 0}, {"version 1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reference ID 1 and a timescale of 90000.
        std::string p = be(1, 4) + be(90000, 4);
        // Version 0 stores the earliest presentation time and the first offset in 32 bits, and
        // version 1 in 64 bits. Both versions use 1234 and 10.
        p += c.version == 0 ? be(1234, 4) + be(10, 4) : be(1234, 8) + be(10, 8);
        // A reserved 16-bit field, then a reference count of 2.
        p += be(0, 2) + be(2, 2);
        // The top bit marks a reference to another index. Then come a size of 300 and a duration
        // of 180000.
        p += be(0x80000000u | 300, 4) + be(180000, 4) + be(0, 4);
        p += be(500, 4) + be(90000, 4) + be(0, 4);
        std::string sidx = box("sidx", full(c.version, p));
        // The 10-byte "free" box puts the sidx at 1000 + 10 = 1010 when the input starts at file
        // offset 1000.
        auto parsed = parseSidx(box("free", "xx") + sidx, 1000);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->timescale, 90000u);
        EXPECT_EQ(parsed->earliestPresentationTime, 1234u);
        ASSERT_EQ(parsed->references.size(), 2u);
        // References start after the end of the sidx box plus its first offset of 10. Each
        // following reference begins where the previous one ends.
        std::uint64_t anchor = 1000 + 10 + sidx.size() + 10;
        EXPECT_TRUE(parsed->references[0].nested);
        EXPECT_EQ(parsed->references[0].offset, anchor);
        EXPECT_EQ(parsed->references[0].size, 300u);
        EXPECT_FALSE(parsed->references[1].nested);
        EXPECT_EQ(parsed->references[1].offset, anchor + 300);
        EXPECT_EQ(parsed->references[1].duration, 90000u);
        // Cut anywhere, the box is not believed.
        for (std::size_t cut = 1; cut < sidx.size(); cut += 7)
            EXPECT_FALSE(parseSidx(sidx.substr(0, cut), 0));
    }
    // A count that claims more references than the box holds.
    std::string lying = box("sidx", full(0, be(1, 4) + be(1000, 4) + be(0, 8) + be(0, 2) + be(65535, 2)));
    EXPECT_FALSE(parseSidx(lying, 0));
}

TEST(Mp4BoxesTest, DurationFromFragmentHeaderMovieTracksOrFragments) {
    std::string ftyp = box("ftyp", "isom" + be(0, 4) + "isom");
    auto mvhd = [](std::uint32_t timescale, std::uint32_t duration) {
        // Version 0 fields in order: creation time, modification time, timescale and duration,
        // then 80 zero bytes for the remaining fields.
        return box("mvhd",
                   full(0, be(0, 4) + be(0, 4) + be(timescale, 4) + be(duration, 4) + std::string(80, '\0')));
    };
    auto trak = [](std::uint32_t id, std::uint32_t duration, std::uint32_t mediaTimescale) {
        // The track id sits after the two times. Then come a reserved word and the track duration,
        // counted in the movie timescale.
        std::string tkhd = box("tkhd", full(0, be(0, 4) + be(0, 4) + be(id, 4) + be(0, 4) + be(duration, 4) +
                                                   std::string(60, '\0')));
        std::string mdhd =
            box("mdhd", full(0, be(0, 4) + be(0, 4) + be(mediaTimescale, 4) + be(0, 4) + be(0, 4)));
        return box("trak", tkhd + box("mdia", mdhd));
    };
    // A fragment duration of 45000 in the movie timescale of 1000 gives 45000 ms.
    std::string mehd = box("mvex", box("mehd", full(0, be(45000, 4))));
    std::string trex =
        box("mvex", box("trex", full(0, be(1, 4) + be(1, 4) + be(512, 4) + be(0, 4) + be(0, 4))));
    auto moof = [](std::uint32_t samples) {
        // With flags 0 the fragment header sets only the track id, so its samples take the trex
        // default.
        std::string tfhd = box("tfhd", full(0, be(1, 4)));
        // Only a sample count is given, with no per-sample durations.
        std::string trun = box("trun", full(0, be(samples, 4)));
        return box("moof", box("traf", tfhd + trun));
    };
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"fragment header", ftyp + box("moov", mvhd(1000, 0) + mehd + trak(1, 0, 90000)), 45000},
        {"movie", ftyp + box("moov", mvhd(600, 1800)), 3000},
        {"longest track", ftyp + box("moov", mvhd(1000, 2000) + trak(1, 5500, 1000)), 5500},
        {"fragments",
         ftyp + box("moov", mvhd(1000, 0) + trak(1, 0, 12800) + trex) + moof(50) + box("mdat", "") + moof(25),
         3000},
        {"not iso", "#EXTM3U\n", std::nullopt},
        {"truncated header", ftyp.substr(0, 6), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isoDurationMs(c.file), c.ms);
    }
}

TEST(Mp4BoxesTest, WebVttSamples) {
    std::string cue1 = box("vttc", box("iden", "c1") + box("sttg", "align:start") + box("payl", "Hello"));
    std::string cue2 = box("vttc", box("payl", "World\nline two"));
    // The "vtta" box between the cues is skipped and does not become a cue.
    auto cues = parseWebVttSample(cue1 + box("vtta", "comment") + cue2);
    ASSERT_TRUE(cues);
    ASSERT_EQ(cues->size(), 2u);
    EXPECT_EQ((*cues)[0].id, "c1");
    EXPECT_EQ((*cues)[0].settings, "align:start");
    EXPECT_EQ((*cues)[0].text, "Hello");
    // A cue without an "iden" box has an empty id.
    EXPECT_EQ((*cues)[1].id, "");
    EXPECT_EQ((*cues)[1].text, "World\nline two");
    // An empty-sample box gives an empty list, not a failure.
    auto empty = parseWebVttSample(box("vtte", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Cutting the last two bytes makes the sample refused as a whole, not parsed up to the cut.
    EXPECT_FALSE(parseWebVttSample(cue1.substr(0, cue1.size() - 2)));
    // A size field far larger than the data is refused.
    EXPECT_FALSE(parseWebVttSample(be(0xffffff, 4) + "vttc"));
    // Input shorter than one box header is refused.
    EXPECT_FALSE(parseWebVttSample("xyz"));
}

}  // namespace
}  // namespace quarn::media
