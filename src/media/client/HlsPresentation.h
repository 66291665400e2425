#pragma once

#include <memory>

#include "media/client/Presentation.h"

namespace quarn::media::client {

// An HLS presentation over a fetched master or media playlist.
std::unique_ptr<Presentation> openHls(Fetcher& fetcher, const Fetched& manifest, const Clock& clock,
                                      const OpenOptions& options);

}  // namespace quarn::media::client
