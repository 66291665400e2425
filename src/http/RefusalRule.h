#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace quarn::http {

// How a connection that brought no data ended looks like a server turning
// it away: an overload answer (429, 503), a close or reset before any answer,
// a refused connect, an SSH greeting withheld.
bool looksRefused(CURLcode result, int status, const std::string& text);

// What a server's other connections showed when one of its connections was
// turned away.
struct RefusalContext {
    int serving = 0;  // its connections delivering data now
    // Nanoseconds since one of its connections was cut after it had brought
    // data; negative when none was.
    std::int64_t sinceCut = -1;
};

// Connections cut this recently mean that the server is going down or coming
// back: a restart, not a cap.
inline constexpr std::int64_t kRestartWindow = 2'000'000'000;

// Connections of the server were cut moments ago.
bool restarting(const RefusalContext& context);

// A refusal is the server's limit on connections per client only while others
// deliver and none of them was cut moments ago: a server that stops drops
// those it serves and refuses new ones until it is back, and the connections
// whose drop is not handled yet still count as delivering. A restart is waited
// out like any failure (a brief back-off), leaving the connection count alone.
bool refusalIsCap(const RefusalContext& context);

}  // namespace quarn::http
