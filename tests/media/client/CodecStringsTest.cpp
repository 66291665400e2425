/*
 * Checks how codec strings from manifests are reduced to a short codec name and then looked up to
 * find whether the codec is visual, audio or text. Each table row gives the input string, the name
 * `codecName` should return, and the stream type `lookupCodec` should report for that name, or no
 * type when the lookup should find nothing.
 */
#include <gtest/gtest.h>

#include "media/client/CodecStrings.h"

namespace quarn::media {
namespace {

TEST(CodecStringsTest, NamesAndStreamTypes) {
    struct Case {
        const char* codec;
        const char* name;
        std::optional<StreamType> type;
    } cases[] = {
        {"avc1.64001f", "avc1", StreamType::Visual},
        {"avc3.4d401e", "avc3", StreamType::Visual},
        {"hvc1.1.6.L93.B0", "hvc1", StreamType::Visual},
        {"hev1.2.4.L120.B0", "hev1", StreamType::Visual},
        {"vp09.00.10.08", "vp09", StreamType::Visual},
        {"av01.0.04M.08", "av01", StreamType::Visual},
        {"dvh1.05.06", "dvh1", StreamType::Visual},
        {" \tmp4a.40.2", "mp4a", StreamType::Audio},
        {"ac-3", "ac-3", StreamType::Audio},
        {"ec-3", "ec-3", StreamType::Audio},
        {"opus", "opus", StreamType::Audio},
        {"fLaC", "fLaC", StreamType::Audio},
        {".mp3", ".mp3", StreamType::Audio},
        {"wvtt", "wvtt", StreamType::Text},
        {"stpp.ttml.im1t", "stpp", StreamType::Text},
        {"AVC1.64001F", "AVC1", StreamType::Visual},
        {"c608", "c608", StreamType::Text},
        {"xyz1.2", "xyz1", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(codecName(c.codec), c.name);
        auto entry = lookupCodec(codecName(c.codec));
        // The presence of an entry must match the row first, so the dereference of `c.type` below
        // only happens when a type is expected.
        ASSERT_EQ(entry.has_value(), c.type.has_value());
        if (entry) {
            EXPECT_EQ(entry->type, *c.type);
        }
    }
}

}  // namespace
}  // namespace quarn::media
