#include "core/InputFile.h"

#include "core/Text.h"

namespace quarn {

std::vector<InputEntry> parseInputFile(std::string_view text) {
    // As in the configuration file: editors that save UTF-8 may put a
    // byte-order mark in front, and it is no part of the first URI.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<InputEntry> entries;
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        ++lineNumber;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == ' ' || line.front() == '\t') {
            // Name and value stay exactly as written around the first '='.
            std::string_view option = trim(line);
            auto equals = option.find('=');
            if (entries.empty() || equals == std::string_view::npos) continue;
            entries.back().options.emplace_back(option.substr(0, equals), option.substr(equals + 1));
            entries.back().optionLines.push_back(lineNumber);
            continue;
        }
        entries.push_back({split(line, '\t'), {}, lineNumber, {}});
    }
    return entries;
}

}  // namespace quarn
