#pragma once

// The per-download record of verified parts, written bytes and blocks out on
// request, with the picker that decides what to ask a peer for next. Owned by
// value by its download; used on the event-loop thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/RangeSet.h"
#include "ed2k/Md4.h"

namespace quarn::ed2k {

class Client;

class PartMap {
public:
    struct Request {
        std::int64_t end = 0;
        const Client* owner = nullptr;  // an identity only, never dereferenced here
        std::int64_t time = 0;          // steady-clock nanoseconds when handed out
    };
    using Blocks = std::vector<std::pair<std::int64_t, std::int64_t>>;

    explicit PartMap(std::int64_t size = 0);

    std::pair<std::int64_t, std::int64_t> partRange(std::size_t i) const;
    std::size_t partIndex(std::int64_t offset) const;
    bool isComplete() const;
    std::int64_t completedBytes() const;
    // The first part that this write completed and that is not verified yet.
    std::optional<std::size_t> markWritten(std::int64_t begin, std::int64_t end);
    void setVerified(std::size_t i);
    void clearVerified(std::size_t i);
    // Part i failed its check: until it passes, its blocks go to one peer at
    // a time, so that a second failure has one author.
    void markRecovering(std::size_t i);
    // `peerParts` empty means the peer has every part.
    bool wantsFrom(const std::vector<bool>& peerParts) const;
    Blocks pickBlocks(const Client* owner, const std::vector<bool>& peerParts, std::size_t maxBlocks,
                      const std::vector<std::uint32_t>& availability, bool preview, std::int64_t now);
    void releaseRequest(const Client* owner, std::int64_t start);
    void releaseAll(const Client* owner);

    std::int64_t size = 0;
    std::vector<bool> verified;
    RangeSet written;
    std::multimap<std::int64_t, Request> requests;
    // Parts being fetched again after a failed check, with the peer that
    // fetches each (null while none does).
    std::map<std::size_t, const Client*> recovering;

private:
    bool wanted(std::size_t i, const std::vector<bool>& peerParts) const;
    void takeFreeBlocks(std::size_t part, const Client* owner, std::size_t maxBlocks, bool takeOver,
                        std::int64_t now, Blocks& out);
};

}  // namespace quarn::ed2k
