/*
 * Keeps Kad contacts in 139 buckets, chosen by the XOR distance between each contact's id and the
 * table's own id. add and markFailed move entries between each bucket's live list and its
 * replacements, while roomForAddress limits how many entries one IP address may hold. closest and
 * findByAddress read the table. nextRefreshTarget and randomIdInBucket pick ids to look up so that
 * idle buckets are refreshed. snapshot and restore carry the buckets, routers and timers through a
 * KadState, and restored entries start unverified.
 */
#include "ed2k/kad/RoutingTable.h"

#include <algorithm>
#include <bit>

#include "ed2k/Network.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {
namespace {

constexpr std::int64_t kSelfLookupInterval = 900;
constexpr std::int64_t kBucketIdleTime = 900;
constexpr std::int64_t kBucketRefreshInterval = 45;

// parseIpv4 throws for text that is not an IPv4 address; 0 then marks it unusable, and
// acceptableKadAddress rejects that for the contact's own address.
std::uint32_t ed2kFormOrZero(std::string_view text) {
    try {
        return parseIpv4(text);
    } catch (const ProtocolError&) {
        return 0;
    }
}

template <typename Entries>
auto findMatch(Entries& entries, const KadContact& contact) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& entry) { return sameKadNode(entry.contact, contact); });
}

// The stored key is kept only when the new contact carries key 0 and the same id. firstSeen is set
// once. A verified sighting sets verified and clears failures; an unverified one leaves both as
// they were.
void update(RoutingTable::Entry& entry, const KadContact& contact, bool verified, std::int64_t now) {
    // A key belongs to the node that handed it: another id is another node.
    const std::uint32_t key =
        contact.udpKey != 0 || entry.contact.id != contact.id ? contact.udpKey : entry.contact.udpKey;
    entry.contact = contact;
    entry.contact.udpKey = key;
    entry.lastSeen = now;
    if (entry.firstSeen == 0) entry.firstSeen = now;
    if (verified) {
        entry.verified = true;
        entry.failures = 0;
    }
}

}  // namespace

bool acceptableKadAddress(std::string_view address, std::string_view via) {
    const std::uint32_t value = ed2kFormOrZero(address);
    if (value == 0 || !Network::acceptableSource(value, ed2kFormOrZero(via))) return false;
    if (isPrivateIpv4(address)) return isPrivateIpv4(via);  // loopback counts as private here
    return true;
}

// A bucket size of 0 becomes 10 and an empty filter becomes acceptableKadAddress; checkKadId then
// throws for an own id of the wrong length.
RoutingTable::RoutingTable(std::string ownId, std::uint64_t bucketSize, AddressFilter filter)
    : ownId_(std::move(ownId)),
      bucketSize_(bucketSize == 0 ? 10 : bucketSize),
      filter_(filter ? std::move(filter) : AddressFilter(acceptableKadAddress)),
      buckets_(bucketCount) {
    checkKadId(ownId_);
}

// When the top four bits of the distance are nonzero, the bucket is 0 to 14 by that nibble.
// Otherwise it is set by the count of leading zero bits, so buckets 15 to 138 hold 4 to 127
// leading zeros. Examples: a first XOR word of 0x30000000 gives 3 - 1 = 2; 0x08000000 gives 4 + 11
// = 15; a zero first word and a second word of 0x80000000 give 0 + 32 + 11 = 43. Equal ids give
// 138.
std::size_t RoutingTable::bucketIndex(std::string_view id) const {
    checkKadId(id);
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t x = kadWord(ownId_, i) ^ kadWord(id, i);
        if (x == 0) continue;
        if (i == 0 && (x >> 28) != 0) return (x >> 28) - 1;
        return static_cast<std::size_t>(std::countl_zero(x)) + 32 * i + 11;
    }
    return bucketCount - 1;
}

bool RoutingTable::acceptable(const KadContact& contact, std::string_view via) const {
    if (!isValidKadContact(contact) || contact.id == ownId_) return false;
    // An empty via means the contact sent the datagram itself, so its own address is judged as the
    // source.
    return filter_(contact.address, via.empty() ? std::string_view(contact.address) : via);
}

// Any entry for this address already in bucket index refuses at once; entries in other buckets are
// counted. Example: one in bucket 5 and one in bucket 9 make inTable 2, which is not below
// entriesPerAddress, so no third bucket accepts the address.
bool RoutingTable::roomForAddress(std::string_view address, std::size_t index, const Entry* except) const {
    std::size_t inTable = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        for (const auto* list : {&buckets_[b].live, &buckets_[b].replacements}) {
            for (const Entry& entry : *list) {
                if (&entry == except || entry.contact.address != address) continue;
                if (b == index) return false;
                ++inTable;
            }
        }
    }
    return inTable < entriesPerAddress;
}

// An entry changes who it names (its id, or where it lives) only by a
// datagram that proves it: a verified entry never takes another id or
// address from an unverified one. A move to another address must also leave
// room for that address.
bool RoutingTable::admitsChange(const Entry& entry, const KadContact& contact, bool verified,
                                std::size_t index) const {
    const KadContact& old = entry.contact;
    if (old.id == contact.id && old.address == contact.address && old.udpPort == contact.udpPort) return true;
    if (entry.verified && !verified) return false;
    // Keeping the same address needs no room check. A new address is counted without this entry,
    // since it is leaving its old one.
    return old.address == contact.address || roomForAddress(contact.address, index, &entry);
}

// Tries the live list, then replacements, then adds a new entry. A contact refused by the filter,
// admitsChange or roomForAddress changes nothing, and lastChanged moves only when something is
// stored.
void RoutingTable::add(const KadContact& contact, bool verified, std::int64_t now, std::string_view via) {
    if (!acceptable(contact, via)) return;
    const std::size_t index = bucketIndex(contact.id);
    Bucket& bucket = buckets_[index];

    if (auto it = findMatch(bucket.live, contact); it != bucket.live.end()) {
        if (!admitsChange(*it, contact, verified, index)) return;
        update(*it, contact, verified, now);
        // Moving the refreshed entry to the end keeps live ordered from least recently refreshed.
        std::rotate(it, it + 1, bucket.live.end());
        bucket.lastChanged = now;
        return;
    }
    if (auto it = findMatch(bucket.replacements, contact); it != bucket.replacements.end()) {
        if (!admitsChange(*it, contact, verified, index)) return;
        update(*it, contact, verified, now);
        // Only a verified sighting promotes a replacement, and only while live has room.
        if (verified && bucket.live.size() < bucketSize_) {
            bucket.live.push_back(std::move(*it));
            bucket.replacements.erase(it);
        }
        bucket.lastChanged = now;
        return;
    }
    if (!roomForAddress(contact.address, index, nullptr)) return;
    Entry entry{contact, verified, 0, 0, now, now};
    if (bucket.live.size() < bucketSize_) {
        bucket.live.push_back(std::move(entry));
    } else {
        // When both lists are full, the oldest replacement gives way to the newcomer.
        if (bucket.replacements.size() >= bucketSize_) bucket.replacements.erase(bucket.replacements.begin());
        bucket.replacements.push_back(std::move(entry));
    }
    bucket.lastChanged = now;
}

void RoutingTable::markFailed(const KadContact& contact) {
    // bucketIndex would throw on an id of another length, so such contacts are ignored.
    if (contact.id.size() != 16) return;
    Bucket& bucket = buckets_[bucketIndex(contact.id)];
    if (auto it = findMatch(bucket.live, contact); it != bucket.live.end()) {
        // An unverified live entry has never answered, so its first failure removes it.
        if (!it->verified) {
            bucket.live.erase(it);
            return;
        }
        ++it->failures;
        // After 3 failures in a row, the oldest verified replacement takes this slot; if no
        // replacement is verified, the entry stays until maxFailures.
        if (it->failures >= failuresBeforeReplacement) {
            auto replacement = std::find_if(bucket.replacements.begin(), bucket.replacements.end(),
                                            [](const Entry& e) { return e.verified; });
            if (replacement != bucket.replacements.end()) {
                *it = std::move(*replacement);
                bucket.replacements.erase(replacement);
                return;
            }
        }
        if (it->failures >= maxFailures) bucket.live.erase(it);
        return;
    }
    if (auto it = findMatch(bucket.replacements, contact); it != bucket.replacements.end()) {
        bucket.replacements.erase(it);
    }
}

// Replacements are never returned; live entries are sorted with kadCloser against target and then
// cut to max.
std::vector<KadContact> RoutingTable::closest(std::string_view target, std::string_view exclude,
                                              std::size_t max, bool includeUnverified) const {
    checkKadId(target);
    if (!exclude.empty()) checkKadId(exclude);
    std::vector<KadContact> found;
    for (const Bucket& bucket : buckets_) {
        for (const Entry& entry : bucket.live) {
            if (!entry.verified && !includeUnverified) continue;
            if (!exclude.empty() && entry.contact.id == exclude) continue;
            found.push_back(entry.contact);
        }
    }
    std::sort(found.begin(), found.end(),
              [&](const KadContact& a, const KadContact& b) { return kadCloser(target, a.id, b.id); });
    if (max != 0 && found.size() > max) found.resize(max);
    return found;
}

std::size_t RoutingTable::contactCount() const {
    std::size_t count = 0;
    for (const Bucket& bucket : buckets_) count += bucket.live.size();
    return count;
}

std::optional<std::string> RoutingTable::nextRefreshTarget(std::int64_t now) {
    // A due self lookup comes first, and comes at once when lastSelfLookup_ is 0; it leaves the
    // bucket refresh timer untouched.
    if (lastSelfLookup_ == 0 || now - lastSelfLookup_ >= kSelfLookupInterval) {
        lastSelfLookup_ = now;
        return ownId_;
    }
    // Example: lastBucketRefresh_ 970 and now 1000 give 30 s, under 45, so no bucket is chosen.
    if (lastBucketRefresh_ != 0 && now - lastBucketRefresh_ < kBucketRefreshInterval) return std::nullopt;
    std::optional<std::size_t> idlest;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        const std::int64_t changed = buckets_[b].lastChanged;
        // A bucket with lastChanged 0 is never refreshed; among equally idle buckets, the lower
        // index wins.
        if (changed == 0 || now - changed < kBucketIdleTime) continue;
        if (!idlest || changed < buckets_[*idlest].lastChanged) idlest = b;
    }
    if (!idlest) return std::nullopt;
    lastBucketRefresh_ = now;
    return randomIdInBucket(*idlest);
}

// Builds a distance that bucketIndex maps back to index, then XORs it with the own id. Example:
// index 43 gives p = 32, so the first word is zeroed and the second gets its top bit set with
// random bits below it; bucketIndex then returns 0 + 32 + 11 = 43.
std::string RoutingTable::randomIdInBucket(std::size_t index) const {
    index = std::min(index, bucketCount - 1);
    const std::string random = randomBytes(16);
    std::uint32_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = kadWord(random, i);
    if (index <= 14) {
        w[0] = static_cast<std::uint32_t>(index + 1) << 28 | (w[0] >> 4);
    } else {
        const std::size_t p = index - 11;  // leading zero bits of the distance, 4 to 127
        for (std::size_t i = 0; i < p / 32; ++i) w[i] = 0;
        const std::uint32_t bit = 1u << (31 - p % 32);
        w[p / 32] = (w[p / 32] & (bit - 1)) | bit;
    }
    std::string id;
    for (int i = 0; i < 4; ++i) id += le32(kadWord(ownId_, i) ^ w[i]);
    return id;
}

void RoutingTable::addRouterEndpoint(const Endpoint& endpoint) {
    // Empty hosts and port 0 are skipped, and a repeated host and port is stored once.
    if (endpoint.host.empty() || endpoint.port == 0) return;
    for (const Endpoint& known : routers_) {
        if (known.host == endpoint.host && known.port == endpoint.port) return;
    }
    routers_.push_back(Endpoint{endpoint.host, endpoint.port, 0, {}});
}

// Unlike add, this does not reject the table's own id. It also records the router's endpoint and
// replaces a known contact that sameKadNode matches.
void RoutingTable::addRouter(const KadContact& contact, std::string_view via) {
    if (!isValidKadContact(contact) ||
        !filter_(contact.address, via.empty() ? std::string_view(contact.address) : via))
        return;
    addRouterEndpoint(Endpoint{contact.address, contact.udpPort, 0, {}});
    auto it = std::find_if(routerContacts_.begin(), routerContacts_.end(),
                           [&](const KadContact& known) { return sameKadNode(known, contact); });
    if (it != routerContacts_.end()) {
        *it = contact;
    } else {
        routerContacts_.push_back(contact);
    }
}

// Bucket entries are searched before router contacts; the first match on address and UDP port
// wins.
std::optional<KadContact> RoutingTable::findByAddress(std::string_view address, std::uint16_t udpPort) const {
    auto at = [&](const KadContact& c) { return c.address == address && c.udpPort == udpPort; };
    for (const Bucket& bucket : buckets_) {
        for (const auto* list : {&bucket.live, &bucket.replacements}) {
            for (const Entry& entry : *list) {
                if (at(entry.contact)) return entry.contact;
            }
        }
    }
    for (const KadContact& router : routerContacts_) {
        if (at(router)) return router;
    }
    return std::nullopt;
}

// Only the table's own fields are filled; the reserved values, udpKey, firewalled flag and
// observed addresses stay at KadState's defaults.
KadState RoutingTable::snapshot() const {
    KadState state;
    state.ownId = ownId_;
    state.buckets = buckets_;
    state.routers = routers_;
    state.routerContacts = routerContacts_;
    state.reservedTime = reservedTime_;
    state.lastBucketRefresh = lastBucketRefresh_;
    state.lastSelfLookup = lastSelfLookup_;
    return state;
}

// Routers pass through the same filters as new ones. Both timers are reset to 0, so the next
// nextRefreshTarget call returns the own id.
void RoutingTable::restore(const KadState& state, std::int64_t now) {
    checkKadId(state.ownId);
    const auto clamp = [&](std::int64_t t) { return std::min(std::max<std::int64_t>(t, 0), now); };
    routers_.clear();
    routerContacts_.clear();
    for (const Endpoint& router : state.routers) addRouterEndpoint(router);
    for (const KadContact& router : state.routerContacts) addRouter(router);
    reservedTime_ = state.reservedTime;
    lastBucketRefresh_ = 0;
    lastSelfLookup_ = 0;
    buckets_.assign(bucketCount, Bucket{});

    // Each saved entry is re-bucketed by this table's own id and checked with acceptable and
    // roomForAddress. Saved live entries go back to live while it has room, then to replacements.
    // Saved replacements go only to replacements, and entries past bucketSize_ are dropped.
    for (const Bucket& saved : state.buckets) {
        for (const auto* list : {&saved.live, &saved.replacements}) {
            const bool fromLive = list == &saved.live;
            for (const Entry& savedEntry : *list) {
                if (!acceptable(savedEntry.contact)) continue;
                const std::size_t index = bucketIndex(savedEntry.contact.id);
                if (!roomForAddress(savedEntry.contact.address, index, nullptr)) continue;
                Bucket& bucket = buckets_[index];
                Entry entry = savedEntry;
                entry.verified = false;  // regained by answering
                entry.failures = 0;
                entry.firstSeen = clamp(entry.firstSeen);
                entry.lastSeen = clamp(entry.lastSeen);
                if (fromLive && bucket.live.size() < bucketSize_) {
                    bucket.live.push_back(std::move(entry));
                } else if (bucket.replacements.size() < bucketSize_) {
                    bucket.replacements.push_back(std::move(entry));
                } else {
                    continue;
                }
                // A bucket's lastChanged becomes the latest clamped saved time, and only for
                // buckets that received an entry.
                bucket.lastChanged = std::max(bucket.lastChanged, clamp(saved.lastChanged));
            }
        }
    }
}

// Because update keeps the stored key when the same id arrives with key 0, a cleared key stays 0
// until a contact brings a new one.
void RoutingTable::forgetKey(std::string_view address, std::uint16_t udpPort) {
    for (Bucket& bucket : buckets_)
        for (auto* list : {&bucket.live, &bucket.replacements})
            for (Entry& entry : *list)
                if (entry.contact.address == address && entry.contact.udpPort == udpPort)
                    entry.contact.udpKey = 0;
    for (KadContact& router : routerContacts_)
        if (router.address == address && router.udpPort == udpPort) router.udpKey = 0;
}

}  // namespace quarn::ed2k
