#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Options.h"

namespace quarn {

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, then "/quarn/quarn.conf".
std::string defaultConfigPath();

// "name=value" lines in file order; `path` only names the file in messages.
// Throws Error BadInput for a bare name that is not a boolean option.
// `lines`, when given, receives each pair's line number (from 1).
OptionPairs parseConfig(std::string_view text, std::string_view path, std::vector<int>* lines = nullptr);

// Adds the file's pairs to `options`; a name or value refused there names the
// file (`path`, as it is to be shown) and line. Throws Error BadInput.
void applyConfig(std::string_view text, const std::string& path, Options& options);

}  // namespace quarn
