#include "core/ConfigFile.h"

#include <cstdlib>

#include "core/Error.h"
#include "core/OptionTable.h"
#include "core/Path.h"
#include "core/Text.h"

namespace quarn {

std::string defaultConfigPath() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home) base = home;
        base += "/.config";
    }
    return base + "/quarn/quarn.conf";
}

OptionPairs parseConfig(std::string_view text, std::string_view path, std::vector<int>* lines) {
    // Editors that save UTF-8 may put a byte-order mark in front; it is no
    // part of the first option's name.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    OptionPairs pairs;
    int lineNumber = 0;
    while (true) {
        ++lineNumber;
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A line copied from a command line; no option's name begins with '-'.
        if (line.starts_with('-')) {
            const std::string_view name = line.substr(0, line.find('='));
            const std::size_t dashes = name.find_first_not_of('-');
            if (dashes == std::string_view::npos)
                fail(ErrorCode::BadInput,
                     "{}:{}: {} names no option: a configuration file holds name=value lines without "
                     "dashes",
                     path, lineNumber, printable(name));
            fail(ErrorCode::BadInput,
                 "{}:{}: write {}, not {}: a configuration file names options without dashes", path,
                 lineNumber, printable(name.substr(dashes)), printable(name));
        }
        if (!line.empty() && line[0] != '#') {
            auto equals = line.find('=');
            if (equals != std::string_view::npos) {
                pairs.emplace_back(std::string(trim(line.substr(0, equals))),
                                   std::string(trim(line.substr(equals + 1))));
                if (lines) lines->push_back(lineNumber);
            } else {
                // A name the table does not know goes on as a pair, so that it is
                // told as unknown with the name it was likely meant to be.
                const OptionDef* row = findOption(line);
                if (row ? row->type != OptionType::Bool
                        : isRetiredOption(line) && !isRetiredBooleanOption(line))
                    fail(ErrorCode::BadInput, "{}:{}: expected name=value", path, lineNumber);
                pairs.emplace_back(std::string(line), "true");
                if (lines) lines->push_back(lineNumber);
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pairs;
}

void applyConfig(std::string_view text, const std::string& path, Options& options) {
    std::vector<int> lines;
    const std::string shown = printable(path);
    const OptionPairs pairs = parseConfig(text, shown, &lines);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        try {
            options.add(pairs[i].first, pairs[i].second);
        } catch (const Error& e) {
            fail(e.code, "{}:{}: {}", shown, lines[i], e.what());
        }
    }
}

}  // namespace quarn
