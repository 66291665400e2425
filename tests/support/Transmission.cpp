#include "support/Transmission.h"

#include "support/TempDir.h"

namespace quarn::test {

TransmissionSeeder::TransmissionSeeder(const std::filesystem::path& workDir, const std::string& torrentBytes,
                                       const std::filesystem::path& dataDir)
    : peerPort_(freeLoopbackPort()) {
    auto config = workDir / "transmission-config";
    auto watch = workDir / "transmission-watch";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(watch);
    writeFile(config / "settings.json",
              "{\"bind-address-ipv4\": \"127.0.0.1\", \"bind-address-ipv6\": \"::1\", \"dht-enabled\": false,"
              " \"lpd-enabled\": false, \"pex-enabled\": false, \"port-forwarding-enabled\": false,"
              " \"utp-enabled\": false, \"blocklist-enabled\": false, \"peer-port\": " +
                  std::to_string(peerPort_) +
                  ", \"rpc-enabled\": false, \"rpc-bind-address\": \"127.0.0.1\", \"rpc-port\": " +
                  std::to_string(freeLoopbackPort()) + ", \"message-level\": 1}\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProgram, "--foreground", "--config-dir", config.string(), "--download-dir",
                                 dataDir.string(), "--watch-dir", watch.string(), "--encryption-preferred",
                                 "--no-dht", "--no-lpd", "--no-portmap", "--peerport",
                                 std::to_string(peerPort_)},
        (workDir / "transmission-daemon.log").string());
    writeFile(watch / "seeded.torrent", torrentBytes);
}

}  // namespace quarn::test
