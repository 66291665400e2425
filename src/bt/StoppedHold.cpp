/*
 * Shares a quarter of the descriptor limit among all live StoppedHold objects, each registered in
 * a mutex-guarded set from construction to destruction. Adding a hold shrinks every member's locks
 * to the new, smaller equal share, and keep trims its vector to the share before storing it.
 */
#include "bt/StoppedHold.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quarn::bt {
namespace {

constexpr std::size_t kMostPerDownload = 64;

// Every engine of the process draws on the same descriptors.
std::mutex stoppedHoldsMutex;
std::set<StoppedHold*> stoppedHolds;

std::size_t heldBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return kMostPerDownload * 1024;
    return static_cast<std::size_t>(limit.rlim_cur / 4);
}

std::size_t shareLocked() {
    // With a soft limit of 1024 the budget is 256: three holds get min(64, 85) = 64 each, and ten
    // get 25. A failed getrlimit gives 0, so nothing is kept.
    return std::min(kMostPerDownload, heldBudget() / std::max<std::size_t>(stoppedHolds.size(), 1));
}

// Drops the locks above `most`, closing their descriptors.
void trimLocked(std::vector<std::shared_ptr<WriterLock>>& locks, std::size_t most) {
    if (locks.size() > most) locks.resize(most);
}

}  // namespace

StoppedHold::StoppedHold() {
    std::lock_guard guard(stoppedHoldsMutex);
    stoppedHolds.insert(this);
    const std::size_t most = shareLocked();
    for (StoppedHold* other : stoppedHolds) trimLocked(other->locks_, most);
}

StoppedHold::~StoppedHold() {
    std::lock_guard guard(stoppedHoldsMutex);
    stoppedHolds.erase(this);
    locks_.clear();
}

std::size_t StoppedHold::share() {
    std::lock_guard guard(stoppedHoldsMutex);
    return shareLocked();
}

void StoppedHold::keep(std::vector<std::shared_ptr<WriterLock>> locks) {
    std::lock_guard guard(stoppedHoldsMutex);
    trimLocked(locks, shareLocked());
    locks_ = std::move(locks);
}

}  // namespace quarn::bt
