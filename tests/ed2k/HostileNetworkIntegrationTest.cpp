// The real program as a service, attacked on loopback by scripted eD2k peers
// and servers: each attack is contained, an honest download still ends with
// the right content, and another client is answered during and after it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Digest.h"
#include "core/Json.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "ed2k/Wire.h"
#include "support/Ed2kServer.h"
#include "support/LoopbackSocket.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::uint32_t address(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// The event loop of the scripted peers and servers, on a thread of its own;
// they are made, asked and destroyed on it through `run`.
class PeerLoop {
public:
    PeerLoop() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~PeerLoop() {
        guard_.reset();
        io.stop();
        thread_.join();
    }
    template <typename F>
    auto run(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Connections that announce a 1 MB packet and then send one byte of it now
// and then, from a thread of their own.
class Drippers {
public:
    Drippers(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = test::connectLoopback(port, 30);
            if (fd < 0) continue;
            const std::string header = std::string("\xE3", 1) + le32(1'000'001) + "\x46";
            ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int fd : fds_) ::send(fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Drippers() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::size_t opened() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string packed(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), Z_BEST_COMPRESSION);
    out.resize(size);
    return out;
}

// The cases reach the fixture from lambdas of their own.
class HostileNetworkTest : public ::testing::Test {
public:
    void startService(std::vector<std::string> extra) {
        std::vector<std::string> arguments{"--dir=" + (dir / "out").string(),
                                           "--log=" + logPath().string(),
                                           "--log-level=debug",
                                           "--ed2k-listen-port=0",
                                           "--ed2k-udp-listen-port=0",
                                           "--ed2k-port-mapping=false",
                                           "--seed-time=0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        service = std::make_unique<test::RpcService>(dir.path(), arguments);
        ASSERT_TRUE(service->ready());
    }

    std::filesystem::path logPath() const { return dir / "service.log"; }
    std::string serviceLog() const {
        std::ifstream in(logPath());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    Json ed2kStatus() const { return service->result("quarn.getEd2kStatus"); }

    // Another client asks for the network's and a download's status and is answered.
    void stillAnswers(const std::string& gid = {}) const {
        Json status = service->call("quarn.getEd2kStatus");
        EXPECT_TRUE(status.is_object() && status.contains("result")) << status.dump();
        if (gid.empty()) return;
        Json download = service->call("quarn.tellStatus", {gid});
        EXPECT_TRUE(download.is_object() && download.contains("result")) << download.dump();
    }

    // Adds a download of `content` from the given loopback peers and waits
    // until it has ended; true when it completed with the right content.
    bool downloads(const std::string& content, const std::vector<std::uint16_t>& ports, std::string& gid) {
        Link link = test::linkOf(content);
        for (auto port : ports) link.sources.push_back(Endpoint{"127.0.0.1", port, 0, {}});
        gid = service->result("quarn.addUri", {Json::array({formatFileLink(link)})}).get<std::string>();
        Json last;
        const bool ended = test::waitFor(
            [&] {
                stillAnswers(gid);
                Json now = service->call("quarn.tellStatus", {gid});
                if (!now.is_object() || !now.contains("result")) return false;
                last = now["result"];
                return last["status"] != "active" && last["status"] != "waiting";
            },
            180s);
        EXPECT_TRUE(ended) << last.dump();
        EXPECT_EQ(last["status"], "complete") << last.dump();
        test::writeFile(dir / "expected.bin", content);
        const std::string got = fileDigest((dir / "out" / "x.bin").string(), "sha-256");
        return ended && !got.empty() && got == fileDigest((dir / "expected.bin").string(), "sha-256");
    }

    // A scripted server that the service logs in to: a search gives the
    // session something to do.
    void logIn(test::Ed2kServer& server) {
        EXPECT_EQ(service->result("quarn.ed2kSearch", {"tovrell"}).is_string(), true);
        ASSERT_TRUE(test::waitFor([&] { return loop.run([&] { return server.logins() == 1; }); }));
        ASSERT_TRUE(test::waitFor([&] { return ed2kStatus()["connectedServerCount"] == "1"; }));
    }

    test::TempDir dir;
    PeerLoop loop;
    // Made and destroyed on `loop`.
    std::unique_ptr<test::Ed2kServer> server;
    std::unique_ptr<test::RpcService> service;
};

TEST_F(HostileNetworkTest, AttacksAreContained) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool withServer;
        std::function<void(HostileNetworkTest&)> attack;
    };
    const Case cases[] = {
        {"idle strangers do not starve a download",
         {"--ed2k-max-connections=4"},
         false,
         [](HostileNetworkTest& t) {
             const auto port =
                 static_cast<std::uint16_t>(std::stoi(t.ed2kStatus()["tcpPort"].get<std::string>()));
             Drippers strangers(port, 20);
             ASSERT_EQ(strangers.opened(), 20u);
             t.stillAnswers();
             const std::string content = test::randomBytes(3'000'000, 41);
             std::unique_ptr<test::ScriptedPeer> honest;
             t.loop.run([&] {
                 honest =
                     std::make_unique<test::ScriptedPeer>(t.loop.io, content, test::fileHashOf(content),
                                                          std::vector<std::string>{}, test::PeerScript{});
             });
             const std::uint16_t honestPort = t.loop.run([&] { return honest->port(); });
             std::string gid;
             EXPECT_TRUE(t.downloads(content, {honestPort}, gid));
             t.stillAnswers(gid);
             t.loop.run([&] { honest.reset(); });
         }},
        {"a peer sending wrong bytes is let go",
         {},
         false,
         [](HostileNetworkTest& t) {
             const std::string content = test::randomBytes(2 * kPartSize + 5000, 42);
             std::string wrong = content;
             for (char& c : wrong) c = static_cast<char>(c ^ 0x5A);
             const auto hashes = test::partHashesOf(content);
             std::unique_ptr<test::ScriptedPeer> honest, liar;
             t.loop.run([&] {
                 honest = std::make_unique<test::ScriptedPeer>(t.loop.io, content, test::fileHashOf(content),
                                                               hashes, test::PeerScript{});
                 test::PeerScript lying;
                 lying.userHash = std::string(16, 'L');
                 liar = std::make_unique<test::ScriptedPeer>(t.loop.io, wrong, test::fileHashOf(content),
                                                             hashes, lying);
             });
             const auto honestPort = t.loop.run([&] { return honest->port(); });
             const auto liarPort = t.loop.run([&] { return liar->port(); });
             std::string gid;
             EXPECT_TRUE(t.downloads(content, {liarPort, honestPort}, gid));
             // Whether the liar wrote a failed part alone twice before the honest
             // peer had fetched everything again depends on who is quicker; the
             // honest peer is never the one let go.
             const std::string log = t.serviceLog();
             EXPECT_NE(log.find(" is corrupt; downloading it again"), std::string::npos);
             EXPECT_EQ(log.find("ED2K peer 127.0.0.1:" + std::to_string(honestPort) + " sent"),
                       std::string::npos);

             t.stillAnswers(gid);
             t.loop.run([&] {
                 honest.reset();
                 liar.reset();
             });
         }},
        {"a server flooding server lists",
         {},
         true,
         [](HostileNetworkTest& t) {
             auto& server = t.server;
             const std::string endpoint = t.loop.run([&] { return server->endpoint(); });
             t.logIn(*server);
             for (int batch = 0; batch < 40; ++batch) {
                 std::vector<test::Ed2kServer::Source> list;
                 for (int i = batch * 250; i < (batch + 1) * 250; ++i)
                     list.push_back({address(10, 3, i / 256, i % 256), 4661});
                 t.loop.run([&] { server->sendToClients(0x32, test::Ed2kServer::serverList(list)); });
                 if (batch % 10 == 0) t.stillAnswers();
             }
             t.loop.run([&] { server->sendToClients(0x34, le32(4321) + le32(1)); });
             ASSERT_TRUE(test::waitFor([&] { return t.ed2kStatus()["serverUsers"] == "4321"; }));
             EXPECT_EQ(t.ed2kStatus()["serverCount"], "301");
             // Nor does a search with a NUL inside its keyword reach the server.
             EXPECT_EQ(t.service->error("quarn.ed2kSearch", {std::string("to\0vrell", 8)}),
                       "ED2K search keyword contains a NUL character.");
             t.stillAnswers();
         }},
        {"a server giving a broadcast or multicast ID",
         {},
         true,
         [](HostileNetworkTest& t) {
             auto& server = t.server;
             const std::string endpoint = t.loop.run([&] { return server->endpoint(); });
             t.logIn(*server);
             for (std::uint32_t id : {address(255, 255, 255, 255), address(224, 0, 0, 1)}) {
                 t.loop.run([&] { server->sendToClients(0x40, test::Ed2kServer::idChange(id, 0)); });
                 for (int i = 0; i < 5; ++i) {
                     const Json status = t.ed2kStatus();
                     EXPECT_NE(status["clientId"], std::to_string(id));
                 }
             }
             ASSERT_TRUE(test::waitFor([&] {
                 return t.serviceLog().find("ED2K: disconnected from server " + endpoint +
                                            " (Bad ID change)") != std::string::npos;
             }));
             EXPECT_EQ(t.ed2kStatus()["connectedServerCount"], "0");
             t.stillAnswers();
         }},
        {"a server sending packed packets",
         {},
         true,
         [](HostileNetworkTest& t) {
             auto& server = t.server;
             const std::string endpoint = t.loop.run([&] { return server->endpoint(); });
             t.logIn(*server);
             const std::string tiny = packed("x");
             for (int batch = 0; batch < 10; ++batch) {
                 t.loop.run([&] {
                     for (int i = 0; i < 5000; ++i) server->sendToClients(0x99, tiny, 0xD4);
                 });
                 t.stillAnswers();
             }
             // A packed server status last: once it is seen, every packet before it was.
             t.loop.run([&] { server->sendToClients(0x34, packed(le32(4321) + le32(1)), 0xD4); });
             ASSERT_TRUE(test::waitFor([&] { return t.ed2kStatus()["serverUsers"] == "4321"; }));
             EXPECT_EQ(t.ed2kStatus()["connectedServerCount"], "1");
             t.stillAnswers();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::remove_all(dir / "state");
        std::filesystem::remove(logPath());
        auto arguments = c.arguments;
        if (c.withServer) {
            loop.run(
                [&] { server = std::make_unique<test::Ed2kServer>(loop.io, test::Ed2kServer::Settings{}); });
            arguments.push_back("--ed2k-server=" + loop.run([&] { return server->endpoint(); }));
        }
        startService(arguments);
        if (service->ready()) {
            c.attack(*this);
            stillAnswers();
            EXPECT_EQ(service->stop().status, 0);
        }
        service.reset();
        loop.run([&] { server.reset(); });
    }
}

}  // namespace
}  // namespace quarn::ed2k
