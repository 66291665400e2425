// The real program as a service, attacked on loopback by scripted eD2k peers
// and servers: each attack is contained, an honest download still ends with
// the right content, and another client is answered during and after it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ed2k/Bytes.h"
#include "core/Digest.h"
#include "core/Json.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/RawPeerConnection.h"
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

using test::address;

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

std::string frame(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
    return std::string(1, static_cast<char>(protocol)) +
           le32(static_cast<std::uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(opcode)) +
           payload;
}

// A hello of peer number `n`: a user hash and a TCP port of its own.
std::string helloOf(int n) {
    std::string hash(16, 'G');
    hash[0] = static_cast<char>(n & 0xFF);
    hash[1] = static_cast<char>(n >> 8);
    return frame(0xE3, 0x01,
                 helloPayload(hash, 0, static_cast<std::uint16_t>(20000 + n), Endpoint{"0.0.0.0", 0, 0, {}},
                              "greeter", Capabilities(), true));
}

// Connections from loopback address 127.0.0.`host` that say a proper hello
// and then nothing about any file; each one dropped comes back at most three
// times a second, and every five seconds each says its eMule info so that no
// idle time-out ends it. With `ask` (a packet), each sends it after its hello
// and again every five seconds. From a thread of their own.
class Greeters {
public:
    Greeters(std::uint16_t port, std::vector<int> hosts, int perHost, std::string ask = {})
        : port_(port), ask_(std::move(ask)) {
        int n = 0;
        for (int host : hosts)
            for (int i = 0; i < perHost; ++i) sessions_.push_back(Session{host, ++n});
        thread_ = std::thread([this] { run(); });
    }
    ~Greeters() {
        stop_ = true;
        thread_.join();
        for (auto& session : sessions_)
            if (session.fd >= 0) ::close(session.fd);
    }
    // Hello answers received, over all connections.
    int answered() const { return answered_; }
    // File name answers received, over all connections.
    int named() const { return named_; }
    int connects() const { return connects_; }

private:
    struct Session {
        int host;
        int n;
        int fd = -1;
        std::chrono::steady_clock::time_point lastConnect{};
        std::string in;
    };

    void run() {
        auto lastInfo = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const bool info = now - lastInfo > 5s;
            if (info) lastInfo = now;
            for (auto& session : sessions_) {
                if (session.fd >= 0 && !drain(session)) {
                    ::close(session.fd);
                    session.fd = -1;
                }
                if (session.fd < 0 && now - session.lastConnect > 333ms) {
                    session.lastConnect = now;
                    session.in.clear();
                    session.fd = connectFrom(session.host);
                    if (session.fd < 0) continue;
                    ++connects_;
                    const std::string hello = helloOf(session.n) + ask_;
                    ::send(session.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                } else if (session.fd >= 0 && info) {
                    const std::string packet = frame(0xC5, 0x01, emuleInfoPayload(Capabilities())) + ask_;
                    ::send(session.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    int connectFrom(int host) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(host));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Reads what arrived and counts hello answers; false once the
    // connection has ended.
    bool drain(Session& session) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(session.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            session.in.append(buffer, static_cast<std::size_t>(got));
            while (session.in.size() >= 6) {
                const std::size_t length = loadLe32(std::string_view(session.in).substr(1));
                if (session.in.size() < 5 + length) break;
                if (static_cast<std::uint8_t>(session.in[0]) == 0xE3 &&
                    static_cast<std::uint8_t>(session.in[5]) == 0x4C)
                    ++answered_;
                if (static_cast<std::uint8_t>(session.in[0]) == 0xE3 &&
                    static_cast<std::uint8_t>(session.in[5]) == 0x59)
                    ++named_;
                session.in.erase(0, 5 + length);
            }
        }
    }

    std::uint16_t port_;
    std::string ask_;
    std::vector<Session> sessions_;
    std::atomic<int> answered_{0};
    std::atomic<int> named_{0};
    std::atomic<int> connects_{0};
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

    // Adds a download of `content` from the given loopback peers; its GID.
    std::string add(const std::string& content, const std::vector<std::uint16_t>& ports) {
        Link link = test::linkOf(content);
        for (auto port : ports) link.sources.push_back(Endpoint{"127.0.0.1", port, 0, {}});
        return service->result("quarn.addUri", {Json::array({formatFileLink(link)})}).get<std::string>();
    }

    // Adds a download of `content` from the given loopback peers and waits
    // until it has ended; true when it completed with the right content.
    bool downloads(const std::string& content, const std::vector<std::uint16_t>& ports, std::string& gid) {
        gid = add(content, ports);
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

    // Downloads fresh content (made from `seed`) from an honest scripted peer
    // while the attack goes on; true when it completed with the right content.
    bool downloadsFromAnHonestPeer(std::uint32_t seed) {
        const std::string content = test::randomBytes(3'000'000, seed);
        std::unique_ptr<test::ScriptedPeer> honest;
        loop.run([&] {
            honest = std::make_unique<test::ScriptedPeer>(loop.io, content, test::fileHashOf(content),
                                                          std::vector<std::string>{}, test::PeerScript{});
        });
        const std::uint16_t honestPort = loop.run([&] { return honest->port(); });
        std::string gid;
        const bool ok = downloads(content, {honestPort}, gid);
        stillAnswers(gid);
        loop.run([&] { honest.reset(); });
        return ok;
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
             EXPECT_TRUE(t.downloadsFromAnHonestPeer(41));
         }},
        {"greeted idle strangers do not starve a download",
         {"--ed2k-max-connections=4"},
         false,
         [](HostileNetworkTest& t) {
             const auto port =
                 static_cast<std::uint16_t>(std::stoi(t.ed2kStatus()["tcpPort"].get<std::string>()));
             {
                 // Three from each of eight addresses: twice the budget in
                 // places, and far more than it in sessions.
                 Greeters strangers(port, {2, 3, 4, 5, 6, 7, 8, 9}, 3);
                 // Strangers are dropped to make room, come back and are
                 // greeted again: the download starts amid the churn.
                 ASSERT_TRUE(test::waitFor(
                     [&] { return strangers.connects() > 24 && strangers.answered() > 24; }, 60s));
                 t.stillAnswers();
                 const int connectsBefore = strangers.connects();
                 EXPECT_TRUE(t.downloadsFromAnHonestPeer(43));
                 // And they were dropped and came back all along. A loopback
                 // download may end before a dropped one's paced return.
                 EXPECT_TRUE(test::waitFor([&] { return strangers.connects() > connectsBefore; }, 60s))
                     << strangers.connects();
             }
             // One address gets a few sessions, and no more, however patiently it asks.
             std::vector<std::unique_ptr<RawPeerConnection>> mine;
             int greeted = 0;
             for (int n = 0; n < 8; ++n) {
                 auto connection = std::make_unique<RawPeerConnection>(port);
                 try {
                     connection->send(0xE3, 0x01, helloOf(1000 + n).substr(6));
                     if (connection->receive(0xE3, 0x4C)) ++greeted;
                 } catch (const std::exception&) {
                 }
                 mine.push_back(std::move(connection));
             }
             EXPECT_GE(greeted, 1);
             EXPECT_LE(greeted, 4);
             t.stillAnswers();
         }},
        {"strangers asking about a shared file do not starve a download",
         {"--ed2k-max-connections=4"},
         false,
         [](HostileNetworkTest& t) {
             // A file we share, complete on disk and seeding.
             const std::string shared = test::randomBytes(400'000, 47);
             Link link = test::linkOf(shared);
             link.name = "shared.bin";
             std::filesystem::create_directories(t.dir / "out");
             test::writeFile(t.dir / "out" / "shared.bin", shared);
             const std::string sharing = t.service
                                             ->result("quarn.addUri", {Json::array({formatFileLink(link)}),
                                                                       Json{{"seed-time", "60"}}})
                                             .get<std::string>();
             ASSERT_TRUE(test::waitFor([&] {
                 const Json status = t.service->result("quarn.tellStatus", {sharing});
                 return status["completedLength"] == status["totalLength"];
             }));
             const auto port =
                 static_cast<std::uint16_t>(std::stoi(t.ed2kStatus()["tcpPort"].get<std::string>()));
             // Three from each of eight addresses ask its name after their
             // hello, and again and again: each has business with us.
             Greeters strangers(port, {2, 3, 4, 5, 6, 7, 8, 9}, 3, frame(0xE3, 0x58, link.hash));
             ASSERT_TRUE(test::waitFor([&] { return strangers.named() >= 8; }, 60s));
             t.stillAnswers();
             EXPECT_TRUE(t.downloadsFromAnHonestPeer(48));
             EXPECT_NE(t.serviceLog().find("ED2K: closing the asking connection from 127.0.0."),
                       std::string::npos);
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
             // Four thousand lists of 250 servers each, all different.
             for (int batch = 0; batch < 40; ++batch) {
                 t.loop.run([&] {
                     for (int message = batch * 100; message < (batch + 1) * 100; ++message) {
                         std::vector<test::Ed2kServer::Source> list;
                         for (int i = 0; i < 250; ++i)
                             list.push_back({address(10, 64 + message / 256 % 64, message % 256, i), 4661});
                         server->sendToClients(0x32, test::Ed2kServer::serverList(list));
                     }
                 });
                 if (batch % 10 == 0) t.stillAnswers();
             }
             // An honest download meanwhile goes its way.
             EXPECT_TRUE(t.downloadsFromAnHonestPeer(45));
             t.loop.run([&] { server->sendToClients(0x34, le32(4321) + le32(1)); });
             ASSERT_TRUE(test::waitFor([&] { return t.ed2kStatus()["serverUsers"] == "4321"; }));
             // The named server and the share of the flooding one; the rest was not taken.
             EXPECT_EQ(t.ed2kStatus()["serverCount"], "151");
             // Nor does a search with a NUL inside its keyword reach the server.
             EXPECT_EQ(t.service->error("quarn.ed2kSearch", {std::string("to\0vrell", 8)}),
                       "ED2K search keyword contains a NUL character.");
             t.stillAnswers();
         }},
        {"a lying only source is paused between its corrupt parts",
         {},
         false,
         [](HostileNetworkTest& t) {
             const std::string content = test::randomBytes(2 * kPartSize + 5000, 46);
             std::string wrong = content;
             for (char& c : wrong) c = static_cast<char>(c ^ 0x5A);
             std::unique_ptr<test::ScriptedPeer> liar;
             t.loop.run([&] {
                 liar = std::make_unique<test::ScriptedPeer>(t.loop.io, wrong, test::fileHashOf(content),
                                                             test::partHashesOf(content), test::PeerScript{});
             });
             const auto liarPort = t.loop.run([&] { return liar->port(); });
             const std::string gid = t.add(content, {liarPort});
             ASSERT_TRUE(test::waitFor(
                 [&] {
                     return t.serviceLog().find("the only source, sent 2 corrupt parts") != std::string::npos;
                 },
                 120s));
             const std::size_t pausedAfter = t.loop.run([&] { return liar->connections(); });
             t.stillAnswers(gid);
             // After its pause it is asked again: the download keeps its only hope.
             ASSERT_TRUE(test::waitFor(
                 [&] { return t.loop.run([&] { return liar->connections() > pausedAfter; }); }, 180s));
             const Json status = t.service->result("quarn.tellStatus", {gid});
             // Read after the status, so every asking the count may hold is counted.
             const std::size_t askings = t.loop.run([&] { return liar->connections(); }) - pausedAfter;
             EXPECT_EQ(status["status"], "active") << status.dump();
             // Two corrupt parts, then at most each of the three parts once
             // more whose data had come before the pause. Each asking after it
             // is paused again at its first corrupt part, and with that part
             // fail the others whose data had come before: at most three per
             // asking, however late their hashes end. Not hundreds.
             EXPECT_LE(std::stoi(status["ed2k"]["corruptPartCount"].get<std::string>()), 2 + 3 + 3 * askings)
                 << status.dump() << "\nafter " << askings << " askings since the pause";
             t.stillAnswers(gid);
             t.loop.run([&] { liar.reset(); });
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
