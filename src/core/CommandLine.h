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

// A command line that parses back to these pairs and URIs, for the user to
// run again: `program`, each pair as "--name=value", then the URIs (after
// "--" when one begins with '-'), each word quoted for a POSIX shell where it
// needs it. Values of secret options are written as "..." and must be given
// again.
std::string formatCommand(std::string_view program, const OptionPairs& options,
                          const std::vector<std::string>& uris);

std::string versionText();
// A tag ("#http", "#all") selects a help group, any other keyword the rows
// whose name contains it.
std::string helpText(std::string_view keyword);

}  // namespace quarn
