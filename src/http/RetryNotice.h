#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace quarn::http {

// What a failed connection means to the user: the reason and whether and when
// it is tried again. Every attempt is logged at info level, which a default
// console does not show; a download that only retries would otherwise show
// its zeros and no reason. One per download, on the event-loop thread.
class RetryNotices {
public:
    // A connection of download `gid` failed for `reason`. `tries`: the failed
    // attempts in a row so far; `maxTries`: "max-tries" (0 without a limit);
    // `delayMs`: the wait before the next attempt; `otherMirror`: another
    // mirror takes over at once. Logs a notice for the first failure of each kind.
    void failed(std::string_view gid, std::string_view reason, std::int64_t tries, std::int64_t maxTries,
                std::int64_t delayMs, bool otherMirror);

private:
    std::set<std::string> seen_;
};

// "connection refused; retry 1 of 4 in 1 s"; no value when nothing is retried.
std::string retryNoticeText(std::string_view reason, std::int64_t tries, std::int64_t maxTries,
                            std::int64_t delayMs, bool otherMirror);

}  // namespace quarn::http
