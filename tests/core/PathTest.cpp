/*
 * Checks the path helpers of core/Path.h through tables of cases: conversion between text and
 * std::filesystem::path, joining, lexical comparison, display relative to the working directory,
 * file-name sanitising with a 240-byte cap, and the relative-path safety check. Each table loop
 * sets SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/Path.h"
#include "core/Text.h"

namespace quarn {
namespace {

TEST(PathTest, TextRoundTripKeepsBackslashesAndUtf8) {
    // The backslash is an ordinary byte here and the trailing bytes are valid multi-byte UTF-8;
    // the round trip must give back exactly the same bytes.
    const std::string text = "/dl/a\\b/\xC3\xA9t\xC3\xA9.bin";
    EXPECT_EQ(pathText(toPath(text)), text);
}

TEST(PathTest, JoinPath) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    };
    // An absolute name replaces the base, an empty base yields the name alone, a trailing slash on
    // the base is not doubled, and a backslash stays inside the name instead of acting as a
    // separator.
    const Case cases[] = {
        {"/dl", "a/b.bin", "/dl/a/b.bin"},
        {"/dl/", "x", "/dl/x"},
        {"/dl", "/x.bin", "/x.bin"},
        {"", "x", "x"},
        {"dl", "x", "dl/x"},
        {"/dl", "a\\b", "/dl/a\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(joinPath(c.base, c.name), c.expected);
    }
}

TEST(PathTest, SamePathNormalisesLexicallyAndKeepsCase) {
    // The "." and ".." segments and doubled slashes are resolved from the text alone, but case
    // differences still make paths differ; pathKey returns that normalised text.
    EXPECT_TRUE(samePath("/dl/./a.bin", "/dl/a.bin"));
    EXPECT_TRUE(samePath("/dl/x/../a.bin", "/dl//a.bin"));
    EXPECT_FALSE(samePath("/DL/a.bin", "/dl/a.bin"));
    EXPECT_FALSE(samePath("/dl/a.bin", "/dl/b.bin"));
    EXPECT_EQ(pathKey("/dl/./x/../a.bin"), "/dl/a.bin");
}

// Results rows and "Download complete" show every path one way, whichever
// form the download was given or restored with.
TEST(PathTest, DisplayPathIsRelativeUnderTheWorkingDirectory) {
    // The file sits in the parent of the working directory, so it has no form relative to it
    // without ".."; such paths are shown absolute, and "../x.bin" resolves to this same absolute
    // text.
    const std::string cwd = pathText(std::filesystem::current_path());
    const std::string outside = pathText(std::filesystem::current_path().parent_path() / "x.bin");
    const std::pair<std::string, std::string> cases[] = {
        {"./file.iso", "file.iso"},
        {"sub/b.bin", "sub/b.bin"},
        {cwd + "/sub/b.bin", "sub/b.bin"},
        {cwd + "/sub/../c.bin", "c.bin"},
        {cwd, "."},
        {outside, outside},
        {"../x.bin", outside},
        {"", ""},
    };
    for (const auto& [given, shown] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(displayPath(given), shown);
    }
}

TEST(PathTest, SanitizeFileName) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Each reserved or control byte becomes one underscore (9 in, 9 out). Leading and trailing
    // blanks and trailing dots are stripped. A device name gains a leading underscore only when
    // the part before the first dot matches it exactly, in any case, so com0, com10 and console
    // stay. A stray single byte becomes a two-byte UTF-8 sequence, while valid UTF-8 is kept.
    const Case cases[] = {
        {"reserved characters", "a:b?.txt", "a_b_.txt"},
        {"all reserved", "\"*/:<>?\\|", "_________"},
        {"control bytes",
         std::string("a\x01\x1F\x7F"
                     "b",
                     5),
         "a___b"},
        {"trailing dots and blanks", "  name. . ", "name"},
        {"dots only", "...", ""},
        {"blanks only", "   ", ""},
        {"empty", "", ""},
        {"com10 is no device", "com10", "com10"},
        {"device with extensions", "aux.tar.gz", "_aux.tar.gz"},
        {"device any case", "LPT1", "_LPT1"},
        {"device con", "con.txt", "_con.txt"},
        {"com0 is no device", "com0", "com0"},
        {"device name inside", "console.txt", "console.txt"},
        {"latin-1 byte", "\xE9", "\xC3\xA9"},
        {"valid utf-8 kept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"leading dot kept", ".hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeFileName(c.input), c.expected);
    }
}

TEST(PathTest, SanitizeFileNameCapsLength) {
    // 296 + 4 = 300 bytes are cut to 240 by shortening the stem to 236 and keeping the 4-byte
    // extension.
    std::string withExtension = std::string(296, 'a') + ".mkv";
    EXPECT_EQ(sanitizeFileName(withExtension), std::string(236, 'a') + ".mkv");

    // Here the extension is 40 bytes with its dot; the expected result is the plain first 240
    // bytes, so this extension is not preserved.
    std::string longExtension = std::string(260, 'a') + "." + std::string(39, 'b');
    EXPECT_EQ(sanitizeFileName(longExtension), longExtension.substr(0, 240));

    // Two-byte characters straddling byte 240 must not be split.
    std::string accents;
    // "a" plus 150 pairs is 301 bytes, and each pair starts at an odd offset. A plain cut at 240
    // would keep the first byte of the pair at 239, so the result stops at 239 bytes: "a" plus 119
    // pairs.
    for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
    std::string cut = sanitizeFileName("a" + accents);
    EXPECT_LE(cut.size(), 240u);
    EXPECT_EQ(cut.size(), 239u);
    EXPECT_TRUE(isValidUtf8(cut));

    // Exactly 240 bytes is within the cap and comes back unchanged.
    std::string exact(240, 'x');
    EXPECT_EQ(sanitizeFileName(exact), exact);
}

TEST(PathTest, IsSafeRelativePath) {
    struct Case {
        const char* text;
        bool safe;
    };
    // Backslashes are not separators, so "a\\..\\b" is one plain name, and "..a" is no parent
    // reference. Empty text, absolute paths (including "//a") and any ".." segment are refused,
    // even "a/../b", which would stay inside the tree.
    const Case cases[] = {
        {"a/b", true},   {"./a", true},   {"a/./b", true}, {"a\\..\\b", true},
        {"..a/b", true}, {"", false},     {"/a", false},   {"a/../b", false},
        {"..", false},   {"a/..", false}, {"//a", false},  {"../a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSafeRelativePath(c.text), c.safe);
    }
}

}  // namespace
}  // namespace quarn
