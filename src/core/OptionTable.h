#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarn {

enum class OptionType : std::int32_t {
    Bool = 0,     // exactly "true" or "false"
    Integer = 1,  // decimal integer within the row's bounds
    Size = 2,     // byte count with an optional K, M or G suffix
    Number = 3,   // non-negative decimal number, may be empty
    String = 4,
    Path = 5,
    Choice = 6,  // one of the row's '|'-separated choices
    List = 7,    // repeatable; later values are appended on a new line
};

enum class OptionFlag : std::uint64_t {
    Task = 1,    // may be set for one download
    Live = 2,    // a change reaches running downloads at once
    Global = 4,  // process-wide and changeable while the program runs
    Secret = 8,  // never listed by the RPC option getters
};

struct OptionDef {
    std::string_view name;
    char shortName;  // 0 when the option has no short letter
    OptionType type;
    std::string_view defaultValue;
    std::uint64_t flags;
    std::string_view group;
    std::string_view help;
    std::int64_t minimum;
    std::int64_t maximum;
    std::string_view choices;

    bool has(OptionFlag flag) const { return (flags & static_cast<std::uint64_t>(flag)) != 0; }
};

// Every row in help order; the order also decides which row a short letter finds.
std::span<const OptionDef> optionTable();
const OptionDef* findOption(std::string_view name);
const OptionDef* findShortOption(char letter);

// Names of options that no longer do anything but are still accepted.
std::span<const std::string_view> retiredOptions();
bool isRetiredOption(std::string_view name);
// Retired and deprecated names that take no value on the command line or in
// the configuration file.
bool isRetiredBooleanOption(std::string_view name);

}  // namespace quarn
