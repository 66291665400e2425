#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace quarn::test {

// Installs a logger that records every message at or above `level` for the
// object's lifetime, then puts back one that discards everything.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<log::Level, std::string>> lines() const;
    // The messages alone, in order.
    std::vector<std::string> messages() const;
    // Whether a message is exactly `text`, or begins with `prefix`.
    bool has(const std::string& text) const;
    bool hasPrefix(const std::string& prefix) const;

private:
    struct Store {
        mutable std::mutex mutex;
        std::vector<std::pair<log::Level, std::string>> lines;
    };
    std::shared_ptr<Store> store_;
};

}  // namespace quarn::test
