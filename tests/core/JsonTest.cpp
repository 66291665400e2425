/*
 * Checks parseJson and toJsonText. The parser refuses nesting past 32 levels, a byte-order mark,
 * comments, trailing commas, malformed UTF-8, empty text and a second value. Numbers keep integer,
 * unsigned or float kind. A duplicate key takes the later value but keeps the first key's place,
 * including inside nested values. Writing is compact and in insertion order. A counter read
 * through jsonKeyComparisons shows that key lookups while parsing grow in line with the number of
 * keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Json.h"

namespace quarn {
namespace {

// Builds depth opening brackets followed by depth closing ones: nested(2) is "[[]]", an array two
// levels deep.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonTest, ParseRefusesWhatTheStrictReaderRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    // 32 levels parse and 33 do not, which pins the depth limit at exactly 32. Brackets inside a
    // string, even after an escaped quote, add no depth.
    const Case cases[] = {
        {"32 levels", nested(32), true},
        {"33 levels", nested(33), false},
        {"brackets inside strings do not count", "[\"" + std::string(40, '[') + "\"]", true},
        {"escaped quote keeps the string open", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"comment", "[1 /* x */]", false},
        {"trailing comma", "[1,]", false},
        {"malformed UTF-8 in a string", "[\"a\xFF\"]", false},
        {"empty text", "", false},
        {"two values", "1 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseJson(c.text).has_value(), c.parses);
    }
}

TEST(JsonTest, NumbersKeepTheirKind) {
    // 9223372036854775808 is one past the largest int64 and must come back unsigned.
    // 18446744073709551616 is one past the largest uint64 and is expected as a float.
    auto value = parseJson(R"([1,-1,9223372036854775808,18446744073709551616,1.5,1e2])");
    ASSERT_TRUE(value);
    const Json& v = *value;
    EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_float());
    EXPECT_EQ(v[1].get<std::int64_t>(), -1);
    EXPECT_TRUE(v[2].is_number_unsigned());
    EXPECT_EQ(v[2].get<std::uint64_t>(), 9223372036854775808ULL);
    EXPECT_TRUE(v[3].is_number_float());
    EXPECT_TRUE(v[4].is_number_float());
    EXPECT_TRUE(v[5].is_number_float());
}

TEST(JsonTest, DuplicateKeyKeepsLastValueInFirstPlace) {
    auto value = parseJson(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    // The second "a" replaces the value 1 with 3 but stays in the first "a"'s place, ahead of "b".
    EXPECT_EQ(toJsonText(*value), R"({"a":3,"b":2})");
}

TEST(JsonTest, NestedValuesLandWhereTheyStand) {
    const std::string text =
        R"({"a":[1,{"b":[],"c":{"d":[{"e":null}]},"b":[true]},[[]]],"f":{},"a":"last","g":-2.5})";
    auto value = parseJson(text);
    ASSERT_TRUE(value);
    // The outer "a" is replaced by "last", so the whole nested array goes with it. The second
    // parse keeps that array and shows the inner duplicate "b" ending as [true] in its first
    // place, before "c".
    EXPECT_EQ(toJsonText(*value), R"({"a":"last","f":{},"g":-2.5})");
    value = parseJson(R"([1,{"b":[],"c":{"d":[{"e":null}]},"b":[true]},[[]],"x"])");
    ASSERT_TRUE(value);
    EXPECT_EQ(toJsonText(*value), R"([1,{"b":[true],"c":{"d":[{"e":null}]}},[[]],"x"])");
}

// The object type finds a key by walking the keys before it; a request with
// many keys must not cost the square of their number.
TEST(JsonTest, ManyKeysCostComparisonsInLineWithTheirNumber) {
    // The text is {"0":0,"1":0,...,"0":1}. The final "0" must replace the first, so the size stays
    // at keys and front() is 1. With 200000 keys, a walk over earlier keys for each key would cost
    // about 2e10 comparisons, far past the 4*keys bound.
    for (std::size_t keys : {1000u, 200000u}) {
        SCOPED_TRACE(keys);
        std::string text = "{";
        for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        text += ",\"0\":1}";
        // The counter keeps counting across calls, so only the difference taken around this parse
        // is checked.
        const auto before = jsonKeyComparisons();
        auto value = parseJson(text);
        const auto comparisons = jsonKeyComparisons() - before;
        ASSERT_TRUE(value);
        EXPECT_EQ(value->size(), keys);
        EXPECT_EQ(value->front(), 1);
        EXPECT_LE(comparisons, 4 * keys);
    }
}

TEST(JsonTest, WritesCompactInInsertionOrderAndReplacesMalformedUtf8) {
    Json value = Json::object();
    // The literal is split so that the hex escape ends at \xFF. Written "a\xFFb", the escape would
    // take the hex digit b into the same byte.
    value["z"] =
        "a\xFF"
        "b";
    value["a"] = Json::array({1, "x"});
    // Split for the same reason: b would otherwise join the \xBD escape. Output keeps "z" before
    // "a", the order of insertion, not sorted order.
    EXPECT_EQ(toJsonText(value),
              "{\"z\":\"a\xEF\xBF\xBD"
              "b\",\"a\":[1,\"x\"]}");
}

}  // namespace
}  // namespace quarn
