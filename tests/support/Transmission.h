#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace quarn::test {

// Where a Transmission program runs and what it may use. The default keeps
// it on 127.0.0.1 with uTP off; Transmission then accepts peers from 127.x
// but never dials one. In a network namespace of its own (`launcher` from a
// PeerNamespace or PeerNetwork) it dials the peers its tracker names.
struct TransmissionPlacement {
    std::vector<std::string> launcher;
    std::string address = "127.0.0.1";
    bool utp = false;
};

// transmission-daemon seeding one torrent whose data lies under `dataDir`,
// with the DHT, local discovery, peer exchange and port mapping off. It
// reads only version 1 torrents.
class TransmissionSeeder {
public:
    static constexpr const char* kProgram = "/usr/bin/transmission-daemon";
    static bool installed() { return std::filesystem::exists(kProgram); }

    // `workDir` receives its settings, watch directory and log.
    TransmissionSeeder(const std::filesystem::path& workDir, const std::string& torrentBytes,
                       const std::filesystem::path& dataDir, const TransmissionPlacement& placement = {});

    unsigned short peerPort() const { return peerPort_; }
    std::string endpoint() const { return address_ + ":" + std::to_string(peerPort_); }

private:
    std::string address_;
    unsigned short peerPort_;
    std::unique_ptr<ChildProcess> process_;
};

// transmission-cli downloading the torrent file `torrentPath` into
// `downloadDir`, with the DHT, local discovery, peer exchange and port
// mapping off; it seeds on once it has everything.
class TransmissionLeecher {
public:
    static constexpr const char* kProgram = "/usr/bin/transmission-cli";
    static bool installed() { return std::filesystem::exists(kProgram); }

    TransmissionLeecher(const std::filesystem::path& workDir, const std::filesystem::path& torrentPath,
                        const std::filesystem::path& downloadDir,
                        const TransmissionPlacement& placement = {});

    // It has checked every piece: its progress line says it seeds.
    bool complete() const;
    std::string log() const;

private:
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
