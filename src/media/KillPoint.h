#pragma once

namespace quarn::media {

// For tests of crash safety: a process whose environment has
// TOVRELL_KILL_AT=<name> kills itself with SIGKILL where it reaches the
// point of that name, as a crash or a kill -9 there would end it. Without
// the variable it does nothing. Any thread.
void killPoint(const char* name) noexcept;

}  // namespace quarn::media
