#pragma once

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {
namespace log {

// The numbers double as the logger library's level slots (trace..error), which
// is how "notice" fits between info and warn.
enum class Level : int { Debug = 0, Info = 1, Notice = 2, Warn = 3, Error = 4 };

namespace detail {
extern std::atomic<int> threshold;
std::shared_ptr<spdlog::logger> current();
// Replaces the process-wide logger; `level` becomes the threshold.
void install(std::shared_ptr<spdlog::logger> logger, int level);
// The warnings and errors logged before start-up set logging up (a retired
// option in the configuration file, say), oldest first, while the logger of
// those early days is still in place; empty once another one was installed.
std::vector<spdlog::details::log_msg_buffer> earlyMessages();

template <typename... Args>
void write(Level level, fmt::format_string<Args...> pattern, Args&&... args) {
    if (static_cast<int>(level) < threshold.load(std::memory_order_relaxed)) return;
    auto logger = current();
    logger->log(static_cast<spdlog::level::level_enum>(level), pattern, std::forward<Args>(args)...);
}
}  // namespace detail

template <typename... Args>
void debug(fmt::format_string<Args...> pattern, Args&&... args) {
    detail::write(Level::Debug, pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> pattern, Args&&... args) {
    detail::write(Level::Info, pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void notice(fmt::format_string<Args...> pattern, Args&&... args) {
    detail::write(Level::Notice, pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> pattern, Args&&... args) {
    detail::write(Level::Warn, pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> pattern, Args&&... args) {
    detail::write(Level::Error, pattern, std::forward<Args>(args)...);
}

void flush();

// For a failure that the caller reports on standard error itself: the log
// file keeps it, the console does not show it a second time.
void errorToFileOnly(std::string_view text);

}  // namespace log

struct LogSettings {
    std::string path;
    log::Level fileLevel = log::Level::Notice;
    log::Level consoleLevel = log::Level::Notice;
    std::int64_t maxSize = 0;
    std::int64_t maxFiles = 0;
    bool color = false;
};

std::optional<log::Level> parseLogLevel(std::string_view name);
void setUpLogging(const LogSettings& settings);

}  // namespace quarn
