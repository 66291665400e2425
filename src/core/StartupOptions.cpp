#include "core/StartupOptions.h"

#include <algorithm>
#include <array>

namespace quarn {

bool isStartupOnlyOption(std::string_view name) {
    static constexpr std::array<std::string_view, 6> names = {
        "on-download-start",    "on-download-pause", "on-download-stop",
        "on-download-complete", "on-download-error", "on-bt-download-complete",
    };
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace quarn
