#pragma once

#include <cstdint>
#include <filesystem>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace quarn::test {

// The options that keep tovrell's BitTorrent session on 127.0.0.1 with the
// DHT, local discovery and port mapping off, listening on `port`.
std::vector<std::pair<std::string, std::string>> loopbackBtOptions(unsigned short port);

// A second libtorrent session in the test process, on 127.0.0.1 only, with
// the DHT, local discovery, UPnP and NAT-PMP off: the peer that tovrell
// downloads from or uploads to.
class BtPeer {
public:
    BtPeer();
    ~BtPeer();
    BtPeer(const BtPeer&) = delete;
    BtPeer& operator=(const BtPeer&) = delete;

    unsigned short port() const;
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
    // Adds a torrent whose data lies under `saveDir`; `seed` skips the check.
    lt::torrent_handle add(const std::string& torrentBytes, const std::filesystem::path& saveDir, bool seed);
    // Payload bytes this session has sent for the torrent.
    std::int64_t uploaded(const lt::torrent_handle& handle) const;
    // The pieces that peers of the torrent told this session they have, in
    // order: a downloader tells so once a piece passed its hash check.
    std::vector<int> piecesPeersHave(const lt::torrent_handle& handle) const;
    void setUploadLimit(int bytesPerSecond);
    lt::session& session() { return *session_; }

private:
    std::unique_ptr<lt::session> session_;
};

// The Python tracker of tests/support on a free port of `address`.
class BtTracker {
public:
    explicit BtTracker(const std::string& address = "127.0.0.1");
    std::string announceUrl() const;
    // The "ip:port" peers the tracker knows for a 40-digit info hash.
    std::vector<std::string> peers(const std::string& infoHash) const;

private:
    std::string address_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
