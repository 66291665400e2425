// Our node among real Kad nodes: amuled, each on an address of its own behind
// one bridge, our node (the program) on another.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../HashFixtures.h"
#include "KadFixtures.h"
#include "KadPeer.h"
#include "core/Text.h"
#include "ed2k/Link.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "support/AmuleKadNetwork.h"
#include "support/AmuleStallWatch.h"
#include "support/Deflate.h"
#include "support/KadCluster.h"
#include "support/KadTap.h"
#include "support/RandomBytes.h"
#include "support/SpoofedFlood.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

using test::randomBytes;
using test::sha256;

// Like waitFor, for conditions that ask amuled through amulecmd: once a second.
bool pollAmuled(const std::function<bool()>& condition, std::chrono::seconds bound) {
    return test::waitFor(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(1s);
            return false;
        },
        bound);
}

// Hands our node's download statuses to `watch`: once our node lists a source
// (an amuled), the bytes it holds must grow.
std::function<void(const Json&)> kadAmuleDownloadWatch(test::AmuleStallWatch& watch) {
    return [&watch](const Json& status) {
        const bool listed = status.contains("ed2k") && status["ed2k"].value("peerCount", "0") != "0";
        if (!listed) {
            watch.progressed();
            return;
        }
        watch.observe(std::stoll(status.value("completedLength", "0")));
        watch.poll();
    };
}

// The time of day, in seconds, of the first line of a log that `what` finds;
// none when no line does. Our log and amuled's both stamp "HH:MM:SS".
std::optional<double> clockTime(const std::string& log, const std::regex& what) {
    static const std::regex stamp(R"(([0-9]{2}):([0-9]{2}):([0-9]{2}(\.[0-9]+)?))");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch time;
        if (!std::regex_search(line, what) || !std::regex_search(line, time, stamp)) continue;
        return std::stoi(time[1]) * 3600.0 + std::stoi(time[2]) * 60.0 + std::stod(time[3]);
    }
    return std::nullopt;
}

// Seconds from `from` to `to`, both times of day; a day at most lies between.
double secondsBetween(double from, double to) {
    return to >= from ? to - from : to + 86400 - from;
}

// The number of sources amulecmd's "show dl" lists for the only download.
long amuledSources(const std::string& downloads) {
    static const std::regex counts(R"(%\]\s*[0-9]+/\s*([0-9]+))");
    std::smatch match;
    if (!std::regex_search(downloads, match, counts)) return -1;
    return std::stol(match[1]);
}

TEST(KadAmuleInteropTest, OurNodeJoinsAmuledNodesAndTheyConfirmItsPort) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    // A firewall check needs four contacts that answered us.
    constexpr std::size_t kAmules = 5;
    const std::string chosenId = randomKadId();
    test::AmuleKadNetwork amules(network, kAmules, {chosenId});
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();

    for (std::size_t i = 0; i < amules.size(); ++i)
        EXPECT_NE(amules.kadState(i).rfind("Connected", 0), 0u) << "amuled at " << amules.address(i);

    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();

    EXPECT_TRUE(test::waitFor([&] { return node.nodeCount() >= static_cast<long>(kAmules); }, 120s))
        << node.status().dump() << "\n"
        << amules.logs();
    EXPECT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 180s)) << node.status().dump() << "\n"
                                                                         << amules.logs();

    // Each amuled started with no contact and nobody else knows of it: it
    // is connected to Kad only by keeping our node among its contacts. (It
    // writes no nodes.dat in this setting, neither when Kad stops nor at exit.)
    for (std::size_t i = 0; i < amules.size(); ++i) {
        SCOPED_TRACE("amuled at " + amules.address(i));
        std::string state;
        EXPECT_TRUE(test::waitFor(
            [&] {
                state = amules.kadState(i);
                return state.rfind("Connected", 0) == 0;
            },
            60s))
            << state;
    }
    // An amuled takes the Kad id the test wrote for it.
    EXPECT_EQ(amules.askId(0, 0), chosenId);

    // The next run starts from the saved state alone and is reachable again:
    // the amuled nodes it asks connect back, obfuscated with the user hash
    // they read from the request, and each of those handshakes must pass.
    const std::string firstRun = node.log();
    node.restart();
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    EXPECT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 120s))
        << node.status().dump() << "\n"
        << node.log().substr(firstRun.size());
    static const std::regex failedConnectBack(R"(ED2K: incoming connection from \S+ failed: [^\n]*)");
    std::smatch failed;
    EXPECT_FALSE(std::regex_search(firstRun, failed, failedConnectBack)) << "first run: " << failed.str();
    const std::string secondRun = node.log().substr(firstRun.size());
    EXPECT_FALSE(std::regex_search(secondRun, failed, failedConnectBack)) << "second run: " << failed.str();
}

// A network of fewer than four other nodes: the firewall check asks those
// there are, and they confirm the port.
TEST(KadAmuleInteropTest, InASmallNetworkOurNodesPortIsConfirmedToo) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    test::AmuleKadNetwork amules(network, 2);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    EXPECT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 240s)) << node.status().dump() << "\n"
                                                                         << amules.logs();
}

// With every incoming TCP connection to our port dropped, nothing may say it
// is reachable. amuled checks its own port through our node, so our node
// connects to it; asked in our check, amuled may then acknowledge over that
// connection instead of opening one to our port, which it could not.
TEST(KadAmuleInteropTest, WithOurPortUnreachableOurOwnConnectionsConfirmNothing) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    bool dropped = false;
    network.inside(0, [&] {
        const std::string port = std::to_string(test::KadService::kTcpPort);
        dropped = std::system(("nft add table inet tovrell_drop && nft add chain inet tovrell_drop input "
                               "'{ type filter hook input priority 0; }' && nft add rule inet tovrell_drop "
                               "input tcp dport " +
                               port + " drop")
                                  .c_str()) == 0;
    });
    if (!dropped) GTEST_SKIP() << "nft cannot drop our port: install the package nftables";
    constexpr std::size_t kAmules = 5;
    test::AmuleKadNetwork amules(network, kAmules);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    EXPECT_TRUE(test::waitFor([&] { return node.nodeCount() >= static_cast<long>(kAmules); }, 120s))
        << node.status().dump() << "\n"
        << amules.logs();
    // The verdict of our first check, 90 seconds after it began.
    const std::string closed =
        "Kad: TCP port " + std::to_string(test::KadService::kTcpPort) + " is not reachable from outside";
    const std::string open =
        "Kad: TCP port " + std::to_string(test::KadService::kTcpPort) + " is reachable from outside";
    ASSERT_TRUE(test::waitFor(
        [&] {
            const std::string log = node.log();
            return log.find(closed) != std::string::npos || log.find(open) != std::string::npos;
        },
        300s))
        << node.log();
    EXPECT_TRUE(node.firewalled()) << node.log();
    EXPECT_EQ(node.log().find("ED2K: Kad reports our TCP port open"), std::string::npos) << node.log();
    // amuled repeats a check that fell short a minute or two later; our node
    // checks again, so that every amuled's own port is confirmed.
    for (std::size_t i = 0; i < kAmules; ++i) {
        std::string state;
        EXPECT_TRUE(pollAmuled(
            [&] {
                state = amules.kadState(i);
                return state == "Connected (ok)";
            },
            240s))
            << "amuled at " << amules.address(i) << ": " << state << "\n"
            << node.log();
    }
}

// A service that was on Kad in its last run joins again as it starts, before
// anybody asks it about eD2k: nodes that knew it find it there.
TEST(KadAmuleInteropTest, ARestartedServiceRejoinsKadAsItStarts) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    test::AmuleKadNetwork amules(network, 2);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    // Given a node list, the service joins without an eD2k call too.
    ASSERT_TRUE(test::waitFor([&] { return node.log().find("ED2K: user hash ") != std::string::npos; }, 60s))
        << node.log();
    ASSERT_TRUE(test::waitFor([&] { return node.nodeCount() >= 2; }, 120s)) << node.status().dump() << "\n"
                                                                            << amules.logs();
    const std::size_t firstRun = node.log().size();
    node.restart();
    ASSERT_TRUE(node.ready()) << node.log();
    // No eD2k call from here on: the saved contacts answer the new run.
    EXPECT_TRUE(test::waitFor(
        [&] {
            return std::regex_search(node.log().substr(firstRun), std::regex("Kad: [1-9][0-9]* contacts"));
        },
        150s))
        << node.log().substr(firstRun);
}

// What the firewall check relies on, against amuled alone: a Kad node asked
// to check our port connects back obfuscated with the user hash it read from
// the request, and reads that hash in Kad byte order. The request comes from
// the test, from our node's address, for our node's port; amuled has never
// met our node, so the hash in the request is all it knows of it.
TEST(KadAmuleInteropTest, AmuledConnectsBackWithTheHashReadInKadByteOrder) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network;
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    test::AmuleKadNetwork amules(network, 1);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    struct Case {
        const char* name;
        bool kadOrder;
    };
    for (const Case& c : {Case{"Kad byte order", true}, Case{"eD2k byte order", false}}) {
        SCOPED_TRACE(c.name);
        const std::size_t member = network.add();
        test::KadService node(network, member, {}, randomKadId());
        ASSERT_TRUE(node.ready()) << node.log();
        const Json status = node.status();
        ASSERT_TRUE(status.is_object()) << node.log();
        const std::string userHash = *fromHex(status["userHash"].get<std::string>());
        const std::string request =
            makeDatagram(kadProtocol, kadOpcode::firewallRequest,
                         makeFirewallRequest(test::KadService::kTcpPort,
                                             c.kadOrder ? kadIdFromHash(userHash) : userHash, 1));
        network.inside(member, [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(amules.peer(0).udpPort());
            ::inet_pton(AF_INET, amules.address(0).c_str(), &to.sin_addr);
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(fd);
        });
        // A stream keyed with the wrong hash fails the handshake, or now and
        // then passes for a plain connection and fails at its first packet.
        const std::regex failed(
            "ED2K: incoming connection from " + amules.address(0) +
            ":[0-9]+ failed|ED2K: " + amules.address(0) +
            ":[0-9]+ disconnected \\((Bad packet header|Packet too large|Bad packed packet)\\)");
        const std::regex ended("ED2K: " + amules.address(0) + ":[0-9]+ disconnected");
        ASSERT_TRUE(test::waitFor(
            [&] {
                const std::string log = node.log();
                return std::regex_search(log, failed) || std::regex_search(log, ended);
            },
            120s))
            << node.log() << "\n"
            << amules.logs();
        EXPECT_EQ(std::regex_search(node.log(), failed), !c.kadOrder) << node.log();
    }
}

// The source our node publishes must be in a form amuled keeps and hands out:
// the amuled nodes beside the file's Kad id store it, and another one, with
// no server, learns of our node through them alone and comes to fetch it.
// `dropAnswers`: amuled 0 gets none of our node's TCP packets until its first
// restart, as when it stops reading our answers.
void ourFileIsFoundByAmuledThroughKad(bool dropAnswers) {
    test::AmuleRestartReport restartReport;
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(2 * 1024 * 1024 + 33, 57);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    // A firewall check needs four contacts that answered us; the first three sit
    // beside the file.
    constexpr std::size_t kAmules = 5;
    std::vector<std::string> ids;
    for (std::uint32_t i = 1; i <= 3; ++i) ids.push_back(test::idAtDistance(target, i << 12));
    test::AmuleKadNetwork amules(network, kAmules, ids);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();

    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    // Our node publishes only once its port is confirmed open.
    ASSERT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 240s)) << node.status().dump() << "\n"
                                                                         << amules.logs();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::waitFor([&] { return amules.kadState(i).rfind("Connected", 0) == 0; }, 120s))
            << amules.logs();
    }

    Link link;
    link.name = "ours.bin";
    link.size = content.size();
    link.hash = hash;
    const std::string linkText = formatFileLink(link);
    test::writeFile(node.dir() / "downloads" / "ours.bin", content);
    // Shared without a ratio to end it: bytes amuled asks for again after a
    // stall or a restart count as uploaded, and the file would stop being
    // shared before amuled holds it whole.
    node.rpc().result("quarn.addUri", Json::array({Json::array({linkText}), Json{{"seed-ratio", "0"}}}));

    // amuled looks a file up once when it is added and then only after an hour.
    ASSERT_TRUE(test::waitFor(
        [&] {
            return node.log().find("ED2K: Kad publish lookup " + toHex(target).substr(0, 8) + " finished") !=
                   std::string::npos;
        },
        180s))
        << node.log();
    if (dropAnswers) {
        ASSERT_TRUE(amules.dropTcpFrom(0, node.contact().address));
    }

    // A lookup that came too early (amuled's own table still filling) is
    // made again by adding the file anew. Bytes held say it found our node
    // too: between two looks it may fetch the whole file and list nothing.
    const auto size = static_cast<std::int64_t>(content.size());
    std::string downloads;
    ASSERT_TRUE(test::waitFor(
        [&] {
            amules.peer(0).command("Add " + linkText);
            if (pollAmuled(
                    [&] {
                        downloads = amules.peer(0).command("Show DL");
                        return amuledSources(downloads) > 0 || amules.peer(0).heldBytes("ours.bin", size) > 0;
                    },
                    60s))
                return true;
            amules.peer(0).command("Cancel " + toHex(hash));
            return false;
        },
        300s))
        << downloads << "\n"
        << amules.logs() << "\n"
        << node.log();
    // amuled 2.3.3 now and then asks for the file and never reads our answer,
    // and then keeps away from our node for half an hour: restarted on the
    // same folders, it resumes the download and looks the source up again.
    const auto restartAmuled = [&] {
        if (dropAnswers) amules.allowTcp(0);
        return amules.restart(0, {node.contact()});
    };
    test::AmuleStallWatch slotWatch(restartAmuled, 90s);
    bool listed = true;
    bool slot = false;
    pollAmuled(
        [&] {
            slot = node.log().find("ED2K: upload slot for " + amules.address(0) + ":") != std::string::npos;
            if (slot) return true;
            // Listed anew after a restart: the time for a slot starts again.
            const bool listsUs = amuledSources(amules.peer(0).command("Show DL")) > 0;
            if (listsUs && !listed) slotWatch.progressed();
            listed = listsUs;
            const int before = slotWatch.restarts();
            if (!slotWatch.poll()) return true;
            if (slotWatch.restarts() != before) listed = false;
            return false;
        },
        600s);
    ASSERT_TRUE(slot) << "no upload slot for amuled after " << slotWatch.describe() << "\n"
                      << amules.peer(0).command("Show DL") << "\n"
                      << amules.logs() << "\n"
                      << node.log();
    if (dropAnswers) {
        EXPECT_GE(slotWatch.restarts(), 1);
    }
    // The whole file reaches amuled's disk, byte for byte. amuled 2.3.3 now
    // and then stops reading a source's upload as well.
    test::AmuleStallWatch progressWatch(restartAmuled, 100s, 2);
    bool fetched = false;
    pollAmuled(
        [&] {
            const auto file = amules.peer(0).downloadedFile("ours.bin", size);
            fetched = !file.empty() && test::readFile(file) == content;
            if (fetched) return true;
            progressWatch.observe(amules.peer(0).heldBytes("ours.bin", size));
            return !progressWatch.poll();
        },
        400s);
    EXPECT_TRUE(fetched) << "amuled holds " << amules.peer(0).heldBytes("ours.bin", size) << " of " << size
                         << " bytes after " << progressWatch.describe() << "\n"
                         << amules.peer(0).command("Show DL") << "\n"
                         << amules.logs() << "\n"
                         << node.log();
}

TEST(KadAmuleInteropTest, AFileOurNodeSharesIsFoundByAmuledThroughKad) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    ourFileIsFoundByAmuledThroughKad(false);
}

// The support's answer to amuled's stalls, on demand: amuled lists our node
// and gets none of its answers, is restarted once the watch sees no slot
// follow, rejoins Kad from the nodes.dat written for it, and fetches the file.
TEST(AmuleStallWatchTest, AnAmuledThatGetsNoAnswerIsRestartedAndFetchesTheFile) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    if (!std::filesystem::exists("/usr/sbin/nft"))
        GTEST_SKIP() << "nft is missing: install the package nftables";
    ourFileIsFoundByAmuledThroughKad(true);
}

// amuled keeps a file that only it holds under upper-case non-ASCII letters;
// our node finds it by keyword (amuled hashes the word lower-cased as UTF-8
// text) and by a source lookup, and downloads it from amuled, no server anywhere.
TEST(KadAmuleInteropTest, AFileAmuledSharesIsFoundByKeywordAndSourceLookupAndDownloaded) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmuleRestartReport restartReport;
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(3 * 1024 * 1024 + 71, 63);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    const std::string fileName =
        "\xC3\x9C"
        "berkad Test.bin";
    const std::string lowerWord =
        "\xC3\xBC"
        "berkad";
    const std::string upperWord =
        "\xC3\x9C"
        "berkad";
    SearchQuery query;
    query.keyword = lowerWord;
    const std::string keywordTarget = kadIdFromHash(kadKeywordId(query));
    // amuled 0 and 1 sit beside the file and keep its source, 2 and 3 beside
    // the word and keep its keyword entry.
    std::vector<std::string> ids{test::idAtDistance(target, 1 << 12),
                                 test::idAtDistance(target, 2 << 12),
                                 test::idAtDistance(keywordTarget, 1 << 12),
                                 test::idAtDistance(keywordTarget, 2 << 12),
                                 randomKadId(),
                                 randomKadId()};
    test::AmuleKadNetwork amules(network, ids.size(), ids);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();

    // amuled publishes nothing while it believes its port firewalled. Its
    // check asks the first nodes that answer its hellos and needs two of them
    // to connect back; it learns of the other amuled nodes only through ours,
    // a minute or two after it started, and some end their check before. The
    // first one whose port is confirmed shares the file.
    std::size_t sharer = ids.size();
    std::string states;
    ASSERT_TRUE(pollAmuled(
        [&] {
            states.clear();
            for (std::size_t i = 0; i < amules.size() && sharer == ids.size(); ++i) {
                const std::string state = amules.kadState(i);
                states += state + "; ";
                if (state == "Connected (ok)") sharer = i;
            }
            return sharer < ids.size();
        },
        600s))
        << states << "\n"
        << amules.logs() << "\n"
        << node.log();
    // Another amuled looks the source up.
    const std::size_t seeker = sharer == ids.size() - 1 ? ids.size() - 2 : ids.size() - 1;
    test::writeFile(amules.peer(sharer).configDir() / "Incoming" / fileName, content);
    // A busy amuled can miss amulecmd's reload: it is asked again, and one
    // that still hashes nothing is restarted, hashing its folder as it starts.
    test::AmuleStallWatch hashWatch([&] { return amules.restart(sharer, {node.contact()}); }, 120s, 2);
    auto lastReload = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(pollAmuled(
        [&] {
            if (amules.peer(sharer).hasHashed()) return true;
            if (std::chrono::steady_clock::now() - lastReload >= 30s) {
                amules.peer(sharer).command("Reload shared");
                lastReload = std::chrono::steady_clock::now();
            }
            return !hashWatch.poll();
        },
        420s))
        << hashWatch.describe() << "\n"
        << amules.logs();
    ASSERT_TRUE(amules.peer(sharer).hasHashed()) << hashWatch.describe() << "\n" << amules.logs();

    Link link;
    link.name = fileName;
    link.size = content.size();
    link.hash = hash;
    const std::string linkText = formatFileLink(link);
    const auto searchFinds = [&](const std::string& word) {
        const std::string gid =
            node.rpc().result("quarn.ed2kSearch", Json::array({word, Json{{"timeout", 20}}}));
        Json results;
        const bool complete = test::waitFor(
            [&] {
                results = node.rpc().result("quarn.getEd2kSearchResults", {gid});
                return results["status"] == "complete";
            },
            120s);
        node.rpc().result("quarn.removeEd2kSearch", {gid});
        if (!complete) return false;
        // Not the name: amuled's keyword index hands it out encoded twice
        // (its UTF-8 bytes taken for Latin-1 and encoded again).
        for (const Json& result : results["results"])
            if (result["hash"] == toHex(hash) && result["length"] == std::to_string(content.size()))
                return true;
        return false;
    };
    // Each search walks to the word anew; amuled publishes its keywords one
    // at a time, so the first searches may come too early.
    EXPECT_TRUE(test::waitFor([&] { return searchFinds(lowerWord); }, 600s)) << amules.logs() << "\n"
                                                                             << node.log();
    EXPECT_TRUE(searchFinds(upperWord)) << node.log();

    // Our node looks for sources when the download starts and then only every
    // ten minutes: it starts once another amuled finds the source through Kad.
    // amuled too looks up a file once when it is added.
    std::string downloads;
    const bool published = test::waitFor(
        [&] {
            amules.peer(seeker).command("Add " + linkText);
            if (pollAmuled(
                    [&] {
                        downloads = amules.peer(seeker).command("Show DL");
                        return amuledSources(downloads) > 0 ||
                               amules.peer(seeker).heldBytes(fileName,
                                                             static_cast<std::int64_t>(content.size())) > 0;
                    },
                    60s))
                return true;
            amules.peer(seeker).command("Cancel " + toHex(hash));
            return false;
        },
        600s);
    ASSERT_TRUE(published) << downloads << "\n" << amules.logs();
    amules.peer(seeker).command("Cancel " + toHex(hash));

    // amuled may stall on our node's connection as it does on others.
    test::AmuleStallWatch watch([&] { return amules.restart(sharer, {node.contact()}); });
    const Json last = node.downloadLink(linkText, 600s, kadAmuleDownloadWatch(watch));
    ASSERT_EQ(last["status"], "complete") << watch.describe() << "\n"
                                          << last.dump() << "\n"
                                          << node.log() << "\n"
                                          << amules.logs();
    EXPECT_EQ(sha256(test::readFile(node.dir() / "downloads" / fileName)), sha256(content));
    // No server and no source in the link: Kad named the source.
    EXPECT_TRUE(std::regex_search(node.log(), std::regex("ED2K: Kad found [1-9][0-9]* sources of ")))
        << node.log();
}

// A cold start beside a network that forms around our node: four amuled
// nodes that know nobody, all sharing a file, and our node started with a
// node list and the file's bare link. An amuled publishes only once its own
// port is confirmed, a few minutes in, after our first source lookups found
// nothing; they must not hold the next one back for ten minutes. Each amuled
// shares the file because one may end its port check before it meets the
// others, and then stays firewalled for an hour. The time of the first source
// is printed, not asserted.
TEST(KadAmuleInteropTest, AColdStartFindsASourcePublishedAfterItsFirstLookup) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmuleRestartReport restartReport;
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(3 * 1024 * 1024 + 71, 64);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    const std::string fileName = "coldstart.bin";
    // amuled 0 and 1 sit beside the file and keep its sources.
    const std::vector<std::string> ids{test::idAtDistance(target, 1 << 12),
                                       test::idAtDistance(target, 2 << 12), randomKadId(), randomKadId()};
    test::AmuleKadNetwork amules(network, ids.size(), ids,
                                 [&](std::size_t, const std::filesystem::path& shared) {
                                     test::writeFile(shared / fileName, content);
                                 });
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    for (std::size_t i = 0; i < amules.size(); ++i)
        ASSERT_TRUE(pollAmuled([&] { return amules.peer(i).hasHashed(); }, 120s)) << amules.logs();

    Link link;
    link.name = fileName;
    link.size = content.size();
    link.hash = hash;
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    // Which amuled stalled is not known from here: every one is restarted.
    test::AmuleStallWatch watch([&] {
        bool back = true;
        for (std::size_t i = 0; i < amules.size(); ++i) back = amules.restart(i, {node.contact()}) && back;
        return back;
    });
    // Within ctest's time limit, so that a failure shows the logs.
    const Json last = node.downloadLink(formatFileLink(link), 800s, kadAmuleDownloadWatch(watch));
    ASSERT_EQ(last["status"], "complete") << watch.describe() << "\n"
                                          << last.dump() << "\n"
                                          << node.log() << "\n"
                                          << amules.logs();
    EXPECT_EQ(sha256(test::readFile(node.dir() / "downloads" / fileName)), sha256(content));
    const auto started = clockTime(node.log(), std::regex("ED2K: user hash "));
    const auto found = clockTime(node.log(), std::regex("ED2K: Kad found [1-9][0-9]* sources of "));
    ASSERT_TRUE(started && found) << node.log();
    const double firstSource = secondsBetween(*started, *found);
    std::cout << "cold start: first Kad source after " << firstSource << " s" << std::endl;
    RecordProperty("firstSourceSeconds", std::to_string(firstSource));
    // amuled publishes only once its own port is confirmed; how much of that
    // time was its wait.
    std::optional<double> confirmed;
    for (std::size_t i = 0; i < amules.size(); ++i) {
        const auto at = clockTime(test::readFile(amules.peer(i).configDir() / "logfile"),
                                  std::regex("Connected to Kad \\(ok\\)"));
        if (at && (!confirmed || secondsBetween(*started, *at) < secondsBetween(*started, *confirmed)))
            confirmed = at;
    }
    if (confirmed)
        std::cout << "cold start: the first amuled was confirmed after "
                  << secondsBetween(*started, *confirmed) << " s" << std::endl;
}

// Nodes publish a file's sources to the ids nearest the file's: ours here. Our
// node's own download of the file then finds them in its own store, which is
// all it has once its Kad datagrams no longer leave its namespace.
TEST(KadAmuleInteropTest, SourcesPublishedToOurNodeServeItsOwnDownload) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmuleRestartReport restartReport;
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(2 * 1024 * 1024 + 13, 65);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    const std::string fileName = "ownstore.bin";
    // Every amuled shares the file: one may end its port check before it
    // meets the others, and then publishes nothing for an hour.
    test::AmuleKadNetwork amules(network, 4, {}, [&](std::size_t, const std::filesystem::path& shared) {
        test::writeFile(shared / fileName, content);
    });
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    for (std::size_t i = 0; i < amules.size(); ++i)
        ASSERT_TRUE(pollAmuled([&] { return amules.peer(i).hasHashed(); }, 120s)) << amules.logs();
    test::KadService node(network, 0, amules.routers(), test::idAtDistance(target, 1));
    ASSERT_TRUE(node.ready()) << node.log();

    // amuled publishes once its own port is confirmed, a few minutes in.
    const std::regex stored("ED2K: Kad stored a source of " + toHex(target) + " from ");
    ASSERT_TRUE(test::waitFor([&] { return std::regex_search(node.log(), stored); }, 600s))
        << amules.logs() << "\n"
        << node.log();
    bool dropped = false;
    network.inside(0, [&] {
        dropped = std::system(
                      "nft add table inet tovrell_drop && nft add chain inet tovrell_drop output "
                      "'{ type filter hook output priority 0; }' && nft add rule inet tovrell_drop "
                      "output meta l4proto udp drop") == 0;
    });
    if (!dropped) GTEST_SKIP() << "nft cannot drop our datagrams: install the package nftables";
    const std::size_t before = node.log().size();

    Link link;
    link.name = fileName;
    link.size = content.size();
    link.hash = hash;
    test::AmuleStallWatch watch([&] {
        bool back = true;
        for (std::size_t i = 0; i < amules.size(); ++i) back = amules.restart(i, {node.contact()}) && back;
        return back;
    });
    const Json last = node.downloadLink(formatFileLink(link), 600s, kadAmuleDownloadWatch(watch));
    ASSERT_EQ(last["status"], "complete") << watch.describe() << "\n"
                                          << last.dump() << "\n"
                                          << node.log() << "\n"
                                          << amules.logs();
    EXPECT_EQ(sha256(test::readFile(node.dir() / "downloads" / fileName)), sha256(content));
    const std::string since = node.log().substr(before);
    EXPECT_TRUE(std::regex_search(
        since, std::regex("ED2K: Kad found [1-9][0-9]* sources of " + fileName + " in our own store")))
        << since;
}

// Sources published to our node outlive its restart: amuled publishes every
// few hours only. A node that joins after it, and reaches no other Kad node,
// finds them there and fetches the file from the amuled nodes.
TEST(KadAmuleInteropTest, SourcesPublishedToOurNodeOutliveItsRestart) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmuleRestartReport restartReport;
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(2 * 1024 * 1024 + 29, 66);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    const std::string fileName = "restarted.bin";
    test::AmuleKadNetwork amules(network, 4, {}, [&](std::size_t, const std::filesystem::path& shared) {
        test::writeFile(shared / fileName, content);
    });
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    for (std::size_t i = 0; i < amules.size(); ++i)
        ASSERT_TRUE(pollAmuled([&] { return amules.peer(i).hasHashed(); }, 120s)) << amules.logs();
    test::KadService node(network, 0, amules.routers(), test::idAtDistance(target, 1));
    ASSERT_TRUE(node.ready()) << node.log();
    const std::regex stored("ED2K: Kad stored a source of " + toHex(target) + " from ");
    ASSERT_TRUE(test::waitFor([&] { return std::regex_search(node.log(), stored); }, 600s))
        << amules.logs() << "\n"
        << node.log();
    // From here on our node and the fresh one hear only each other over UDP:
    // no publication after the restart reaches our node, and the fresh node
    // asks nobody else.
    const std::size_t member = network.add();
    ASSERT_TRUE(network.unavailable().empty()) << network.unavailable();
    const auto onlyWith = [&](std::size_t inside, const char* hook, const char* field,
                              const std::string& peer) {
        bool done = false;
        network.inside(inside, [&] {
            const std::string table = std::string("tovrell_only_") + hook;
            done =
                std::system(("nft add table inet " + table + " && nft add chain inet " + table + " " + hook +
                             " '{ type filter hook " + hook + " priority 0; }' && nft add rule inet " +
                             table + " " + hook + " meta l4proto udp ip " + field + " != " + peer + " drop")
                                .c_str()) == 0;
        });
        return done;
    };
    if (!onlyWith(0, "input", "saddr", network.address(member)) ||
        !onlyWith(member, "output", "daddr", node.contact().address))
        GTEST_SKIP() << "nft cannot drop datagrams: install the package nftables";
    node.restart();
    ASSERT_TRUE(node.ready()) << node.log();
    test::KadService fresh(network, member, {node.contact()}, randomKadId());
    ASSERT_TRUE(fresh.ready()) << fresh.log();
    Link link;
    link.name = fileName;
    link.size = content.size();
    link.hash = hash;
    test::AmuleStallWatch watch([&] {
        bool back = true;
        for (std::size_t i = 0; i < amules.size(); ++i) back = amules.restart(i, {node.contact()}) && back;
        return back;
    });
    const Json last = fresh.downloadLink(formatFileLink(link), 600s, kadAmuleDownloadWatch(watch));
    ASSERT_EQ(last["status"], "complete") << watch.describe() << "\n"
                                          << last.dump() << "\n"
                                          << fresh.log() << "\n"
                                          << node.log();
    EXPECT_EQ(sha256(test::readFile(fresh.dir() / "downloads" / fileName)), sha256(content));
}

// An amuled that does not obfuscate, at the address and port where one that
// did handed our node its key, reads only what is in the clear: our node's
// answers to it must be.
TEST(KadAmuleInteropTest, APlainNodeWhereAnObfuscatingOneWasJoinsThroughOurNode) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    test::AmuleKadNetwork amules(network, 1);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();
    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    ASSERT_TRUE(pollAmuled([&] { return amules.kadState(0).rfind("Connected", 0) == 0; }, 180s))
        << amules.logs() << "\n"
        << node.log();
    ASSERT_TRUE(test::waitFor([&] { return node.nodeCount() >= 1; }, 120s)) << node.log();

    const std::vector<test::AmulePeer::ConfigValue> plain{
        {"Obfuscation", "IsClientCryptLayerSupported", "0"},
        {"Obfuscation", "IsCryptLayerRequested", "0"},
        {"Obfuscation", "IsClientCryptLayerRequired", "0"},
        // Another node: its keys are not those of the one before.
        {"Obfuscation", "CryptoKadUDPKey", std::to_string((loadLe32(randomKadId()) & 0x3FFFFFFF) | 1)},
    };
    ASSERT_TRUE(amules.restartAs(0, plain, randomKadId(), {node.contact()})) << amules.logs();
    // A fresh address takes it a few seconds.
    EXPECT_TRUE(pollAmuled([&] { return amules.kadState(0).rfind("Connected", 0) == 0; }, 120s))
        << amules.kadState(0) << "\n"
        << amules.logs() << "\n"
        << node.log();
}

// ---- a spoofed flood while real nodes ask ----

// The answer a Kad node owes every request of these, to anybody.
std::optional<std::uint8_t> dueAnswer(std::uint8_t request) {
    switch (request) {
        case kadOpcode::bootstrapRequest:
            return kadOpcode::bootstrapResponse;
        case kadOpcode::helloRequest:
            return kadOpcode::helloResponse;
        case kadOpcode::kademliaRequest:
            return kadOpcode::kademliaResponse;
        case kadOpcode::ping:
            return kadOpcode::pong;
        default:
            return std::nullopt;
    }
}

// What /proc tells of a process: CPU seconds so far and resident kB now and at most.
struct ProcessFigures {
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakRssKb = 0;
};

ProcessFigures processFigures(pid_t pid) {
    ProcessFigures figures;
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the name, which may hold spaces: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{"", "", ""};
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() > 15)
        figures.cpuSeconds =
            static_cast<double>(std::stoll(field[14]) + std::stoll(field[15])) / ::sysconf(_SC_CLK_TCK);
    std::istringstream status(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) figures.peakRssKb = std::stol(line.substr(6));
    }
    return figures;
}

// UDP datagrams the kernel dropped in the network namespace of `pid` because
// a socket's receive buffer was full: on a loaded machine a node kept from
// the CPU for a moment loses some of a flood, and whatever came with it.
std::uint64_t receiveBufferDrops(pid_t pid) {
    std::istringstream snmp(test::readFile("/proc/" + std::to_string(pid) + "/net/snmp"));
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        if (names.empty()) {
            names = row;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
            if (names[i] == "RcvbufErrors") return std::stoull(row[i]);
    }
    return 0;
}

struct FloodFigures {
    std::uint32_t spoofed = 0;
    std::size_t amuledAsked = 0;     // requests that are owed an answer
    std::size_t amuledAnswered = 0;  // within 2 s
    double slowestAnswer = 0;        // seconds, of those
    std::size_t probeAsked = 0;
    std::size_t probeAnswered = 0;
    // Answered while the flood went on, however long a loaded machine took.
    std::size_t amuledAnsweredInFlood = 0;
    std::size_t probeAnsweredInFlood = 0;
    // Requests left unanswered while the kernel dropped datagrams before the
    // node could read them, and pings sent again for that reason.
    std::size_t amuledLost = 0;
    std::size_t probeResent = 0;
    std::uint64_t receiveDrops = 0;
    double seconds = 0;
    ProcessFigures before;
    ProcessFigures after;
    std::string unanswered;  // which, for a failure message
    std::vector<std::chrono::steady_clock::time_point> unansweredAt;
};

// The node's receive-buffer drops sampled through a flood, to tell which
// requests the kernel may have dropped before the node could read them.
class DropWatch {
public:
    explicit DropWatch(pid_t pid)
        : thread_([this, pid] {
              while (running_) {
                  const auto at = std::chrono::steady_clock::now();
                  const std::uint64_t drops = receiveBufferDrops(pid);
                  {
                      std::lock_guard lock(mutex_);
                      samples_.emplace_back(at, drops);
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~DropWatch() {
        running_ = false;
        thread_.join();
    }
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;

    // Whether the kernel dropped any between `from` and `to`.
    bool grew(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
        std::lock_guard lock(mutex_);
        std::optional<std::uint64_t> before, after;
        for (const auto& [at, drops] : samples_) {
            if (at <= from) before = drops;
            if (at >= to && !after) after = drops;
        }
        if (!after && !samples_.empty()) after = samples_.back().second;
        return before && after && *after > *before;
    }
    std::uint64_t total() const {
        std::lock_guard lock(mutex_);
        return samples_.empty() ? 0 : samples_.back().second - samples_.front().second;
    }

private:
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    std::thread thread_;
};

// Two amuled nodes and a probe that our node has verified, a spoofer, and a tap
// on our node's link. Answers to the spoofed addresses go to a gateway that
// never answers ARP: they wait in the kernel for seconds and hold our node's
// send buffer meanwhile, as answers to a flood do on a saturated uplink.
class FloodedNode {
public:
    static constexpr std::size_t kAmules = 2;
    static constexpr auto kBound = 2s;
    // How long the flood goes on for an answer still owed: a node that lets
    // the flood's answers crowd out its peers' never gives it while the flood
    // lasts, one that does not gives it at once on an idle machine.
    static constexpr auto kFloodBound = 30s;
    // How long the probe waits before it asks again a node whose kernel
    // dropped datagrams meanwhile.
    static constexpr auto kResend = 3s;
    // How often each amuled is made to search, which asks us as it starts.
    // amuled 2.3.3 presents no key of ours in its requests here, so they
    // count against the budget of its address: a search every few seconds
    // stays well within it, as a user's do.
    static constexpr auto kAskInterval = 3s;

    // `plain`: the amuled nodes neither read nor send obfuscated datagrams.
    explicit FloodedNode(bool plain = false) : network_(1), plain_(plain) {
        if (!test::AmulePeer::installed()) {
            unavailable_ = "amuled is missing: install the package amule-daemon";
            return;
        }
        if (!network_.unavailable().empty()) {
            unavailable_ = network_.unavailable();
            return;
        }
        const std::string address = network_.address(0);
        const std::string gateway = address.substr(0, address.rfind('.') + 1) + "5";
        bool routed = false;
        network_.inside(
            0, [&] { routed = std::system(("ip route add 10.0.0.0/8 via " + gateway).c_str()) == 0; });
        const std::size_t flooder = network_.add();
        const std::size_t prober = network_.add();
        if (!routed || !network_.unavailable().empty()) {
            unavailable_ = "the flood's routes cannot be made: " + network_.unavailable();
            return;
        }
        network_.inside(flooder, [&] { spoofer_.emplace(); });
        if (!spoofer_->ready()) {
            unavailable_ = "a raw socket needs root";
            return;
        }
        network_.inside(prober, [&] { probe_.emplace(network_.address(prober), address); });
        amules_.emplace(network_, kAmules);
    }

    // Empty when everything stands; otherwise why not, for a skip message.
    const std::string& unavailable() const { return unavailable_; }

    // Starts our node and waits until it and the amuled nodes know each other,
    // the probe is its contact, and amuled's requests are answered.
    void start() {
        ASSERT_TRUE(amules_->unavailable().empty()) << amules_->unavailable();
        node_.emplace(network_, 0, amules_->routers(), nodeId_);
        ASSERT_TRUE(node_->ready()) << node_->log();
        ASSERT_TRUE(node_->status().is_object()) << node_->log();
        ASSERT_TRUE(test::waitFor([&] { return node_->nodeCount() >= static_cast<long>(kAmules); }, 120s))
            << node_->status().dump() << "\n"
            << amules_->logs();
        // In the clear from here on, named our node, so that they greet it:
        // they read nothing of the greetings it sends keyed.
        const std::vector<test::AmulePeer::ConfigValue> plain{
            {"Obfuscation", "IsClientCryptLayerSupported", "0"},
            {"Obfuscation", "IsCryptLayerRequested", "0"},
            {"Obfuscation", "IsClientCryptLayerRequired", "0"},
        };
        for (std::size_t i = 0; i < kAmules && plain_; ++i)
            ASSERT_TRUE(amules_->restartAs(i, plain, amules_->id(i), {node_->contact()})) << amules_->logs();
        for (std::size_t i = 0; i < kAmules; ++i)
            ASSERT_TRUE(pollAmuled([&] { return amules_->kadState(i).rfind("Connected", 0) == 0; }, 120s))
                << amules_->logs();
        tap_.emplace(network_, 0, node_->contact());
        ASSERT_TRUE(tap_->open()) << "cannot watch our node's link";
        greetProbe();
        // Before the flood, as a baseline: the tap sees amuled ask and be answered.
        const auto from = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::waitFor(
            [&] {
                askThroughAmuled();
                std::this_thread::sleep_for(kAskInterval);
                return count(from, std::chrono::steady_clock::now() - kBound).amuledAnswered >= kAmules;
            },
            120s))
            << describe(from) << "\n"
            << amules_->logs();
    }

    // A flood of `perSecond` spoofed pings and hellos from all over 10.0.0.0/8
    // for a few seconds while the amuled nodes and the probe ask; `fat`: of
    // source publications with 250 tags each, for targets the node takes.
    FloodFigures flood(std::uint32_t perSecond, bool fat = false) {
        const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
        const std::uint32_t address = ntohl(::inet_addr(node_->contact().address.c_str()));
        FloodFigures figures;
        const auto floodStart = std::chrono::steady_clock::now();
        figures.before = processFigures(node_->pid());
        test::SpoofedFlood flood(
            *spoofer_, perSecond, address, test::KadService::kUdpPort,
            // Spread over /24 networks, a handful of datagrams each.
            [](std::uint32_t n) { return 0x0A000000u | ((n * 2654435761u) & 0xFFFFFFu); },
            [&](std::uint32_t n) {
                if (fat) {
                    // Packed, as a Kad node may send it: in the clear it is larger than a frame.
                    const std::string plain = test::fatKadPublication(nodeId_.substr(0, 4) + randomBytes(12), 250);
                    return makeDatagram(kadPackedProtocol, static_cast<std::uint8_t>(plain[1]),
                                        test::deflateBytes(plain.substr(2), 15));
                }
                return n % 2 == 0
                           ? ping
                           : makeDatagram(kadProtocol, kadOpcode::helloRequest,
                                          makeHello(randomKadId(), 4662, kadVersion, false, false, false));
            });
        const pid_t pid = node_->pid();
        DropWatch drops(pid);
        // By now the send buffer holds what it can of the flood's answers.
        std::this_thread::sleep_for(1s);
        const auto from = std::chrono::steady_clock::now();
        std::atomic<bool> probing{true};
        std::thread probe([&] {
            using std::chrono::steady_clock;
            // Four pings at least, however slowly a loaded machine answers.
            while (probing || figures.probeAsked < 4) {
                ++figures.probeAsked;
                const auto asked = steady_clock::now();
                bool answered = false;
                // Sent again, as a Kad peer asks again, only when the kernel
                // dropped datagrams to the node meanwhile: this may be one.
                for (bool lost = true; lost && steady_clock::now() - asked < kFloodBound;) {
                    const std::uint64_t before = receiveBufferDrops(pid);
                    probe_->send(test::KadService::kUdpPort, ping);
                    const auto sent = steady_clock::now();
                    lost = false;
                    answered = test::waitFor(
                        [&] {
                            if (probe_->receiveNow(kadOpcode::pong)) return true;
                            lost = steady_clock::now() - sent > kResend && receiveBufferDrops(pid) > before;
                            return lost;
                        },
                        std::chrono::duration_cast<std::chrono::milliseconds>(kFloodBound - (sent - asked)));
                    answered = answered && !lost;
                    figures.probeResent += lost;
                }
                if (answered) {
                    ++figures.probeAnsweredInFlood;
                    figures.probeAnswered += steady_clock::now() - asked <= kBound;
                }
                std::this_thread::sleep_for(250ms);
            }
        });
        // Two searches of each amuled, and more while a loaded machine keeps
        // their requests from reaching the node.
        auto asked = [&] {
            return count(from, std::chrono::steady_clock::now(), {}, kFloodBound).amuledAsked;
        };
        for (int round = 0; round < 2 || (round < 20 && asked() < kAmules); ++round) {
            askThroughAmuled();
            std::this_thread::sleep_for(kAskInterval);
        }
        probing = false;
        probe.join();
        const auto to = std::chrono::steady_clock::now();
        // The flood goes on until the last requests are answered, or for as
        // long as a node that would answer them may take.
        test::waitFor(
            [&] {
                const FloodFigures late = count(from, to, {}, kFloodBound);
                return late.amuledAnswered == late.amuledAsked;
            },
            kFloodBound);
        const auto floodEnd = std::chrono::steady_clock::now();
        flood.stop();
        figures.after = processFigures(node_->pid());
        figures.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        figures.spoofed = flood.sent();
        const FloodFigures counted = count(from, to);
        figures.amuledAsked = counted.amuledAsked;
        figures.amuledAnswered = counted.amuledAnswered;
        figures.slowestAnswer = counted.slowestAnswer;
        const FloodFigures inFlood = count(from, to, {}, kFloodBound, floodEnd);
        figures.amuledAnsweredInFlood = inFlood.amuledAnswered;
        figures.unanswered = inFlood.unanswered;
        for (const auto at : inFlood.unansweredAt) figures.amuledLost += drops.grew(at - 100ms, at + 1s);
        figures.receiveDrops = drops.total();
        return figures;
    }

    // `count` pings from amuled i's address and port, and as many from
    // another port of its address, sent by the spoofer.
    void forgePings(std::size_t i, int count) {
        const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
        const std::uint32_t from = ntohl(::inet_addr(amules_->address(i).c_str()));
        const std::uint32_t to = ntohl(::inet_addr(node_->contact().address.c_str()));
        const std::uint16_t port = amules_->peer(i).udpPort();
        for (int n = 0; n < count; ++n) {
            spoofer_->send(from, port, to, test::KadService::kUdpPort, ping);
            spoofer_->send(from, static_cast<std::uint16_t>(port + 1), to, test::KadService::kUdpPort, ping);
        }
    }

    // Requests of amuled i since `from` that were answered within the bound.
    std::size_t answered(std::chrono::steady_clock::time_point from, std::size_t i) const {
        return count(from, std::chrono::steady_clock::now() - kBound, amules_->address(i)).amuledAnswered;
    }

    // amuled asks its contacts whom they know nearest a keyword's id as it
    // starts to look for the word.
    void askThroughAmuled() {
        for (std::size_t i = 0; i < amules_->size(); ++i)
            amules_->peer(i).command("search kad w" + toHex(randomBytes(4)));
    }

    std::uint64_t tapDropped() const { return tap_->dropped(); }
    std::string log() const { return node_->log(); }

    // What the tap saw of the amuled nodes since `from`, for a failure message.
    std::string describe(std::chrono::steady_clock::time_point from) const {
        std::ostringstream out;
        for (const auto& seen : tap_->datagrams()) {
            if (seen.at < from || !isAmuled(seen.peer)) continue;
            out << std::chrono::duration<double>(seen.at - from).count() << " s "
                << (seen.toNode ? "from " : "to ") << seen.peer << ":" << seen.peerPort << " "
                << (seen.opcode ? toHex(std::string(1, static_cast<char>(*seen.opcode))) : "?") << " key "
                << seen.receiverKey << "\n";
        }
        return out.str();
    }

private:
    bool isAmuled(const std::string& address) const {
        for (std::size_t i = 0; i < amules_->size(); ++i)
            if (amules_->address(i) == address) return true;
        return false;
    }

    void greetProbe() {
        boost::asio::io_context idle;
        const std::uint16_t port = test::KadService::kUdpPort;
        const std::string hello = makeHello(probe_->id(), 4662, kadVersion, false, false, false);
        bool asked = false;
        for (int round = 0; round < 20 && !asked; ++round) {
            probe_->send(port, makeDatagram(kadProtocol, kadOpcode::helloRequest, hello));
            for (const auto& got : probe_->collect(idle))
                asked = asked || static_cast<std::uint8_t>(got[1]) == kadOpcode::helloRequest;
        }
        ASSERT_TRUE(asked) << "our node did not ask the probe back\n" << node_->log();
        probe_->send(port, makeDatagram(kadProtocol, kadOpcode::helloResponse, hello));
        probe_->collect(idle);
    }

    // Requests of the amuled nodes (of the one at `only`, when given)
    // between `from` and `to` that are owed an answer, and how many of those
    // were answered within `bound` and by `until`.
    FloodFigures count(
        std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
        const std::string& only = {}, std::chrono::steady_clock::duration bound = kBound,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) const {
        const auto seen = tap_->datagrams();
        std::vector<bool> used(seen.size(), false);
        FloodFigures figures;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& request = seen[i];
            if (!request.toNode || request.at < from || request.at > to || !request.opcode ||
                !isAmuled(request.peer) || (!only.empty() && request.peer != only))
                continue;
            const auto answer = dueAnswer(*request.opcode);
            if (!answer) continue;
            ++figures.amuledAsked;
            bool answered = false;
            for (std::size_t j = i + 1; j < seen.size() && !answered; ++j) {
                const auto& reply = seen[j];
                if (reply.at - request.at > bound || reply.at > until) break;
                answered = !used[j] && !reply.toNode && reply.peer == request.peer &&
                           reply.peerPort == request.peerPort && reply.opcode == answer;
                if (!answered) continue;
                used[j] = true;
                figures.slowestAnswer = std::max(
                    figures.slowestAnswer, std::chrono::duration<double>(reply.at - request.at).count());
            }
            if (answered) {
                ++figures.amuledAnswered;
            } else {
                figures.unansweredAt.push_back(request.at);
                figures.unanswered +=
                    request.peer + " " + toHex(std::string(1, static_cast<char>(*request.opcode))) + " at " +
                    std::to_string(std::chrono::duration<double>(request.at - from).count()) + " s; ";
            }
        }
        return figures;
    }

    test::BridgedNetwork network_;
    bool plain_ = false;
    // Publications for targets that share its first word are the node's to keep.
    const std::string nodeId_ = randomKadId();
    std::string unavailable_;
    std::optional<test::UdpSpoofer> spoofer_;
    std::optional<test::KadPeer> probe_;
    std::optional<test::AmuleKadNetwork> amules_;
    std::optional<test::KadService> node_;
    std::optional<test::KadTap> tap_;
};

// A flood of spoofed requests whose answers the kernel holds for seconds: the
// amuled nodes of our routing table and a probe in it are answered
// throughout, each request before the flood ends; how soon (within 2 s on an
// idle machine) is a figure that bench/kad_flood.sh prints. TOVRELL_KAD_FLOOD_RATES (datagrams a
// second, comma-separated) replaces the rows, as bench/kad_flood.sh does;
// TOVRELL_KAD_FLOOD_FAT=1 floods source publications of 250 tags instead.
TEST(KadAmuleInteropTest, AmuledNodesAreAnsweredThroughASpoofedFlood) {
    std::vector<std::uint32_t> rates{200, 2000};
    const char* fatText = std::getenv("TOVRELL_KAD_FLOOD_FAT");
    const bool fat = fatText && std::string(fatText) == "1";
    if (const char* text = std::getenv("TOVRELL_KAD_FLOOD_RATES")) {
        rates.clear();
        std::istringstream list(text);
        for (std::string rate; std::getline(list, rate, ',');)
            rates.push_back(static_cast<std::uint32_t>(std::stoul(rate)));
    }
    FloodedNode node;
    if (!node.unavailable().empty()) GTEST_SKIP() << node.unavailable();
    node.start();
    if (HasFatalFailure()) return;
    for (const std::uint32_t rate : rates) {
        SCOPED_TRACE(std::to_string(rate) + " a second");
        const FloodFigures figures = node.flood(rate, fat);
        const double cpu = figures.after.cpuSeconds - figures.before.cpuSeconds;
        std::cout << "kad flood: " << figures.spoofed << " spoofed datagrams in " << figures.seconds << " s ("
                  << rate << "/s); amuled requests answered within 2 s: " << figures.amuledAnswered << " of "
                  << figures.amuledAsked << ", the slowest after "
                  << static_cast<long>(figures.slowestAnswer * 1000)
                  << " ms; probe pings answered within 2 s: " << figures.probeAnswered << " of "
                  << figures.probeAsked << "; node CPU " << cpu << " s (" << 100 * cpu / figures.seconds
                  << "%), RSS " << figures.before.rssKb << " -> " << figures.after.rssKb << " kB, peak "
                  << figures.after.peakRssKb
                  << " kB; dropped before the node read them: " << figures.receiveDrops
                  << " datagrams, amuled requests unanswered among them " << figures.amuledLost
                  << ", probe pings sent again " << figures.probeResent << std::endl;
        // Without requests during the flood the row proves nothing.
        // Requests the kernel may have dropped before the node read them are
        // no proof against it; on an idle machine there are none.
        EXPECT_GE(figures.amuledAsked, FloodedNode::kAmules);
        EXPECT_GE(figures.amuledAnsweredInFlood, 1u);
        EXPECT_EQ(figures.amuledAnsweredInFlood + figures.amuledLost, figures.amuledAsked)
            << figures.unanswered << "\n"
            << node.describe(std::chrono::steady_clock::now() - 100s) << node.log();
        EXPECT_GE(figures.probeAsked, 4u);
        EXPECT_EQ(figures.probeAnsweredInFlood, figures.probeAsked);
    }
    EXPECT_EQ(node.tapDropped(), 0u) << "the tap missed frames: the counts are incomplete";
}

// Pings forged in the name of an amuled that talks in the clear, from its
// address and port and from another port of its address: its own requests
// are answered again within a generous bound, not after a minute or more.
TEST(KadAmuleInteropTest, ForgedPingsInAPlainAmuledsNameLeaveItItsAnswers) {
    FloodedNode node(true);
    if (!node.unavailable().empty()) GTEST_SKIP() << node.unavailable();
    node.start();
    if (HasFatalFailure()) return;
    node.forgePings(0, 45);
    // Its requests from when the node has read the forged ones.
    std::this_thread::sleep_for(1s);
    const auto forged = std::chrono::steady_clock::now();
    const bool answered = test::waitFor(
        [&] {
            node.askThroughAmuled();
            std::this_thread::sleep_for(FloodedNode::kAskInterval + FloodedNode::kBound);
            return node.answered(forged, 0) > 0;
        },
        40s);
    EXPECT_TRUE(answered) << node.describe(forged - 2s) << node.log();
}

}  // namespace
}  // namespace quarn::ed2k
