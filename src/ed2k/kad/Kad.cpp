#include "ed2k/kad/Kad.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <random>

#include "core/Log.h"
#include "core/Path.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Download.h"
#include "ed2k/Network.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/SearchManager.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/ServerSession.h"
#include "ed2k/Sources.h"
#include "ed2k/StateStore.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"

namespace quarn::ed2k {
namespace {

constexpr std::int64_t kRequestTimeout = 8;
constexpr std::size_t kBucketSize = 10;
constexpr std::size_t kSmallTable = 10;
constexpr std::int64_t kBootstrapSlowInterval = 30;
constexpr std::int64_t kRouterInterval = 30;
constexpr std::int64_t kHelloInterval = 300;
constexpr std::int64_t kFirewallCheckInterval = 3600;
constexpr std::int64_t kFirewallVerdict = 90;
constexpr std::size_t kFirewallPeers = 4;
constexpr std::int64_t kFirewallFewPeersWait = 60;
// A Kad node asked again within a minute answers but does not connect.
constexpr std::int64_t kFirewallAskAgainDelay = 65;
constexpr std::int64_t kSaveInterval = 300;
constexpr std::size_t kMaxInflated = 65536;
constexpr std::size_t kBootstrapContacts = 20;
constexpr std::size_t kLearnedPerBootstrap = 20;
// Answers far larger than their request, to a sender that has not proved
// its address: per address and in all.
constexpr std::int64_t kStrangerAnswerInterval = 10;
constexpr std::uint32_t kStrangerAnswersPerSecond = 20;
// Kad nodes repeat a check that fell short a minute or two later: refused
// for longer, a small network's nodes stay firewalled.
constexpr std::int64_t kFirewallRequestInterval = 60;
constexpr std::size_t kFirewallConnectionsAtOnce = 4;
constexpr std::int64_t kFirewallConnectionSeconds = 60;
constexpr std::size_t kMaxAddressReports = 32;
constexpr std::size_t kDeferredFirewallChecks = 16;
constexpr std::int64_t kQuietLimit = 60;
constexpr std::size_t kMaxTriedRecords = 4096;
// Requests without proof of their address that one address, and one /24 of
// strangers, may make in a window; beyond that the sender is ignored for a
// while. Kad nodes ask a node a few times a minute.
constexpr std::int64_t kRequestWindow = 10;
constexpr std::uint32_t kRequestsPerAddress = 40;
constexpr std::uint32_t kRequestsPerNetwork = 400;
constexpr std::int64_t kOverBudgetPause = 60;
constexpr std::size_t kRequestBudgetRecords = 16384;
// The load a publish answer gives at most: the node takes no more.
constexpr std::size_t kFullLoad = 100;
constexpr std::size_t kMaxRefusalsTold = 256;

bool isKadRequest(std::uint8_t opcode) {
    switch (opcode) {
        case kadOpcode::bootstrapRequest:
        case kadOpcode::helloRequest:
        case kadOpcode::kademliaRequest:
        case kadOpcode::keywordSearchRequest:
        case kadOpcode::sourceSearchRequest:
        case kadOpcode::publishSourceRequest:
        case kadOpcode::firewallRequest:
        case kadOpcode::ping:
            return true;
        default:
            return false;
    }
}

std::uint16_t randomKeyPart() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(generator() & 0xFFFF);
}

// Nodes of version 6 and above read obfuscated datagrams; we need their id for the key.
bool sentObfuscated(const KadContact& contact) {
    return contact.version > 5 && contact.id.size() == 16;
}

std::int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string endpointKey(std::string_view address, std::uint16_t port) {
    return std::string(address) + ":" + std::to_string(port);
}

std::string senderText(const Kad::Udp& sender) {
    return sender.address().to_v4().to_string();
}

std::uint32_t senderValue(const Kad::Udp& sender) {
    return sender.address().to_v4().to_uint();
}

// Whether `address` (first octet most significant) lies on a network one of
// this host's interfaces is on; loopback covers only 127/8.
bool onOwnNetwork(std::uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        found = (own & mask) == (address & mask);
    }
    freeifaddrs(list);
    return found;
}

// What a source is published with (type, TCP and UDP port, buddy or server
// address and port, buddy hash, crypt options, file size): one of each is
// kept, with the publisher's address beside them.
constexpr std::uint8_t kKnownSourceTags[] = {0xFF, 0xFD, 0xFC, 0xFB, 0xFA, 0xF8, 0xF3, 0xD3};
static_assert(std::size(kKnownSourceTags) + 1 == Kad::SourceStore::maxTags);

bool knownSourceTag(const Tag& tag) {
    // Kad nodes send a one-byte name with a length before it: that is the same tag.
    if (tag.name.size() > 1) return false;
    if (std::find(std::begin(kKnownSourceTags), std::end(kKnownSourceTags), tag.id) ==
        std::end(kKnownSourceTags))
        return false;
    if (tag.id == 0xF8)  // buddy hash
        return tag.kind == Tag::Kind::String && tag.text.size() <= Kad::SourceStore::maxTagBytes;
    return tag.kind == Tag::Kind::Integer;
}

bool storedSourceTag(const Tag& tag) {
    return knownSourceTag(tag) || (tag.id == 0xFE && tag.kind == Tag::Kind::Integer && tag.name.size() <= 1);
}

// What an entry keeps of its tags, however they came: the known source tags
// and the publisher's address, each once. A decoder reads the last tag of a
// kind, so that one stays.
std::vector<Tag> storedTags(std::vector<Tag>& tags) {
    std::vector<Tag> kept;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        if (kept.size() >= Kad::SourceStore::maxTags || !storedSourceTag(*tag)) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const Tag& k) { return k.id == tag->id; })) continue;
        kept.push_back(std::move(*tag));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<Tag> sourceTags(const std::vector<Tag>& published, std::uint32_t publisher) {
    std::vector<Tag> tags;
    for (const Tag& tag : published)
        if (knownSourceTag(tag)) tags.push_back(tag);
    Tag address;
    address.id = 0xFE;
    address.kind = Tag::Kind::Integer;
    address.integer = publisher;
    tags.push_back(address);
    return tags;
}

const char* labelWord(std::uint32_t label) {
    switch (label) {
        case 0:
            return "bootstrap";
        case 1:
            return "source lookup";
        case 2:
            return "keyword lookup";
        case 3:
            return "refresh";
        case 4:
            return "firewall check";
        default:
            return "request";
    }
}

const char* purposeWord(Kad::Purpose purpose) {
    switch (purpose) {
        case Kad::Purpose::Source:
            return "source";
        case Kad::Purpose::Keyword:
            return "keyword";
        case Kad::Purpose::Publish:
            return "publish";
        case Kad::Purpose::Refresh:
            return "refresh";
    }
    return "";
}

constexpr std::int64_t kLookupLifetime = 45 * kSecond;
constexpr std::int64_t kPublishLookupLifetime = 140 * kSecond;
constexpr std::int64_t kLookupStall = 2 * kSecond;
constexpr std::int64_t kSourceLookupIdle = 600 * kSecond;  // a download without peers
constexpr std::int64_t kSourceLookupBusy = 3600 * kSecond;
// Unanswered source lookups are repeated this soon, this many times in a row;
// after that the wait doubles with each one until the normal wait is reached.
constexpr std::int64_t kSourceLookupRetry = 30 * kSecond;
constexpr std::uint32_t kSourceLookupRetries = 10;
constexpr std::int64_t kPublishInterval = 18000 * kSecond;

}  // namespace

// ---- source store ----

namespace {

std::uint32_t kadNetworkOf(std::uint32_t publisher) {
    return publisher >> 8;
}

// The largest entry the tag rules let through, with its target.
constexpr std::size_t kLargestStoredEntry =
    sizeof(Kad::StoredSource) + 32 +
    Kad::SourceStore::maxTags * (sizeof(Tag) + 1 + Kad::SourceStore::maxTagBytes);
static_assert(kLargestStoredEntry <= Kad::SourceStore::maxEntryBytes);
static_assert(Kad::SourceStore::maxTotal * Kad::SourceStore::maxEntryBytes <= Kad::SourceStore::maxBytes);

}  // namespace

std::size_t Kad::SourceStore::footprint(const StoredSource& source) {
    std::size_t size = sizeof(StoredSource) + 16 + source.id.size();
    for (const Tag& tag : source.tags) size += sizeof(Tag) + tag.name.size() + tag.text.size() + tag.bytes.size();
    return size;
}

bool Kad::SourceStore::refuse(const char* share, std::uint64_t key) {
    refusal_ = {share, key};
    return false;
}

bool Kad::SourceStore::holds(const Ref& ref) const {
    auto list = targets_.find(ref.target);
    if (list == targets_.end()) return false;
    return std::any_of(list->second.begin(), list->second.end(), [&](const StoredSource& s) {
        return s.publisher == ref.publisher && s.serial == ref.serial;
    });
}

void Kad::SourceStore::remove(const std::string& target, std::uint32_t publisher) {
    auto list = targets_.find(target);
    if (list == targets_.end()) return;
    auto at = std::find_if(list->second.begin(), list->second.end(),
                           [&](const StoredSource& s) { return s.publisher == publisher; });
    if (at == list->second.end()) return;
    if (!at->proven) {
        --unproven_;
    } else if (auto proven = provenFrom_.find(publisher);
               proven != provenFrom_.end() && --proven->second == 0) {
        provenFrom_.erase(proven);
    }
    const std::uint32_t network = kadNetworkOf(publisher);
    if (auto count = networkCount_.find(network); count != networkCount_.end() && --count->second == 0) {
        networkCount_.erase(count);
        networkUnprovenOrder_.erase(network);
    }
    bytes_ -= footprint(*at);
    list->second.erase(at);
    if (list->second.empty()) targets_.erase(list);
    if (auto order = byPublisher_.find(publisher); order != byPublisher_.end()) {
        if (auto t = std::find(order->second.begin(), order->second.end(), target); t != order->second.end())
            order->second.erase(t);
        if (order->second.empty()) byPublisher_.erase(order);
    }
    --total_;
}

bool Kad::SourceStore::evictOldest(std::deque<Ref>& order) {
    while (!order.empty()) {
        Ref ref = std::move(order.front());
        order.pop_front();
        if (!holds(ref)) continue;
        remove(ref.target, ref.publisher);
        return true;
    }
    return false;
}

void Kad::SourceStore::compact(std::deque<Ref>& order, std::size_t live) {
    // Renewals leave stale names behind; a flood of them must not grow the list.
    if (order.size() <= 2 * live + 64) return;
    std::erase_if(order, [&](const Ref& ref) { return !holds(ref); });
}

void Kad::SourceStore::remember(const std::string& target, const StoredSource& source) {
    if (source.proven) return;
    const std::uint32_t network = kadNetworkOf(source.publisher);
    auto& byNetwork = networkUnprovenOrder_[network];
    byNetwork.push_back({target, source.publisher, source.serial});
    compact(byNetwork, networkCount_[network]);
    unprovenOrder_.push_back({target, source.publisher, source.serial});
    compact(unprovenOrder_, unproven_);
}

bool Kad::SourceStore::evictFromPublisher(std::uint32_t publisher, bool proven) {
    auto order = byPublisher_.find(publisher);
    if (order == byPublisher_.end()) return false;
    // Its targets from the least recently published on.
    for (const std::string& target : order->second) {
        const auto list = targets_.find(target);
        if (list == targets_.end()) continue;
        const auto entry = std::find_if(list->second.begin(), list->second.end(),
                                        [&](const StoredSource& s) { return s.publisher == publisher; });
        if (entry == list->second.end() || entry->proven != proven) continue;
        const std::string oldest = target;
        remove(oldest, publisher);
        return true;
    }
    return false;
}

bool Kad::SourceStore::add(std::string_view target, StoredSource source, std::int64_t now) {
    source.publishedAt = now;
    return insert(target, std::move(source));
}

bool Kad::SourceStore::insert(std::string_view targetView, StoredSource source) {
    checkKadId(targetView);
    checkKadId(source.id);
    const std::string target(targetView);
    source.serial = nextSerial_++;
    source.tags = storedTags(source.tags);
    const std::size_t size = footprint(source);
    const std::uint32_t publisher = source.publisher;
    const std::uint32_t network = kadNetworkOf(publisher);
    if (size > maxEntryBytes) return refuse("the room of an entry", publisher);
    if (auto list = targets_.find(target); list != targets_.end()) {
        for (auto& existing : list->second) {
            if (existing.publisher != publisher) continue;
            // A renewal in the clear neither undoes a proof nor changes what
            // the proof stands for: anybody can send it in the publisher's name.
            if (existing.proven && !source.proven) return true;
            if (existing.proven == source.proven) {
                if (bytes_ - footprint(existing) + size > maxBytes) return refuse("the store", 0);
                bytes_ = bytes_ - footprint(existing) + size;
                existing = std::move(source);
                auto& order = byPublisher_[publisher];
                if (auto at = std::find(order.begin(), order.end(), target); at != order.end())
                    order.erase(at);
                order.push_back(target);
                remember(target, existing);
                return true;
            }
            // Proven now: it counts in the publisher's proven share from here on.
            remove(target, publisher);
            break;
        }
        if (auto again = targets_.find(target);
            again != targets_.end() && again->second.size() >= perTarget) {
            if (!source.proven) return refuse("the target's list", 0);
            // A proven publisher takes the place of the oldest unproven one.
            const StoredSource* oldest = nullptr;
            for (const auto& existing : again->second)
                if (!existing.proven && (!oldest || existing.serial < oldest->serial)) oldest = &existing;
            if (!oldest) return refuse("the target's list", 0);
            remove(target, oldest->publisher);
        }
    }
    // One address, or one /24, may hold a share of the store only, or it
    // could fill it for targets of its choosing and shut everybody else out:
    // its oldest entry of the same kind gives way. Anybody can publish in
    // the name of an address or of its neighbours, so none of that pushes
    // out what a publisher proved.
    const std::size_t fromPublisher = countFrom(publisher);
    const auto provenFrom = provenFrom_.find(publisher);
    const std::size_t proven = provenFrom == provenFrom_.end() ? 0 : provenFrom->second;
    if (source.proven ? proven >= perProvenPublisher : fromPublisher - proven >= perPublisher) {
        if (!evictFromPublisher(publisher, source.proven)) return refuse("the publisher's share", publisher);
    }
    if (auto count = networkCount_.find(network); count != networkCount_.end() &&
                                                  count->second >= perNetwork &&
                                                  !evictOldest(networkUnprovenOrder_[network]))
        return refuse("its /24's share", network);
    if (!source.proven && unproven_ >= maxUnproven && !evictOldest(unprovenOrder_))
        return refuse("the share of publishers that did not prove their address", 0);
    if (total_ >= maxTotal && !evictOldest(unprovenOrder_)) return refuse("the store", 0);
    while (bytes_ + size > maxBytes)
        if (!evictOldest(unprovenOrder_)) return refuse("the store", 0);
    if (source.proven)
        ++provenFrom_[publisher];
    else
        ++unproven_;
    ++networkCount_[network];
    ++total_;
    bytes_ += size;
    auto& list = targets_[target];
    list.push_back(std::move(source));
    byPublisher_[publisher].push_back(target);
    remember(target, list.back());
    return true;
}

std::vector<KadSearchEntry> Kad::SourceStore::get(std::string_view target, std::size_t start,
                                                  std::size_t count) const {
    checkKadId(target);
    std::vector<KadSearchEntry> out;
    auto list = targets_.find(target);
    if (list == targets_.end()) return out;
    for (std::size_t i = start; i < list->second.size() && (count == 0 || out.size() < count); ++i)
        out.push_back({list->second[i].id, list->second[i].tags});
    return out;
}

std::size_t Kad::SourceStore::count(std::string_view target) const {
    auto list = targets_.find(target);
    return list == targets_.end() ? 0 : list->second.size();
}

std::size_t Kad::SourceStore::countFrom(std::uint32_t publisher) const {
    auto it = byPublisher_.find(publisher);
    return it == byPublisher_.end() ? 0 : it->second.size();
}

std::size_t Kad::SourceStore::countFromNetwork(std::uint32_t address) const {
    auto it = networkCount_.find(kadNetworkOf(address));
    return it == networkCount_.end() ? 0 : it->second;
}

void Kad::SourceStore::expire(std::int64_t now) {
    std::vector<std::pair<std::string, std::uint32_t>> old;
    for (const auto& [id, list] : targets_)
        for (const auto& s : list)
            if (now - s.publishedAt >= lifetime) old.emplace_back(id, s.publisher);
    for (const auto& [id, publisher] : old) remove(id, publisher);
    if (total_ == 0) unprovenOrder_.clear();
}

namespace {

constexpr std::string_view kSavedSourcesMagic = "QNKADSRC";
constexpr std::uint32_t kSavedSourcesVersion = 1;

}  // namespace

std::string Kad::SourceStore::save(std::int64_t now, std::int64_t wallNow) const {
    std::vector<std::pair<const std::string*, const StoredSource*>> entries;
    entries.reserve(total_);
    for (const auto& [target, list] : targets_)
        for (const auto& source : list) entries.emplace_back(&target, &source);
    // Publication order, so that the next run gives way in the same order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
    std::string out(kSavedSourcesMagic);
    out += le32(kSavedSourcesVersion);
    out += le32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [target, source] : entries) {
        out += *target;
        out += le32(source->publisher);
        out += static_cast<char>(source->proven ? 1 : 0);
        out += le64(static_cast<std::uint64_t>(wallNow + source->publishedAt + lifetime - now));
        out += writeKadSearchEntry({source->id, source->tags});
    }
    return out;
}

std::size_t Kad::SourceStore::load(std::string_view saved, std::int64_t now, std::int64_t wallNow) {
    if (saved.substr(0, kSavedSourcesMagic.size()) != kSavedSourcesMagic) return 0;
    std::uint64_t cursor = kSavedSourcesMagic.size();
    const std::uint64_t firstSerial = nextSerial_;
    try {
        if (readLe32(saved, cursor) != kSavedSourcesVersion) return 0;
        const std::uint32_t count = readLe32(saved, cursor);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string target = readBytes(saved, cursor, 16);
            StoredSource source;
            source.publisher = readLe32(saved, cursor);
            source.proven = readByte(saved, cursor) != 0;
            const auto expiresAt = static_cast<std::int64_t>(readLe64(saved, cursor));
            KadSearchEntry entry = readKadSearchEntry(saved, cursor);
            const std::int64_t left = expiresAt - wallNow;
            if (left <= 0) continue;
            source.id = std::move(entry.id);
            // The tags are bounded as a publication's are, however the file came to hold them.
            source.tags = std::move(entry.tags);
            source.publishedAt = now - (lifetime - std::min(left, lifetime));
            insert(target, std::move(source));
        }
    } catch (const ProtocolError&) {
        // A damaged tail: what came before it stays.
    }
    // Entries taken early may have given way to later ones of the same share.
    std::size_t taken = 0;
    for (const auto& [target, list] : targets_)
        taken += std::count_if(list.begin(), list.end(),
                               [&](const StoredSource& s) { return s.serial >= firstSerial; });
    return taken;
}

// ---- node ----

Kad::Kad(Network& network) : network_(network), table_(randomKadId(), kBucketSize) {
    lastSave_ = steadyNow();
    const std::string blob = network_.store().readMeta("kad_state");
    if (!blob.empty()) {
        KadState state;
        if (!decodeKadState(blob, state)) {
            log::warn("ED2K: Kad state discarded: {}", "it cannot be read");
        } else {
            try {
                RoutingTable restored(state.ownId, kBucketSize);
                restored.restore(state, nowSeconds());
                table_ = std::move(restored);
                for (const auto& bucket : table_.buckets())
                    for (const auto* list : {&bucket.live, &bucket.replacements})
                        for (const auto& entry : *list) carriedOver_.insert(entry.contact.id);
                udpKey_ = state.udpKey;
                for (const auto& address : state.observedAddresses)
                    if (observedAddresses_.size() < maxObservedAddresses) observedAddresses_.insert(address);
            } catch (const std::exception& e) {
                log::warn("ED2K: Kad state discarded: {}", e.what());
                table_ = RoutingTable(randomKadId(), kBucketSize);
                carriedOver_.clear();
                udpKey_ = 0;
                observedAddresses_.clear();
            }
        }
    }
    ownId_ = table_.ownId();
    if (udpKey_ == 0) udpKey_ = randomUdpKey();
    // Publishers renew their sources every few hours only: without these a
    // restart would leave them unfindable until then.
    if (const std::string saved = network_.store().readMeta("kad_sources"); !saved.empty()) {
        const std::size_t taken = sources_.load(saved, nowSeconds(), wallSeconds());
        log::debug("ED2K: Kad took back {} published sources", taken);
    }
    log::debug("ED2K: Kad node with {} contacts and {} routers", table_.contactCount(),
               table_.listRouters().size());
}

std::int64_t Kad::nowSeconds() const {
    return steadyNow() / kSecond;
}

void Kad::importNodes(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) {
        log::warn("ED2K: cannot read the Kad node list {}", quarn::displayPath(path));
        return;
    }
    auto contacts = parseNodesDat(*bytes);
    if (!contacts) {
        log::warn("ED2K: {} is not a nodes.dat file", quarn::displayPath(path));
        return;
    }
    nodeListRead_ = true;
    const auto before = table_.listRouters().size();
    for (const auto& contact : *contacts)
        if (!isOwnEndpoint(contact)) table_.addRouter(contact);
    log::info("ED2K: {} Kad nodes in {}, {} new", contacts->size(), quarn::displayPath(path),
              table_.listRouters().size() - before);
}

void Kad::saveState() {
    KadState state = table_.snapshot();
    // Only nodes that answered us, in this run or in the one that saved
    // them: anybody can put a contact in the table with one datagram, and
    // the next start would spend its first lookups on them.
    for (auto& bucket : state.buckets) {
        for (auto* list : {&bucket.live, &bucket.replacements}) {
            std::erase_if(*list, [&](const RoutingTable::Entry& entry) {
                return !entry.verified && !carriedOver_.count(entry.contact.id);
            });
        }
    }
    state.udpKey = udpKey_;
    state.firewalled = firewalled_;
    state.observedAddresses.assign(observedAddresses_.begin(), observedAddresses_.end());
    network_.store().writeMeta("kad_state", encodeKadState(state));
    network_.store().writeMeta("kad_sources", sources_.save(nowSeconds(), wallSeconds()));
    lastSave_ = steadyNow();
}

void Kad::appendStatus(Json& object) const {
    object["kadNodeCount"] = std::to_string(table_.contactCount());
    object["kadRouterCount"] = std::to_string(table_.listRouters().size());
    object["kadFirewalled"] = firewalled_;
    object["kadObservedAddressCount"] = std::to_string(observedAddresses_.size());
}

bool Kad::bootstrapping() const {
    return table_.contactCount() < kSmallTable && !table_.listRouters().empty();
}

// ---- sending ----

void Kad::sendTo(const KadContact& contact, std::uint8_t opcode, std::string_view payload, Share share) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(contact.address, error);
    if (error || contact.udpPort == 0) return;
    std::string datagram = makeDatagram(kadProtocol, opcode, payload);
    if (sentObfuscated(contact)) {
        // A contact named in somebody's answer carries no key; the table may
        // hold the one the node gave us, which proves our address to it.
        std::uint32_t key = contact.udpKey;
        if (key == 0) key = contactAt(Udp(address, contact.udpPort)).udpKey;
        datagram = obfuscateForId(datagram, contact.id, randomKeyPart(), key,
                                  udpVerifyKey(udpKey_, contact.address));
    }
    network_.sendDatagram(Udp(address, contact.udpPort), std::move(datagram), share);
}

void Kad::reply(const Udp& to, std::uint32_t receiverKey, std::uint8_t opcode, std::string_view payload,
                Share share) {
    std::string datagram = makeDatagram(kadProtocol, opcode, payload);
    if (receiverKey != 0)
        datagram = obfuscateForVerifyKey(datagram, receiverKey, udpVerifyKey(udpKey_, senderText(to)),
                                         randomKeyPart());
    network_.sendDatagram(to, std::move(datagram), share);
}

void Kad::sendRequest(const KadContact& contact, std::uint8_t opcode, std::string_view payload,
                      std::uint8_t replyOpcode, std::uint32_t label, std::string target, Share share) {
    PendingRequest request;
    request.endpoint.host = contact.address;
    request.endpoint.port = contact.udpPort;
    request.contact = contact;
    request.label = label;
    request.replyOpcode = replyOpcode;
    request.target = std::move(target);
    request.sentAt = nowSeconds();
    // Contacts that fail leave the table: the silence is told by whom we asked.
    if (!answered_ && triedBeforeAnswer_.size() < kMaxTriedRecords)
        triedBeforeAnswer_.insert(endpointKey(contact.address, contact.udpPort));
    pending_.push_back(std::move(request));
    sendTo(contact, opcode, payload, share);
}

KadContact Kad::contactAt(const Udp& sender) const {
    return table_.findByAddress(senderText(sender), sender.port()).value_or(KadContact{});
}

bool Kad::isVerifiedContact(const Udp& sender) const {
    const std::string address = senderText(sender);
    for (const auto& bucket : table_.buckets())
        for (const auto& entry : bucket.live)
            if (entry.verified && entry.contact.address == address && entry.contact.udpPort == sender.port())
                return true;
    return false;
}

bool Kad::isVerifiedKey(const Udp& sender, std::uint32_t key) const {
    if (key == 0) return false;
    const std::string address = senderText(sender);
    for (const auto& bucket : table_.buckets())
        for (const auto& entry : bucket.live)
            if (entry.verified && entry.contact.udpKey == key && entry.contact.address == address &&
                entry.contact.udpPort == sender.port())
                return true;
    return false;
}

std::optional<KadContact> Kad::verifiedContactAt(const Udp& sender) const {
    const std::string address = senderText(sender);
    for (const auto& bucket : table_.buckets())
        for (const auto* list : {&bucket.live, &bucket.replacements})
            for (const auto& entry : *list)
                if (entry.verified && entry.contact.address == address && entry.contact.udpPort == sender.port())
                    return entry.contact;
    return std::nullopt;
}

bool Kad::answerSpeaksFor(const Udp& sender, const Intake& intake, std::string_view id) const {
    if (intake.proven()) return true;
    const auto known = verifiedContactAt(sender);
    if (!known) return true;
    // A contact that handed us its key answers with the key we gave its
    // address; anybody who knows whom we ask can answer in the clear in its
    // name, and then neither its id nor its key is theirs to change.
    if (known->udpKey != 0) return false;
    return id.empty() || known->id == id;
}

std::uint32_t Kad::answerKey(const Udp& sender, const Intake& intake) {
    // A node that answers in the clear does not read what is keyed: whatever
    // key an earlier node at this endpoint handed us is not its own. A
    // verified contact's key stays: its answers that `answerSpeaksFor` lets
    // through in the clear come where it holds none.
    if (intake.plain && !verifiedContactAt(sender)) table_.forgetKey(senderText(sender), sender.port());
    return intake.senderKey;
}

bool Kad::takePending(const Udp& sender, std::uint8_t replyOpcode, std::string_view target, bool anyTarget,
                      PendingRequest* out) {
    const std::string address = senderText(sender);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->replyOpcode != replyOpcode || it->endpoint.host != address ||
            it->endpoint.port != sender.port())
            continue;
        if (!anyTarget && it->target != target) continue;
        if (out) *out = std::move(*it);
        pending_.erase(it);
        answered_ = true;
        return true;
    }
    return false;
}

bool Kad::hasPending(const KadContact& contact, std::uint8_t replyOpcode) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const PendingRequest& r) {
        return r.replyOpcode == replyOpcode && r.endpoint.host == contact.address &&
               r.endpoint.port == contact.udpPort;
    });
}

bool Kad::isOwnEndpoint(const KadContact& contact) const {
    if (contact.id == ownId_) return true;
    if (contact.udpPort != network_.udpPort()) return false;
    if (observedAddresses_.count(contact.address)) return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(contact.address, error);
    if (error) return false;
    if (address.is_loopback() || address.is_unspecified()) return true;
    if (auto own = network_.publicAddress(); own && kadToEd2kIpv4(address.to_uint()) == *own) return true;
    // An address of one of our own interfaces.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr) ==
                    address.to_uint();
    freeifaddrs(list);
    return found;
}

void Kad::learn(const KadContact& contact, const Udp& via) {
    if (isOwnEndpoint(contact)) return;
    // A contact named by somebody else brings no key we could trust.
    KadContact copy = contact;
    if (auto known = table_.findByAddress(copy.address, copy.udpPort)) copy.udpKey = known->udpKey;
    table_.addUnverified(copy, nowSeconds(), senderText(via));
}

// ---- intake ----

bool Kad::receive(const Udp& sender, const std::string& datagram) {
    if (!sender.address().is_v4()) return false;
    const std::string address = senderText(sender);
    const std::uint32_t verifyKey = udpVerifyKey(udpKey_, address);
    std::optional<KadPlainDatagram> plain;
    if (!datagram.empty() && (static_cast<std::uint8_t>(datagram[0]) & 3) == 2)
        plain = deobfuscateWithVerifyKey(datagram, verifyKey);
    else
        plain = deobfuscateWithId(datagram, ownId_);
    if (!plain || plain->datagram.size() < 2) return false;
    const auto protocol = static_cast<std::uint8_t>(plain->datagram[0]);
    if (protocol != kadProtocol && protocol != kadPackedProtocol) return false;
    Intake intake;
    intake.senderKey = plain->senderKey;
    intake.addressVerified = plain->receiverKey != 0 && plain->receiverKey == verifyKey;
    intake.contactKeyed = isVerifiedKey(sender, plain->senderKey);
    // Answer with the key the sender presented: it expects its answers wrapped.
    intake.receiverKey = plain->senderKey != 0 ? plain->senderKey : contactAt(sender).udpKey;
    handle(sender, plain->datagram, intake);
    if (plain->senderKey != 0 && intake.addressVerified) {
        auto contact = table_.findByAddress(address, sender.port());
        if (contact && contact->udpKey != plain->senderKey) {
            contact->udpKey = plain->senderKey;
            table_.addUnverified(*contact, nowSeconds());
        }
    }
    return true;
}

void Kad::handlePacket(const Udp& sender, const std::string& datagram) {
    if (datagram.size() <= 1 || !sender.address().is_v4()) return;
    // Answered in the clear: the node there may not be the one that handed
    // us a key for this address and port, and then reads nothing keyed.
    Intake intake;
    intake.plain = true;
    handle(sender, datagram, intake);
}

void Kad::handle(const Udp& sender, const std::string& datagram, Intake intake) {
    if (datagram.size() <= 1) return;
    const auto protocol = static_cast<std::uint8_t>(datagram[0]);
    const auto opcode = static_cast<std::uint8_t>(datagram[1]);
    std::string payload = datagram.substr(2);
    if (protocol == kadPackedProtocol) {
        std::string inflated;
        if (!inflateLimited(inflated, payload, kMaxInflated) || inflated.empty()) return;
        payload = std::move(inflated);
    } else if (protocol != kadProtocol) {
        return;
    }
    try {
        dispatch(sender, opcode, payload, intake);
    } catch (const std::exception& e) {
        log::debug("ED2K: bad Kad packet 0x{:02x} from {}: {}", opcode, senderText(sender), e.what());
    }
}

bool Kad::mayAnswerStranger(std::uint32_t address) {
    const std::int64_t now = nowSeconds();
    if (now != budgetSecond_) {
        budgetSecond_ = now;
        strangerAnswersThisSecond_ = 0;
    }
    if (strangerAnswersThisSecond_ >= kStrangerAnswersPerSecond) return false;
    auto it = strangerAnsweredAt_.find(address);
    if (it != strangerAnsweredAt_.end() && now - it->second < kStrangerAnswerInterval) return false;
    std::erase_if(strangerAnsweredAt_,
                  [&](const auto& entry) { return now - entry.second >= kStrangerAnswerInterval; });
    strangerAnsweredAt_[address] = now;
    ++strangerAnswersThisSecond_;
    return true;
}

bool Kad::withinRequestBudget(const Udp& sender, std::int64_t now) {
    const std::uint32_t address = senderValue(sender);
    auto counts = [&](auto& budgets, auto key, std::uint32_t limit, bool pause) {
        auto it = budgets.find(key);
        if (it == budgets.end()) {
            // A flood spread wider than the records is left to the strangers'
            // share of the send queue.
            if (budgets.size() >= kRequestBudgetRecords) return true;
            it = budgets.emplace(key, RequestBudget{now, 0, 0}).first;
        }
        RequestBudget& budget = it->second;
        if (budget.ignoredUntil > now) return false;
        if (now - budget.windowStart >= kRequestWindow) {
            budget.windowStart = now;
            budget.requests = 0;
        }
        if (++budget.requests <= limit) return true;
        if (pause) budget.ignoredUntil = now + kOverBudgetPause;
        if (pause || budget.requests == limit + 1) ++sendersOverBudget_;
        return false;
    };
    const std::string text = senderText(sender);
    bool within = false;
    if (verifiedContactAt(sender)) {
        // What a contact sends without a key cannot be told from what others
        // send in its name: its address and port have a budget of their own,
        // which a flood from elsewhere in its address does not touch, and a
        // flood in its very name silences it for the rest of a window only.
        const std::uint64_t endpoint = std::uint64_t{address} << 16 | sender.port();
        within = counts(contactBudgets_, endpoint, kRequestsPerAddress, false);
    } else {
        within = counts(networkBudgets_, address >> 8, kRequestsPerNetwork, true) &&
                 counts(addressBudgets_, address, kRequestsPerAddress, true);
    }
    if (within) return true;
    // A node we know is greeted: its answer proves it, and the key we hand
    // it lets it prove what it sends next.
    if (auto known = table_.findByAddress(text, sender.port());
        known && !hasPending(*known, kadOpcode::helloResponse) &&
        mayGreet(endpointKey(text, sender.port()), now, false))
        sendRequest(*known, kadOpcode::helloRequest,
                    makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false),
                    kadOpcode::helloResponse, 0);
    return false;
}

void Kad::expireRequestBudgets(std::int64_t now) {
    auto expire = [&](auto& budgets) {
        std::erase_if(budgets, [&](const auto& entry) {
            return entry.second.ignoredUntil <= now && now - entry.second.windowStart >= kRequestWindow;
        });
    };
    expire(addressBudgets_);
    expire(networkBudgets_);
    expire(contactBudgets_);
    if (ignoredRequests_ == 0) return;
    log::debug("ED2K: Kad ignored {} requests of senders over their budget; {} senders went over it",
               ignoredRequests_, sendersOverBudget_);
    ignoredRequests_ = 0;
    sendersOverBudget_ = 0;
}

bool Kad::mayCheckFirewallFor(std::uint32_t address) {
    const std::int64_t now = nowSeconds();
    std::erase_if(firewallCheckedFor_,
                  [&](const auto& entry) { return now - entry.second >= kFirewallRequestInterval; });
    // A check runs until its acknowledgement went out or its connection
    // failed; one that hangs counts for a minute at most.
    std::erase_if(firewallChecksRunning_, [&](const FirewallCheck& check) {
        const auto client = check.client.lock();
        return !client || (!client->connecting && !client->firewallAckPending) ||
               now - check.startedAt >= kFirewallConnectionSeconds;
    });
    return !firewallCheckedFor_.count(address) && firewallChecksRunning_.size() < kFirewallConnectionsAtOnce;
}

bool Kad::checkFirewallFor(const Udp& sender, std::uint16_t tcpPort) {
    const std::uint32_t address = senderValue(sender);
    if (!mayCheckFirewallFor(address)) {
        log::debug("ED2K: Kad firewall check for {} refused: {}", senderText(sender),
                   firewallCheckedFor_.count(address) ? "checked within a minute" : "too many running");
        return false;
    }
    firewallCheckedFor_[address] = nowSeconds();
    auto client = network_.obtainClient(kadToEd2kIpv4(address), tcpPort, 0);
    auto worker = client->acknowledgeFirewallCheck();
    if (worker && (worker->connecting || worker->firewallAckPending))
        firewallChecksRunning_.push_back({worker, nowSeconds()});
    return true;
}

// A node that asks before we know it (it learned of us from somebody else,
// or from our answer to its bootstrap) is greeted first; its check runs
// when its answer has verified it.
bool Kad::deferFirewallCheck(const Udp& sender, std::uint16_t tcpPort, KadContact known) {
    const std::int64_t now = nowSeconds();
    std::erase_if(deferredFirewallChecks_,
                  [&](const auto& entry) { return now - entry.second.second >= kRequestTimeout; });
    const std::string key = endpointKey(senderText(sender), sender.port());
    if (deferredFirewallChecks_.size() >= kDeferredFirewallChecks ||
        !mayCheckFirewallFor(senderValue(sender)))
        return false;
    if (known.id.empty()) {
        // Not in the table: asked in the clear, which every version answers.
        known.address = senderText(sender);
        known.udpPort = sender.port();
        known.version = 2;
    }
    if (hasPending(known, kadOpcode::helloResponse)) {
        deferredFirewallChecks_[key] = {tcpPort, now};
        return true;
    }
    if (!mayGreet(key, now, true)) return false;
    deferredFirewallChecks_[key] = {tcpPort, now};
    sendRequest(known, kadOpcode::helloRequest,
                makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false),
                kadOpcode::helloResponse, 0, {}, Share::Strangers);
    return true;
}

void Kad::runDeferredFirewallCheck(const Udp& sender) {
    auto it = deferredFirewallChecks_.find(endpointKey(senderText(sender), sender.port()));
    if (it == deferredFirewallChecks_.end()) return;
    const auto [tcpPort, askedAt] = it->second;
    deferredFirewallChecks_.erase(it);
    if (nowSeconds() - askedAt < kRequestTimeout && isVerifiedContact(sender) &&
        contactAt(sender).tcpPort == tcpPort)
        checkFirewallFor(sender, tcpPort);
}

bool Kad::mayGreet(const std::string& key, std::int64_t now, bool stranger) {
    auto last = helloAt_.find(key);
    if (last != helloAt_.end()) {
        if (now - last->second < kHelloInterval) return false;
        last->second = now;
        return true;
    }
    if (helloAt_.size() >= maxHelloRecords) {
        // Strangers name the addresses themselves and could fill the record
        // at will; greetings of our own make room.
        if (stranger) return false;
        helloAt_.erase(std::min_element(helloAt_.begin(), helloAt_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    helloAt_.emplace(key, now);
    return true;
}

void Kad::observeAddress(std::uint32_t reporter, const std::string& address) {
    if (addressReports_.size() >= kMaxAddressReports && !addressReports_.count(address))
        addressReports_.clear();
    auto& networks = addressReports_[address];
    networks.insert(reporter >> 16);
    if (networks.size() < 2) return;
    if (!observedAddresses_.count(address)) {
        if (observedAddresses_.size() >= maxObservedAddresses)
            observedAddresses_.erase(observedAddresses_.begin());
        observedAddresses_.insert(address);
    }
    // A server that gave us a high ID knows our address better than peers do.
    const auto& session = network_.session();
    if (session.loggedIn() && session.clientId() > 0xFFFFFF) return;
    network_.setPublicAddress(parseIpv4(address));
}

void Kad::tellRefusal(const std::string& address, std::int64_t now) {
    if (now - refusalsToldSince_ >= kSaveInterval) {
        refusalsTold_.clear();
        refusalsToldSince_ = now;
    }
    const auto& refusal = sources_.lastRefusal();
    const std::string budget = std::string(refusal.share) + "/" + std::to_string(refusal.key);
    if (refusalsTold_.size() >= kMaxRefusalsTold || !refusalsTold_.insert(budget).second) return;
    log::debug("ED2K: Kad refuses sources such as one from {} for a while: {} is full", address, refusal.share);
}

bool Kad::publishAccepted(std::string_view target, const Udp& sender) const {
    if (withinTolerance(target, ownId_)) return true;
    const std::string address = senderText(sender);
    return isPrivateIpv4(address) && onOwnNetwork(senderValue(sender));
}

void Kad::dispatch(const Udp& sender, std::uint8_t opcode, std::string_view payload, const Intake& intake) {
    const std::int64_t now = nowSeconds();
    const std::string address = senderText(sender);
    const bool trusted = intake.proven() || isVerifiedContact(sender);
    // Only a datagram carrying a key the sender shares with us cannot be
    // forged: requests without one never use up the budget of those with it.
    if (isKadRequest(opcode) && !intake.proven() && !withinRequestBudget(sender, now)) {
        ++ignoredRequests_;
        return;
    }
    // Answers to strangers wait apart: under forged addresses they could
    // otherwise crowd out those to the network we know.
    const Share share = trusted ? Share::Own : Share::Strangers;
    auto fromSender = [&](const std::string& id, std::uint16_t tcpPort, std::uint8_t version,
                          std::uint32_t key) {
        KadContact contact;
        contact.id = id;
        contact.address = address;
        contact.udpPort = sender.port();
        contact.tcpPort = tcpPort;
        contact.version = version;
        contact.udpKey = key;
        return contact;
    };
    switch (opcode) {
        case kadOpcode::bootstrapRequest: {
            if (!trusted && !mayAnswerStranger(senderValue(sender))) return;
            const auto contacts = table_.closest(ownId_, kBootstrapContacts, false);
            reply(sender, intake.receiverKey, kadOpcode::bootstrapResponse,
                  makeBootstrapResponse(ownId_, network_.tcpPort(), kadVersion, contacts), share);
            return;
        }
        case kadOpcode::bootstrapResponse: {
            // What does not speak for the contact there leaves our request
            // waiting for the answer that does.
            auto answer = parseBootstrapResponse(payload);
            if (!answer || !answerSpeaksFor(sender, intake, answer->id)) return;
            PendingRequest request;
            if (!takePending(sender, kadOpcode::bootstrapResponse, {}, true, &request)) return;
            const KadContact router =
                fromSender(answer->id, answer->tcpPort, answer->version, answerKey(sender, intake));
            table_.addVerified(router, now);
            // A bootstrap request names no id, so the router learns of us only
            // from a hello: without one the first node of a network stays
            // nearly empty while everyone else fills up from it.
            if (!hasPending(router, kadOpcode::helloResponse) &&
                mayGreet(endpointKey(address, sender.port()), now, false)) {
                sendRequest(router, kadOpcode::helloRequest,
                            makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false),
                            kadOpcode::helloResponse, 0);
            }
            std::size_t taken = 0;
            for (const auto& contact : answer->contacts) {
                if (taken++ >= kLearnedPerBootstrap) break;
                learn(contact, sender);
            }
            log::debug("ED2K: Kad bootstrap from {} gave {} contacts", address, answer->contacts.size());
            return;
        }
        case kadOpcode::helloRequest: {
            auto hello = parseHello(payload);
            if (!hello) return;
            if (!hello->notRoutable) {
                // Unverified until it answers a request of ours: a datagram alone
                // proves nothing about its source. A stranger is in the table only
                // while our hello to it is on its way; unanswered, it times out
                // and takes the entry with it.
                // A key only from the node that handed it: one in the clear
                // hands none, and another id at a known endpoint is another node.
                const auto known = contactAt(sender);
                const std::uint32_t key =
                    intake.addressVerified || known.id != hello->id ? intake.senderKey : known.udpKey;
                KadContact contact = fromSender(hello->id, hello->tcpPort, hello->version, key);
                if (!isOwnEndpoint(contact)) {
                    bool keep = isVerifiedContact(sender) || hasPending(contact, kadOpcode::helloResponse);
                    if (!keep && table_.acceptable(contact) &&
                        mayGreet(endpointKey(address, sender.port()), now, true)) {
                        sendRequest(
                            contact, kadOpcode::helloRequest,
                            makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false),
                            kadOpcode::helloResponse, 0, {}, Share::Strangers);
                        keep = true;
                    }
                    if (keep) table_.addUnverified(contact, now);
                }
            }
            reply(sender, intake.receiverKey, kadOpcode::helloResponse,
                  makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false), share);
            return;
        }
        case kadOpcode::helloResponse: {
            auto hello = parseHello(payload);
            if (!hello || !answerSpeaksFor(sender, intake, hello->id)) return;
            if (!takePending(sender, kadOpcode::helloResponse, {}, true)) return;
            const std::uint32_t key = answerKey(sender, intake);
            if (!hello->notRoutable)
                table_.addVerified(fromSender(hello->id, hello->tcpPort, hello->version, key), now);
            runDeferredFirewallCheck(sender);
            if (hello->ackRequested)
                reply(sender, intake.receiverKey, kadOpcode::helloAck, makeHelloAck(ownId_), Share::Own);
            return;
        }
        case kadOpcode::kademliaRequest: {
            auto request = parseKadRequest(payload);
            if (!request || request->receiver != ownId_) return;
            const std::size_t wanted = std::clamp<std::size_t>(request->type & 0x1F, 1, maxContactsWanted);
            const std::string exclude = contactAt(sender).id;
            auto list = table_.closest(request->target, exclude, wanted, false);
            if (list.empty()) list = table_.closest(request->target, exclude, wanted, true);
            reply(sender, intake.receiverKey, kadOpcode::kademliaResponse,
                  makeKadResponse(request->target, list), share);
            return;
        }
        case kadOpcode::kademliaResponse: {
            auto response = parseKadResponse(payload);
            if (!response || !answerSpeaksFor(sender, intake, {})) return;
            PendingRequest request;
            if (!takePending(sender, kadOpcode::kademliaResponse, response->target, false, &request)) return;
            KadContact responder = request.contact;
            if (const std::uint32_t key = answerKey(sender, intake); key != 0 || intake.plain)
                responder.udpKey = key;
            table_.addVerified(responder, now);
            std::vector<KadContact> listed;
            for (const auto& contact : response->contacts) {
                if (contact.id == ownId_) continue;
                learn(contact, sender);
                // The lookup asks whom the answer names: only addresses the
                // table would take from that sender, and never ourselves.
                if (listed.size() < maxContactsWanted && isValidKadContact(contact) &&
                    acceptableKadAddress(contact.address, address) && !isOwnEndpoint(contact))
                    listed.push_back(contact);
            }
            auto running = lookups_.find(response->target);
            if (running == lookups_.end()) return;
            running->second.lastActivity = steadyNow();
            const auto requests = running->second.lookup.onResponse(responder, listed);
            sendLookupRequests(running->second, requests);
            return;
        }
        case kadOpcode::sourceSearchRequest: {
            KadSourceSearchRequest request;
            if (!parseKadSourceSearchRequest(payload, request)) return;
            const auto found =
                sources_.get(request.target, request.startPosition & 0x7FFF, SourceStore::perTarget);
            if (found.empty()) return;
            // The answer may be 40 times the request: a sender that has not
            // proved its address with this datagram (it may be a victim's, or
            // a verified contact's, which anybody can list) gets one datagram,
            // and only within the budget of bootstrap answers.
            const bool proven = intake.proven();
            if (!proven && !mayAnswerStranger(senderValue(sender))) return;
            // Every datagram is complete with its own count.
            std::vector<KadSearchEntry> chunk;
            std::size_t size = 2 + 16 + 16 + 2;
            for (const auto& entry : found) {
                const std::size_t entrySize = writeKadSearchEntry(entry).size();
                if (!chunk.empty() && size + entrySize > maxDatagram) {
                    reply(sender, intake.receiverKey, kadOpcode::searchResponse,
                          makeKadSearchResponse(ownId_, request.target, chunk), share);
                    if (!proven) return;
                    chunk.clear();
                    size = 2 + 16 + 16 + 2;
                }
                chunk.push_back(entry);
                size += entrySize;
            }
            reply(sender, intake.receiverKey, kadOpcode::searchResponse,
                  makeKadSearchResponse(ownId_, request.target, chunk), share);
            return;
        }
        case kadOpcode::searchResponse: {
            KadSearchResponse response;
            if (!parseKadSearchResponse(payload, response)) return;
            // A node we asked in obfuscated form answers with the key we gave
            // it; a plain answer from its address may come from anybody who
            // knows whom a lookup asks.
            if (auto running = lookups_.find(response.target);
                running != lookups_.end() && !intake.proven() &&
                running->second.obfuscatedFinals.count(endpointKey(address, sender.port())))
                return;
            PendingRequest request;
            const bool asked =
                takePending(sender, kadOpcode::searchResponse, response.target, false, &request);
            auto running = lookups_.find(response.target);
            if (running == lookups_.end()) return;
            LookupEntry& entry = running->second;
            if (asked) entry.lookup.onFinalAnswer(request.contact);
            // Entries only from a node we sent our request to: anybody who knows
            // a target could otherwise fill a search or point a download at
            // addresses of their choosing.
            if (!entry.lookup.takeFinalAnswer(address, sender.port())) return;
            const std::uint64_t cap =
                entry.purpose == Purpose::Keyword ? maxKeywordResults : maxSourceResults;
            if (entry.results >= cap) return;
            entry.lastActivity = steadyNow();
            if (response.entries.size() > cap - entry.results) response.entries.resize(cap - entry.results);
            entry.results += response.entries.size();
            handleSearchResults(entry, sender, response.entries);
            return;
        }
        case kadOpcode::publishSourceRequest: {
            KadPublishSourceRequest request;
            if (!parseKadPublishSourceRequest(payload, request)) return;
            if (!publishAccepted(request.target, sender)) return;
            StoredSource source;
            source.id = request.source.id;
            source.publisher = senderValue(sender);
            // Its address and port prove nothing: we hand them out in our answers.
            source.proven = intake.proven();
            source.tags = sourceTags(request.source.tags, source.publisher);
            std::size_t load = kFullLoad;
            if (sources_.add(request.target, std::move(source), now)) {
                log::debug("ED2K: Kad stored a source of {} from {}", toHex(request.target), address);
                load = std::min(sources_.count(request.target), kFullLoad);
            } else {
                tellRefusal(address, now);
            }
            // A full load tells the publisher to look elsewhere: a node that
            // says it stored what it did not leaves the source unfindable.
            reply(sender, intake.receiverKey, kadOpcode::publishResponse,
                  makePublishResponse(request.target, static_cast<std::uint8_t>(load)), share);
            return;
        }
        case kadOpcode::publishResponse: {
            auto response = parsePublishResponse(payload);
            if (!response) return;
            PendingRequest request;
            if (!takePending(sender, kadOpcode::publishResponse, response->target, false, &request)) return;
            if (auto running = lookups_.find(response->target); running != lookups_.end())
                running->second.lookup.onFinalAnswer(request.contact);
            return;
        }
        case kadOpcode::firewallRequest: {
            auto request = parseFirewallRequest(payload);
            if (!request || request->tcpPort == 0) return;
            // A connection only to a known node's own TCP port, and rarely: the
            // request must not turn us into a port scanner for anybody.
            const auto known = contactAt(sender);
            const bool checking =
                isVerifiedContact(sender)
                    ? known.tcpPort == request->tcpPort && checkFirewallFor(sender, request->tcpPort)
                    : deferFirewallCheck(sender, request->tcpPort, known);
            // The answer promises the connection: a Kad node counts answers
            // towards the few it asks for, and one without a connection would
            // stand in for a peer that can confirm its port.
            if (!checking) return;
            reply(sender, intake.receiverKey, kadOpcode::firewallResponse, makeFirewallResponse(address),
                  share);
            return;
        }
        case kadOpcode::firewallResponse: {
            if (!firewallCheckPeers_.count(senderValue(sender))) return;
            if (!takePending(sender, kadOpcode::firewallResponse, {}, true)) return;
            auto reported = parseFirewallResponse(payload);
            if (!reported) return;
            boost::system::error_code error;
            const auto parsed = boost::asio::ip::make_address_v4(*reported, error);
            if (error || parsed.is_unspecified()) return;
            log::debug("ED2K: Kad firewall check: {} will connect to {}", senderText(sender),
                       parsed.to_string());
            observeAddress(senderValue(sender), parsed.to_string());
            return;
        }
        case kadOpcode::firewallAck:
            // The peers asked are our closest verified contacts, whom anybody
            // can list: only a datagram carrying the key we gave that address
            // speaks for it. A connect-back over TCP proves itself.
            if (intake.proven()) confirmTcpPortOpen(senderValue(sender));
            return;
        case kadOpcode::ping: {
            const std::uint16_t port = sender.port();
            std::string answer;
            answer += static_cast<char>(port & 0xFF);
            answer += static_cast<char>(port >> 8);
            reply(sender, intake.receiverKey, kadOpcode::pong, answer, share);
            return;
        }
        default:
            return;
    }
}

// ---- lookups ----

namespace {

// How many contacts a Kademlia request of each purpose asks for.
std::uint8_t contactsWanted(Kad::Purpose purpose) {
    switch (purpose) {
        case Kad::Purpose::Publish:
            return 4;
        case Kad::Purpose::Refresh:
            return 11;
        default:
            return 2;
    }
}

std::uint32_t lookupLabel(Kad::Purpose purpose) {
    switch (purpose) {
        case Kad::Purpose::Keyword:
            return 2;
        case Kad::Purpose::Refresh:
            return 3;
        default:
            return 1;
    }
}

}  // namespace

bool Kad::startLookup(Purpose purpose, const std::string& target, std::uint64_t fileSize,
                      const std::string& fileHash, Gid search) {
    if (lookups_.count(target) || lookups_.size() >= maxLookups) return false;
    auto seeds = table_.closest(target, 50, true);
    if (seeds.empty()) seeds = table_.listRouters();
    if (seeds.empty()) return false;
    Lookup::Accept accept;
    if (purpose != Purpose::Refresh) {
        accept = [target](const KadContact& contact) {
            return withinTolerance(contact.id, target) || isPrivateIpv4(contact.address);
        };
    }
    const std::int64_t now = steadyNow();
    LookupEntry entry{purpose,
                      Lookup(target, std::move(accept), purpose == Purpose::Publish ? 10 : 20, 3, 8,
                             contactsWanted(purpose)),
                      fileHash,
                      fileSize,
                      {},
                      now,
                      now,
                      0,
                      {}};
    if (search != 0) entry.searches.insert(search);
    auto it = lookups_.emplace(target, std::move(entry)).first;
    sendLookupRequests(it->second, it->second.lookup.seed(seeds));
    return true;
}

void Kad::sendLookupRequests(LookupEntry& entry, const std::vector<Lookup::Request>& requests) {
    const std::string& target = entry.lookup.target();
    for (const auto& request : requests) {
        const KadContact& contact = request.contact;
        if (request.kind == Lookup::Request::Kademlia) {
            sendRequest(contact, kadOpcode::kademliaRequest,
                        makeKadRequest(contactsWanted(entry.purpose), target, contact.id),
                        kadOpcode::kademliaResponse, lookupLabel(entry.purpose), target);
            continue;
        }
        if (sentObfuscated(contact))
            entry.obfuscatedFinals.insert(endpointKey(contact.address, contact.udpPort));
        switch (entry.purpose) {
            case Purpose::Source:
                sendRequest(contact, kadOpcode::sourceSearchRequest,
                            makeKadSourceSearchRequest(target, 0, entry.fileSize), kadOpcode::searchResponse,
                            1, target);
                break;
            case Purpose::Keyword:
                sendRequest(contact, kadOpcode::keywordSearchRequest, makeKadKeywordSearchRequest(target, 0),
                            kadOpcode::searchResponse, 2, target);
                break;
            case Purpose::Publish: {
                // No address of our own: the receiver takes the one our datagram
                // comes from.
                Endpoint self;
                self.port = network_.tcpPort();
                sendRequest(contact, kadOpcode::publishSourceRequest,
                            makeKadPublishSourceRequest(target, self, kadIdFromHash(network_.userHash()),
                                                        entry.fileSize, network_.udpPort(), 1),
                            kadOpcode::publishResponse, 1, target);
                break;
            }
            case Purpose::Refresh:
                break;
        }
    }
}

void Kad::handleSearchResults(LookupEntry& entry, const Udp& sender,
                              const std::vector<KadSearchEntry>& entries) {
    if (entry.purpose == Purpose::Keyword) {
        std::vector<std::pair<std::string, std::vector<Tag>>> raw;
        raw.reserve(entries.size());
        for (const auto& e : entries) raw.emplace_back(e.id, e.tags);
        auto results = kadSearchResults(raw, "kad");
        for (auto& result : results) result.hash = hashFromKadId(result.hash);
        for (const Gid gid : entry.searches) network_.searches().addKadResults(gid, results);
        return;
    }
    if (entry.purpose != Purpose::Source) return;
    Download* task = network_.findTask(entry.fileHash);
    if (!task || !task->isDownloading()) return;
    const std::size_t offered = offerSources(*task, wireAddress(sender.address()), entries);
    log::debug("ED2K: Kad found {} sources of {}", offered, task->fileName());
}

std::size_t Kad::offerSources(Download& task, std::uint32_t via, const std::vector<KadSearchEntry>& entries) {
    const std::size_t before = task.peerCount();
    std::size_t offered = 0;
    for (const auto& e : entries) {
        if (task.peerCount() >= before + maxSourcesPerAnswer) break;
        const auto source = kadSourceFromEntry(e);
        if (!source || (source->type != 1 && source->type != 4)) continue;
        // The rules every other road to a download applies, and never
        // ourselves: a download that publishes also finds its own entry.
        std::uint32_t address = 0;
        try {
            address = parseIpv4(source->endpoint.host);
        } catch (const ProtocolError&) {
            continue;
        }
        // What our own store holds was named by the publisher itself.
        if (!Network::acceptableSource(address, via == 0 ? address : via)) continue;
        if (source->endpoint.userHash == network_.userHash()) continue;
        task.addSource(source->endpoint, 0, Endpoint{}, static_cast<int>(SourceOrigin::Kad));
        ++offered;
    }
    return offered;
}

void Kad::offerStoredSources(const std::string& fileHash, const std::string& target) {
    Download* task = network_.findTask(fileHash);
    if (!task || !task->isDownloading() || sources_.count(target) == 0) return;
    // Nodes publish to the ids nearest the file's: when ours is one, the
    // sources are here and nowhere else we would ask.
    const std::size_t offered = offerSources(*task, 0, sources_.get(target, 0, SourceStore::perTarget));
    log::debug("ED2K: Kad found {} sources of {} in our own store", offered, task->fileName());
}

bool Kad::searchKeyword(Gid gid, const SearchSession& search) {
    if (kadKeyword(search.query).empty() || table_.contactCount() == 0) return false;
    const std::string target = kadIdFromHash(kadKeywordId(search.query));
    // One lookup serves every search for the same word.
    if (auto running = lookups_.find(target); running != lookups_.end()) {
        if (running->second.purpose != Purpose::Keyword) return false;
        running->second.searches.insert(gid);
        return true;
    }
    return startLookup(Purpose::Keyword, target, 0, {}, gid);
}

void Kad::cancelKeywordLookups(Gid gid) {
    for (auto it = lookups_.begin(); it != lookups_.end();) {
        LookupEntry& entry = it->second;
        if (entry.purpose == Purpose::Keyword) entry.searches.erase(gid);
        if (entry.purpose == Purpose::Keyword && entry.searches.empty())
            it = lookups_.erase(it);
        else
            ++it;
    }
}

void Kad::expireLookups(std::int64_t now) {
    std::erase_if(lookups_, [this, now](const auto& item) {
        const LookupEntry& entry = item.second;
        const std::int64_t age = now - entry.started;
        const std::int64_t lifetime =
            entry.purpose == Purpose::Publish ? kPublishLookupLifetime : kLookupLifetime;
        if (!entry.lookup.done() && age <= lifetime) return false;
        const Lookup& lookup = entry.lookup;
        if (entry.purpose == Purpose::Source) {
            if (entry.results == 0)
                ++unansweredSourceLookups_[entry.fileHash];
            else
                unansweredSourceLookups_.erase(entry.fileHash);
        }
        log::debug("ED2K: Kad {} lookup {} {} after {} ms: {} asked, {} answered, {} searched, {} results",
                   purposeWord(entry.purpose), toHex(item.first).substr(0, 8),
                   lookup.done() ? "finished" : "expired", age / 1'000'000, lookup.asked(), lookup.answered(),
                   lookup.finalSent(), entry.results);
        return true;
    });
    for (auto& [target, entry] : lookups_) {
        if (now - entry.lastActivity <= kLookupStall) continue;
        entry.lastActivity = now;
        sendLookupRequests(entry, entry.lookup.onStall());
    }
}

void Kad::scheduleLookups(std::int64_t now) {
    // The room is checked first: asking for the refresh target uses it up.
    if (lookups_.size() < scheduledLookups) {
        if (auto id = table_.nextRefreshTarget(now / kSecond)) startLookup(Purpose::Refresh, *id, 0, {}, 0);
    }
    auto publishDue = [&](const std::string& hash) {
        auto& last = lastPublish_[hash];
        if (last != 0 && now - last <= kPublishInterval) return false;
        last = now;
        return true;
    };
    for (const auto& [hash, task] : network_.tasks()) {
        if (lookups_.size() >= scheduledLookups) break;
        const std::string target = kadIdFromHash(hash);
        if (lookups_.count(target)) continue;
        if (task->isDownloading()) {
            auto& last = lastSourceLookup_[hash];
            std::int64_t wait = task->peerCount() == 0 ? kSourceLookupIdle : kSourceLookupBusy;
            // A lookup nobody answered saw a table still filling, or a network
            // whose nodes have not published yet (a fresh one forms around
            // us in its first minutes): it is no reason to wait ten minutes.
            // Nor should the first minutes of such a network end in a cliff
            // from half a minute to ten.
            const auto unanswered = unansweredSourceLookups_.find(hash);
            if (unanswered != unansweredSourceLookups_.end()) {
                const std::uint32_t beyond =
                    unanswered->second > kSourceLookupRetries ? unanswered->second - kSourceLookupRetries : 0;
                wait = std::min(wait, kSourceLookupRetry << std::min<std::uint32_t>(beyond, 8));
            }
            if (last != 0 && now - last <= wait) continue;
            last = now;
            offerStoredSources(hash, target);
            startLookup(Purpose::Source, target, task->fileSize(), hash, 0);
        } else if (task->canShare() && !firewalled_ && publishDue(hash)) {
            startLookup(Purpose::Publish, target, task->fileSize(), hash, 0);
        }
    }
    if (firewalled_) return;
    // A download that can share already looks for sources and publishes too,
    // each on its own schedule.
    for (const auto& [hash, task] : network_.tasks()) {
        if (lookups_.size() >= scheduledLookups) break;
        if (!task->isDownloading() || !task->canShare()) continue;
        const std::string target = kadIdFromHash(hash);
        if (lookups_.count(target) || !publishDue(hash)) continue;
        startLookup(Purpose::Publish, target, task->fileSize(), hash, 0);
    }
}

// ---- upkeep ----

void Kad::tick(std::int64_t now) {
    const std::int64_t seconds = now / kSecond;
    std::erase_if(helloAt_, [&](const auto& entry) { return seconds - entry.second >= kHelloInterval; });
    expireRequestBudgets(seconds);
    expireRequests(seconds);
    expireLookups(now);
    sources_.expire(seconds);
    bootstrap(seconds);
    reportProgress(seconds);
    if (table_.contactCount() == 0) return;
    checkFirewall(now);
    scheduleLookups(now);
    if (now - lastSave_ > kSaveInterval * kSecond) saveState();
}

void Kad::expireRequests(std::int64_t nowSeconds) {
    std::vector<PendingRequest> expired;
    std::erase_if(pending_, [&](PendingRequest& r) {
        if (nowSeconds - r.sentAt < kRequestTimeout) return false;
        expired.push_back(std::move(r));
        return true;
    });
    for (const auto& request : expired) {
        if (request.replyOpcode == kadOpcode::bootstrapResponse) {
            const std::string key = endpointKey(request.contact.address, request.contact.udpPort);
            if (!sentObfuscated(request.contact)) {
                plainBootstrap_.erase(key);
            } else if (table_.listRouters().size() + kSmallTable > plainBootstrap_.size()) {
                plainBootstrap_.insert(key);
            }
        }
        if (request.replyOpcode == kadOpcode::bootstrapResponse ||
            request.replyOpcode == kadOpcode::helloResponse ||
            request.replyOpcode == kadOpcode::kademliaResponse)
            table_.markFailed(request.contact);
        if (request.target.empty()) continue;
        auto running = lookups_.find(request.target);
        if (running == lookups_.end()) continue;
        if (request.replyOpcode == kadOpcode::kademliaResponse)
            sendLookupRequests(running->second, running->second.lookup.onTimeout(request.contact));
        else
            running->second.lookup.onFinalTimeout(request.contact);
        log::debug("ED2K: Kad {} to {} timed out", labelWord(request.label), request.contact.address);
    }
}

void Kad::bootstrap(std::int64_t now) {
    // Contacts become verified only by answering us: a table filled at once
    // by one router's list, whose nodes have never heard of us, is greeted
    // until ten of them have answered.
    const bool small = table_.contactCount() < kSmallTable;
    const auto verified = table_.closest(ownId_, 0, false);
    if (!small && verified.size() >= kSmallTable) return;
    // Every second while the table is empty, then at a pace a small network
    // can bear forever.
    const std::int64_t interval = table_.contactCount() == 0 ? 1 : kBootstrapSlowInterval;
    if (small && (lastBootstrap_ == 0 || now - lastBootstrap_ >= interval)) {
        const auto routers = table_.listRouters();
        bool sent = false;
        std::size_t requests = 0;
        for (std::size_t tried = 0; tried < routers.size() && requests < 3; ++tried) {
            const auto& router = routers[bootstrapCounter_++ % routers.size()];
            const std::string key = endpointKey(router.address, router.udpPort);
            auto last = routerAskedAt_.find(key);
            if (last != routerAskedAt_.end() && now - last->second < kRouterInterval) continue;
            routerAskedAt_[key] = now;
            // A node list, or the last run, may name a node by an id it no
            // longer has: it cannot read what is keyed by that id and drops it
            // unanswered. Every other request to such a router goes in the clear.
            KadContact asked = router;
            if (plainBootstrap_.count(key)) asked.version = std::min<std::uint8_t>(asked.version, 5);
            sendRequest(asked, kadOpcode::bootstrapRequest, {}, kadOpcode::bootstrapResponse, 0);
            sent = true;
            ++requests;
        }
        if (sent || routers.empty()) lastBootstrap_ = now;
    }
    std::size_t hellos = 0;
    for (const auto& contact : table_.closest(ownId_, 0, true)) {
        if (hellos >= 3) break;
        if (hasPending(contact, kadOpcode::helloResponse)) continue;
        if (!small && std::any_of(verified.begin(), verified.end(),
                                  [&](const KadContact& known) { return known.id == contact.id; }))
            continue;
        if (!mayGreet(endpointKey(contact.address, contact.udpPort), now, false)) continue;
        sendRequest(contact, kadOpcode::helloRequest,
                    makeHello(ownId_, network_.tcpPort(), kadVersion, false, firewalled_, false),
                    kadOpcode::helloResponse, 0);
        ++hellos;
    }
}

void Kad::checkFirewall(std::int64_t now) {
    if (firewallCheckStarted_ != 0 && now - firewallCheckStarted_ < kFirewallCheckInterval * kSecond) {
        for (auto& [address, due] : firewallAskedAgain_) {
            if (due == 0 || now < due) continue;
            due = 0;
            const auto peer = firewallCheckPeers_.find(address);
            if (peer == firewallCheckPeers_.end() || tcpConfirmedAt_ >= firewallCheckStarted_) continue;
            log::debug("ED2K: Kad firewall check: asking {} again", peer->second.address);
            sendRequest(peer->second, kadOpcode::firewallRequest,
                        makeFirewallRequest(network_.tcpPort(), kadIdFromHash(network_.userHash()), 1),
                        kadOpcode::firewallResponse, 4);
        }
        if (now - firewallCheckStarted_ <= kFirewallVerdict * kSecond) return;
        if (!firewalled_ && tcpConfirmedAt_ < firewallCheckStarted_) {
            log::info("ED2K: Kad reports our TCP port closed");
            firewalled_ = true;
        }
        reportFirewall();
        // A check that asked fewer than four peers, without success, is
        // repeated once more of them have answered us.
        if (!firewalled_ || firewallCheckPeers_.size() >= kFirewallPeers ||
            table_.closest(ownId_, kFirewallPeers, false).size() <= firewallCheckPeers_.size())
            return;
    }
    // Four peers that answered us: unverified ones may not even exist. A
    // small network may never have four: after a while the check asks
    // those there are, or the node would stay firewalled and never publish.
    const auto peers = table_.closest(randomKadId(), kFirewallPeers, false);
    if (peers.empty()) return;
    if (fewFirewallPeersSince_ == 0) fewFirewallPeersSince_ = now;
    if (peers.size() < kFirewallPeers && now - fewFirewallPeersSince_ < kFirewallFewPeersWait * kSecond)
        return;
    firewallCheckStarted_ = now;
    firewallCheckPeers_.clear();
    firewallAskedAgain_.clear();
    for (const auto& contact : peers) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v4(contact.address, error);
        if (error) continue;
        firewallCheckPeers_[address.to_uint()] = contact;
        // Kad nodes read the hash in Kad byte order and key the obfuscation of
        // their connect-back with it: in eD2k order that handshake fails.
        sendRequest(contact, kadOpcode::firewallRequest,
                    makeFirewallRequest(network_.tcpPort(), kadIdFromHash(network_.userHash()), 1),
                    kadOpcode::firewallResponse, 4);
    }
}

bool Kad::confirmTcpPortOpen(std::uint32_t address) {
    if (!firewallCheckPeers_.count(address)) return false;
    if (firewalled_) log::info("ED2K: Kad reports our TCP port open");
    firewalled_ = false;
    tcpConfirmedAt_ = steadyNow();
    reportFirewall();
    return true;
}

bool Kad::askFirewallCheckAgain(std::uint32_t address) {
    const std::int64_t now = steadyNow();
    if (!firewallCheckPeers_.count(address) || firewallAskedAgain_.count(address)) return false;
    if (tcpConfirmedAt_ >= firewallCheckStarted_) return false;
    firewallAskedAgain_[address] = now + kFirewallAskAgainDelay * kSecond;
    log::debug("ED2K: Kad firewall check: {} acknowledged over our own connection; asking it again",
               boost::asio::ip::address_v4(address).to_string());
    return true;
}

void Kad::reportProgress(std::int64_t now) {
    if (askingSince_ == 0) {
        if (table_.contactCount() == 0 && table_.listRouters().empty()) return;
        askingSince_ = now;
    }
    const bool minutePassed = now - askingSince_ >= kQuietLimit;
    if (!contactsReported_ && answered_ &&
        (minutePassed || table_.closest(ownId_, 0, false).size() >= kSmallTable)) {
        contactsReported_ = true;
        log::notice("Kad: {} contacts", table_.contactCount());
    }
    if (answered_) triedBeforeAnswer_.clear();
    if (silenceReported_ || answered_ || !minutePassed) return;
    // Without this a node list of dead or mistyped nodes fails for good, unseen.
    silenceReported_ = true;
    // Routers come from a node list or, as contacts do, from the saved state.
    if (const auto routers = table_.listRouters().size(); nodeListRead_ && routers > 0)
        log::warn(
            "Kad: none of the {} nodes of the node list answered within a minute; give a current nodes.dat "
            "with --ed2k-node-list and check that UDP port {} is not blocked",
            routers, network_.udpPort());
    else
        log::warn(
            "Kad: none of the {} contacts saved by the last run answered within a minute; give a current "
            "nodes.dat with --ed2k-node-list and check that UDP port {} is not blocked",
            silentEndpoints(), network_.udpPort());
}

std::size_t Kad::silentEndpoints() const {
    // A node is often both a saved contact and a router: one node, one count.
    std::set<std::string> endpoints = triedBeforeAnswer_;
    for (const auto& contact : table_.closest(ownId_, 0, true))
        endpoints.insert(endpointKey(contact.address, contact.udpPort));
    for (const auto& router : table_.listRouters())
        endpoints.insert(endpointKey(router.address, router.udpPort));
    return endpoints.size();
}

void Kad::reportFirewall() {
    if (firewallReported_) return;
    firewallReported_ = true;
    if (firewalled_)
        log::notice(
            "Kad: TCP port {} is not reachable from outside, so shared files are not published; forward it "
            "to this machine or turn on --ed2k-port-mapping",
            network_.tcpPort());
    else
        log::notice("Kad: TCP port {} is reachable from outside; shared files are published",
                    network_.tcpPort());
}

}  // namespace quarn::ed2k
