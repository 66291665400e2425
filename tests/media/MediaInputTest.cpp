#include <gtest/gtest.h>

#include "media/Failure.h"
#include "media/MediaInput.h"

namespace quarn::media {
namespace {

bool planAccepted(const std::string& text) {
    try {
        parseInputPlan(text);
        return true;
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind, invalidInput);
        EXPECT_STREQ(f.what(), "Invalid media input plan");
        return false;
    }
}

std::string plan(const std::string& manifests, const std::string& tracks, const std::string& keys) {
    return R"({"manifests":[)" + manifests + R"(],"tracks":[)" + tracks + R"(],"keys":[)" + keys + "]}";
}

const std::string kKey = "00112233445566778899AABBCCDDEEFF";

TEST(MediaInputPlan, Shapes) {
    const std::string track = R"({"id":"v","type":"video","urls":["https://a/1.ts"]})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"empty text", "", true},
        {"three empty arrays", plan("", "", ""), true},
        {"no keys", R"({"manifests":[],"tracks":[]})", false},
        {"extra member", R"({"manifests":[],"tracks":[],"keys":[],"x":[]})", false},
        {"manifest", plan(R"({"url":"https://a/m.m3u8","content":"#EXTM3U"})", "", ""), true},
        {"manifest with empty content", plan(R"({"url":"https://a/m.m3u8","content":""})", "", ""), false},
        {"manifest twice",
         plan(R"({"url":"https://a/m","content":"x"},{"url":"https://a/m","content":"y"})", "", ""), false},
        {"manifest with NUL", plan(R"({"url":"https://a/m","content":"a\u0000b"})", "", ""), false},
        {"manifest URL with user", plan(R"({"url":"https://u@a/m","content":"x"})", "", ""), false},
        {"track", plan("", track, ""), true},
        {"track twice", plan("", track + "," + track, ""), false},
        {"track with offset",
         plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"offsetMs":5000})", ""), true},
        {"offset of 365 days",
         plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":31536000000})", ""), true},
        {"offset beyond 365 days",
         plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":31536000001})", ""), false},
        {"negative offset", plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":-1})", ""),
         false},
        {"fractional offset",
         plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":1.5})", ""), false},
        {"exponent offset",
         plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":1e3})", ""), false},
        {"offset as text", plan("", R"({"id":"v","type":"audio","urls":["https://a/1"],"offsetMs":"1"})", ""),
         false},
        {"first sequence",
         plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"firstSequence":100,"offsetMs":0})", ""),
         true},
        {"negative first sequence",
         plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"firstSequence":-1})", ""), false},
        {"first sequence as text",
         plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"firstSequence":"1"})", ""), false},
        {"an IV per URL",
         plan("",
              R"({"id":"v","type":"video","urls":["https://a/1","https://a/2"],"ivs":[")" + kKey + R"(",")" +
                  kKey + R"("]})",
              ""),
         true},
        {"fewer IVs than URLs",
         plan("",
              R"({"id":"v","type":"video","urls":["https://a/1","https://a/2"],"ivs":[")" + kKey + R"("]})",
              ""),
         false},
        {"short IV in the list",
         plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"ivs":["0011"]})", ""), false},
        {"IV base and IV list",
         plan("",
              R"({"id":"v","type":"video","urls":["https://a/1"],"firstSequence":1,"ivs":[")" + kKey +
                  R"("]})",
              ""),
         false},
        {"unknown track member", plan("", R"({"id":"v","type":"video","urls":["https://a/1"],"x":1})", ""),
         false},
        {"unknown type", plan("", R"({"id":"v","type":"Video","urls":["https://a/1"]})", ""), false},
        {"no URLs", plan("", R"({"id":"v","type":"video","urls":[]})", ""), false},
        {"empty id", plan("", R"({"id":"","type":"video","urls":["https://a/1"]})", ""), false},
        {"sftp URL", plan("", R"({"id":"v","type":"video","urls":["sftp://a/1"]})", ""), false},
        {"key", plan("", "", R"({"url":"https://a/k","key":")" + kKey + R"(","iv":""})"), true},
        {"key for every URL with IV",
         plan("", "", R"({"url":"","key":")" + kKey + R"(","iv":")" + kKey + R"("})"), true},
        {"short key", plan("", "", R"({"url":"","key":"0011","iv":""})"), false},
        {"key not hex", plan("", "", R"({"url":"","key":")" + std::string(32, 'g') + R"(","iv":""})"), false},
        {"key without iv member", plan("", "", R"({"url":"","key":")" + kKey + R"("})"), false},
        {"bad IV", plan("", "", R"({"url":"","key":")" + kKey + R"(","iv":"00"})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planAccepted(c.text), c.ok);
    }
}

TEST(MediaInputPlan, ValuesAreKeptInInputOrder) {
    auto p =
        parseInputPlan(plan(R"({"url":"https://a/m.m3u8","content":"#EXTM3U\n"})",
                            R"({"id":"a","type":"audio","urls":["https://a/2","https://a/1"],"offsetMs":7})",
                            R"({"url":"","key":")" + kKey + R"(","iv":""})"));
    EXPECT_EQ(p.manifests.at("https://a/m.m3u8"), "#EXTM3U\n");
    ASSERT_EQ(p.tracks.size(), 1u);
    EXPECT_EQ(p.tracks[0].urls, (std::vector<std::string>{"https://a/2", "https://a/1"}));
    EXPECT_EQ(p.tracks[0].offsetMs, 7);
    EXPECT_EQ(p.tracks[0].firstSequence, 0);
    EXPECT_TRUE(p.tracks[0].ivs.empty());
    ASSERT_EQ(p.keys.size(), 1u);
    EXPECT_EQ(p.keys[0].key, kKey);
}

TEST(MediaInputPlan, SizeLimitIsInclusive) {
    const std::string start = plan("", "", "");
    std::string exact = start + std::string(4194304 - start.size(), ' ');
    EXPECT_TRUE(planAccepted(exact));
    EXPECT_FALSE(planAccepted(exact + " "));
}

}  // namespace
}  // namespace quarn::media
