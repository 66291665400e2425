/*
 * Reads and writes nodes.dat contact lists. If parseNodesDat finds a nonzero first word, that word
 * is the count of a headerless file of short entries. A zero first word starts a header: the
 * version, an edition for version 3, then the count. Versions 2 and 3 with edition 0 use long
 * entries, whose extra bytes are skipped. writeNodesDat writes the header that matches version 0,
 * 2 or 3.
 */
#include "ed2k/kad/NodesDat.h"

#include <exception>

#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

// A long entry carries 8 bytes of the writer's UDP key for that node and a
// verified flag after the contact; neither means anything to another node.
constexpr std::size_t kLongEntry = kadContactSize + 9;

}  // namespace

std::optional<std::vector<KadContact>> parseNodesDat(std::string_view bytes) {
    try {
        std::uint64_t cursor = 0;
        if (bytes.size() < 4) return std::nullopt;
        std::uint32_t version = 0;
        std::uint32_t edition = 0;
        std::uint64_t count = readLe32(bytes, cursor);
        if (count == 0) {
            version = readLe32(bytes, cursor);
            // An unknown version leaves count at 0, so such a file parses only if it ends right
            // after the version word, giving no contacts.
            if (version >= 1 && version <= 3) {
                if (version == 3) edition = readLe32(bytes, cursor);
                count = readLe32(bytes, cursor);
            }
        }
        const bool longEntries = edition == 0 && (version == 2 || version == 3);
        const std::size_t entrySize = longEntries ? kLongEntry : kadContactSize;
        // This is checked before reserve, so a forged count cannot allocate beyond the bytes
        // present; count fits in 32 bits, so the product cannot overflow 64.
        if (bytes.size() - cursor < count * entrySize) return std::nullopt;

        std::vector<KadContact> contacts;
        contacts.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            KadContact contact = readKadContact(bytes, cursor);
            if (longEntries) cursor += kLongEntry - kadContactSize;
            // An invalid contact is dropped, but its bytes are still consumed, which keeps the
            // cursor on entry boundaries.
            if (isValidKadContact(contact)) contacts.push_back(std::move(contact));
        }
        if (cursor != bytes.size()) return std::nullopt;
        return contacts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string writeNodesDat(const std::vector<KadContact>& contacts, std::uint32_t version) {
    if (version != 0 && version != 2 && version != 3) throw ProtocolError("Unsupported nodes.dat version.");
    if (contacts.size() > 0xFFFFFFFFu) throw ProtocolError("Too many ED2K Kad contacts.");
    const auto count = static_cast<std::uint32_t>(contacts.size());
    std::string out;
    if (version == 0) {
        // Version 0 has no header: its first word is the count, so it cannot hold no contacts.
        if (count == 0) throw ProtocolError("A nodes.dat of version 0 needs a contact.");
        out = le32(count);
    } else if (version == 2) {
        out = le32(0) + le32(2) + le32(count);
    } else {
        // Edition 1 makes parseNodesDat read short entries, the same form this loop writes for
        // version 3.
        out = le32(0) + le32(3) + le32(1) + le32(count);
    }
    for (const KadContact& contact : contacts) {
        out += writeKadContact(contact);
        if (version == 2) out += std::string(8, '\0') + '\x01';
    }
    return out;
}

}  // namespace quarn::ed2k
