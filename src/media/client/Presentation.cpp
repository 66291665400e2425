/*
 * Opens a presentation by fetching the manifest once and choosing a reader from its body. HLS is
 * chosen when the text looks like a playlist, else DASH for an MPD. Smooth Streaming and anything
 * else end in ManifestError.
 */
#include "media/client/Presentation.h"

#include "media/client/DashManifest.h"
#include "media/client/DashPresentation.h"
#include "media/client/HlsPlaylist.h"
#include "media/client/HlsPresentation.h"

namespace quarn::media::client {

std::unique_ptr<Presentation> Presentation::open(Fetcher& fetcher, const std::string& url,
                                                 OpenOptions options) {
    // The wall clock's offset is taken once, when the first presentation opens.
    static const SystemClock systemClock;
    const Clock& clock = options.clock ? *options.clock : systemClock;
    // Group -1 marks the manifest as no group's resource. With SessionFetcher this means no cached
    // copy is reused and a 404 stays a failure.
    Fetched manifest = fetcher.fetch(resolveUrl(url, {}), 0, -1, Resource::Manifest, -1);
    // A fetcher that reports no final URL leaves the requested one.
    if (manifest.url.empty()) manifest.url = url;
    if (looksLikeHls(manifest.body)) return openHls(fetcher, manifest, clock, options);
    switch (xmlManifestKind(manifest.body)) {
        case XmlManifestKind::Mpd:
            return openDash(fetcher, manifest, clock, options);
        case XmlManifestKind::SmoothStreaming:
            throw ManifestError("Smooth Streaming is not supported");
        case XmlManifestKind::Other:
            break;
    }
    throw ManifestError("Not an HLS playlist or DASH manifest");
}

}  // namespace quarn::media::client
