#include "core/ConsoleReadout.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn {
namespace {

std::string shortGid(Gid gid) {
    return formatGid(gid).substr(0, 6);
}

struct Status {
    const char* word;
    const char* legend;
};

// In the order the legend lists them.
constexpr Status statuses[] = {{"OK", "(OK):download completed."},
                               {"ERR", "(ERR):error occurred."},
                               {"INPR", "(INPR):download in-progress."},
                               {"RM", "(RM):download removed."}};

std::size_t statusIndex(TaskState state) {
    switch (state) {
        case TaskState::complete:
            return 0;
        case TaskState::error:
            return 1;
        case TaskState::removed:
            return 3;
        default:
            return 2;
    }
}

// A URI can carry a password or a token; the table is shown and often pasted.
std::string shownName(const Task::FileEntry& file) {
    if (!file.path.empty()) return file.path;
    if (!file.uris.empty()) return redactUri(file.uris.front().uri);
    return "n/a";
}

}  // namespace

std::string progressText(const Task& task) {
    std::int64_t completed = task.completedLength();
    std::int64_t total = task.totalLength();
    std::int64_t speed = task.downloadSpeed();
    std::string text = fmt::format("#{} {}/{}", shortGid(task.gid), formatSize(completed), formatSize(total));
    if (total > 0) text += fmt::format("({}%)", completed * 100 / total);
    text += fmt::format(" CN:{} DL:{}", task.connections(), formatSize(speed));
    if (completed < total && speed > 0) text += " ETA:" + formatDuration((total - completed) / speed);
    return text;
}

std::string formatResults(const std::vector<ResultRow>& rows, bool full) {
    std::string out = "\nDownload Results:\ngid   |stat|avg speed  |";
    if (full)
        out += "  %|path/URI\n======+====+===========+===+" + std::string(51, '=');
    else
        out += "path/URI\n======+====+===========+" + std::string(55, '=');
    out += "\n";
    bool seen[std::size(statuses)] = {};
    for (const auto& row : rows) {
        std::size_t status = statusIndex(row.state);
        seen[status] = true;
        const char* word = statuses[status].word;
        std::string speed = row.averageSpeed == -1 ? "n/a" : formatSize(row.averageSpeed) + "/s";
        std::string prefix = fmt::format("{}|{:<4}|{:>11}|", shortGid(row.gid), word, speed);
        std::vector<const Task::FileEntry*> selected;
        for (const auto& file : row.files)
            if (file.selected) selected.push_back(&file);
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

ConsoleReadout::ConsoleReadout(Engine& engine, std::FILE* out, std::optional<bool> terminal)
    : engine_(engine),
      out_(out),
      timer_(engine.io()),
      terminal_(terminal.value_or(::isatty(::fileno(out)) == 1)),
      progressLine_(engine.options()->getBool("show-console-readout") && !engine.options()->getBool("quiet")),
      summaryInterval_(engine.options()->getInt("summary-interval")) {}

void ConsoleReadout::start() {
    tick();
}

void ConsoleReadout::stop() {
    timer_.cancel();
    if (lastLength_ != 0) {
        write("\n");
        lastLength_ = 0;
    }
    if (engine_.options()->getBool("quiet")) return;
    if (engine_.options()->get("download-result") != "hide") printResults();
}

void ConsoleReadout::tick() {
    auto now = Clock::now();
    for (const auto& task : engine_.activeTasks())
        firstSeen_.try_emplace(task->gid, now, task->completedLength());
    if (progressLine_) printProgress();
    if (summaryInterval_ > 0 && ++ticks_ % summaryInterval_ == 0 && !engine_.options()->getBool("quiet"))
        printSummary();
    arm();
}

void ConsoleReadout::arm() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void ConsoleReadout::printProgress() {
    auto active = engine_.activeTasks();
    if (active.empty()) return;
    std::string line = "[" + progressText(*active.front()) + "]";
    if (active.size() > 1) line += fmt::format("(+{})", active.size() - 1);
    if (!terminal_) {
        write(line + "\n");
        return;
    }
    std::size_t length = line.size();
    // Blanks over what is left of a longer line drawn before.
    if (length < lastLength_) line.append(lastLength_ - length, ' ');
    lastLength_ = length;
    write("\r" + line);
}

void ConsoleReadout::printSummary() {
    auto active = engine_.activeTasks();
    if (active.empty()) return;
    std::string text = "\n *** Download Progress Summary ***\n";
    for (const auto& task : active) {
        text += "[" + progressText(*task) + "]\n";
        for (const auto& file : task->files())
            if (!file.path.empty()) text += "FILE: " + file.path + "\n";
    }
    write(text);
    lastLength_ = 0;
}

void ConsoleReadout::printResults() {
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
        if (auto seen = firstSeen_.find(task->gid); seen != firstSeen_.end()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen->second.first).count();
            if (ms >= 1)
                row.averageSpeed =
                    std::max<std::int64_t>(task->completedLength() - seen->second.second, 0) * 1000 / ms;
        }
        rows.push_back(std::move(row));
    }
    write(formatResults(rows, engine_.options()->get("download-result") == "full"));
}

void ConsoleReadout::write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace quarn
