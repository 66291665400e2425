/*
 * Builds the text of retry notices and logs each kind of failure once per `RetryNotices`. A kind
 * is the reason with every run of digits folded into one '#'.
 */
#include "http/RetryNotice.h"

#include <fmt/format.h>

#include <cctype>

#include "core/Log.h"

namespace quarn::http {
namespace {

// Failures differ in their figures ("after 3 ms", a port) more than in their kind.
std::string kindOf(std::string_view reason) {
    // Example: "timeout after 350 ms" and "timeout after 3 ms" both give "timeout after # ms".
    std::string kind;
    for (char c : reason) {
        bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!digit) {
            kind += c;
        } else if (kind.empty() || kind.back() != '#') {
            kind += '#';
        }
    }
    return kind;
}

std::string seconds(std::int64_t ms) {
    // Whole seconds and delays of 10 s or more are rounded: 12400 gives "12 s", 2000 gives "2 s",
    // 1500 gives "1.5 s".
    if (ms % 1000 == 0 || ms >= 10000) return fmt::format("{} s", (ms + 500) / 1000);
    return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000);
}

}  // namespace

std::string retryNoticeText(std::string_view reason, std::int64_t tries, std::int64_t maxTries,
                            std::int64_t delayMs, bool otherMirror) {
    if (otherMirror) return fmt::format("{}; trying another mirror", reason);
    // With a "max-tries" of 0 no total is shown.
    if (maxTries == 0) return fmt::format("{}; retry {} in {}", reason, tries, seconds(delayMs));
    // The first attempt counts against "max-tries" too.
    if (tries >= maxTries) return {};
    return fmt::format("{}; retry {} of {} in {}", reason, tries, maxTries - 1, seconds(delayMs));
}

void RetryNotices::failed(std::string_view gid, std::string_view reason, std::int64_t tries,
                          std::int64_t maxTries, std::int64_t delayMs, bool otherMirror) {
    std::string text = retryNoticeText(reason, tries, maxTries, delayMs, otherMirror);
    // Empty text returns before its kind is recorded, so a later failure of that kind that will be
    // retried is still logged.
    if (text.empty() || !seen_.insert(kindOf(reason)).second) return;
    log::notice("{}: {}", gid, text);
}

}  // namespace quarn::http
