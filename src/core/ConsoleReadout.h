#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Gid.h"
#include "core/Task.h"

namespace quarn {

class Engine;

// The one-line progress display, the periodic summary and, at the end of the
// run, the results table. Ticks on the event-loop thread; stop() runs on the
// main thread once the loop has ended. Only reads task state.
class ConsoleReadout {
public:
    // `terminal` overrides the test whether `out` is a terminal.
    explicit ConsoleReadout(Engine& engine, std::FILE* out = stdout,
                            std::optional<bool> terminal = std::nullopt);
    ConsoleReadout(const ConsoleReadout&) = delete;
    ConsoleReadout& operator=(const ConsoleReadout&) = delete;

    // Runs the first tick at once.
    void start();
    // Ends the progress line and prints the results table.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    void tick();
    void arm();
    void printProgress();
    void printSummary();
    void printResults();
    void write(const std::string& text);

    Engine& engine_;
    std::FILE* out_;
    boost::asio::steady_timer timer_;
    bool terminal_;
    bool progressLine_;
    std::int64_t summaryInterval_;
    std::int64_t ticks_ = 0;
    std::size_t lastLength_ = 0;
    std::map<Gid, std::pair<Clock::time_point, std::int64_t>> firstSeen_;
};

// "#2089b0 1.5MiB/10.0MiB(15%) CN:4 DL:512.0KiB ETA:17s"
std::string progressText(const Task& task);

struct ResultRow {
    Gid gid = 0;
    TaskState state = TaskState::waiting;
    std::int64_t averageSpeed = -1;  // bytes per second; -1 when not measured
    std::vector<Task::FileEntry> files;
};

// The "Download Results:" table with its legend; `full` lists every selected
// file with its progress.
std::string formatResults(const std::vector<ResultRow>& rows, bool full);

}  // namespace quarn
