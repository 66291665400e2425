#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Options that only the command line and the configuration file may set. The
// hook commands name programs this process runs, so a remote caller must not
// be able to choose them; the RPC option methods refuse these names.
bool isStartupOnlyOption(std::string_view name);

// Options naming a list that is read whole when the option takes effect
// ("bt-peer-blocklist", "ed2k-server-list"): a value that names nothing
// readable is refused (Error, CannotOpenFile) instead of being taken and then
// failing quietly. Other names and empty values pass.
void checkListFile(std::string_view name, const std::string& value);

}  // namespace quarn
