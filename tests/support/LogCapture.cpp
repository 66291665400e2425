/*
 * Routes the project's logger into an in-memory list while a LogCapture lives: a sink appends each
 * message with its level to a shared store, and the accessors copy that list out under the store's
 * mutex. The destructor installs a logger whose sink discards everything.
 */
#include "support/LogCapture.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>

namespace quarn::test {
namespace {

template <typename Store>
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RecordingSink(std::shared_ptr<Store> store) : store_(std::move(store)) {}

protected:
    // base_sink already holds its own mutex here; the store's mutex guards the list against
    // readers on other threads. The level cast relies on log::Level numbering matching spdlog's
    // level_enum.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(store_->mutex);
        store_->lines.emplace_back(static_cast<log::Level>(msg.level),
                                   std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::shared_ptr<Store> store_;
};

}  // namespace

LogCapture::LogCapture(log::Level level) : store_(std::make_shared<Store>()) {
    auto logger = std::make_shared<spdlog::logger>("quarn", std::make_shared<RecordingSink<Store>>(store_));
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    log::detail::install(std::move(logger), static_cast<int>(level));
}

LogCapture::~LogCapture() {
    log::detail::install(
        std::make_shared<spdlog::logger>("quarn", std::make_shared<spdlog::sinks::null_sink_mt>()),
        static_cast<int>(log::Level::Error));
}

std::vector<std::pair<log::Level, std::string>> LogCapture::lines() const {
    std::lock_guard lock(store_->mutex);
    // A copy is returned so callers can scan it without holding the lock.
    return store_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& line : lines()) out.push_back(line.second);
    return out;
}

bool LogCapture::has(const std::string& text) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), text) != all.end();
}

bool LogCapture::hasPrefix(const std::string& prefix) const {
    auto all = messages();
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

}  // namespace quarn::test
