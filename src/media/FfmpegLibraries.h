#pragma once

namespace quarn::media {

// Loads FFmpeg's libavutil, libavcodec and libavformat (once per process);
// throws a Failure of kind `noLibraries` naming the first one that cannot be
// loaded. Any thread.
void loadLibraries();
// Whether all three load.
bool librariesAvailable() noexcept;

}  // namespace quarn::media
