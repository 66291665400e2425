#pragma once

#include <string>
#include <string_view>

#include "core/Options.h"

namespace quarn {

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, then "/quarn/quarn.conf".
std::string defaultConfigPath();

// "name=value" lines in file order; `path` only names the file in messages.
// Throws Error BadInput for a bare name that is not a boolean option.
OptionPairs parseConfig(std::string_view text, std::string_view path);

}  // namespace quarn
