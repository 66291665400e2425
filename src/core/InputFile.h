#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

// One download of an input or session file: a line of URIs and the indented
// "name=value" lines under it, both in line order.
struct InputEntry {
    std::vector<std::string> uris;
    std::vector<std::pair<std::string, std::string>> options;
};

// Never fails: option lines that cannot be read are ignored.
std::vector<InputEntry> parseInputFile(std::string_view text);

}  // namespace quarn
