#include "support/Transmission.h"

#include "support/TempDir.h"

namespace quarn::test {

namespace {

// The settings file both programs read from their configuration directory.
std::filesystem::path writeConfig(const std::filesystem::path& dir, const TransmissionPlacement& placement,
                                  unsigned short peerPort) {
    std::filesystem::create_directories(dir);
    writeFile(dir / "settings.json",
              "{\"bind-address-ipv4\": \"" + placement.address +
                  "\", \"bind-address-ipv6\": \"::1\", \"dht-enabled\": false,"
                  " \"lpd-enabled\": false, \"pex-enabled\": false, \"port-forwarding-enabled\": false,"
                  " \"utp-enabled\": " +
                  (placement.utp ? "true" : "false") +
                  ", \"blocklist-enabled\": false, \"peer-port\": " + std::to_string(peerPort) +
                  ", \"rpc-enabled\": false, \"rpc-bind-address\": \"127.0.0.1\", \"rpc-port\": " +
                  std::to_string(freeLoopbackPort()) + ", \"message-level\": 1}\n");
    return dir;
}

std::vector<std::string> launched(const TransmissionPlacement& placement, std::vector<std::string> argv) {
    argv.insert(argv.begin(), placement.launcher.begin(), placement.launcher.end());
    return argv;
}

}  // namespace

TransmissionSeeder::TransmissionSeeder(const std::filesystem::path& workDir, const std::string& torrentBytes,
                                       const std::filesystem::path& dataDir,
                                       const TransmissionPlacement& placement)
    : address_(placement.address), peerPort_(freeLoopbackPort()) {
    auto config = writeConfig(workDir / "transmission-config", placement, peerPort_);
    auto watch = workDir / "transmission-watch";
    std::filesystem::create_directories(watch);
    process_ = std::make_unique<ChildProcess>(
        launched(placement,
                 {kProgram, "--foreground", "--config-dir", config.string(), "--download-dir",
                  dataDir.string(), "--watch-dir", watch.string(), "--encryption-preferred", "--no-dht",
                  "--no-lpd", "--no-portmap", "--peerport", std::to_string(peerPort_)}),
        (workDir / "transmission-daemon.log").string());
    writeFile(watch / "seeded.torrent", torrentBytes);
}

TransmissionLeecher::TransmissionLeecher(const std::filesystem::path& workDir,
                                         const std::filesystem::path& torrentPath,
                                         const std::filesystem::path& downloadDir,
                                         const TransmissionPlacement& placement)
    : log_(workDir / "transmission-cli.log") {
    unsigned short peerPort = freeLoopbackPort();
    auto config = writeConfig(workDir / "transmission-cli-config", placement, peerPort);
    process_ = std::make_unique<ChildProcess>(
        launched(placement, {kProgram, "--config-dir", config.string(), "--download-dir",
                             downloadDir.string(), "--encryption-preferred", "--no-portmap", "--port",
                             std::to_string(peerPort), torrentPath.string()}),
        log_.string());
}

bool TransmissionLeecher::complete() const {
    return log().find("Seeding") != std::string::npos;
}

std::string TransmissionLeecher::log() const {
    return readFile(log_);
}

}  // namespace quarn::test
