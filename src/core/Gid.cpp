#include "core/Gid.h"

#include <fmt/format.h>

#include <random>

#include "core/Text.h"

namespace quarn {

Gid newGid() {
    // A function-local static gives the thread-safe one-time seeding; drawing is
    // left unlocked because only the event-loop thread draws.
    static std::mt19937_64 generator{std::random_device{}()};
    Gid gid = 0;
    while (gid == 0) gid = generator();
    return gid;
}

std::string formatGid(Gid gid) {
    return fmt::format("{:016x}", gid);
}

std::optional<Gid> parseGid(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    auto bytes = fromHex(text);
    if (!bytes) return std::nullopt;
    Gid value = 0;
    for (char b : *bytes) value = value << 8 | static_cast<unsigned char>(b);
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace quarn
