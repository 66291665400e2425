/*
 * Builds isolated networks for tests with the ip tool and Linux namespaces: a private network for
 * the calling thread, a peer namespace joined to it by a veth pair, and a bridge namespace with
 * numbered member namespaces. Named namespaces carry the creating pid and a counter, so
 * sweepOrphanNamespaces can delete those left by dead processes, and the sweep runs once before
 * the first name is made. The classes record why setup failed instead of throwing.
 */
#include "support/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/RunProgram.h"

namespace quarn::test {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool run(const std::string& command) {
    // True only when the command exits 0; its output is discarded.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string processUniqueId() {
    static std::atomic<int> made{0};
    static std::once_flag swept;
    std::call_once(swept, [] { sweepOrphanNamespaces(); });
    // Names take the form pid-counter: unique within this process, and apart from other processes'
    // names by the pid.
    return std::to_string(::getpid()) + "-" + std::to_string(made++);
}

// Runs `work` with the calling thread in the namespace named `name`.
void insideNamespace(const std::string& name, const std::function<void()>& work) {
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (target < 0 || home < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        if (home >= 0) ::close(home);
        throw std::runtime_error("cannot enter the network namespace " + name);
    }
    ::close(target);
    // setns moves only the calling thread; Back moves it home and closes the saved descriptor even
    // when work throws.
    struct Back {
        int home;
        ~Back() {
            ::setns(home, CLONE_NEWNET);
            ::close(home);
        }
    } back{home};
    work();
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::string& setup) {
    host_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // unshare moves the calling thread into a new network namespace, and the setup command it
    // starts runs there.
    if (host_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    ready_ = std::system(setup.c_str()) == 0;
}

PrivateNetwork::~PrivateNetwork() {
    if (entered_) ::setns(host_, CLONE_NEWNET);
    if (host_ >= 0) ::close(host_);
}

PeerNamespace::PeerNamespace(const std::string& address, const std::string& peerAddress) {
    const std::string id = processUniqueId();
    name_ = "tovrell-test-" + id;
    // name_ is set first, but made_ stays false without ip, so the destructor deletes nothing.
    if (::access(kIp, X_OK) != 0) return;
    made_ = run(std::string(kIp) + " netns add " + name_);
    if (!made_) return;
    // Interface names hold at most 15 characters; the pid keeps them apart
    // from those of other test processes that share our namespace.
    const std::string near = "tvn" + id;
    const std::string far = "tvf" + id;
    const std::string ip = kIp;
    // near stays in the caller's namespace and far moves into the new one, each with a /24
    // address; the chain stops at the first failing command.
    ready_ = run(ip + " link add " + near + " type veth peer name " + far + " netns " + name_) &&
             run(ip + " addr add " + address + "/24 dev " + near) && run(ip + " link set " + near + " up") &&
             run(ip + " -n " + name_ + " addr add " + peerAddress + "/24 dev " + far) &&
             run(ip + " -n " + name_ + " link set " + far + " up") &&
             run(ip + " -n " + name_ + " link set lo up");
    // Deleting one end of a veth pair removes both ends; the namespace itself stays for the
    // destructor.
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
    // The private network is entered before the peer is made, so the veth's near end lands in it
    // rather than in the host's namespace.
    network_.emplace();
    if (!network_->ready()) {
        unavailable_ = "network namespaces are not available here (unshare failed)";
        return;
    }
    peer_.emplace(address, peerAddress);
    if (!peer_->ready())
        unavailable_ = "network namespaces are not available here (ip netns add or a veth pair failed)";
}

BridgedNetwork::BridgedNetwork(std::size_t members) {
    const auto pair = sharedAddressPair();
    // Keeps the first three parts of this process's pair, such as "100.78.32."; members are
    // numbered from .10 up.
    prefix_ = pair.first.substr(0, pair.first.rfind('.') + 1);
    if (::access(kIp, X_OK) != 0) {
        unavailable_ = "ip is missing: install the package iproute2";
        return;
    }
    if (::geteuid() != 0) {
        unavailable_ = "network namespaces need root";
        return;
    }
    const std::string name = "tovrell-bridge-" + processUniqueId();
    if (!run(std::string(kIp) + " netns add " + name)) {
        unavailable_ = "network namespaces are not available here (ip netns add failed)";
        return;
    }
    hub_ = name;
    const std::string in = std::string(kIp) + " -n " + hub_;
    if (!run(in + " link set lo up") || !run(in + " link add br0 type bridge") ||
        !run(in + " link set br0 up")) {
        unavailable_ = "a bridge cannot be made here";
        return;
    }
    // Stops at the first failure, leaving unavailable_ set and fewer members than asked for.
    for (std::size_t i = 0; i < members && unavailable_.empty(); ++i) add();
}

BridgedNetwork::~BridgedNetwork() {
    // Deleting a namespace deletes its end of each pair, and so both ends.
    for (const auto& member : members_) run(std::string(kIp) + " netns del " + member);
    if (!hub_.empty()) run(std::string(kIp) + " netns del " + hub_);
}

std::size_t BridgedNetwork::add() {
    const std::size_t index = members_.size();
    // Once anything has failed, no member is added, and the returned index is one past the last
    // member.
    if (!unavailable_.empty()) return index;
    // 240 members use host numbers 10 to 249 of the /24.
    if (index >= 240) {
        unavailable_ = "a bridged network holds at most 240 members";
        return index;
    }
    const std::string name = "tovrell-member-" + processUniqueId();
    if (!run(std::string(kIp) + " netns add " + name)) {
        unavailable_ = "network namespaces are not available here (ip netns add failed)";
        return index;
    }
    // The namespace is recorded before its link is made, so the destructor deletes it even when a
    // later step fails.
    members_.push_back(name);
    addresses_.push_back(prefix_ + std::to_string(10 + index));
    const std::string hub = std::string(kIp) + " -n " + hub_;
    const std::string member = std::string(kIp) + " -n " + name;
    const bool made = run(hub + " link add " + link(index) + " type veth peer name eth0 netns " + name) &&
                      run(hub + " link set " + link(index) + " master br0 up") &&
                      run(member + " addr add " + addresses_.back() + "/24 dev eth0") &&
                      run(member + " link set eth0 up") && run(member + " link set lo up");
    if (!made) unavailable_ = "a veth pair into the bridge cannot be made here";
    return index;
}

std::vector<std::string> BridgedNetwork::launcher(std::size_t member) const {
    return {kIp, "netns", "exec", members_.at(member)};
}

void BridgedNetwork::inside(std::size_t member, const std::function<void()>& work) const {
    insideNamespace(members_.at(member), work);
}

void BridgedNetwork::insideBridge(const std::function<void()>& work) const {
    insideNamespace(hub_, work);
}

int sweepOrphanNamespaces() {
    static const std::regex name("tovrell-[a-z]+-([0-9]+)-[0-9]+");
    int swept = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string text = entry.path().filename().string();
        std::smatch match;
        if (!std::regex_match(text, match, name)) continue;
        const long owner = std::stol(match[1].str());
        // A namespace is kept when it is this process's or its pid still exists; any kill result
        // other than ESRCH counts as existing.
        if (owner == ::getpid() || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        std::istringstream pids(runProgram(kIp, {"netns", "pids", text}).out);
        // Processes still inside are killed before the namespace is deleted, and only successful
        // deletions are counted.
        for (long pid; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
        swept += run(std::string(kIp) + " netns del " + text);
    }
    return swept;
}

std::pair<std::string, std::string> sharedAddressPair() {
    // 100.64.0.0/10 holds 2^14 /24 networks.
    const unsigned n = static_cast<unsigned>(::getpid()) % (1u << 14);
    const std::string prefix = "100." + std::to_string(64 + n / 256) + "." + std::to_string(n % 256) + ".";
    return {prefix + "1", prefix + "2"};
}

}  // namespace quarn::test
