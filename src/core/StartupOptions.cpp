/*
 * Holds two checks on option names and values: one marks the hook commands that only start-up
 * sources may set, the other refuses a list file that cannot be read.
 */
#include "core/StartupOptions.h"

#include <algorithm>
#include <array>

#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/TaskFactory.h"
#include "core/Text.h"

namespace quarn {

bool isStartupOnlyOption(std::string_view name) {
    static constexpr std::array<std::string_view, 6> names = {
        "on-download-start",    "on-download-pause", "on-download-stop",
        "on-download-complete", "on-download-error", "on-bt-download-complete",
    };
    return std::find(names.begin(), names.end(), name) != names.end();
}

void checkListFile(std::string_view name, const std::string& value) {
    if (value.empty() || (name != "bt-peer-blocklist" && name != "ed2k-server-list")) return;
    // The size limit is the same one that applies to torrent and Metalink files.
    if (auto reason = unreadableFileReason(value, maxDocumentFileSize))
        fail(ErrorCode::BadInput, "Cannot read --{}={}: {}", name, printable(value),
             optionFileReason(name, value, *reason));
}

}  // namespace quarn
