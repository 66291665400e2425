#pragma once

#include <spdlog/pattern_formatter.h>

#include <memory>

namespace quarn::log {

// The pattern flag '%*': the program's own level name ("notice" sits in the
// library's info slot), "error" for anything above the error level.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm& time,
                spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

}  // namespace quarn::log
