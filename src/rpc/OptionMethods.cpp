/*
 * RPC methods that read or change option values, either for one download found by GID or prefix,
 * or for the global set. Reads go through optionValues and optionObject. Changes come in as
 * name/value pairs, are checked against the option table and stored, then the running download or
 * the engine is told which names changed.
 */
#include <array>
#include <algorithm>

#include "core/Engine.h"
#include "core/OptionTable.h"
#include "core/Options.h"
#include "core/Task.h"
#include "rpc/CoreMethods.h"
#include "rpc/Methods.h"

namespace quarn::rpc::methods {
namespace {

// These name programs that the service starts; whoever may call the RPC
// interface must not thereby get to run commands of their choice.
constexpr std::array<std::string_view, 6> commandOptions{
    "on-download-start",    "on-download-pause", "on-download-stop",
    "on-download-complete", "on-download-error", "on-bt-download-complete"};

// Used only by changeGlobalOption; changeOption does not call it.
void refuseCommandOption(const std::string& name) {
    if (std::find(commandOptions.begin(), commandOptions.end(), name) != commandOptions.end())
        fail("Option --" + name + " names a command and cannot be changed over RPC");
}

}  // namespace

Json getOption(Engine& engine, const Json& params) {
    // Passing true keeps only the rows a download can carry.
    return optionObject(optionValues(*task(engine, params, 0)->options, true));
}

Json getGlobalOption(Engine& engine) { return optionObject(optionValues(*engine.options(), false)); }

Json changeOption(Engine& engine, const Json& params) {
    auto found = task(engine, params, 0);
    for (const auto& [name, value] : optionPairs(params, 1)) {
        const OptionDef* row = findOption(name);
        if (!row) fail("Unknown option " + name);
        // A known option without the Task flag is skipped silently, not refused.
        if (!row->has(OptionFlag::Task)) continue;
        found->options->set(name, value);
        // Only an active download is told, and only for Live rows; otherwise the value is just
        // stored.
        if (found->state == TaskState::active && row->has(OptionFlag::Live)) found->optionChanged(name);
    }
    return "OK";
}

Json changeGlobalOption(Engine& engine, const Json& params) {
    Options& global = *engine.options();
    std::vector<std::string> changed;
    for (const auto& [name, value] : optionPairs(params, 0)) {
        const OptionDef* row = findOption(name);
        // Unknown names are stored as given but left out of `changed`, so the engine hears nothing
        // of them.
        if (!row) {
            global.set(name, value);
        } else if (row->has(OptionFlag::Task) || row->has(OptionFlag::Global)) {
            refuseCommandOption(name);
            global.set(name, value);
            changed.push_back(name);
        }
    }
    // Runs even when `changed` is empty.
    engine.optionsChanged(changed);
    return "OK";
}

}  // namespace quarn::rpc::methods
