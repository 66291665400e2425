#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ed2k/kad/KadContact.h"
#include "support/AmulePeer.h"
#include "support/NetworkNamespace.h"

namespace quarn::test {

// amuled nodes with Kad on (eD2k servers off), each in a member of its own
// of a bridged network, where our nodes can reach them. amuled keeps Kad
// contacts in 100.64.0.0/10, which is where bridged members live.
class AmuleKadNetwork {
public:
    // Adds `count` members to `network` and starts an amuled in each. `ids`
    // gives the Kad ids of the first ones (a node publishes and searches only
    // at ids that share their top 8 bits with the target); the rest draw
    // their own. `prepare` may put files into the shared folder of amuled i
    // before it starts.
    using Prepare = std::function<void(std::size_t i, const std::filesystem::path& shared)>;
    AmuleKadNetwork(BridgedNetwork& network, std::size_t count, std::vector<std::string> ids = {},
                    const Prepare& prepare = {});

    // Empty when every amuled runs; otherwise why not, for a skip message.
    const std::string& unavailable() const { return unavailable_; }
    std::size_t size() const { return peers_.size(); }
    AmulePeer& peer(std::size_t i) { return *peers_.at(i); }
    const std::string& address(std::size_t i) const { return addresses_.at(i); }
    // How a nodes.dat of ours names amuled i. Its Kad id is its own secret,
    // so the entry carries a made-up id and version 5: a node asks it in the
    // clear and learns the real id from the answer.
    ed2k::KadContact router(std::size_t i) const;
    std::vector<ed2k::KadContact> routers() const;
    // The Kad id amuled i gives in its answer to a bootstrap request sent
    // from member `from`; empty when it did not answer.
    std::string askId(std::size_t i, std::size_t from) const;
    // The Kad id amuled i runs with: the test's or one drawn for it.
    const std::string& id(std::size_t i) const { return ids_.at(i); }
    // amuled i as a contact with its real id, for a nodes.dat of another amuled's.
    ed2k::KadContact contact(std::size_t i) const;
    // Ends amuled i and starts it again on the same folders, as a user does
    // when it stalls, first writing a nodes.dat that names `others` (such as
    // our nodes) and every other amuled, so that it rejoins Kad at once
    // (amuled takes two contacts of one /24: `others` come first). False
    // when it did not come back. (peer(i).restart() would wait for its port
    // from outside its namespace.)
    bool restart(std::size_t i, const std::vector<ed2k::KadContact>& others = {});
    // Starts another node in amuled i's place, at its address and ports:
    // with Kad id `kadId` and `values` set in its configuration, and a
    // nodes.dat that names `others` and every other amuled.
    bool restartAs(std::size_t i, const std::vector<AmulePeer::ConfigValue>& values, const std::string& kadId,
                   const std::vector<ed2k::KadContact>& others = {});
    // Restarts of any amuled in this test process so far.
    static int restartsSoFar() { return AmulePeer::restartsSoFar(); }
    // An nftables rule in amuled i's namespace that drops every TCP packet
    // from `address` to it (our answers on its connections), to stall it on
    // purpose; false when nft failed. `allowTcp` removes the rule.
    bool dropTcpFrom(std::size_t i, const std::string& address);
    bool allowTcp(std::size_t i);
    // What amulecmd says of amuled i's Kad, such as "Connected (firewalled)"
    // or "Not running"; empty when it did not answer.
    std::string kadState(std::size_t i) const;
    // Logs of all of them, for a failure message.
    std::string logs() const;

private:
    BridgedNetwork& network_;
    std::vector<std::unique_ptr<AmulePeer>> peers_;
    std::vector<std::string> addresses_;
    std::vector<std::size_t> members_;
    std::vector<std::string> ids_;
    std::string unavailable_;
};

}  // namespace quarn::test
