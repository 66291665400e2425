/*
 * Converts a KadState to and from a versioned binary blob: a magic prefix, a 32-bit version, then
 * little-endian fields, with a 16-bit length before each string and a count before each list.
 * encodeKadState always writes kVersion. decodeKadState hands the payload after the header to
 * readState, which walks a Reader cursor through it and skips the fields an older version lacks.
 * Decoding builds a local state and copies it out only after every byte has been consumed.
 */
#include "ed2k/kad/KadStateCodec.h"

#include <algorithm>
#include <exception>

#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {
namespace {

constexpr std::string_view kMagic = "QNED2KKAD";
constexpr std::uint32_t kVersion = 6;

// The smallest saved form of each record, which bounds what a count read from
// the blob may set aside: the bytes left must hold that many records.
constexpr std::size_t kMinString = 2;
constexpr std::size_t kMinRouter = kMinString + 2;
// A router contact as version 4 stored it, without the 32-bit key that versions 5 and 6 add:
// 16-byte id, address, two ports and a version byte, 23 bytes in all.
constexpr std::size_t kMinRouterContact = 16 + kMinString + 2 + 2 + 1;
// 16 + 2 + 2 + 2 + 1 + 1 + 1 + 4 + 8 + 8 = 45 bytes for an entry with an empty address.
constexpr std::size_t kMinEntry = 16 + kMinString + 2 + 2 + 1 + 1 + 1 + 4 + 8 + 8;
// The lastChanged time plus the two 32-bit entry counts; either list may be empty.
constexpr std::size_t kMinBucket = 8 + 4 + 4;

// Text over 65535 bytes throws, because cutting its length to 16 bits would misalign every field
// after it.
void writeString(std::string& out, std::string_view text) {
    if (text.size() > 0xFFFF) throw ProtocolError("ED2K Kad routing state string is too large.");
    out += le16(static_cast<std::uint16_t>(text.size()));
    out += text;
}

// Writes fields in the order readEntries reads them. Signed times are stored as their unsigned bit
// patterns, and Reader::i64 casts them back, so negative values round-trip.
void writeEntries(std::string& out, const std::vector<RoutingTable::Entry>& entries) {
    if (entries.size() > 0xFFFFFFFFu) throw ProtocolError("ED2K Kad routing state has too many nodes.");
    out += le32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        checkKadHash(entry.contact.id);
        out += entry.contact.id;
        writeString(out, entry.contact.address);
        out += le16(entry.contact.udpPort);
        out += le16(entry.contact.tcpPort);
        out += static_cast<char>(entry.contact.version);
        out += static_cast<char>(entry.verified ? 1 : 0);
        out += static_cast<char>(entry.reserved);
        out += le32(entry.failures);
        out += le64(static_cast<std::uint64_t>(entry.firstSeen));
        out += le64(static_cast<std::uint64_t>(entry.lastSeen));
    }
}

// Each call reads its field at cursor_ and advances past it, so the order of calls in readState
// and readEntries defines the layout.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return readByte(bytes_, cursor_); }
    std::uint16_t u16() { return readLe16(bytes_, cursor_); }
    std::uint32_t u32() { return readLe32(bytes_, cursor_); }
    std::int64_t i64() { return static_cast<std::int64_t>(readLe64(bytes_, cursor_)); }
    std::string raw(std::size_t n) { return readBytes(bytes_, cursor_, n); }
    std::string string() { return raw(u16()); }
    // decodeKadState uses this to reject bytes left after the last bucket.
    bool done() const { return cursor_ == bytes_.size(); }

    // Room for `count` records of at least `minSize` bytes, no more than the
    // bytes left can hold.
    template <typename T>
    void reserveFor(std::vector<T>& list, std::uint64_t count, std::size_t minSize) {
        // Example: a claimed count of 1000000 entries with 90 bytes left reserves only 90 / 45 = 2
        // slots, so a forged count cannot force a large allocation before the reads run out.
        list.reserve(std::min<std::uint64_t>(count, (bytes_.size() - cursor_) / minSize));
    }

private:
    std::string_view bytes_;
    std::uint64_t cursor_ = 0;
};

std::vector<RoutingTable::Entry> readEntries(Reader& in) {
    const std::uint32_t count = in.u32();
    std::vector<RoutingTable::Entry> entries;
    in.reserveFor(entries, count, kMinEntry);
    for (std::uint32_t i = 0; i < count; ++i) {
        RoutingTable::Entry entry;
        entry.contact.id = in.raw(16);
        entry.contact.address = in.string();
        entry.contact.udpPort = in.u16();
        entry.contact.tcpPort = in.u16();
        entry.contact.version = in.u8();
        entry.verified = in.u8() != 0;
        // Any nonzero byte becomes 1, so re-encoding writes only 0 or 1.
        entry.reserved = in.u8() != 0 ? 1 : 0;
        entry.failures = in.u32();
        entry.firstSeen = in.i64();
        entry.lastSeen = in.i64();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Version 1 holds only the id, three times, routers and buckets. Version 3 adds the reserved
// values, the firewalled flag and the observed addresses; 4 adds router contacts; 5 adds a key for
// each router contact; 6 adds the node's udpKey. Fields a version lacks keep KadState's defaults.
KadState readState(Reader& in, std::uint32_t version) {
    KadState state;
    state.ownId = in.raw(16);
    state.reservedTime = in.i64();
    state.lastBucketRefresh = in.i64();
    state.lastSelfLookup = in.i64();
    if (version >= 3) {
        state.reserved1 = in.i64();
        state.reserved2 = in.i64();
        state.reserved3 = in.i64();
        state.reserved4 = in.u32();
        if (version >= 6) state.udpKey = in.u32();
        state.firewalled = in.u8() != 0;
        const std::uint16_t addresses = in.u16();
        in.reserveFor(state.observedAddresses, addresses, kMinString);
        for (std::uint16_t i = 0; i < addresses; ++i) state.observedAddresses.push_back(in.string());
    }
    const std::uint16_t routers = in.u16();
    in.reserveFor(state.routers, routers, kMinRouter);
    for (std::uint16_t i = 0; i < routers; ++i) {
        Endpoint router;
        router.host = in.string();
        router.port = in.u16();
        state.routers.push_back(std::move(router));
    }
    if (version >= 4) {
        const std::uint16_t contacts = in.u16();
        in.reserveFor(state.routerContacts, contacts, kMinRouterContact);
        for (std::uint16_t i = 0; i < contacts; ++i) {
            KadContact contact;
            contact.id = in.raw(16);
            contact.address = in.string();
            contact.udpPort = in.u16();
            contact.tcpPort = in.u16();
            contact.version = in.u8();
            if (version >= 5) contact.udpKey = in.u32();
            state.routerContacts.push_back(std::move(contact));
        }
    }
    const std::uint16_t buckets = in.u16();
    in.reserveFor(state.buckets, buckets, kMinBucket);
    for (std::uint16_t i = 0; i < buckets; ++i) {
        RoutingTable::Bucket bucket;
        bucket.lastChanged = in.i64();
        bucket.live = readEntries(in);
        bucket.replacements = readEntries(in);
        state.buckets.push_back(std::move(bucket));
    }
    return state;
}

}  // namespace

// Every 16-bit count limit is checked before anything is written, so an oversized state throws
// instead of yielding a blob. A bad id or an over-long string also throws, and no result is
// returned.
std::string encodeKadState(const KadState& state) {
    checkKadHash(state.ownId);
    if (state.buckets.size() > 0xFFFF || state.routers.size() > 0xFFFF ||
        state.routerContacts.size() > 0xFFFF || state.observedAddresses.size() > 0xFFFF)
        throw ProtocolError("ED2K Kad routing state is too large.");

    std::string out(kMagic);
    out += le32(kVersion);
    out += state.ownId;
    for (std::int64_t value : {state.reservedTime, state.lastBucketRefresh, state.lastSelfLookup,
                               state.reserved1, state.reserved2, state.reserved3})
        out += le64(static_cast<std::uint64_t>(value));
    out += le32(state.reserved4);
    out += le32(state.udpKey);
    out += static_cast<char>(state.firewalled ? 1 : 0);
    out += le16(static_cast<std::uint16_t>(state.observedAddresses.size()));
    for (const auto& address : state.observedAddresses) writeString(out, address);
    out += le16(static_cast<std::uint16_t>(state.routers.size()));
    for (const auto& router : state.routers) {
        writeString(out, router.host);
        out += le16(router.port);
    }
    out += le16(static_cast<std::uint16_t>(state.routerContacts.size()));
    for (const auto& contact : state.routerContacts) {
        checkKadHash(contact.id);
        out += contact.id;
        writeString(out, contact.address);
        out += le16(contact.udpPort);
        out += le16(contact.tcpPort);
        out += static_cast<char>(contact.version);
        out += le32(contact.udpKey);
    }
    out += le16(static_cast<std::uint16_t>(state.buckets.size()));
    for (const auto& bucket : state.buckets) {
        out += le64(static_cast<std::uint64_t>(bucket.lastChanged));
        writeEntries(out, bucket.live);
        writeEntries(out, bucket.replacements);
    }
    return out;
}

bool decodeKadState(std::string_view bytes, KadState& state) {
    // A blob too short for the magic and version, or with a different prefix, is rejected before
    // any parsing.
    if (bytes.size() < kMagic.size() + 4 || bytes.substr(0, kMagic.size()) != kMagic) return false;
    const std::uint32_t version = loadLe32(bytes.substr(kMagic.size(), 4));
    // Accepts 1 and 3 through kVersion; 0, 2 and newer versions give false.
    if (version != 1 && (version < 3 || version > kVersion)) return false;
    try {
        Reader in(bytes.substr(kMagic.size() + 4));
        // Reading into a local leaves the caller's state unchanged if a read throws part way
        // through.
        KadState decoded = readState(in, version);
        if (!in.done()) return false;
        state = std::move(decoded);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quarn::ed2k
