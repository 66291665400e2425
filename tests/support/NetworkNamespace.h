#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::test {

// Moves the calling thread into a new, empty network namespace and runs
// `setup` (shell commands: links, addresses, routes) inside it, so a test
// can make interfaces without touching the host's network. Processes the
// thread starts inherit the namespace. The thread goes back to the host's
// namespace at the end. Needs root.
class PrivateNetwork {
public:
    explicit PrivateNetwork(const std::string& setup = "ip link set lo up");
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ready() const { return ready_; }

private:
    int host_ = -1;
    bool entered_ = false;
    bool ready_ = false;
};

// A second, named network namespace joined to the caller's by a veth pair:
// `address` on the caller's end and `peerAddress` on the far end (one /24).
// For a peer program that refuses loopback sources: it runs in there and
// reaches the caller at `address`. Removed with its interfaces at the end.
class PeerNamespace {
public:
    PeerNamespace(const std::string& address, const std::string& peerAddress);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // False when namespaces cannot be made here (no root, no CAP_SYS_ADMIN,
    // no iproute2).
    bool ready() const { return ready_; }
    // The command line prefix that runs a program inside the namespace.
    std::vector<std::string> launcher() const;

private:
    std::string name_;
    bool made_ = false;
    bool ready_ = false;
};

// Both of the above for a peer program that needs an address of its own: the
// calling thread in a private namespace holding `address`, the peer's
// namespace holding `peerAddress`, joined by a veth pair and no other route,
// so nothing the peer sends can leave the machine.
class PeerNetwork {
public:
    PeerNetwork(const std::string& address, const std::string& peerAddress);
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    // Empty when both namespaces stand; otherwise why not, for a skip message.
    const std::string& unavailable() const { return unavailable_; }
    std::vector<std::string> launcher() const { return peer_->launcher(); }

private:
    std::string unavailable_;
    std::optional<PrivateNetwork> network_;
    std::optional<PeerNamespace> peer_;
};

// Network namespaces on one bridge, for several peers that each need an
// address of their own: every member has one address of a /24 in the shared
// address space 100.64.0.0/10 and no route but the bridge, so nothing can
// leave. The bridge sits in a namespace of its own; the caller's network is
// untouched. Names differ for each test process; all is removed at the end.
// Needs root.
class BridgedNetwork {
public:
    explicit BridgedNetwork(std::size_t members = 0);
    ~BridgedNetwork();
    BridgedNetwork(const BridgedNetwork&) = delete;
    BridgedNetwork& operator=(const BridgedNetwork&) = delete;

    // Empty when the network stands; otherwise why not, for a skip message.
    const std::string& unavailable() const { return unavailable_; }
    // One more member; its index. Sets `unavailable` when it cannot be made.
    std::size_t add();
    std::size_t size() const { return members_.size(); }
    const std::string& address(std::size_t member) const { return addresses_.at(member); }
    // The command line prefix that runs a program inside a member.
    std::vector<std::string> launcher(std::size_t member) const;
    // Runs `work` on the calling thread inside a member's namespace; sockets
    // it opens stay there afterwards.
    void inside(std::size_t member, const std::function<void()>& work) const;
    // Same inside the bridge's namespace, where member i's link is `link(i)`:
    // a packet socket there sees everything that member sends and receives.
    void insideBridge(const std::function<void()>& work) const;
    static std::string link(std::size_t member) { return "m" + std::to_string(member); }

private:
    std::string prefix_;  // "100.x.y."
    std::string hub_;
    std::vector<std::string> members_;
    std::vector<std::string> addresses_;
    std::string unavailable_;
};

// Every namespace made here is named "tovrell-KIND-PID-N" after the test
// process that made it. One killed outright leaves its namespaces behind, with
// its bridge and veth pairs and whatever still runs in them: those whose maker
// is gone are killed and removed. Done once by the first namespace a test
// process makes; returns how many were removed.
int sweepOrphanNamespaces();

// Two addresses of one /24 in the shared address space 100.64.0.0/10 (never
// routed on the Internet, and kept by peers that drop private addresses),
// different for each test process.
std::pair<std::string, std::string> sharedAddressPair();

}  // namespace quarn::test
