#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace quarn::test {

// transmission-daemon seeding one torrent whose data lies under `dataDir`,
// on 127.0.0.1 only, with the DHT, local discovery, peer exchange, uTP and
// port mapping off. It accepts peers from 127.x but never dials one, and it
// reads only version 1 torrents.
class TransmissionSeeder {
public:
    static constexpr const char* kProgram = "/usr/bin/transmission-daemon";
    static bool installed() { return std::filesystem::exists(kProgram); }

    // `workDir` receives its settings, watch directory and log.
    TransmissionSeeder(const std::filesystem::path& workDir, const std::string& torrentBytes,
                       const std::filesystem::path& dataDir);

    unsigned short peerPort() const { return peerPort_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(peerPort_); }

private:
    unsigned short peerPort_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
