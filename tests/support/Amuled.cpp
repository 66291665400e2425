/*
 * Runs amuled as a peer confined to loopback. The constructor takes three free ports and writes a
 * preferences file carrying the user hash. It also writes a configuration that turns off every
 * outside connection, then starts the daemon and waits for its TCP port. log joins the daemon's
 * console output with the logfile it keeps in its configuration folder.
 */
#include "support/Amuled.h"

#include <unistd.h>

#include <stdexcept>

#include "core/Text.h"
#include "ed2k/Obfuscation.h"

namespace quarn::test {

bool Amuled::installed() {
    return ::access(binary, X_OK) == 0;
}

Amuled::Amuled(const std::string& userHash) : userHash_(userHash) {
    // Only the TCP port is kept; the UDP and EC ports go into the configuration alone.
    tcpPort_ = freeLoopbackPort();
    unsigned short udpPort = freeLoopbackPort();
    unsigned short ecPort = freeLoopbackPort();
    // Temp, Incoming, the logfile and both settings files all live under this folder, inside the
    // temporary directory.
    auto config = dir_ / "config";
    std::filesystem::create_directories(config);
    // A version byte, then the user hash.
    writeFile(config / "preferences.dat", "\x14" + userHash);
    // Everything that could reach another address is off. External
    // connections must be accepted or amuled exits at once; they stay on
    // loopback behind a random password.
    writeFile(config / "amule.conf",
              "[eMule]\n"
              "Nick=test peer\n"
              "Address=127.0.0.1\n"
              "Port=" +
                  std::to_string(tcpPort_) + "\n" + "UDPPort=" + std::to_string(udpPort) + "\n" +
                  "UDPEnable=0\n"
                  "Autoconnect=0\n"
                  "Reconnect=0\n"
                  "ConnectToKad=0\n"
                  "ConnectToED2K=0\n"
                  "Serverlist=0\n"
                  "AddServerListFromServer=0\n"
                  "AddServerListFromClient=0\n"
                  "UPnPEnabled=0\n"
                  "NewVersionCheck=0\n"
                  "GeoIPEnabled=0\n"
                  "IPFilterAutoLoad=0\n"
                  "FilterLanIPs=0\n"
                  "ParanoidFiltering=0\n"
                  "KadNodesUrl=\n"
                  "Ed2kServersUrl=\n"
                  "TempDir=" +
                  (config / "Temp").string() + "\n" + "IncomingDir=" + (config / "Incoming").string() + "\n" +
                  "[ExternalConnect]\n"
                  "AcceptExternalConnections=1\n"
                  "ECAddress=127.0.0.1\n"
                  "ECPort=" +
                  std::to_string(ecPort) + "\n" +
                  "ECPassword=" + toHex(ed2k::md5(toHex(ed2k::randomBytes(16)))) + "\n" +
                  "UPnPECEnabled=0\n"
                  "IpFilterClients=0\n"
                  "IpFilterServers=0\n"
                  "[WebServer]\n"
                  "Enabled=0\n"
                  "UPnPWebServerEnabled=0\n"
                  "[Obfuscation]\n"
                  "IsClientCryptLayerSupported=1\n"
                  "IsCryptLayerRequested=0\n"
                  "IsClientCryptLayerRequired=0\n");
    // The EC password is the hex MD5 of hex random bytes, new on each run. -c gets the folder with
    // a trailing slash, and console output goes to amuled.log.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary, "-c", config.string() + "/"},
                                              (dir_ / "amuled.log").string());
    // On failure the exception carries both logs.
    if (!waitForPort(tcpPort_, *process_)) throw std::runtime_error("amuled did not start:\n" + log());
}

Amuled::~Amuled() = default;

std::string Amuled::log() const {
    std::error_code ec;
    // Without amuled.log nothing is read; the error_code overload of exists does not throw.
    if (!std::filesystem::exists(dir_ / "amuled.log", ec)) return {};
    return readFile(dir_ / "amuled.log") + readFile(dir_ / "config" / "logfile");
}

}  // namespace quarn::test
