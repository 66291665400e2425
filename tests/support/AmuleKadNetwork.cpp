#include "support/AmuleKadNetwork.h"

#include "core/Text.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/kad/KadId.h"
#include "support/TempDir.h"

namespace quarn::test {

AmuleKadNetwork::AmuleKadNetwork(BridgedNetwork& network, std::size_t count) {
    if (!AmulePeer::installed()) {
        unavailable_ = "amuled is missing: install the package amule-daemon";
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t member = network.add();
        if (!network.unavailable().empty()) {
            unavailable_ = network.unavailable();
            return;
        }
        AmulePlacement placement;
        placement.launcher = network.launcher(member);
        placement.address = network.address(member);
        // amuled seeds its user hash from the clock: two started within a
        // second would share one.
        const std::string userHash = ed2k::randomBytes(16);
        // It waits for its port from inside its own namespace.
        network.inside(member, [&] {
            peers_.push_back(std::make_unique<AmulePeer>(
                userHash, nullptr, "ConnectToKad=1\nAutoconnect=1\nConnectToED2K=0", std::move(placement)));
        });
        addresses_.push_back(network.address(member));
        if (!peers_.back()->running()) {
            unavailable_ = "amuled did not start:\n" + peers_.back()->log();
            return;
        }
    }
}

ed2k::KadContact AmuleKadNetwork::router(std::size_t i) const {
    ed2k::KadContact contact;
    contact.id = ed2k::randomKadId();
    contact.address = addresses_.at(i);
    contact.udpPort = peers_.at(i)->udpPort();
    contact.tcpPort = peers_.at(i)->tcpPort();
    contact.version = 5;
    return contact;
}

std::vector<ed2k::KadContact> AmuleKadNetwork::routers() const {
    std::vector<ed2k::KadContact> out;
    for (std::size_t i = 0; i < peers_.size(); ++i) out.push_back(router(i));
    return out;
}

std::string AmuleKadNetwork::kadState(std::size_t i) const {
    const std::string out = peers_.at(i)->command("status");
    const auto at = out.find("Kad: ");
    if (at == std::string::npos) return {};
    return out.substr(at + 5, out.find('\n', at) - at - 5);
}

std::string AmuleKadNetwork::logs() const {
    std::string out;
    for (std::size_t i = 0; i < peers_.size(); ++i)
        out += "amuled at " + addresses_[i] + ":\n" + peers_[i]->log() +
               readFile(peers_[i]->configDir() / "logfile") + "\n";
    return out;
}

}  // namespace quarn::test
