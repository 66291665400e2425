#include "core/Log.h"

#include <mutex>

#include <spdlog/sinks/null_sink.h>

namespace quarn {
namespace log {
namespace detail {

std::atomic<int> threshold{static_cast<int>(Level::Error)};

namespace {
std::mutex loggerMutex;
// Until start-up sets logging up, messages go nowhere.
std::shared_ptr<spdlog::logger>& slot() {
    static std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("quarn", std::make_shared<spdlog::sinks::null_sink_mt>());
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

}  // namespace detail

void flush() { detail::current()->flush(); }

}  // namespace log

std::optional<log::Level> parseLogLevel(std::string_view name) {
    static constexpr std::string_view names[] = {"debug", "info", "notice", "warn", "error"};
    for (int i = 0; i < 5; ++i)
        if (names[i] == name) return static_cast<log::Level>(i);
    return std::nullopt;
}

// setUpLogging (sinks, the level flag, rotation) lives in LogSetup.cpp.

}  // namespace quarn
