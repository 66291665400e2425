#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Text.h"
#include "support/BtPeer.h"
#include "support/NetworkNamespace.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

constexpr unsigned short kPeerPort = 6881;

// A swarm on a network of its own: the program and its tracker on member 0,
// libtorrent peers (python3-libtorrent, each in a process of its own) on
// members of their own, every member with an address of its own on one
// bridge. A peer "behind NAT" has every connection coming to it dropped at
// its first packet: it dials others, no one can dial it, as most peers on
// the Internet. What happened is read from the program's debug log and the
// peers' own accounts, never from how long it took.
class NatSwarmTest : public ::testing::Test {
protected:
    struct Torrent {
        fs::path file;
        fs::path data;
        std::string hash;
        test::TorrentLayout layout;
    };

    void SetUp() override {
        if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
        program = net.add();
        ASSERT_TRUE(net.unavailable().empty()) << net.unavailable();
    }

    Torrent torrent(std::int64_t length) {
        test::TorrentLayout layout{.files = {{"swarm/data.bin", length}},
                                   .version = test::TorrentVersion::V1,
                                   .pieceSize = 64 * 1024};
        const fs::path data = dir / "seed";
        const std::string bytes = test::makeTorrent(data, layout);
        const fs::path file = dir / "swarm.torrent";
        test::writeFile(file, bytes);
        return {file, data, infoHashText(loadTorrent(bytes).info_hashes), layout};
    }

    std::size_t member(bool natted) {
        const std::size_t m = net.add();
        EXPECT_TRUE(net.unavailable().empty()) << net.unavailable();
        if (natted) {
            auto nft = net.launcher(m);
            nft.insert(nft.end(), {"/usr/sbin/nft",
                                   "add table inet natted; add chain inet natted in { type filter hook input "
                                   "priority 0; policy accept; }; add rule inet natted in tcp flags & (syn | ack) "
                                   "== syn counter drop"});
            const auto run = test::runProgram(nft.front(), {nft.begin() + 1, nft.end()});
            EXPECT_EQ(run.status, 0) << run.err;
        }
        return m;
    }

    // The dials to member `m`, behind NAT, that were dropped so far.
    long droppedDials(std::size_t m) const {
        auto nft = net.launcher(m);
        nft.insert(nft.end(), {"/usr/sbin/nft", "list chain inet natted in"});
        const auto run = test::runProgram(nft.front(), {nft.begin() + 1, nft.end()});
        const auto at = run.out.find("packets ");
        return at == std::string::npos ? -1 : std::stol(run.out.substr(at + 8));
    }

    std::unique_ptr<test::BtTracker> tracker(bool paired, int interval, bool everyone) {
        std::unique_ptr<test::BtTracker> made;
        net.inside(program, [&] {
            made = std::make_unique<test::BtTracker>(net.address(program), paired, interval, everyone);
        });
        return made;
    }

    std::vector<std::string> listed(const test::BtTracker& t, const Torrent& torrent) const {
        std::vector<std::string> peers;
        net.inside(program, [&] { peers = t.peers(torrent.hash); });
        return peers;
    }

    // A peer on member `m`; `data` is where its data lies or goes.
    std::unique_ptr<test::BtSeeder> peer(std::size_t m, const std::string& name, const std::string& announce,
                                         const Torrent& t, const fs::path& data, test::BtSeeder::Options options) {
        options.address = net.address(m);
        fs::create_directories(data);
        std::unique_ptr<test::BtSeeder> made;
        net.inside(m, [&] {
            made = std::make_unique<test::BtSeeder>(dir / name, announce,
                                                    std::vector<std::pair<fs::path, fs::path>>{{t.file, data}},
                                                    options);
        });
        return made;
    }

    std::string at(std::size_t m, unsigned short port) const { return net.address(m) + ":" + std::to_string(port); }

    // The program on member 0, listening on `port`, with `extra` options and the torrent.
    std::vector<std::string> programArgs(unsigned short port, const fs::path& out, const std::string& announce,
                                         const Torrent& t, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {TOVRELL_BINARY,
                                         "--no-conf",
                                         "--dir=" + out.string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--log=" + log.string(),
                                         "--log-level=debug",
                                         "--bt-transport=tcp",
                                         "--bt-tracker=" + announce,
                                         "--listen-port=" + std::to_string(port),
                                         "--bt-interface=" + net.address(program),
                                         "--disable-ipv6=true",
                                         "--enable-dht=false",
                                         "--bt-enable-lpd=false",
                                         "--bt-port-mapping=false",
                                         "--bt-dht-bootstrap-nodes="};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(t.file.string());
        return args;
    }

    // The lines of the program's debug log about connections with a peer
    // at `address` (any port) that say `what`.
    std::vector<std::string> logged(const std::string& address, const std::string& what) const {
        std::vector<std::string> found;
        std::error_code ec;
        if (!fs::exists(log, ec)) return found;
        for (const auto& line : split(test::readFile(log), '\n'))
            if (line.find("BitTorrent peer " + address + ":") != std::string_view::npos &&
                line.find(what) != std::string_view::npos)
                found.emplace_back(line);
        return found;
    }

    bool whole(const Torrent& t, const fs::path& out) const {
        const auto& file = t.layout.files.front();
        std::error_code ec;
        return fs::file_size(out / file.path, ec) == static_cast<std::uintmax_t>(file.length) &&
               test::readFile(out / file.path) == test::torrentFileContent(file.path, file.length, t.layout.salt);
    }

    test::BridgedNetwork net;
    test::TempDir dir;
    fs::path log = dir / "program.log";
    std::size_t program = 0;
};

// We seed; the tracker lists one leecher, L1, which we dial, and which never
// hears of us from the tracker (it announced before us, once). A second
// leecher behind NAT knows only L1, as from a magnet's "x.pe". L1 passes us
// on only if our dial named our listen port. L1 is slow both ways, so that
// it still downloads from us when the second one comes, and that one is
// still at it when it hears of us.
TEST_F(NatSwarmTest, ALeecherBehindNatHearsOfOurSeedByPeerExchange) {
    const Torrent t = torrent(8 * 1024 * 1024);
    const std::size_t first = member(false);
    const std::size_t second = member(true);
    auto announce = tracker(false, 600, false);
    auto l1 = peer(first, "l1", announce->announceUrl(), t, dir / "l1",
                   {.port = kPeerPort, .leech = true, .uploadLimit = 32 * 1024, .downloadLimit = 64 * 1024});
    ASSERT_TRUE(test::waitFor([&] { return !listed(*announce, t).empty(); }, std::chrono::seconds(60)));

    std::unique_ptr<test::RunningProgram> seeding;
    const auto args = programArgs(7000, t.data, announce->announceUrl(), t, {"--seed-time=600"});
    net.inside(program, [&] {
        seeding = std::make_unique<test::RunningProgram>(args.front(), std::vector<std::string>(args.begin() + 1, args.end()),
                                                         test::runInside(dir.path()));
    });
    ASSERT_TRUE(test::waitFor([&] { return l1->met(t.hash, net.address(program)); }, std::chrono::seconds(120)))
        << l1->history(t.hash);

    auto l2 = peer(second, "l2", "-", t, dir / "l2", {.port = kPeerPort, .leech = true, .peers = {at(first, kPeerPort)}});
    EXPECT_TRUE(test::waitFor([&] { return l2->finished(t.hash); }, std::chrono::seconds(400)));
    EXPECT_TRUE(whole(t, dir / "l2"));
    // Behind NAT, every connection it had with us was its dial.
    EXPECT_TRUE(l2->met(t.hash, net.address(program)))
        << "the leecher behind NAT never reached us; it had: " << l2->history(t.hash);
    seeding->signal(SIGTERM);
    seeding->wait();
    EXPECT_FALSE(logged(net.address(second), "connected to us").empty());
}

// We download from a slow listed seeder and a listed leecher M, which we
// dial; a fast seeder behind NAT knows only M. It reaches us only if M
// passes us on, which it does only if our dial named our listen port. M
// downloads slowly, so that it is still a leecher, connected to that seeder,
// when it passes peers on.
TEST_F(NatSwarmTest, ASeederBehindNatHearsOfOurDownloadByPeerExchange) {
    const Torrent t = torrent(4 * 1024 * 1024);
    const std::size_t slow = member(false);
    const std::size_t middle = member(false);
    const std::size_t natted = member(true);
    auto announce = tracker(false, 600, true);
    auto s1 = peer(slow, "s1", announce->announceUrl(), t, t.data, {.port = kPeerPort, .uploadLimit = 16 * 1024});
    auto m = peer(middle, "m", announce->announceUrl(), t, dir / "m",
                  {.port = kPeerPort, .leech = true, .downloadLimit = 64 * 1024});
    ASSERT_TRUE(test::waitFor([&] { return listed(*announce, t).size() == 2; }, std::chrono::seconds(60)));

    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::unique_ptr<test::RunningProgram> download;
    const auto args = programArgs(7000, out, announce->announceUrl(), t, {"--seed-time=0"});
    net.inside(program, [&] {
        download = std::make_unique<test::RunningProgram>(args.front(), std::vector<std::string>(args.begin() + 1, args.end()),
                                                          test::runInside(dir.path()));
    });
    ASSERT_TRUE(test::waitFor([&] { return m->met(t.hash, net.address(program)); }, std::chrono::seconds(120)))
        << m->history(t.hash);

    auto s2 = peer(natted, "s2", "-", t, t.data, {.port = kPeerPort, .peers = {at(middle, kPeerPort)}});
    EXPECT_TRUE(test::waitFor([&] { return download->ended(); }, std::chrono::seconds(600)));
    const auto run = download->wait();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(whole(t, out));
    EXPECT_TRUE(s2->met(t.hash, net.address(program)))
        << "the seeder behind NAT never reached us; it had: " << s2->history(t.hash);
    EXPECT_FALSE(logged(net.address(natted), "connected to us").empty());
}

// A seeder behind NAT that the tracker lists dials us while our own dial to
// it hangs in its connect. Its working connection stays, our dial goes,
// whichever listen port is the higher and however many connections per
// address it allows; it never has to reach us again.
TEST_F(NatSwarmTest, ADialStillConnectingNeverClosesAListedPeersWorkingConnection) {
    struct Case {
        const char* name;
        bool seederAbove;
        bool onePerAddress;
    };
    const Case cases[] = {
        {"its port above ours", true, false},
        {"its port above ours, one connection per address", true, true},
        {"its port below ours", false, false},
        {"its port below ours, one connection per address", false, true},
    };
    const Torrent t = torrent(4 * 1024 * 1024);
    const std::size_t natted = member(true);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const unsigned short ours = c.seederAbove ? 7000 : 9000;
        const unsigned short theirs = c.seederAbove ? 8000 : 6000;
        // The seeder announces once, before us: it hears of us only when told to dial.
        auto announce = tracker(false, 600, false);
        auto seeder = peer(natted, "seeder" + std::to_string(round), announce->announceUrl(), t, t.data,
                           {.port = theirs, .onePerAddress = c.onePerAddress});
        ASSERT_TRUE(test::waitFor([&] { return !listed(*announce, t).empty(); }, std::chrono::seconds(60)));
        const long dropped = droppedDials(natted);
        ASSERT_GE(dropped, 0);

        const fs::path out = dir / ("out" + std::to_string(round));
        fs::create_directories(out);
        fs::remove(log);
        const auto args = programArgs(ours, out, announce->announceUrl(), t, {"--seed-time=0"});
        std::unique_ptr<test::RunningProgram> download;
        net.inside(program, [&] {
            download = std::make_unique<test::RunningProgram>(
                args.front(), std::vector<std::string>(args.begin() + 1, args.end()), test::runInside(dir.path()));
        });
        // Our dial reached the NAT, where it hangs; the seeder dials us then.
        ASSERT_TRUE(test::waitFor([&] { return droppedDials(natted) > dropped; }, std::chrono::seconds(60)));
        seeder->dial(at(program, ours));
        EXPECT_TRUE(test::waitFor([&] { return download->ended(); }, std::chrono::seconds(300)));
        if (!download->ended()) download->signal(SIGKILL);
        const auto run = download->wait();
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(whole(t, out));
        EXPECT_TRUE(test::waitFor([&] { return seeder->settled(t.hash); }, std::chrono::seconds(30)))
            << seeder->history(t.hash);
        if (seeder->reconnected(t.hash)) {
            std::string ours;
            for (const auto& line : logged(net.address(natted), "")) ours += line + "\n";
            ADD_FAILURE() << "the seeder had to reach us again; it had:\n"
                          << seeder->history(t.hash) << "our log of it:\n"
                          << ours;
        }
        // The log names our dial, the seeder's, and why our dial ended.
        const std::string seederAddress = net.address(natted);
        EXPECT_FALSE(logged(seederAddress, "connected to us").empty());
        EXPECT_FALSE(logged(seederAddress, std::to_string(theirs) + ": dialling").empty());
        EXPECT_FALSE(logged(seederAddress, std::to_string(theirs) + ": connection closed: ").empty());
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace quarn::bt
