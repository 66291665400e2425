#pragma once

// Kad ids: 16 bytes in Kad byte order, read as four little-endian 32-bit
// words with word 0 the most significant in distances. Pure functions: safe
// on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ed2k/ProtocolError.h"

namespace quarn::ed2k {

// Throws "Bad ED2K Kad id length." unless `id` is 16 bytes.
void checkKadId(std::string_view id);
// Throws "Bad ED2K hash length." unless `id` is 16 bytes; for ids being written.
void checkKadHash(std::string_view id);

// Each 4-byte group reversed: an MD4 hash read as big-endian words becomes the
// Kad id with those words. Its own inverse.
std::string kadIdFromHash(std::string_view hash);
std::string hashFromKadId(std::string_view id);

// Word i of an id (no length check: the caller passes 16 bytes).
std::uint32_t kadWord(std::string_view id, int i);
using KadDistance = std::array<std::uint32_t, 4>;
KadDistance kadDistance(std::string_view a, std::string_view b);
// Whether `a` is closer to `target` than `b`.
bool kadCloser(std::string_view target, std::string_view a, std::string_view b);

// Whether two ids share the tolerance zone: their first words differ by an XOR
// below 2^24. Ids that are not 16 bytes never do.
bool withinTolerance(std::string_view a, std::string_view b);

// Secret or unguessable values (an own id, a firewall check id, the UDP key
// secret) come from the system generator, never from a seeded one.
std::string randomKadId();
// Never 0: 0 means "no key" on the wire.
std::uint32_t randomUdpKey();

}  // namespace quarn::ed2k
