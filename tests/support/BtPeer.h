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

// The Python tracker of tests/support on a free port of `address`. A
// `paired` one answers each announce together with another peer's of the
// same torrent (waiting a few seconds for one), so that both hear of each
// other at the same moment. Peers announce again after `interval` seconds;
// one that still needs data hears only of the seeds, or of `everyone`.
class BtTracker {
public:
    explicit BtTracker(const std::string& address = "127.0.0.1", bool paired = false, int interval = 2,
                       bool everyone = false);
    std::string announceUrl() const;
    // The "ip:port" peers the tracker knows for a 40-digit info hash.
    std::vector<std::string> peers(const std::string& infoHash) const;

private:
    std::string address_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// A libtorrent seeder in a process of its own (tests/support/bt_seeder.py),
// TCP only on 127.0.0.1: it announces its torrents to `tracker` ("-": to
// none) every few seconds and dials the peers it hears of. It writes what it
// sees of each peer connection to the events file in `dir`. Started inside a
// network namespace, it runs there.
class BtSeeder {
public:
    struct Options {
        unsigned short port = 0;  // 0: any free one
        bool onePerAddress = false;
        std::string address = "127.0.0.1";
        // Downloads into the data directories instead.
        bool leech = false;
        // "ip:port" peers it dials from the start, as a magnet's "x.pe".
        std::vector<std::string> peers;
        int uploadLimit = 0;    // bytes per second; 0: none
        int downloadLimit = 0;  // bytes per second; 0: none
        // libtorrent's own log of each connection, to peer.log in `dir`.
        bool peerLog = false;
    };
    // Each torrent is a .torrent file and the directory its data lies in.
    BtSeeder(const std::filesystem::path& dir, const std::string& tracker,
             const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& torrents,
             Options options);

    unsigned short port() const { return port_; }

    // For the torrent with the 40-digit info hash `hash`: whether a
    // connection was made while no earlier one was left (the peer was
    // reached again, not kept), and the most connections it had at once.
    // Dials of the seeder that never connected are left out.
    bool reconnected(const std::string& hash) const;
    int mostAtOnce(const std::string& hash) const;
    // Whether every connection of that torrent has closed.
    bool settled(const std::string& hash) const;
    // Whether all the torrent's data is there.
    bool finished(const std::string& hash) const;
    // Has it dial `endpoint` ("ip:port") now, within a second.
    void dial(const std::string& endpoint) const;
    // Whether a connection with a peer at `address` passed the handshake.
    bool met(const std::string& hash, const std::string& address) const;
    // Its connections opened and closed, a line each, for messages.
    std::string history(const std::string& hash) const;

private:
    struct Event {
        std::string kind;
        std::string peer;
        std::string reason;
    };
    std::vector<Event> established(const std::string& hash) const;

    std::filesystem::path dir_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
