/*
 * Decides which peers may download from us. Waiting clients are ranked by a credit ratio times how
 * long they have waited, and the highest scorers get up to slots_ active slots. tick() expires
 * idle waiters, moves slots that used their byte or time limit back to the queue while others
 * wait, and drops slots whose client is no longer uploading. Per-user-hash byte counts feed the
 * ratio and are imported from and exported to StateStore::Credit lists.
 */
#include "ed2k/UploadQueue.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ed2k/Client.h"
#include "ed2k/Network.h"

namespace quarn::ed2k {

UploadQueue::UploadQueue() : clock_(steadyNow) {}

void UploadQueue::setSlots(std::int64_t count) {
    // Out-of-range counts are clamped, so 0 gives one slot; the new limit applies at the next
    // fillSlots.
    slots_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 1, 1000));
}

bool UploadQueue::holdsSlot(const Client& client) const {
    return std::any_of(active_.begin(), active_.end(),
                       [&](const Slot& slot) { return slot.client.get() == &client; });
}

double UploadQueue::ratio(const std::string& userHash) const {
    auto it = credits_.find(userHash);
    // Unknown peers, and peers that sent us less than kCreditThreshold bytes, get the neutral
    // ratio of 1.
    if (it == credits_.end() || it->second.downloaded < kCreditThreshold) return 1.0;
    const double downloaded = static_cast<double>(it->second.downloaded);
    const double uploaded = static_cast<double>(it->second.uploaded);
    const double a = std::sqrt(downloaded / static_cast<double>(kCreditThreshold) + 2.0);
    const double b = uploaded == 0 ? 10.0 : 2.0 * downloaded / uploaded;
    // Example: with downloaded equal to four times the threshold and uploaded equal to downloaded,
    // a = sqrt(6) ≈ 2.45 and b = 2, so the ratio is 2; with nothing uploaded, b is 10 and a
    // decides.
    return std::clamp(std::min(a, b), 1.0, 10.0);
}

double UploadQueue::score(const Waiting& entry, std::int64_t now) const {
    // A new entry, or one just put back in the queue, scores 0 until time passes, whatever its
    // ratio.
    return ratio(entry.client->userHash) * static_cast<double>(now - entry.enqueuedAt) / 1e9;
}

std::uint32_t UploadQueue::rankOf(const Client& client) const {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& entry) { return entry.client.get() == &client; });
    if (it == waiting_.end()) return 0;
    const std::int64_t at = now();
    const double own = score(*it, at);
    std::size_t higher = 0;
    for (const auto& entry : waiting_)
        if (score(entry, at) > own) ++higher;
    // Rank is 1 plus the number of strictly higher scores, so tied clients share a rank; a client
    // that is not waiting gets 0.
    return static_cast<std::uint32_t>(std::min<std::size_t>(1 + higher, kRankCap));
}

std::uint32_t UploadQueue::add(const std::shared_ptr<Client>& client) {
    // A client that already holds a slot gets 0 and is not queued a second time.
    if (holdsSlot(*client)) return 0;
    const std::int64_t at = now();
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& entry) { return entry.client == client; });
    if (it != waiting_.end()) {
        // A repeated request only refreshes lastSeen, and enqueuedAt is kept so the wait is not
        // reset.
        it->lastSeen = at;
    } else {
        // When the queue is full the client is not enqueued but is still answered with a rank, the
        // queue size capped at kRankCap.
        if (waiting_.size() >= kWaitingLimit)
            return static_cast<std::uint32_t>(std::min<std::size_t>(waiting_.size(), kRankCap));
        waiting_.push_back({client, at, at});
    }
    fillSlots(at);
    // If fillSlots has just granted this client a slot it is no longer waiting, and the rank is 0.
    return rankOf(*client);
}

void UploadQueue::touch(const Client& client) {
    const std::int64_t at = now();
    for (auto& entry : waiting_)
        if (entry.client.get() == &client) entry.lastSeen = at;
}

void UploadQueue::remove(const std::shared_ptr<Client>& client) {
    // Held here: the last reference may be one of the entries erased below.
    std::shared_ptr<Client> keep = client;
    const auto before = waiting_.size();
    std::erase_if(waiting_, [&](const Waiting& entry) { return entry.client == keep; });
    const bool wasWaiting = waiting_.size() != before;
    // Only a client that held a slot has its slot ended, and only then is a slot free to refill.
    const bool hadSlot = std::erase_if(active_, [&](const Slot& slot) { return slot.client == keep; }) > 0;
    if (hadSlot) keep->endUploadSlot();
    if (hadSlot || wasWaiting) release(*keep);
    if (hadSlot) fillSlots(now());
}

void UploadQueue::callBack(const std::shared_ptr<Client>& client) {
    std::shared_ptr<Client> keep = client;
    // A no-op for a client without a slot; otherwise the client goes back to the queue with a
    // fresh enqueuedAt, so it scores 0 and gets a slot again at once only if nobody else outscores
    // it.
    if (std::erase_if(active_, [&](const Slot& slot) { return slot.client == keep; }) == 0) return;
    release(*keep);
    keep->uploadState = Client::UploadState::Queued;
    const std::int64_t at = now();
    waiting_.push_back({keep, at, at});
    fillSlots(at);
}

void UploadQueue::release(Client& client) {
    client.clearUploadSlot();
}

void UploadQueue::tick(std::int64_t now) {
    std::vector<std::shared_ptr<Client>> expired;
    std::erase_if(waiting_, [&](const Waiting& entry) {
        // A waiter is dropped only when it has not been seen for over kWaitingExpiry and also has
        // no connection.
        if (now - entry.lastSeen <= kWaitingExpiry || entry.client->hasConnection()) return false;
        expired.push_back(entry.client);
        return true;
    });
    for (const auto& client : expired) release(*client);

    // Slots are rotated only when someone is waiting; a slot ends after more than kSlotByteLimit
    // bytes or more than kSlotTimeLimit, and its client rejoins the queue with a score of 0.
    if (!waiting_.empty()) {
        std::vector<std::shared_ptr<Client>> ended;
        std::erase_if(active_, [&](const Slot& slot) {
            if (slot.client->slotUploaded <= kSlotByteLimit && now - slot.startedAt <= kSlotTimeLimit)
                return false;
            ended.push_back(slot.client);
            return true;
        });
        for (const auto& client : ended) {
            client->endUploadSlot();
            release(*client);
            client->uploadState = Client::UploadState::Queued;
            waiting_.push_back({client, now, now});
        }
    }

    // The sweep below runs after these calls, so a state change made during them is seen in the
    // same tick.
    for (const auto& slot : active_)
        if (slot.client->uploadStalled(now)) slot.client->callBackForUpload();

    std::vector<std::shared_ptr<Client>> gone;
    std::erase_if(active_, [&](const Slot& slot) {
        // Any slot whose client is no longer in the Uploading state is freed, whatever the reason.
        if (slot.client->uploadState == Client::UploadState::Uploading) return false;
        gone.push_back(slot.client);
        return true;
    });
    for (const auto& client : gone) release(*client);

    fillSlots(now);
}

void UploadQueue::fillSlots(std::int64_t now) {
    // A grant may remove a client again and so come back here; the outer
    // loop goes on filling.
    if (filling_) return;
    filling_ = true;
    while (active_.size() < static_cast<std::size_t>(slots_) && !waiting_.empty()) {
        // A linear scan for the top score; with the strict comparison, ties go to the client that
        // entered the queue first.
        std::size_t best = 0;
        double bestScore = score(waiting_[0], now);
        for (std::size_t i = 1; i < waiting_.size(); ++i) {
            const double s = score(waiting_[i], now);
            if (s > bestScore) {
                best = i;
                bestScore = s;
            }
        }
        auto client = waiting_[best].client;
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(best));
        active_.push_back({client, now});
        client->grantUploadSlot();
    }
    filling_ = false;
}

void UploadQueue::addUploaded(const std::string& userHash, std::int64_t bytes) {
    if (userHash.size() != 16) return;
    // Hashes that are not 16 bytes are ignored; an entry is created on first use, starting from
    // zero.
    auto& credit = credits_[userHash];
    credit.userHash = userHash;
    credit.uploaded += bytes;
}

void UploadQueue::addDownloaded(const std::string& userHash, std::int64_t bytes) {
    if (userHash.size() != 16) return;
    auto& credit = credits_[userHash];
    credit.userHash = userHash;
    credit.downloaded += bytes;
}

void UploadQueue::importCredits(const std::vector<StateStore::Credit>& list) {
    for (const auto& credit : list)
        if (credit.userHash.size() == 16) credits_[credit.userHash] = credit;
}

// A snapshot of every entry in map order, in the shape StateStore::saveCredits takes.
std::vector<StateStore::Credit> UploadQueue::credits() const {
    std::vector<StateStore::Credit> list;
    list.reserve(credits_.size());
    for (const auto& [hash, credit] : credits_) list.push_back(credit);
    return list;
}

}  // namespace quarn::ed2k
