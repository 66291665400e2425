/*
 * Builds a set of amuled peers, each in its own member of a BridgedNetwork, and lets tests reach,
 * query, restart and stall them. The constructor fills peers_, addresses_, members_ and ids_
 * together, so index i names the same peer in each. It stops at the first failure and records why
 * in unavailable_. A restart writes a nodes.dat of the given contacts plus every other peer's real
 * contact, then starts amuled again from inside its namespace. nft and amulecmd run through the
 * member's launcher prefix, and askId sends a raw Kad bootstrap request over UDP.
 */
#include "support/AmuleKadNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/Text.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/NodesDat.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn::test {

AmuleKadNetwork::AmuleKadNetwork(BridgedNetwork& network, std::size_t count, std::vector<std::string> ids,
                                 const Prepare& prepare)
    : network_(network) {
    // Pads with empty strings so that ids[i] exists for every peer; ids beyond count are never
    // used.
    ids.resize(std::max(ids.size(), count));
    // Checked before any member is added, so a missing amuled leaves the network untouched.
    if (!AmulePeer::installed()) {
        unavailable_ = "amuled is missing: install the package amule-daemon";
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t member = network.add();
        // Stops at the first member the network cannot add, keeping its reason.
        if (!network.unavailable().empty()) {
            unavailable_ = network.unavailable();
            return;
        }
        AmulePlacement placement;
        // The launcher is the command prefix that runs a program in this member; env is appended
        // so that amuled itself runs under the UTF-8 locale.
        placement.launcher = network.launcher(member);
        // As users run it: in a UTF-8 locale, where it lower-cases every
        // letter of a keyword, not only A-Z.
        placement.launcher.insert(placement.launcher.end(), {"/usr/bin/env", "LC_ALL=C.UTF-8"});
        placement.address = network.address(member);
        // Chosen here when the test did not: a nodes.dat written for a
        // restart must name it, and amuled keeps one contact per address.
        if (ids[i].empty()) ids[i] = ed2k::randomKadId();
        placement.kadId = ids[i];
        // amuled seeds its user hash from the clock: two started within a
        // second would share one.
        const std::string userHash = ed2k::randomBytes(16);
        // It waits for its port from inside its own namespace.
        network.inside(member, [&] {
            // AmulePeer starts amuled in its constructor. prepare is forwarded with this peer's
            // index i, so the test can fill that peer's shared folder first.
            peers_.push_back(std::make_unique<AmulePeer>(
                userHash,
                [&](const std::filesystem::path& shared) {
                    if (prepare) prepare(i, shared);
                },
                "ConnectToKad=1\nAutoconnect=1\nConnectToED2K=0", std::move(placement)));
        });
        addresses_.push_back(network.address(member));
        members_.push_back(member);
        ids_.push_back(ids[i]);
        // The peer has already been stored when this check runs, so logs() can still show what it
        // printed.
        if (!peers_.back()->running()) {
            unavailable_ = "amuled did not start:\n" + peers_.back()->log();
            return;
        }
    }
}

// Each call draws a fresh random id; the ports are those the peer chose.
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

// Takes the address and ports from router(i), then swaps in the real id.
ed2k::KadContact AmuleKadNetwork::contact(std::size_t i) const {
    ed2k::KadContact contact = router(i);
    contact.id = ids_.at(i);
    // What amuled 2.3.3 speaks.
    contact.version = 8;
    return contact;
}

bool AmuleKadNetwork::restart(std::size_t i, const std::vector<ed2k::KadContact>& others) {
    // The given contacts come first, then every other amuled. The peer being restarted is left
    // out, so its list never names itself.
    std::vector<ed2k::KadContact> contacts = others;
    for (std::size_t j = 0; j < peers_.size(); ++j)
        if (j != i) contacts.push_back(contact(j));
    const std::string nodesDat = ed2k::writeNodesDat(contacts);
    // It waits for the port from inside amuled's namespace, as at the start.
    bool back = false;
    // back carries the result out of the lambda that runs in member i's namespace.
    network_.inside(members_.at(i), [&] { back = peers_.at(i)->restart(nodesDat); });
    return back;
}

bool AmuleKadNetwork::restartAs(std::size_t i, const std::vector<AmulePeer::ConfigValue>& values,
                                const std::string& kadId, const std::vector<ed2k::KadContact>& others) {
    std::vector<ed2k::KadContact> contacts = others;
    for (std::size_t j = 0; j < peers_.size(); ++j)
        if (j != i) contacts.push_back(contact(j));
    // Set before the restart, so id(i) and contact(i) report kadId even when the new node fails to
    // start.
    ids_.at(i) = kadId;
    const std::string nodesDat = ed2k::writeNodesDat(contacts);
    bool back = false;
    network_.inside(members_.at(i), [&] { back = peers_.at(i)->restartAs(nodesDat, values, kadId); });
    return back;
}

namespace {
// The table that holds the rule a test adds in an amuled's namespace.
constexpr const char* kAmuleStallTable = "tovrell_stall";
}  // namespace

bool AmuleKadNetwork::dropTcpFrom(std::size_t i, const std::string& address) {
    // Each call runs nft in member i's namespace and succeeds only on exit status 0.
    const auto nft = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = network_.launcher(members_.at(i));
        argv.push_back("/usr/sbin/nft");
        argv.insert(argv.end(), words.begin(), words.end());
        // runProgram takes the program apart from its arguments, so the first word of the launcher
        // becomes the program.
        const std::string program = argv.front();
        argv.erase(argv.begin());
        return runProgram(program, argv).status == 0;
    };
    // Three steps in order: create the table, then an input chain with an accept policy, then the
    // drop rule. && stops at the first step that fails.
    return nft({"add", "table", "ip", kAmuleStallTable}) &&
           nft({"add", "chain", "ip", kAmuleStallTable, "input",
                "{ type filter hook input priority 0 ; policy accept ; }"}) &&
           nft({"add", "rule", "ip", kAmuleStallTable, "input", "ip", "saddr", address, "ip", "protocol",
                "tcp", "drop"});
}

// Deleting the table removes its chain and rule together; it fails when the table does not exist.
bool AmuleKadNetwork::allowTcp(std::size_t i) {
    std::vector<std::string> argv = network_.launcher(members_.at(i));
    argv.insert(argv.end(), {"/usr/sbin/nft", "delete", "table", "ip", kAmuleStallTable});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return runProgram(program, argv).status == 0;
}

// Sent from member `from`, so the request comes from that member's address. Only one datagram is
// read, within 10 seconds.
std::string AmuleKadNetwork::askId(std::size_t i, std::size_t from) const {
    std::string id;
    network_.inside(from, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(peers_.at(i)->udpPort());
        ::inet_pton(AF_INET, addresses_.at(i).c_str(), &to.sin_addr);
        const std::string request =
            ed2k::makeDatagram(ed2k::kadProtocol, ed2k::kadOpcode::bootstrapRequest, "");
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd waiting{fd, POLLIN, 0};
        char buffer[65536];
        if (::poll(&waiting, 1, 10000) == 1) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            // A reply must be longer than the two-byte protocol and opcode header and carry the
            // bootstrap response opcode; anything else leaves id empty.
            if (n > 2 && static_cast<std::uint8_t>(buffer[0]) == ed2k::kadProtocol &&
                static_cast<std::uint8_t>(buffer[1]) == ed2k::kadOpcode::bootstrapResponse) {
                if (auto answer = ed2k::parseBootstrapResponse(std::string_view(buffer + 2, n - 2)))
                    id = answer->id;
            }
        }
        ::close(fd);
    });
    return id;
}

// Takes the text after "Kad: " up to the end of that line of amulecmd's status output; empty when
// the output has no such line.
std::string AmuleKadNetwork::kadState(std::size_t i) const {
    const std::string out = peers_.at(i)->command("status");
    const auto at = out.find("Kad: ");
    if (at == std::string::npos) return {};
    return out.substr(at + 5, out.find('\n', at) - at - 5);
}

// For each peer, joins the captured process log with amuled's own logfile from its config
// directory.
std::string AmuleKadNetwork::logs() const {
    std::string out;
    for (std::size_t i = 0; i < peers_.size(); ++i)
        out += "amuled at " + addresses_[i] + ":\n" + peers_[i]->log() +
               readFile(peers_[i]->configDir() / "logfile") + "\n";
    return out;
}

}  // namespace quarn::test
