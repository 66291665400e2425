#include "core/LogSetup.h"

#include <fcntl.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ConsoleLine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/Path.h"
#include "core/Text.h"

namespace quarn {
namespace log {

void LevelFlag::format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) {
    static constexpr std::string_view names[] = {"debug", "info", "notice", "warn", "error"};
    int level = std::clamp(static_cast<int>(msg.level), 0, 4);
    dest.append(names[level].data(), names[level].data() + names[level].size());
}

std::unique_ptr<spdlog::custom_flag_formatter> LevelFlag::clone() const {
    return std::make_unique<LevelFlag>();
}

}  // namespace log

namespace {

constexpr const char* kFilePattern = "%Y-%m-%d %H:%M:%S.%e [%*] %v";
constexpr const char* kConsolePattern = "%m/%d %H:%M:%S [%^%*%$] %v";

// A sink on standard output that wipes the readout's progress line before
// each message, so that no message is appended to it.
class AboveProgressSink : public spdlog::sinks::sink {
public:
    explicit AboveProgressSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        ConsoleLine::standardOutput().printAbove([&] { inner_->log(msg); });
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    spdlog::sink_ptr inner_;
};

spdlog::sink_ptr configure(spdlog::sink_ptr sink, const char* pattern, log::Level level) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<log::LevelFlag>('*').set_pattern(pattern);
    sink->set_formatter(std::move(formatter));
    sink->set_level(static_cast<spdlog::level::level_enum>(level));
    return sink;
}

spdlog::sink_ptr onStandardOutput(spdlog::sink_ptr sink, const char* pattern, log::Level level) {
    auto wrapped = std::make_shared<AboveProgressSink>(configure(std::move(sink), pattern, level));
    // The logger asks the outer sink whether a message is for it.
    wrapped->set_level(static_cast<spdlog::level::level_enum>(level));
    return wrapped;
}

spdlog::sink_ptr consoleSink(const LogSettings& settings) {
    return onStandardOutput(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
                                settings.color ? spdlog::color_mode::automatic : spdlog::color_mode::never),
                            kConsolePattern, settings.consoleLevel);
}

}  // namespace

void setUpLogging(const LogSettings& settings) {
    std::vector<spdlog::sink_ptr> sinks;
    if (settings.path == "-") {
        sinks.push_back(onStandardOutput(std::make_shared<spdlog::sinks::stdout_sink_mt>(), kFilePattern,
                                         settings.fileLevel));
    } else if (!settings.path.empty()) {
        // The library would create missing parent directories of the path; a
        // mistyped directory must fail instead of growing a tree.
        int fd = ::open(settings.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(ErrorCode::Failed, "Cannot open the log file {}: {}", printable(settings.path),
                 optionFileReason("log", settings.path,
                                  std::error_code(errno, std::generic_category()).message()));
        ::close(fd);
        // The library counts only the rotated files; the option counts the active one too.
        auto kept = static_cast<std::size_t>(std::max<std::int64_t>(settings.maxFiles - 1, 0));
        // The library opens the file (again at each rotation) without close-on-exec;
        // hook commands must not inherit it.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
        };
        sinks.push_back(configure(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                                      toPath(settings.path).string(),
                                      static_cast<std::size_t>(settings.maxSize), kept, false, handlers),
                                  kFilePattern, settings.fileLevel));
        sinks.push_back(consoleSink(settings));
    } else {
        sinks.push_back(consoleSink(settings));
    }

    auto logger = std::make_shared<spdlog::logger>("quarn", sinks.begin(), sinks.end());
    int level = std::min(static_cast<int>(settings.consoleLevel), settings.path.empty()
                                                                      ? static_cast<int>(log::Level::Error)
                                                                      : static_cast<int>(settings.fileLevel));
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    logger->flush_on(static_cast<spdlog::level::level_enum>(log::Level::Warn));
    // What was said before there were sinks to say it to.
    for (const auto& early : log::detail::earlyMessages())
        if (logger->should_log(early.level))
            logger->log(early.time, early.source, early.level, early.payload);
    log::detail::install(std::move(logger), level);
}

namespace log {

void errorToFileOnly(std::string_view text) {
    auto logger = detail::current();
    const spdlog::details::log_msg message(logger->name(), spdlog::level::err,
                                           spdlog::string_view_t(text.data(), text.size()));
    for (const auto& sink : logger->sinks()) {
        // Both standard-output sinks are wrapped to keep clear of the progress line.
        if (dynamic_cast<AboveProgressSink*>(sink.get()) || !sink->should_log(message.level)) continue;
        sink->log(message);
        sink->flush();
    }
}

}  // namespace log

}  // namespace quarn
