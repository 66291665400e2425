/*
 * Checks the static option table read through optionTable(), findOption(), findShortOption() and
 * the retired-name helpers. The checks cover its row count, order and contiguous group runs,
 * unique long names and short letters, and defaults that pass validateOptionValue. They also pin
 * the type, flags, bounds and default of selected rows, and confirm that deprecated or retired
 * names have no row. Every test only reads the table, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "core/Error.h"
#include "core/OptionTable.h"
#include "core/Options.h"

namespace quarn {
namespace {

// The indexes sit on group boundaries: with basic holding 13 rows (0..12), help is the last basic
// row and split the first http row. With http at 49 rows (13..61) and file at 9 (62..70),
// index-out closes the file group and torrent-file opens bittorrent.
TEST(OptionTableTest, RowsKeepTheirOrderAndGroups) {
    auto table = optionTable();
    ASSERT_EQ(table.size(), 164u);
    EXPECT_EQ(table.front().name, "dir");
    EXPECT_EQ(table[12].name, "help");
    EXPECT_EQ(table[13].name, "split");
    EXPECT_EQ(table[70].name, "index-out");
    EXPECT_EQ(table[71].name, "torrent-file");
    EXPECT_EQ(table.back().name, "on-bt-download-complete");

    // Groups come in contiguous runs of the documented sizes.
    std::vector<std::pair<std::string_view, int>> runs;
    // Run-length counting starts a new pair whenever the group changes. A group split into two
    // runs therefore shows up twice and fails the comparison below; the sizes add up to 164.
    for (const auto& row : table) {
        if (runs.empty() || runs.back().first != row.group) runs.emplace_back(row.group, 0);
        ++runs.back().second;
    }
    std::vector<std::pair<std::string_view, int>> expected = {
        {"basic", 13}, {"http", 49},  {"file", 9}, {"bittorrent", 40}, {"metalink", 2},
        {"ed2k", 9},   {"media", 11}, {"rpc", 9},  {"advanced", 22}};
    EXPECT_EQ(runs, expected);
}

TEST(OptionTableTest, NamesAndShortLettersAreUnique) {
    std::set<std::string_view> names;
    std::string letters;
    for (const auto& row : optionTable()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // A shortName of 0 means the row has no letter, so it adds nothing; letters keeps table
        // order, which the exact string below pins.
        if (row.shortName) letters += row.shortName;
    }
    EXPECT_EQ(letters, "doijcVlqDvhsxktmUnRaOTSuZM");
    std::string sorted = letters;
    std::sort(sorted.begin(), sorted.end());
    // Once the letters are sorted, adjacent_find returns end only when no letter occurs twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(findShortOption('h')->name, "help");
    EXPECT_EQ(findShortOption('v')->name, "version");
    EXPECT_EQ(findShortOption('y'), nullptr);
    // Letter 0 must not match the many rows whose shortName is 0.
    EXPECT_EQ(findShortOption(0), nullptr);
}

TEST(OptionTableTest, EveryDefaultPassesItsOwnValidation) {
    for (const auto& row : optionTable()) {
        // The trace names the row, so a failure inside the loop shows which option broke.
        SCOPED_TRACE(std::string(row.name));
        EXPECT_NO_THROW(validateOptionValue(row, row.defaultValue));
        if (row.type == OptionType::Choice) {
            EXPECT_FALSE(row.choices.empty());
            // Choice rows keep their allowed values in choices and leave maximum at 0, as the
            // file-allocation case below also expects.
            EXPECT_EQ(row.maximum, 0);
        } else {
            EXPECT_TRUE(row.choices.empty());
        }
        if (row.type == OptionType::Integer || row.type == OptionType::Size) {
            // Only Integer and Size rows are held to minimum <= maximum; other types keep the
            // default 0..max range seen in the cases below.
            EXPECT_LE(row.minimum, row.maximum);
        }
        EXPECT_FALSE(row.help.empty());
        // The back() call is reached only after the emptiness check, although EXPECT does not stop
        // the loop if that check fails.
        EXPECT_EQ(row.help.back(), '.');
    }
}

TEST(OptionTableTest, FlagsAndBoundsOfNotableRows) {
    struct Case {
        const char* name;
        OptionType type;
        std::uint64_t flags;
        std::int64_t minimum;
        std::int64_t maximum;
        const char* defaultValue;
    };
    // kMax is the upper bound of every row without a real limit, so unbounded rows show maximum ==
    // kMax.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The flags are compared as raw bit masks, and the has() checks after the loop tie the named
    // flags to the dir row's 1 | 4. A default of "" (seed-time, http-passwd) is a valid empty
    // value, and the port rows show that listen-port starts at 1 while both ed2k ports accept 0.
    const Case cases[] = {
        {"dir", OptionType::Path, 1 | 4, 0, kMax, "."},
        {"max-download-limit", OptionType::Size, 1 | 2 | 4, 0, kMax, "0"},
        {"http-passwd", OptionType::String, 1 | 4 | 8, 0, kMax, ""},
        {"media-input", OptionType::String, 1 | 8, 0, kMax, ""},
        {"rpc-secret", OptionType::String, 8, 0, kMax, ""},
        {"select-file", OptionType::String, 1 | 2, 0, kMax, ""},
        {"seed-time", OptionType::Number, 1 | 2 | 4, 0, kMax, ""},
        {"rpc-max-request-size", OptionType::Size, 0, 1024, kMax, "2M"},
        {"listen-port", OptionType::Integer, 4, 1, 65535, "6881"},
        {"ed2k-listen-port", OptionType::Integer, 4, 0, 65535, "4662"},
        {"ed2k-udp-listen-port", OptionType::Integer, 4, 0, 65535, "4672"},
        {"log-max-size", OptionType::Size, 4, 1024, 1073741824, "10M"},
        {"header", OptionType::List, 1 | 4, 0, kMax, ""},
        {"file-allocation", OptionType::Choice, 1 | 4, 0, 0, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT_NE ends this test on a missing row, so the dereferences below never see null.
        const OptionDef* row = findOption(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->type, c.type);
        EXPECT_EQ(row->flags, c.flags);
        EXPECT_EQ(row->minimum, c.minimum);
        EXPECT_EQ(row->maximum, c.maximum);
        EXPECT_EQ(row->defaultValue, c.defaultValue);
    }
    EXPECT_TRUE(findOption("dir")->has(OptionFlag::Task));
    EXPECT_FALSE(findOption("dir")->has(OptionFlag::Live));
    EXPECT_EQ(findOption("file-allocation")->choices, "none|prealloc|falloc|trunc");
}

TEST(OptionTableTest, DeprecatedAndRetiredNamesAreNotRows) {
    // These names are deprecated rather than retired: Options::set rewrites them, so they are
    // neither rows nor on the retired list.
    for (auto name :
         {"auto-save-interval", "bt-require-crypto", "bt-force-encryption", "stream-max-connections"}) {
        EXPECT_EQ(findOption(name), nullptr) << name;
        EXPECT_FALSE(isRetiredOption(name)) << name;
    }
    auto retired = retiredOptions();
    // The retired list holds 126 names, sorted with no repeats, and none of them may also be a
    // live row.
    EXPECT_EQ(retired.size(), 126u);
    EXPECT_TRUE(std::is_sorted(retired.begin(), retired.end()));
    EXPECT_EQ(std::adjacent_find(retired.begin(), retired.end()), retired.end());
    for (auto name : retired) EXPECT_EQ(findOption(name), nullptr) << name;
    EXPECT_TRUE(isRetiredOption("dscp"));
    EXPECT_FALSE(isRetiredOption("dir"));
    // Lookup is case-sensitive, so "Dir" finds nothing even though "dir" is a row.
    EXPECT_FALSE(findOption("Dir"));

    int booleans = 0;
    // Each bool adds 0 or 1, so the sum counts the retired names that take a boolean value.
    for (auto name : retired) booleans += isRetiredBooleanOption(name);
    EXPECT_EQ(booleans, 37);
    EXPECT_TRUE(isRetiredBooleanOption("always-resume"));
    // isRetiredBooleanOption also answers true for deprecated names that are not on the retired
    // list, while auto-save-interval, which takes a number, answers false.
    EXPECT_TRUE(isRetiredBooleanOption("bt-require-crypto"));
    EXPECT_TRUE(isRetiredBooleanOption("bt-force-encryption"));
    EXPECT_FALSE(isRetiredBooleanOption("dscp"));
    EXPECT_FALSE(isRetiredBooleanOption("auto-save-interval"));
}

}  // namespace
}  // namespace quarn
