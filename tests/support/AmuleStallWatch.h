#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quarn::test {

// amuled 2.3.3 now and then stops reading a connection for good (our answers
// are sent and never read) and then keeps away from that peer for half an
// hour. A user restarts it; a test that waits on amuled's pace does the
// same through this watch: whatever shows progress (a byte more, a slot
// granted, a source listed) resets the clock, and when nothing has moved for
// `stall` the test's `restart` runs, at most `most` times. Not a retry of
// the test: its waits and assertions stay as they are.
class AmuleStallWatch {
public:
    using Restart = std::function<bool()>;
    explicit AmuleStallWatch(Restart restart, std::chrono::seconds stall = std::chrono::seconds(90),
                             int most = 3);

    // Progress of some kind: the clock starts again.
    void progressed();
    // Progress as a count that grows (bytes held): the clock starts again when
    // `amount` exceeds every earlier one.
    void observe(std::int64_t amount);
    // To be called from the wait's poll: restarts amuled when it stalled.
    // False once a restart failed or `most` of them were spent and it stalled
    // again, so that the wait may give up early.
    bool poll();
    int restarts() const { return restarts_; }
    // "N restart(s)", for a failure message.
    std::string describe() const;

private:
    Restart restart_;
    std::chrono::seconds stall_;
    int most_;
    int restarts_ = 0;
    std::string outcome_;  // why the watch gave up; empty while it watches
    std::int64_t most_seen_ = -1;
    std::chrono::steady_clock::time_point last_;
};

// Records, when it ends with the test, how often amuled was restarted during
// the test as the property "amuledRestarts", and prints it.
class AmuleRestartReport {
public:
    AmuleRestartReport();
    ~AmuleRestartReport();
    AmuleRestartReport(const AmuleRestartReport&) = delete;
    AmuleRestartReport& operator=(const AmuleRestartReport&) = delete;

private:
    int before_;
};

}  // namespace quarn::test
