#pragma once

#include <string_view>

namespace quarn {

// Options that only the command line and the configuration file may set. The
// hook commands name programs this process runs, so a remote caller must not
// be able to choose them; the RPC option methods refuse these names.
bool isStartupOnlyOption(std::string_view name);

}  // namespace quarn
