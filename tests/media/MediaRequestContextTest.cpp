#include <gtest/gtest.h>

#include "media/Failure.h"
#include "media/MediaRequestContext.h"

namespace quarn::media {
namespace {

std::string context(const std::string& url, const std::string& headers) {
    return R"({"url":")" + url + R"(","headers":[)" + headers + "]}";
}

std::string header(const std::string& name, const std::string& value) {
    return R"({"name":")" + name + R"(","value":")" + value + R"("})";
}

bool contextsAccepted(const std::string& text) {
    try {
        parseRequestContexts(text);
        return true;
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind, invalidInput);
        EXPECT_STREQ(f.what(), "Invalid media-request-contexts");
        return false;
    }
}

TEST(MediaRequestContexts, Shapes) {
    const std::string site = "https://cdn.example/a.m3u8";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"empty text", "", true},
        {"empty array", "[]", true},
        {"empty object", "{}", false},
        {"empty headers", "[" + context(site, "") + "]", true},
        {"no headers", R"([{"url":"https://cdn.example/"}])", false},
        {"third member", R"([{"url":"https://cdn.example/","headers":[],"x":1}])", false},
        {"headers not an array", R"([{"url":"https://cdn.example/","headers":{}}])", false},
        {"nine contexts",
         "[" +
             [&] {
                 std::string all;
                 for (int i = 0; i < 9; ++i)
                     all += (i ? "," : "") + context("https://h" + std::to_string(i) + "/", "");
                 return all;
             }() +
             "]",
         false},
        {"Cookie and cookie", "[" + context(site, header("Cookie", "a") + "," + header("cookie", "b")) + "]",
         false},
        {"Host", "[" + context(site, header("Host", "x")) + "]", false},
        {"TE", "[" + context(site, header("TE", "x")) + "]", false},
        {"Proxy-Authorization", "[" + context(site, header("Proxy-Authorization", "x")) + "]", false},
        {"If-None-Match", "[" + context(site, header("If-None-Match", "x")) + "]", false},
        {"x-proxy-id", "[" + context(site, header("x-proxy-id", "x")) + "]", true},
        {"name with a space", "[" + context(site, header("x token", "x")) + "]", false},
        {"empty name", "[" + context(site, header("", "x")) + "]", false},
        {"tab in value", "[" + context(site, header("x-a", "a\\tb")) + "]", true},
        {"line feed in value", "[" + context(site, header("x-a", "a\\nb")) + "]", false},
        {"DEL in value", "[" + context(site, header("x-a", "a\x7f")) + "]", false},
        {"UTF-8 value", "[" + context(site, header("x-a", "caf\xc3\xa9")) + "]", true},
        {"empty value", "[" + context(site, header("x-a", "")) + "]", true},
        {"header with third member", "[" + context(site, R"({"name":"a","value":"b","c":1})") + "]", false},
        {"same origin spelled twice",
         "[" + context("HTTPS://CDN.example:443/x", "") + "," + context("https://cdn.example/y", "") + "]",
         false},
        {"http and https are two origins",
         "[" + context("http://cdn.example/x", "") + "," + context("https://cdn.example/y", "") + "]", true},
        {"user in URL", "[" + context("https://user@cdn.example/", "") + "]", false},
        {"ftp URL", "[" + context("ftp://cdn.example/", "") + "]", false},
        {"header sum above 16384",
         "[" +
             context(site,
                     header("x-a", std::string(8192, 'a')) + "," + header("x-b", std::string(8192, 'b'))) +
             "]",
         false},
        {"trailing comma", "[" + context(site, "") + ",]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contextsAccepted(c.text), c.ok);
    }
}

TEST(MediaRequestContexts, NamesAreLowerCasedAndKeptInByteOrder) {
    auto contexts = parseRequestContexts(
        "[" + context("https://cdn.example/", header("X-Token", "t") + "," + header("Cookie", "c=1")) + "]");
    ASSERT_EQ(contexts.size(), 1u);
    ASSERT_EQ(contexts[0].headers.size(), 2u);
    EXPECT_EQ(contexts[0].headers.begin()->first, "cookie");
    EXPECT_EQ(contexts[0].headers.at("x-token"), "t");
}

TEST(MediaRequestContexts, SizeLimitIsInclusive) {
    const std::string start = "[" + context("https://cdn.example/", header("x-a", "")) + "]";
    std::string exact = start + std::string(262144 - start.size(), ' ');
    EXPECT_TRUE(contextsAccepted(exact));
    EXPECT_FALSE(contextsAccepted(exact + " "));
}

TEST(MediaRequestContexts, HttpUrls) {
    struct Case {
        const char* url;
        bool ok;
    };
    for (const auto& c :
         {Case{"http://a/", true}, Case{"https://a:8443/x?y", true}, Case{"HTTP://a/", true},
          Case{"ftp://a/", false}, Case{"file:///etc/passwd", false}, Case{"https://u:p@a/", false},
          Case{"relative/path", false}, Case{"http://a/\r\nx", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isHttpUrl(c.url), c.ok);
    }
}

}  // namespace
}  // namespace quarn::media
