#pragma once

#include "media/client/SessionFetcher.h"

namespace quarn::media {

class Transport;

// The client's resource fetch over the download's transport: its cache, caps,
// retries and address rules apply to every manifest, playlist and index the
// client reads. Worker thread only, like the transport.
class TransportSource : public client::ResourceSource {
public:
    explicit TransportSource(Transport& transport) : transport_(transport) {}

    // An HTTP failure comes out as client::FetchError with its status, so the
    // client's live rules can tell a 404 apart; everything else propagates.
    client::ResourceFile fetchResource(const std::string& url, std::int64_t first, std::int64_t last,
                                       bool reuse, Resource kind) override;

private:
    Transport& transport_;
};

}  // namespace quarn::media
