#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "media/TaskRecord.h"

namespace quarn::media {

// The one object a media task (event loop) and its worker thread share. The
// flags and counters are atomics either side reads without the lock; `stop`
// and `finish` are set under `mutex` so that a worker waiting on `wake`
// cannot miss them. `record` is the task's before the worker starts and the
// worker's afterwards, read by the task under `mutex`.
struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> finish{false};
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int32_t> connections{0};
    // The most transfers at once since the task last took it: a live
    // segment's transfer is over long before anyone looks at `connections`.
    std::atomic<std::int32_t> connectionsSeen{0};
    std::atomic<std::int64_t> speedLimit{0};  // bytes per second, 0 unlimited
    // Milliseconds of live media the server no longer had when it was asked
    // for: recorded as gaps, not as failures.
    std::atomic<std::int64_t> lostDuration{0};
    std::mutex mutex;
    std::condition_variable wake;

    void setConnections(std::int32_t n) {
        connections = n;
        for (std::int32_t seen = connectionsSeen;
             n > seen && !connectionsSeen.compare_exchange_weak(seen, n);) {
        }
    }
    TaskRecord record;
    // The output's name was not typed by the user (core/CallerPaths.h); set
    // before the worker starts.
    bool pickedName = true;
    // Called on the worker thread once `done` is set; set before the worker starts.
    std::function<void()> onDone;

    void requestStop();
    void requestFinish();
    // A copy of the record taken under the lock.
    TaskRecord snapshot();
};

}  // namespace quarn::media
