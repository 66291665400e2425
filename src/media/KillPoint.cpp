#include "media/KillPoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace quarn::media {

void killPoint(const char* name) noexcept {
    // Read once: the environment is not read while other threads may change it.
    static const char* const at = std::getenv("TOVRELL_KILL_AT");
    if (at && std::strcmp(at, name) == 0) std::raise(SIGKILL);
}

}  // namespace quarn::media
