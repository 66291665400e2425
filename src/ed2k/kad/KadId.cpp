/*
 * Converts between eD2k hashes and Kad ids, measures XOR distance between ids word by word, and
 * makes random ids and UDP keys.
 */
#include "ed2k/kad/KadId.h"

#include "ed2k/Obfuscation.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

void checkKadId(std::string_view id) {
    if (id.size() != 16) throw ProtocolError("Bad ED2K Kad id length.");
}

void checkKadHash(std::string_view id) {
    if (id.size() != 16) throw ProtocolError("Bad ED2K hash length.");
}

std::string kadIdFromHash(std::string_view hash) {
    checkKadHash(hash);
    std::string id(16, '\0');
    // (i & ~3) picks the group and 3 - (i & 3) reverses within it: bytes 0..3 come from 3..0,
    // bytes 4..7 from 7..4. Swapping twice restores the input, so hashFromKadId reuses this.
    for (int i = 0; i < 16; ++i) id[i] = hash[(i & ~3) + 3 - (i & 3)];
    return id;
}

std::string hashFromKadId(std::string_view id) {
    return kadIdFromHash(id);
}

std::uint32_t kadWord(std::string_view id, int i) {
    return loadLe32(id.substr(4 * i, 4));
}

KadDistance kadDistance(std::string_view a, std::string_view b) {
    KadDistance d{};
    // std::array compares lexicographically, so word 0 decides distance order first.
    for (int i = 0; i < 4; ++i) d[i] = kadWord(a, i) ^ kadWord(b, i);
    return d;
}

bool kadCloser(std::string_view target, std::string_view a, std::string_view b) {
    return kadDistance(target, a) < kadDistance(target, b);
}

bool withinTolerance(std::string_view a, std::string_view b) {
    if (a.size() != 16 || b.size() != 16) return false;
    // Only the first word counts: ids whose first words share their top 8 bits are within
    // tolerance.
    return (kadWord(a, 0) ^ kadWord(b, 0)) < (1u << 24);
}

std::string randomKadId() {
    return randomBytes(16);
}

std::uint32_t randomUdpKey() {
    for (;;) {
        // Draws again until the key is nonzero.
        if (std::uint32_t key = loadLe32(randomBytes(4))) return key;
    }
}

}  // namespace quarn::ed2k
