#pragma once

#include <cstdint>
#include <string>

#include "ed2k/Link.h"

namespace quarn::ed2k {

// What the Network, its server session and the peers ask of one eD2k
// download while it is registered with the Network; the eD2k download task
// provides it.
class Download {
public:
    virtual ~Download() = default;

    // The 16-byte MD4 file hash, the size and the name of the file link.
    virtual const std::string& fileHash() const = 0;
    virtual std::uint64_t fileSize() const = 0;
    virtual const std::string& fileName() const = 0;
    // Still fetching data (offered files are marked as incomplete).
    virtual bool isDownloading() const = 0;
    // Has a verified part that may be offered to others.
    virtual bool canShare() const = 0;
    // `origin`: 0 the link, 1 a server, 2 Kad, 3 source exchange.
    virtual void addSource(const Endpoint& endpoint, std::uint32_t clientId, const Endpoint& server,
                           int origin) = 0;
};

}  // namespace quarn::ed2k
