#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ConsoleLine.h"
#include "core/Gid.h"
#include "core/Task.h"

namespace quarn {

class Engine;

// The one-line progress display, the periodic summary and, at the end of the
// run, the results table. Ticks on the event-loop thread; stop() runs on the
// main thread once the loop has ended. Only reads task state. Construct it
// before the engine runs: it times each download's runs from their start.
class ConsoleReadout {
public:
    explicit ConsoleReadout(Engine& engine, ConsoleLine& line = ConsoleLine::standardOutput());
    ConsoleReadout(const ConsoleReadout&) = delete;
    ConsoleReadout& operator=(const ConsoleReadout&) = delete;

    // Runs the first tick at once.
    void start();
    // Ends the progress line and prints the results table.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    // The time a download was active in this run and the bytes it received
    // meanwhile; bytes it had before a run began do not count.
    struct Activity {
        bool running = false;
        Clock::time_point since;
        std::int64_t baseline = 0;
        Clock::duration activeTime{};
        std::int64_t received = 0;
    };
    using Activities = std::map<Gid, Activity>;

    static void begin(Activity& activity, const Task& task, Clock::time_point now);
    static void end(Activity& activity, const Task& task, Clock::time_point now);

    void tick();
    void arm();
    void printProgress();
    void printSummary();
    void printResults();

    Engine& engine_;
    ConsoleLine& line_;
    boost::asio::steady_timer timer_;
    bool progressLine_;
    std::int64_t summaryInterval_;
    std::int64_t ticks_ = 0;
    // Shared with the engine hook that sees runs begin and end.
    std::shared_ptr<Activities> activities_ = std::make_shared<Activities>();
};

// "#2089b0 1.5MiB/10.0MiB(15%) CN:4 DL:512.0KiB ETA:17s"
std::string progressText(const Task& task);
// "SEED(0.4/1.0) UL:1.2MiB": the ratio reached against "seed-ratio", and the upload speed.
std::string seedingText(const Task& task);

struct ResultRow {
    Gid gid = 0;
    TaskState state = TaskState::waiting;
    std::int64_t averageSpeed = -1;  // bytes per second; -1 when it received nothing
    std::vector<Task::FileEntry> files;
    bool ran = false;  // it was active in this run, so an unfinished one was interrupted
    bool hasAllData = false;
};

// Bytes per second over the time a download was active; -1 when it received nothing.
std::int64_t averageSpeed(std::int64_t received, std::chrono::nanoseconds activeTime);

// The "Download Results:" table with its legend; `full` lists every selected
// file with its progress.
std::string formatResults(const std::vector<ResultRow>& rows, bool full);

}  // namespace quarn
