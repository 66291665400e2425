#pragma once

#include <string>

namespace quarn {

class Engine;
class Task;

// Adds the hook that runs the command option of each download event. The
// commands are read from the global options at every event.
void installHooks(Engine& engine);

// Starts the command named by `optionName` for `task` with its GID, its number
// of files and its first file's path; nothing waits for it.
void runHookCommand(Engine& engine, const Task& task, const std::string& optionName);

}  // namespace quarn
