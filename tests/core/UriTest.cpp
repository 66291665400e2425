#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Uri.h"

namespace quarn {
namespace {

TEST(UriTest, ParseUri) {
    auto uri = parseUri("HTTPS://user:pa%40ss@Example.com/a%20b/c?x=1&y=2#frag");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, "https");
    EXPECT_EQ(uri->user, "user");
    EXPECT_EQ(uri->password, "pa%40ss");
    EXPECT_EQ(uri->host, "Example.com");
    EXPECT_EQ(uri->port, "443");
    EXPECT_EQ(uri->path, "/a%20b/c");
    EXPECT_EQ(uri->query, "x=1&y=2");

    auto explicitPort = parseUri("http://h:8080/");
    ASSERT_TRUE(explicitPort);
    EXPECT_EQ(explicitPort->port, "8080");
    EXPECT_EQ(explicitPort->user, "");

    auto unknownScheme = parseUri("foo://h/x");
    ASSERT_TRUE(unknownScheme);
    EXPECT_EQ(unknownScheme->scheme, "foo");
    EXPECT_EQ(unknownScheme->port, "");

    // Characters a URL may not hold are encoded as it is read.
    auto withBlank = parseUri("http://h/a b");
    ASSERT_TRUE(withBlank);
    EXPECT_EQ(withBlank->path, "/a%20b");

    EXPECT_FALSE(parseUri("example.com/file"));
    EXPECT_FALSE(parseUri(""));
    EXPECT_FALSE(parseUri("http://"));
}

TEST(UriTest, SameOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://Host.example/a", "http://host.example:80/b", true},
        {"https://h/", "https://h:443/x?q", true},
        {"http://h/", "https://h/", false},
        {"http://h/", "http://h:8080/", false},
        {"http://h/", "http://other/", false},
        {"http://h/", "not a url", false},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sameOrigin(c.a, c.b), c.same);
    }
}

TEST(UriTest, RedactUri) {
    EXPECT_EQ(redactUri("https://user:secret@h.example/p?token=abc#frag"), "https://h.example/p#frag");
    EXPECT_EQ(redactUri("sftp://bob@h/f"), "sftp://h/f");
    EXPECT_EQ(redactUri("no scheme here"), "no scheme here");
    // Texts the URL parser refuses lose their credentials and query all the same.
    EXPECT_EQ(redactUri("http://alice:TopSecret@h:99999/f?k=v#x"), "http://h:99999/f#x");
    EXPECT_EQ(redactUri("http://alice:Top@Secret@h:0x/"), "http://h:0x/");
}

TEST(UriTest, FileNameFromUri) {
    struct Case {
        const char* name;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"filename parameter", "http://h/dl?filename=my+file%2Ename", "my file.name"},
        {"encoded parameter name", "http://h/dl?a=1&file%6Eame=x.bin", "x.bin"},
        {"parameter name is case-sensitive", "http://h/dl?FileName=x.bin", "dl"},
        {"empty filename falls back to path", "http://h/dir/seg.iso?filename=", "seg.iso"},
        {"unsafe filename sanitised", "http://h/dl?filename=..%2F..%2Fetc", ".._.._etc"},
        {"decoded segment", "http://h/a/%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"invalid utf-8 kept encoded", "http://h/a/%E9.txt", "%E9.txt"},
        {"trailing slash", "http://h/dir/", ""},
        {"no path", "http://h", ""},
        {"unparsable", "nothing", ""},
        {"encoded slash", "http://h/a%2Fb", "a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileNameFromUri(c.url), c.expected);
    }
}

TEST(UriTest, ThunderLinks) {
    EXPECT_TRUE(isThunderLink("  THUNDER://abc"));
    EXPECT_FALSE(isThunderLink("http://thunder://"));

    struct Case {
        const char* name;
        std::string link;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYSBiLnppcFpa", "http://example.com/a%20b.zip"},
        {"trailing slashes and blanks", " Thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYSBiLnppcFpa// ",
         "http://example.com/a%20b.zip"},
        {"not framed by AA", "thunder://QUJodHRwOi8veC9aWg%3D%3D", std::nullopt},
        {"inner blanks trimmed, high byte escaped", "thunder://QUEgaHR0cDovL2gv6SBaWg%3D%3D", "http://h/%E9"},
        {"too short", "thunder://QUFaWg==", std::nullopt},
        {"one byte inside", "thunder://QUF4Wlo=", "x"},
        {"blank inside only", "thunder://QUEgIFpa", std::nullopt},
        {"not base64", "thunder://!!!", std::nullopt},
        {"not a thunder link", "http://QUF4Wlo=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeThunderLink(c.link), c.expected);
    }
}

}  // namespace
}  // namespace quarn
