#include "core/Log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <mutex>

namespace quarn {
namespace log {
namespace detail {

std::atomic<int> threshold{static_cast<int>(Level::Warn)};

namespace {
std::mutex loggerMutex;

// Enough for every retired option a configuration file may name; older
// messages give way to newer ones.
constexpr std::size_t kEarlyMessages = 256;

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& earlySink() {
    static auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kEarlyMessages);
    return sink;
}

// Until start-up sets logging up, warnings and errors are kept for the
// sinks it sets up, and everything below them goes nowhere.
std::shared_ptr<spdlog::logger>& slot() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto early = std::make_shared<spdlog::logger>("quarn", earlySink());
        early->set_level(static_cast<spdlog::level::level_enum>(Level::Warn));
        return early;
    }();
    return logger;
}
}  // namespace

std::shared_ptr<spdlog::logger> current() {
    std::lock_guard lock(loggerMutex);
    return slot();
}

void install(std::shared_ptr<spdlog::logger> logger, int level) {
    threshold.store(level);
    std::lock_guard lock(loggerMutex);
    slot() = std::move(logger);
}

std::vector<spdlog::details::log_msg_buffer> earlyMessages() {
    std::lock_guard lock(loggerMutex);
    const auto& sinks = slot()->sinks();
    if (sinks.size() != 1 || sinks.front() != earlySink()) return {};
    return earlySink()->last_raw();
}

}  // namespace detail

void flush() {
    detail::current()->flush();
}

}  // namespace log

std::optional<log::Level> parseLogLevel(std::string_view name) {
    static constexpr std::string_view names[] = {"debug", "info", "notice", "warn", "error"};
    for (int i = 0; i < 5; ++i)
        if (names[i] == name) return static_cast<log::Level>(i);
    return std::nullopt;
}

// setUpLogging (sinks, the level flag, rotation) lives in LogSetup.cpp.

}  // namespace quarn
