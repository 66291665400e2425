#include "support/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quarn::test {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::string& setup) {
    host_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    ready_ = std::system(setup.c_str()) == 0;
}

PrivateNetwork::~PrivateNetwork() {
    if (entered_) ::setns(host_, CLONE_NEWNET);
    if (host_ >= 0) ::close(host_);
}

PeerNamespace::PeerNamespace(const std::string& address, const std::string& peerAddress) {
    static std::atomic<int> made{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(made++);
    name_ = "tovrell-test-" + id;
    if (::access(kIp, X_OK) != 0) return;
    made_ = run(std::string(kIp) + " netns add " + name_);
    if (!made_) return;
    // Interface names hold at most 15 characters; the pid keeps them apart
    // from those of other test processes that share our namespace.
    const std::string near = "tvn" + id;
    const std::string far = "tvf" + id;
    const std::string ip = kIp;
    ready_ = run(ip + " link add " + near + " type veth peer name " + far + " netns " + name_) &&
             run(ip + " addr add " + address + "/24 dev " + near) && run(ip + " link set " + near + " up") &&
             run(ip + " -n " + name_ + " addr add " + peerAddress + "/24 dev " + far) &&
             run(ip + " -n " + name_ + " link set " + far + " up") &&
             run(ip + " -n " + name_ + " link set lo up");
    if (!ready_) run(ip + " link del " + near);
}

PeerNamespace::~PeerNamespace() {
    // Deleting the namespace deletes its end of the pair, and so both ends.
    if (made_) run(std::string(kIp) + " netns del " + name_);
}

std::vector<std::string> PeerNamespace::launcher() const {
    return {kIp, "netns", "exec", name_};
}

PeerNetwork::PeerNetwork(const std::string& address, const std::string& peerAddress) {
    if (::access(kIp, X_OK) != 0) {
        unavailable_ = "ip is missing: install the package iproute2";
        return;
    }
    if (::geteuid() != 0) {
        unavailable_ = "network namespaces need root";
        return;
    }
    network_.emplace();
    if (!network_->ready()) {
        unavailable_ = "network namespaces are not available here (unshare failed)";
        return;
    }
    peer_.emplace(address, peerAddress);
    if (!peer_->ready())
        unavailable_ = "network namespaces are not available here (ip netns add or a veth pair failed)";
}

std::pair<std::string, std::string> sharedAddressPair() {
    // 100.64.0.0/10 holds 2^14 /24 networks.
    const unsigned n = static_cast<unsigned>(::getpid()) % (1u << 14);
    const std::string prefix = "100." + std::to_string(64 + n / 256) + "." + std::to_string(n % 256) + ".";
    return {prefix + "1", prefix + "2"};
}

}  // namespace quarn::test
