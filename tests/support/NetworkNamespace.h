#pragma once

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

}  // namespace quarn::test
