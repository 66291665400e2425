/*
 * Starts copies of the program as Kad nodes, each in a member of a bridged network, and queries
 * them over JSON-RPC. KadService writes the chosen Kad id into a fresh state database before
 * launching, and keeps its arguments without the node list so that restart relaunches as a later
 * run would. KadCluster starts nodes in order: the first with no routers, each later one from a
 * nodes.dat naming the first. It stops at the first failure and keeps the reason in unavailable_.
 * waitForAll and describe then ask every node for its status over RPC.
 */
#include "support/KadCluster.h"

#include <thread>

#include "ed2k/StateStore.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"
#include "ed2k/kad/RoutingTable.h"
#include "support/WaitFor.h"

namespace quarn::test {

KadService::KadService(const BridgedNetwork& network, std::size_t member,
                       const std::vector<ed2k::KadContact>& routers, const std::string& kadId,
                       const std::vector<std::string>& extraArguments) {
    contact_.id = kadId;
    contact_.address = network.address(member);
    contact_.udpPort = kUdpPort;
    contact_.tcpPort = kTcpPort;
    contact_.version = ed2k::kadVersion;

    // The node takes its id from the saved state, as after an earlier run.
    std::filesystem::create_directories(dir_ / "state" / "ed2k");
    std::filesystem::create_directories(dir_ / "downloads");
    {
        ed2k::KadState state;
        state.ownId = kadId;
        // A fresh random UDP key is saved with the id, so only the id is fixed by the test.
        state.udpKey = ed2k::randomUdpKey();
        state.firewalled = true;
        // The block closes the store before RpcService launches the program on the same database.
        ed2k::StateStore store((dir_ / "state" / "ed2k" / "state.db").string());
        store.writeMeta("kad_state", ed2k::encodeKadState(state));
    }
    arguments_ = {"--dir=" + (dir_ / "downloads").string(),
                  "--log=" + (dir_ / "log").string(),
                  "--log-level=debug",
                  "--ed2k-listen-port=" + std::to_string(kTcpPort),
                  "--ed2k-udp-listen-port=" + std::to_string(kUdpPort),
                  "--ed2k-port-mapping=false"};
    arguments_.insert(arguments_.end(), extraArguments.begin(), extraArguments.end());
    launcher_ = network.launcher(member);
    // A copy, so the node list goes only into this first launch; restart uses arguments_ and runs
    // without it.
    std::vector<std::string> arguments = arguments_;
    // With no routers there is neither a nodes.dat nor the flag, as for node 0.
    if (!routers.empty()) {
        writeFile(dir_ / "nodes.dat", ed2k::writeNodesDat(routers));
        arguments.push_back("--ed2k-node-list=" + (dir_ / "nodes.dat").string());
    }
    rpc_ = std::make_unique<RpcService>(dir_.path(), arguments, launcher_);
}

void KadService::restart() {
    // The old program is stopped before the new one starts on the same directory and ports.
    rpc_.reset();
    rpc_ = std::make_unique<RpcService>(dir_.path(), arguments_, launcher_);
}

Json KadService::status() const {
    Json response = rpc_->call("quarn.getEd2kStatus");
    // A failed call or an error answer without "result" gives a null Json, which callers test with
    // is_object.
    return response.is_object() && response.contains("result") ? response["result"] : Json();
}

long KadService::nodeCount() const {
    const Json result = status();
    if (!result.is_object() || !result.contains("kadNodeCount")) return -1;
    // The count arrives as a string; std::stol throws if it is not numeric.
    return std::stol(result["kadNodeCount"].get<std::string>());
}

bool KadService::firewalled() const {
    const Json result = status();
    // An unreadable status, or one without "kadFirewalled", counts as firewalled.
    return !result.is_object() || result.value("kadFirewalled", true);
}

std::string KadService::log() const {
    return readFile(dir_ / "log");
}

Json KadService::downloadLink(const std::string& linkText, std::chrono::seconds bound) {
    return downloadLink(linkText, bound, {});
}

Json KadService::downloadLink(const std::string& linkText, std::chrono::seconds bound,
                              const std::function<void(const Json& status)>& watch) {
    const std::string gid =
        rpc().result("quarn.addUri", Json::array({Json::array({linkText}), Json{{"seed-time", "0"}}}));
    Json last;
    waitFor(
        [&] {
            Json now = rpc().call("quarn.tellStatus", {gid});
            if (!now.is_object() || !now.contains("result")) return false;
            last = now["result"];
            // A complete status ends the wait without being passed to watch.
            if (last["status"] == "complete") return true;
            if (watch) watch(last);
            return false;
        },
        bound);
    // The last status read: null if none was ever read, and not "complete" when the bound ran out.
    return last;
}

KadCluster::KadCluster(std::size_t count, std::vector<std::string> ids) : network_(count) {
    // The network could not be set up: no node is started and size() stays 0.
    if (!network_.unavailable().empty()) {
        unavailable_ = network_.unavailable();
        return;
    }
    // Pads with empty ids, which start makes random: count 3 with ids {"a"} gives {"a", "", ""}.
    ids.resize(std::max(ids.size(), count));
    // Stops at the first node that fails, so later members get no node.
    for (std::size_t i = 0; i < count && unavailable_.empty(); ++i) start(i, ids[i]);
}

std::size_t KadCluster::add(const std::string& id) {
    const std::size_t member = network_.add();
    if (!network_.unavailable().empty()) {
        unavailable_ = network_.unavailable();
        // On failure this is nodes_.size(), one past the last valid index.
        return nodes_.size();
    }
    start(member, id);
    return nodes_.size() - 1;
}

void KadCluster::start(std::size_t member, std::string id) {
    if (id.empty()) id = ed2k::randomKadId();
    std::vector<ed2k::KadContact> routers;
    // Every node after the first is pointed at node 0 only.
    if (!nodes_.empty()) routers.push_back(nodes_.front()->contact());
    nodes_.push_back(std::make_unique<KadService>(network_, member, routers, id));
    const std::string name = "node " + std::to_string(nodes_.size() - 1);
    // The failed node stays in nodes_; its log goes into the skip message.
    if (!nodes_.back()->ready())
        unavailable_ = name + " did not start:\n" + nodes_.back()->log();
    else if (!nodes_.back()->status().is_object())
        unavailable_ = name + " has no eD2k status:\n" + nodes_.back()->log();
}

bool KadCluster::waitForAll(const std::function<bool(KadService&)>& condition, std::chrono::seconds bound) {
    // Each look asks every node over RPC: a pause between rounds.
    return waitFor(
        [&] {
            // The first node that fails the condition ends the round after a 500 ms pause; a round
            // where all pass returns at once.
            for (auto& node : nodes_) {
                if (condition(*node)) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return false;
            }
            return true;
        },
        bound);
}

std::string KadCluster::describe() const {
    std::string out;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        out += "node " + std::to_string(i) + " at " + nodes_[i]->contact().address + ": " +
               nodes_[i]->status().dump() + "\n";
    return out;
}

}  // namespace quarn::test
