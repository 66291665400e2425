/*
 * Restarts amuled through the test's callback once no progress has been reported for the stall
 * period, at most a set number of times. progressed and observe reset the clock, poll decides
 * whether to restart, and describe reports the outcome. A report object counts the restarts made
 * during its own lifetime.
 */
#include "support/AmuleStallWatch.h"

#include <gtest/gtest.h>

#include <iostream>

#include "support/AmulePeer.h"

namespace quarn::test {

AmuleStallWatch::AmuleStallWatch(Restart restart, std::chrono::seconds stall, int most)
    : restart_(std::move(restart)), stall_(stall), most_(most), last_(std::chrono::steady_clock::now()) {}

void AmuleStallWatch::progressed() {
    last_ = std::chrono::steady_clock::now();
}

void AmuleStallWatch::observe(std::int64_t amount) {
    // Only a new high counts: after 100, observing 100 again does nothing, while 101 resets the
    // clock.
    if (amount <= most_seen_) return;
    most_seen_ = amount;
    progressed();
}

bool AmuleStallWatch::poll() {
    if (!outcome_.empty()) return false;
    if (std::chrono::steady_clock::now() - last_ < stall_) return true;
    // With most 3, a stall after the third restart ends the watch.
    if (restarts_ == most_) {
        outcome_ = ", stalled again after the last";
        return false;
    }
    ++restarts_;
    std::cout << "amuled stalled for " << stall_.count() << " s: restart " << restarts_ << std::endl;
    if (!restart_()) outcome_ = ", the last did not come back";
    // amuled's way back in counts as no stall.
    progressed();
    return outcome_.empty();
}

std::string AmuleStallWatch::describe() const {
    return std::to_string(restarts_) + " restart(s)" + outcome_;
}

AmuleRestartReport::AmuleRestartReport() : before_(AmulePeer::restartsSoFar()) {}

AmuleRestartReport::~AmuleRestartReport() {
    const int restarts = AmulePeer::restartsSoFar() - before_;
    ::testing::Test::RecordProperty("amuledRestarts", restarts);
    std::cout << "amuled restarts: " << restarts << std::endl;
}

}  // namespace quarn::test
