#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "ed2k/kad/KadContact.h"
#include "support/NetworkNamespace.h"
#include "support/RpcService.h"
#include "support/TempDir.h"

namespace quarn::test {

// One copy of the program as a Kad node in a member of a bridged network:
// eD2k TCP port 4662 and UDP port 4672 on that member's address, no server,
// port mapping off, and the Kad id the test chose (written to its saved
// state before it starts).
class KadService {
public:
    static constexpr std::uint16_t kTcpPort = 4662;
    static constexpr std::uint16_t kUdpPort = 4672;

    // `routers` go into a nodes.dat given as "ed2k-node-list"; none: no list.
    KadService(const BridgedNetwork& network, std::size_t member,
               const std::vector<ed2k::KadContact>& routers, const std::string& kadId,
               const std::vector<std::string>& extraArguments = {});
    KadService(const KadService&) = delete;
    KadService& operator=(const KadService&) = delete;

    bool ready() const { return rpc_ && rpc_->ready(); }
    // The node as others name it in a nodes.dat.
    const ed2k::KadContact& contact() const { return contact_; }
    // "quarn.getEd2kStatus"; the first call starts the eD2k network and the node with it.
    Json status() const;
    // "kadNodeCount", or -1 when the status could not be read.
    long nodeCount() const;
    bool firewalled() const;
    RpcService& rpc() { return *rpc_; }
    // The program's process, for its figures in /proc.
    pid_t pid() const { return rpc_->pid(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Its log file (debug level).
    std::string log() const;
    // Stops the program and starts it again on the same state directory, with
    // no node list, as a user's next run; the log goes on in the same file.
    void restart();
    // Adds an eD2k link by "quarn.addUri" (no seeding after) and waits up to
    // `bound` for it to end; returns its last status ("status" "complete"
    // when it did).
    Json downloadLink(const std::string& linkText, std::chrono::seconds bound);
    // The same, handing each status it reads to `watch`, such as an
    // AmuleStallWatch on "completedLength".
    Json downloadLink(const std::string& linkText, std::chrono::seconds bound,
                      const std::function<void(const Json& status)>& watch);

private:
    TempDir dir_;
    ed2k::KadContact contact_;
    std::vector<std::string> arguments_;  // without the node list
    std::vector<std::string> launcher_;
    std::unique_ptr<RpcService> rpc_;
};

// `count` Kad nodes on one bridge: node 0 starts alone, the others from a
// nodes.dat that names node 0, and each network is started at once. `ids`
// gives the Kad ids of the first nodes; the rest are random. Members can be
// added to `network()` for other peers, such as amuled.
class KadCluster {
public:
    explicit KadCluster(std::size_t count, std::vector<std::string> ids = {});

    // Empty when the nodes run; otherwise why not, for a skip message.
    const std::string& unavailable() const { return unavailable_; }
    BridgedNetwork& network() { return network_; }
    std::size_t size() const { return nodes_.size(); }
    KadService& node(std::size_t i) { return *nodes_.at(i); }
    // One more node, in a new member, from a nodes.dat that names node 0; its index.
    // Sets `unavailable` when it does not start.
    std::size_t add(const std::string& id = {});
    // Waits (bounded) until `condition` holds for every node; false when it did not.
    bool waitForAll(const std::function<bool(KadService&)>& condition, std::chrono::seconds bound);
    // Every node's status, for a failure message.
    std::string describe() const;

private:
    void start(std::size_t member, std::string id);

    BridgedNetwork network_;
    std::vector<std::unique_ptr<KadService>> nodes_;
    std::string unavailable_;
};

}  // namespace quarn::test
