#include "support/AmulePeer.h"

#include <filesystem>

namespace quarn::test {

bool AmulePeer::installed() {
    return std::filesystem::exists(kProgram);
}

AmulePeer::AmulePeer() {
    tcpPort_ = freeLoopbackPort();
    udpPort_ = freeLoopbackPort();
    unsigned short ecPort = freeLoopbackPort();
    std::filesystem::create_directories(dir_ / "Temp");
    std::filesystem::create_directories(dir_ / "Incoming");
    std::string config =
        "[eMule]\nPort=" + std::to_string(tcpPort_) + "\nUDPPort=" + std::to_string(udpPort_) +
        "\nUDPEnable=1\nNick=peer\nConnectToKad=0\nConnectToED2K=0\nAutoconnect=0\nReconnect=0\n"
        "FilterLanIPs=0\nIPFilterAutoLoad=0\nIPFilterClients=0\nIPFilterServers=0\n"
        "Address=127.0.0.1\nUPnPEnabled=0\nTempDir=" +
        (dir_ / "Temp").string() + "\nIncomingDir=" + (dir_ / "Incoming").string() +
        "\n[ExternalConnect]\nAcceptExternalConnections=1\n"
        // amuled will not start without a remote-control password; its port
        // listens on loopback only, for the test's lifetime.
        "ECPassword=5f4dcc3b5aa765d61d8327deb882cf99\nECAddress=127.0.0.1\nECPort=" +
        std::to_string(ecPort) + "\n[UPnP]\nUPnPEnabled=0\n";
    writeFile(dir_ / "amule.conf", config);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProgram, "--config-dir=" + dir_.path().string()},
        (dir_ / "amuled.log").string());
    running_ = waitForPort(tcpPort_, *process_);
}

std::string AmulePeer::log() const {
    return readFile(dir_ / "amuled.log");
}

}  // namespace quarn::test
