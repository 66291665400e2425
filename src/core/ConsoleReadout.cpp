/*
 * Produces the console's view of a run: a progress line redrawn each second, a periodic summary,
 * and a results table at stop. ConsoleReadout ticks on a one-second timer and draws through the
 * shared ConsoleLine. It keeps per-download Activity records of running time and bytes received,
 * from which the results compute an average speed. Engine events (through a hook) and each tick's
 * look at the active list both open and close those records. begin and end ignore a repeated call,
 * so no span is counted twice. start begins the ticking; stop ends it and prints the results.
 */
#include "core/ConsoleReadout.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "media/MediaTask.h"

namespace quarn {
namespace {

// Six characters, matching the table's six-wide gid column.
std::string shortGid(Gid gid) {
    return formatGid(gid).substr(0, 6);
}

struct Status {
    const char* word;
    const char* legend;
};

// In the order the legend lists them. A download that did not finish says
// plainly why, so that nobody takes the end of the run for its end.
constexpr Status statuses[] = {{"OK", "(OK):download completed."},
                               {"ERR", "(ERR):error occurred."},
                               {"INPR", "(INPR):download in-progress."},
                               {"PAUS", "(PAUS):download paused, not finished."},
                               {"INTR", "(INTR):download interrupted, not finished."},
                               {"WAIT", "(WAIT):download waiting, not started."},
                               {"RM", "(RM):download removed."}};

// A download that has all its data is done, whether or not its seeding
// reached its target before the run ended.
std::size_t statusIndex(TaskState state, bool ran, bool hasAllData) {
    // Having all the data outranks every state but error and removed: a paused download holding
    // all its data reports OK.
    if (hasAllData && state != TaskState::error && state != TaskState::removed) return 0;
    switch (state) {
        case TaskState::complete:
            return 0;
        case TaskState::error:
            return 1;
        case TaskState::active:
            return 2;
        case TaskState::paused:
            return 3;
        case TaskState::removed:
            return 6;
        default:
            // Any other state shows INTR when the readout saw the download run, WAIT when it never
            // did.
            return ran ? 4 : 5;
    }
}

// A URI can carry a password or a token; the table is shown and often pasted.
std::string shownName(const Task::FileEntry& file) {
    if (!file.path.empty()) return displayPath(file.path);
    if (!file.uris.empty()) return redactUri(file.uris.front().uri);
    return "n/a";
}

}  // namespace

std::string progressText(const Task& task) {
    // A recording's bytes are no measure of its progress until its output is written.
    std::optional<media::MediaTask::ProgressFigures> figures;
    // A media recording supplies its own text and remaining bytes. When progressFigures returns
    // nothing, the byte counts below are used.
    if (const auto* recording = dynamic_cast<const media::MediaTask*>(&task))
        figures = recording->progressFigures();
    if (!figures) {
        std::int64_t completed = task.completedLength();
        std::int64_t total = task.totalLength();
        figures.emplace();
        // An unknown size has nothing to show beside what has come.
        figures->text = formatSize(completed);
        // The percentage rounds down: 333 of 1000 bytes shows 33%.
        if (total > 0) figures->text += fmt::format("/{}({}%)", formatSize(total), completed * 100 / total);
        if (completed < total) figures->remaining = total - completed;
    }
    std::int64_t speed = task.downloadSpeed();
    std::string text = fmt::format("#{} {} CN:{}", shortGid(task.gid), figures->text, task.connections());
    if (task.seeding()) return text + " " + seedingText(task);
    text += " DL:" + formatSize(speed);
    // ETA is remaining bytes over current speed in whole seconds: 750 bytes left at 250 a second
    // gives 3.
    if (figures->remaining > 0 && speed > 0) text += " ETA:" + formatDuration(figures->remaining / speed);
    return text;
}

std::string seedingText(const Task& task) {
    std::int64_t total = task.totalLength();
    // With no known size the ratio shows 0.0.
    double ratio = total > 0 ? static_cast<double>(task.uploadLength()) / static_cast<double>(total) : 0.0;
    // Only a ratio target has a figure to reach; "seed-time" alone ends it by the clock.
    double target = task.options->getDouble("seed-ratio");
    std::string reached =
        target > 0 ? fmt::format("{:.1f}/{:.1f}", ratio, target) : fmt::format("{:.1f}", ratio);
    return fmt::format("SEED({}) UL:{}", reached, formatSize(task.uploadSpeed()));
}

std::int64_t averageSpeed(std::int64_t received, std::chrono::nanoseconds activeTime) {
    // -1 means nothing was received; formatResults shows it as "n/a".
    if (received <= 0) return -1;
    // A run shorter than a millisecond counts as one, so the figure stays finite.
    double seconds = std::max<double>(std::chrono::duration<double>(activeTime).count(), 0.001);
    // 500 bytes in 0.2 ms counts as 0.001 s, giving 500000 bytes a second.
    return static_cast<std::int64_t>(static_cast<double>(received) / seconds);
}

std::string formatResults(const std::vector<ResultRow>& rows, bool full) {
    std::string out = "\nDownload Results:\ngid   |stat|avg speed  |";
    if (full)
        out += "  %|path/URI\n======+====+===========+===+" + std::string(51, '=');
    else
        out += "path/URI\n======+====+===========+" + std::string(55, '=');
    out += "\n";
    // Indexed like statuses, so the legend keeps that order whatever order the rows come in, and
    // lists only the statuses that occur.
    bool seen[std::size(statuses)] = {};
    for (const auto& row : rows) {
        std::size_t status = statusIndex(row.state, row.ran, row.hasAllData);
        seen[status] = true;
        const char* word = statuses[status].word;
        std::string speed = row.averageSpeed == -1 ? "n/a" : formatSize(row.averageSpeed) + "/s";
        std::string prefix = fmt::format("{}|{:<4}|{:>11}|", shortGid(row.gid), word, speed);
        std::vector<const Task::FileEntry*> selected;
        for (const auto& file : row.files)
            if (file.selected) selected.push_back(&file);
        // Short form: one row per download, naming its first selected file plus a count of the
        // others.
        if (!full) {
            out += prefix;
            if (selected.empty()) {
                out += "n/a";
            } else {
                out += shownName(*selected.front());
                if (selected.size() > 1) out += fmt::format(" ({}more)", selected.size() - 1);
            }
            out += "\n";
            continue;
        }
        if (selected.empty()) {
            out += prefix + "  -|n/a\n";
            continue;
        }
        for (std::size_t i = 0; i < selected.size(); ++i) {
            const auto& file = *selected[i];
            // Later files of the same download leave the gid, status and speed columns blank, at
            // the same widths.
            out += i == 0 ? prefix : "      |    |           |";
            out +=
                file.length <= 0 ? "  -|" : fmt::format("{:>3}|", file.completedLength * 100 / file.length);
            out += shownName(file) + "\n";
        }
    }
    out += "\nStatus Legend:\n";
    for (std::size_t i = 0; i < std::size(statuses); ++i)
        if (seen[i]) out += std::string(statuses[i].legend) + "\n";
    return out;
}

// summary-interval counts ticks, so a value of 0 or below turns summaries off.
ConsoleReadout::ConsoleReadout(Engine& engine, ConsoleLine& line)
    : engine_(engine),
      line_(line),
      timer_(engine.io()),
      progressLine_(engine.options()->getBool("show-console-readout") && !engine.options()->getBool("quiet")),
      summaryInterval_(engine.options()->getInt("summary-interval")) {
    // Runs are timed from the events themselves: a tick comes up to a second
    // late, which made short downloads look far faster than they were.
    engine.addHook([weak = std::weak_ptr<Activities>(activities_)](Event event, const Task& task) {
        auto activities = weak.lock();
        if (!activities) return;
        auto now = Clock::now();
        // Any event but a start closes an open span, if the download has a record. A start creates
        // the record when needed.
        if (event != Event::DownloadStart) {
            if (auto found = activities->find(task.gid); found != activities->end())
                end(found->second, task, now);
            return;
        }
        begin((*activities)[task.gid], task, now);
    });
}

void ConsoleReadout::begin(Activity& activity, const Task& task, Clock::time_point now) {
    // begin and end return early when already in the wanted state, so the hook and tick may both
    // report one change.
    if (activity.running) return;
    activity.running = true;
    activity.since = now;
    activity.baseline = task.receivedLength();
}

void ConsoleReadout::end(Activity& activity, const Task& task, Clock::time_point now) {
    if (!activity.running) return;
    activity.running = false;
    activity.activeTime += now - activity.since;
    // Only bytes received while running count: the difference from the count taken at begin,
    // clamped at zero.
    activity.received += std::max<std::int64_t>(task.receivedLength() - activity.baseline, 0);
}

void ConsoleReadout::start() {
    tick();
}

void ConsoleReadout::stop() {
    // A cancelled wait completes with an error, so arm's handler ticks no more. The line is ended
    // before the results so they start below it.
    timer_.cancel();
    line_.end();
    if (engine_.options()->getBool("quiet")) return;
    if (engine_.options()->get("download-result") != "hide") printResults();
}

void ConsoleReadout::tick() {
    auto now = Clock::now();
    auto active = engine_.activeTasks();
    // Seeding is no downloading: its time would only thin the average speed.
    for (const auto& task : active) {
        // Creates a record for each active download, even one no start event named.
        Activity& activity = (*activities_)[task->gid];
        if (task->seeding())
            end(activity, *task, now);
        else
            begin(activity, *task, now);
    }
    // A download sent back to the queue without an event (a shutdown) has stopped running too.
    for (auto& [gid, activity] : *activities_) {
        if (!activity.running) continue;
        auto task = engine_.findTask(gid);
        if (!task) {
            // The engine no longer knows this download, so its span is closed with no time or
            // bytes added, as there is no task to read.
            activity.running = false;
        } else if (task->state != TaskState::active) {
            end(activity, *task, now);
        }
    }
    // After "Shutting down" the line would only repeat figures that no longer move.
    if (progressLine_ && !engine_.shuttingDown()) printProgress();
    // With summary-interval 60, the summary comes every 60th tick, about once a minute.
    if (summaryInterval_ > 0 && ++ticks_ % summaryInterval_ == 0 && !engine_.options()->getBool("quiet"))
        printSummary();
    arm();
}

void ConsoleReadout::arm() {
    timer_.expires_after(std::chrono::seconds(1));
    // The handler uses this, so stop must cancel the timer before the readout goes away.
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void ConsoleReadout::printProgress() {
    auto active = engine_.activeTasks();
    if (active.empty()) return;
    std::string line = "[" + progressText(*active.front()) + "]";
    // Only the first active download is drawn; "(+2)" says two more are active.
    if (active.size() > 1) line += fmt::format("(+{})", active.size() - 1);
    line_.draw(line);
}

void ConsoleReadout::printSummary() {
    auto active = engine_.activeTasks();
    if (active.empty()) return;
    std::string text = "\n *** Download Progress Summary ***\n";
    for (const auto& task : active) {
        text += "[" + progressText(*task) + "]\n";
        for (const auto& file : task->files())
            if (!file.path.empty()) text += "FILE: " + displayPath(file.path) + "\n";
    }
    line_.writeLines(text);
}

void ConsoleReadout::printResults() {
    // Results list stopped, then active, then waiting downloads.
    std::vector<std::shared_ptr<Task>> tasks(engine_.stoppedTasks().begin(), engine_.stoppedTasks().end());
    auto active = engine_.activeTasks();
    tasks.insert(tasks.end(), active.begin(), active.end());
    tasks.insert(tasks.end(), engine_.waitingTasks().begin(), engine_.waitingTasks().end());
    if (tasks.empty()) return;
    auto now = Clock::now();
    std::vector<ResultRow> rows;
    rows.reserve(tasks.size());
    for (const auto& task : tasks) {
        ResultRow row{task->gid, task->state, -1, task->files()};
        row.hasAllData = task->hasAllData();
        if (auto found = activities_->find(task->gid); found != activities_->end()) {
            Activity& activity = found->second;
            // Closes a span still open, counting its time up to now.
            end(activity, *task, now);
            // ran turns an unfinished download's WAIT into INTR.
            row.ran = true;
            row.averageSpeed = averageSpeed(activity.received, activity.activeTime);
        }
        rows.push_back(std::move(row));
    }
    line_.writeLines(formatResults(rows, engine_.options()->get("download-result") == "full"));
}

}  // namespace quarn
