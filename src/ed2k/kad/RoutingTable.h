#pragma once

// The Kad node's memory of other nodes: 139 buckets by XOR distance from the
// own id, each with at most k live and k replacement entries, and a separate
// list of routers (bootstrap nodes). Event-loop thread only; it never reads a
// clock: `now` is whole seconds of the steady clock, passed in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/Link.h"
#include "ed2k/kad/KadContact.h"

namespace quarn::ed2k {

struct KadState;

// Whether a contact at `address`, named by a node at `via`, may be kept: the
// hub's source rules (no 0/8, multicast, reserved or broadcast; loopback only
// from loopback) and private networks only from private networks or loopback.
bool acceptableKadAddress(std::string_view address, std::string_view via);

class RoutingTable {
public:
    struct Entry {
        KadContact contact;
        bool verified = false;  // answered one of our requests
        std::uint8_t reserved = 0;
        std::uint32_t failures = 0;  // unanswered requests since the last answer
        std::int64_t firstSeen = 0;
        std::int64_t lastSeen = 0;

        bool operator==(const Entry&) const = default;
    };

    struct Bucket {
        std::vector<Entry> live;          // least recently refreshed first
        std::vector<Entry> replacements;  // oldest first
        std::int64_t lastChanged = 0;     // 0 = never

        bool operator==(const Bucket&) const = default;
    };

    // (address, via): as `acceptableKadAddress`, which is the default.
    using AddressFilter = std::function<bool(std::string_view address, std::string_view via)>;

    static constexpr std::size_t bucketCount = 139;
    // A verified entry gives way to a verified replacement only after this
    // many failures in a row: one lost datagram must not cost a good contact.
    static constexpr std::uint32_t failuresBeforeReplacement = 3;
    static constexpr std::uint32_t maxFailures = 20;
    // Entries of one IP address in the whole table; in one bucket only one.
    static constexpr std::size_t entriesPerAddress = 2;

    // `bucketSize` 0 means 10. Throws "Bad ED2K Kad id length.".
    explicit RoutingTable(std::string ownId, std::uint64_t bucketSize = 0, AddressFilter filter = {});

    const std::string& ownId() const { return ownId_; }
    std::uint64_t bucketSize() const { return bucketSize_; }
    const std::vector<Bucket>& buckets() const { return buckets_; }
    const std::vector<Endpoint>& routers() const { return routers_; }

    std::size_t bucketIndex(std::string_view id) const;

    // Valid, not ourselves, and at an address the filter takes from `via`
    // (the contact's own address when empty: it spoke for itself).
    bool acceptable(const KadContact& contact, std::string_view via = {}) const;

    // `via`: who named the contact; empty when the contact itself sent the datagram.
    void add(const KadContact& contact, bool verified, std::int64_t now, std::string_view via = {});
    void addUnverified(const KadContact& contact, std::int64_t now, std::string_view via = {}) {
        add(contact, false, now, via);
    }
    void addVerified(const KadContact& contact, std::int64_t now) { add(contact, true, now); }
    void markFailed(const KadContact& contact);

    // Live entries only, closest to `target` first; `exclude` (empty or an id) is left out; `max` 0 = all.
    std::vector<KadContact> closest(std::string_view target, std::string_view exclude, std::size_t max,
                                    bool includeUnverified) const;
    std::vector<KadContact> closest(std::string_view target, std::size_t max, bool includeUnverified) const {
        return closest(target, {}, max, includeUnverified);
    }
    std::size_t contactCount() const;

    // The own id first and every 900 s after; otherwise a random id in the
    // bucket idle longest (900 s or more), at most every 45 s.
    std::optional<std::string> nextRefreshTarget(std::int64_t now);
    std::string randomIdInBucket(std::size_t index) const;

    void addRouterEndpoint(const Endpoint& endpoint);
    // `via`: where the node list came from (the router's own address when
    // empty: a file the user named).
    void addRouter(const KadContact& contact, std::string_view via = {});
    std::vector<KadContact> listRouters() const { return routerContacts_; }

    std::optional<KadContact> findByAddress(std::string_view address, std::uint16_t udpPort) const;
    // Drops the keys held for that address and port, of contacts and routers.
    void forgetKey(std::string_view address, std::uint16_t udpPort);

    KadState snapshot() const;
    // Takes the saved entries back as unverified, with every saved time
    // clamped to `now` (the saving process's steady clock may be far ahead
    // of ours after a reboot) and a self lookup due at once. Throws "Bad ED2K
    // Kad id length." for a state without a valid own id.
    void restore(const KadState& state, std::int64_t now);

private:
    // Whether `address` may have one more entry in bucket `index`, not
    // counting `except` (an entry about to change its address).
    bool roomForAddress(std::string_view address, std::size_t index, const Entry* except) const;
    bool admitsChange(const Entry& entry, const KadContact& contact, bool verified, std::size_t index) const;

    std::string ownId_;
    std::uint64_t bucketSize_;
    AddressFilter filter_;
    std::vector<Bucket> buckets_;
    std::vector<Endpoint> routers_;
    std::vector<KadContact> routerContacts_;
    std::int64_t reservedTime_ = 0;
    std::int64_t lastBucketRefresh_ = 0;
    std::int64_t lastSelfLookup_ = 0;
};

// The saved form of the table, with three values of the node besides it.
struct KadState {
    std::string ownId;
    std::vector<RoutingTable::Bucket> buckets;
    std::vector<Endpoint> routers;
    std::vector<KadContact> routerContacts;
    std::int64_t reservedTime = 0;
    std::int64_t lastBucketRefresh = 0;
    std::int64_t lastSelfLookup = 0;
    std::int64_t reserved1 = 0;
    std::int64_t reserved2 = 0;
    std::int64_t reserved3 = 0;
    std::uint32_t reserved4 = 0;
    std::uint32_t udpKey = 0;
    std::vector<std::string> observedAddresses;
    bool firewalled = true;

    bool operator==(const KadState&) const = default;
};

}  // namespace quarn::ed2k
