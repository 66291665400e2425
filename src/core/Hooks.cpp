/*
 * Runs the configured command for each download event. installHooks maps the event to its option
 * and, for a stop, completion or error, also runs "on-download-stop". runHookCommand reads the
 * command when the event comes and starts it with the download's details.
 */
#include "core/Hooks.h"

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Process.h"

namespace quarn {
namespace {

// Events without a command of their own give null; a stop reaches a command only through
// "on-download-stop".
const char* commandOption(Event event) {
    switch (event) {
        case Event::DownloadStart:
            return "on-download-start";
        case Event::DownloadPause:
            return "on-download-pause";
        case Event::DownloadComplete:
            return "on-download-complete";
        case Event::DownloadError:
            return "on-download-error";
        case Event::BtDownloadComplete:
            return "on-bt-download-complete";
        default:
            return nullptr;
    }
}

}  // namespace

void installHooks(Engine& engine) {
    engine.addHook([&engine](Event event, const Task& task) {
        if (const char* option = commandOption(event)) runHookCommand(engine, task, option);
        // Every way a download ends also counts as a stop.
        if (event == Event::DownloadStop || event == Event::DownloadComplete || event == Event::DownloadError)
            runHookCommand(engine, task, "on-download-stop");
    });
}

void runHookCommand(Engine& engine, const Task& task, const std::string& optionName) {
    std::string command = engine.options()->get(optionName);
    // An empty option means no command.
    if (command.empty()) return;
    auto files = task.files();
    // For example "0123456789abcdef", "2" and the first file's path; the path is empty when the
    // download has no files.
    std::vector<std::string> arguments = {formatGid(task.gid), std::to_string(files.size()),
                                          files.empty() ? std::string() : files.front().path};
    // A command that cannot be started only logs a warning.
    if (!runProcess(command, arguments)) log::warn("Could not run {} command {}", optionName, command);
}

}  // namespace quarn
