#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ed2k/StateStore.h"

namespace quarn::ed2k {

class Client;

// Who may download from this program: a fixed number of upload slots, a
// waiting queue ranked by time waited times the peer's credit ratio, and the
// credits by user hash that outlive the run through the state store.
// Event-loop thread only. Times are steady-clock nanoseconds.
class UploadQueue {
public:
    struct Waiting {
        std::shared_ptr<Client> client;
        std::int64_t enqueuedAt = 0;
        std::int64_t lastSeen = 0;
    };
    struct Slot {
        std::shared_ptr<Client> client;
        std::int64_t startedAt = 0;
    };

    static constexpr std::size_t kWaitingLimit = 5000;
    static constexpr std::uint32_t kRankCap = 65535;
    static constexpr std::int64_t kWaitingExpiry = 3600'000'000'000;
    static constexpr std::int64_t kSlotTimeLimit = 3600'000'000'000;
    static constexpr std::int64_t kSlotByteLimit = 9'748'479;  // more than this ends a slot
    static constexpr std::int64_t kCreditThreshold = 1'048'576;

    UploadQueue();

    // The peer asked to download; returns the rank to report, 0 with a slot.
    std::uint32_t add(const std::shared_ptr<Client>& client);
    // 0 when the client is not waiting.
    std::uint32_t rankOf(const Client& client) const;
    void touch(const Client& client);
    void remove(const std::shared_ptr<Client>& client);
    // Ends the client's slot and puts it back in line, so that a grant
    // calls it back over a new session.
    void callBack(const std::shared_ptr<Client>& client);
    void tick(std::int64_t now);

    void setSlots(std::int64_t count);
    std::int32_t slots() const { return slots_; }
    std::size_t uploadingCount() const { return active_.size(); }
    std::size_t waitingCount() const { return waiting_.size(); }
    const std::vector<Waiting>& waiting() const { return waiting_; }
    const std::vector<Slot>& active() const { return active_; }
    bool holdsSlot(const Client& client) const;

    void addUploaded(const std::string& userHash, std::int64_t bytes);
    void addDownloaded(const std::string& userHash, std::int64_t bytes);
    void importCredits(const std::vector<StateStore::Credit>& list);
    std::vector<StateStore::Credit> credits() const;
    std::size_t creditCount() const { return credits_.size(); }
    // Between 1 and 10: how much the peer gave compared with what it took.
    double ratio(const std::string& userHash) const;
    double score(const Waiting& entry, std::int64_t now) const;

    // Tests set the clock that `add` and `remove` read.
    void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

private:
    std::int64_t now() const { return clock_(); }
    void fillSlots(std::int64_t now);
    // The client left the queue for good: nothing of its turn may linger, or
    // it would count as uploading or queued for ever.
    static void release(Client& client);

    std::int32_t slots_ = 3;
    std::vector<Waiting> waiting_;
    std::vector<Slot> active_;
    std::map<std::string, StateStore::Credit> credits_;
    std::function<std::int64_t()> clock_;
    bool filling_ = false;
};

}  // namespace quarn::ed2k
