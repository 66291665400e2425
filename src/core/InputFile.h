#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Options.h"

namespace quarn {

// One download of an input or session file: a line of URIs and the indented
// "name=value" lines under it, both in line order.
struct InputEntry {
    std::vector<std::string> uris;
    OptionPairs options;
    // Line numbers, from 1, for messages: the URI line and each option's line.
    int line = 0;
    std::vector<int> optionLines;
};

// Never fails: option lines that cannot be read are ignored.
std::vector<InputEntry> parseInputFile(std::string_view text);

}  // namespace quarn
