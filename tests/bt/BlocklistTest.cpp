/*
 * Checks the blocklist reader against table cases. Each case's text goes through
 * bt::parseBlocklist, the returned rule and skipped-line counts are compared, and the returned
 * filter is probed address by address to see which are blocked and which pass. A second test
 * drives bt::parseAddress and bt::parseAddressRange directly, turning each parsed address back
 * into text so that leading zeros, IPv4-mapped forms and letter case are compared as the
 * normalized string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bt/Blocklist.h"

namespace quarn {
namespace {

// Tests only the blocked flag bit of the filter's access word rather than the whole word, so other
// flag bits do not change the answer.
bool blocked(const lt::ip_filter& filter, const std::string& address) {
    return (filter.access(lt::make_address(address)) & lt::ip_filter::blocked) != 0;
}

TEST(Blocklist, ReadsEveryListFormat) {
    struct Case {
        const char* name;
        const char* text;
        // Lines the parser turned into filter rules; comment and blank lines count as neither
        // rules nor skipped, as the "comments and blanks" case shows with 0 and 0.
        std::uint64_t rules;
        std::uint64_t skipped;
        // Every address in blocked must carry the blocked flag after parsing, and every one in
        // allowed must not.
        std::vector<std::string> blocked;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"DAT line",
         "001.002.003.004 - 001.002.003.255 , 000 , Some range",
         1,
         0,
         {"1.2.3.4", "1.2.3.255"},
         {"1.2.3.3", "1.2.4.0"}},
        {"DAT line that allows",
         "001.002.003.004 - 001.002.003.255 , 200 , Some range",
         0,
         1,
         {},
         {"1.2.3.4"}},
        {"DAT level 127 blocks", "1.2.3.4-1.2.3.4,127", 1, 0, {"1.2.3.4"}, {}},
        {"DAT level that is no number", "1.2.3.4-1.2.3.5, abc ,x", 1, 0, {"1.2.3.5"}, {}},
        {"DAT without a range", "hello, 0, x", 0, 1, {}, {}},
        {"P2P line", "Some org:1.2.3.4-1.2.3.255", 1, 0, {"1.2.3.100"}, {"1.2.3.3"}},
        {"P2P name with a colon", "Org: the one:10.0.0.1-10.0.0.9", 1, 0, {"10.0.0.5"}, {"10.0.0.10"}},
        {"IPv6 range", "2001:db8::1-2001:db8::ff", 1, 0, {"2001:db8::80"}, {"2001:db8::100"}},
        {"mixed families", "1.2.3.4-::1", 0, 1, {}, {}},
        {"reversed range", "1.2.3.9-1.2.3.4", 0, 1, {}, {}},
        {"CIDR",
         "192.168.0.0/16",
         1,
         0,
         {"192.168.0.0", "192.168.255.255"},
         {"192.169.0.0", "192.167.255.255"}},
        {"CIDR host bits cleared", "10.1.2.3/8", 1, 0, {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0"}},
        {"CIDR /0", "0.0.0.0/0", 1, 0, {"0.0.0.0", "255.255.255.255"}, {"::1"}},
        {"prefix too long", "192.168.0.0/33", 0, 1, {}, {}},
        {"prefix not a number", "192.168.0.0/x", 0, 1, {}, {}},
        {"IPv6 CIDR",
         "2001:db8::/36",
         1,
         0,
         {"2001:db8::", "2001:db8:fff:ffff:ffff:ffff:ffff:ffff"},
         {"2001:db8:1000::"}},
        {"single IPv6 address", "::1", 1, 0, {"::1"}, {"::2"}},
        {"single IPv4 address", "8.8.4.4", 1, 0, {"8.8.4.4"}, {"8.8.4.5", "8.8.4.3"}},
        {"IPv4-mapped IPv6", "::ffff:5.6.7.8", 1, 0, {"5.6.7.8"}, {}},
        {"comments and blanks", "# comment\n// comment\n\n   \n\t", 0, 0, {}, {}},
        {"garbage", "garbage\n1.2.3\n300.1.1.1\n1.2.3.4.5", 0, 4, {}, {}},
        {"empty", "", 0, 0, {}, {"1.2.3.4"}},
        {"lines with CR", "1.1.1.1\r\n# x\r\n2.2.2.0/24\r\n", 2, 0, {"1.1.1.1", "2.2.2.9"}, {}},
    };
    for (const auto& c : cases) {
        // Names the case in any failure, since all cases share one loop.
        SCOPED_TRACE(c.name);
        auto list = bt::parseBlocklist(c.text);
        EXPECT_EQ(list.rules, c.rules);
        EXPECT_EQ(list.skipped, c.skipped);
        for (const auto& address : c.blocked) EXPECT_TRUE(blocked(list.filter, address)) << address;
        for (const auto& address : c.allowed) EXPECT_FALSE(blocked(list.filter, address)) << address;
    }
}

TEST(Blocklist, ParsesAddresses) {
    struct Case {
        const char* text;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {" 010.001.002.003 ", "10.1.2.3"},
        {"1..2.3.4", "1.2.3.4"},
        {"0255.0.0.0", "255.0.0.0"},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8::g", std::nullopt},
        {"", std::nullopt},
        {"host.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = bt::parseAddress(c.text);
        // Maps a parsed address to its text and a failed parse to nullopt, so one comparison
        // covers both outcomes.
        EXPECT_EQ(address ? std::optional(address->to_string()) : std::nullopt, c.address);
    }
    // The space before the dash is tolerated, and a range whose two ends are equal still parses.
    auto range = bt::parseAddressRange("1.2.3.4 -1.2.3.4");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, range->second);
    // A lone address is no range, and a range whose end is below its start is rejected, as in the
    // blocklist's "reversed range" case.
    EXPECT_FALSE(bt::parseAddressRange("1.2.3.4"));
    EXPECT_FALSE(bt::parseAddressRange("::2-::1"));
}

}  // namespace
}  // namespace quarn
