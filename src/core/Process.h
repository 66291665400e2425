#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Starts `command` (looked up in PATH unless it holds a '/') with `arguments`
// as its argument vector, never through a shell: in a session of its own, with
// standard input, output and error on /dev/null and no other descriptor of
// ours. Nothing waits for it, but it is reaped when it ends. Returns its
// process id, or no value when it could not be started.
std::optional<pid_t> startDetached(const std::string& command, const std::vector<std::string>& arguments);

// startDetached, for callers that only care whether the program started.
bool runProcess(const std::string& command, const std::vector<std::string>& arguments);

// Daemon mode. In the relaunched copy (marked by TOVRELL_DAEMON) this removes
// the mark, so that hook commands never see it, and returns true. Otherwise it
// relaunches this program with its original arguments in a session of its own
// and waits: until the copy calls daemonStarted() it shares our standard
// input, output and error, and when it ends before that, this process ends
// with its status. Once it has started, this process ends with the status the
// copy reports (0 unless it skipped part of its work).
// Returns false only when the relaunch failed.
bool daemonize();

// Daemon mode and a stream ("conf-path" or "input-file" naming a pipe such
// as `<(...)`, a FIFO or a device): the relaunched copy can no longer read
// what the launching process was given, so the launcher hands over the text
// it read, in memory (a sealed memfd), never in a file: it may hold
// passwords. Called in the launcher before daemonize().
void handOverToDaemon(std::string_view option, std::string text);

// In the relaunched copy: the text the launcher handed over for `option`.
std::optional<std::string> handedOverByLauncher(std::string_view option);

// True in the relaunched copy of daemon mode.
bool isDaemonCopy();

// In the relaunched copy, once start-up can no longer fail: lets the launching
// process end with `launcherStatus` (0 to 127; not 0 when start-up skipped
// something the caller asked for) and puts standard input, output and error
// on /dev/null. Does nothing in any other process.
void daemonStarted(int launcherStatus = 0);

// Whether the process still runs. One that has ended but was not yet collected
// by its parent counts as ended; one we may not signal counts as running.
bool processAlive(std::int64_t pid);

}  // namespace quarn
