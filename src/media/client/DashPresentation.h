#pragma once

#include <memory>

#include "media/client/Presentation.h"

namespace quarn::media::client {

// A DASH presentation over a fetched MPD.
std::unique_ptr<Presentation> openDash(Fetcher& fetcher, const Fetched& manifest, const Clock& clock,
                                       const OpenOptions& options);

}  // namespace quarn::media::client
