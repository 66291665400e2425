#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Options.h"

namespace quarn {

struct CommandLine {
    // Long names without hyphens, in argument order; names are not checked
    // against the option table here.
    OptionPairs options;
    std::vector<std::string> uris;
};

// The arguments after the program name; throws Error BadInput on a grammar error.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string versionText();
// A tag ("#http", "#all") selects a help group, any other keyword the rows
// whose name contains it.
std::string helpText(std::string_view keyword);

}  // namespace quarn
