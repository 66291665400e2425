#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <libtorrent/peer_info.hpp>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Json.h"
#include "core/WriterLock.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/LoopDisk.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProtocol =
    "\x13"
    "BitTorrent protocol";

// A BitTorrent handshake for the 20-byte info hash `hash`, from the peer id `id`.
std::string handshake(const std::string& hash, std::string id) {
    id.resize(20, 'x');
    return std::string(kProtocol) + std::string(8, '\0') + hash + id;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Peers on many ports of one loopback address that answer a plain
// handshake with their own and then say nothing: each connection the
// program keeps holds one of its places. A connection that opens with
// anything else (an encrypted handshake) is closed, as by a peer without
// encryption. Counts the connections the program has open to them that it
// has sent anything on, now and at most.
class SilentPeers {
public:
    SilentPeers(const std::string& address, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            socklen_t size = sizeof at;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 64) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
                throw std::runtime_error("cannot listen on " + address);
            listeners_.push_back(fd);
            ports_.push_back(ntohs(at.sin_port));
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { serve(); });
    }

    ~SilentPeers() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        for (int fd : listeners_) ::close(fd);
        for (const auto& [fd, connection] : connections_) ::close(fd);
    }

    const std::vector<unsigned short>& ports() const { return ports_; }
    int open() const { return open_; }
    int most() const { return most_; }

private:
    struct Connection {
        std::string received;
        bool spoke = false;  // the program sent something on it
    };

    void serve() {
        int peerId = 0;
        for (;;) {
            std::vector<pollfd> watched{{stop_[0], POLLIN, 0}};
            for (int fd : listeners_) watched.push_back({fd, POLLIN, 0});
            for (const auto& [fd, connection] : connections_) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[0].revents) return;
            // Ends first, then news: a connection the program closed before
            // opening another is never counted beside it.
            std::vector<int> readable;
            for (std::size_t i = 1 + listeners_.size(); i < watched.size(); ++i)
                if (watched[i].revents) readable.push_back(watched[i].fd);
            std::vector<std::pair<int, std::string>> news;
            for (int fd : readable) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    drop(fd);
                    continue;
                }
                news.emplace_back(fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
            for (auto& [fd, bytes] : news) {
                Connection& connection = connections_.at(fd);
                if (!connection.spoke) {
                    connection.spoke = true;
                    most_ = std::max(most_.load(), ++open_);
                }
                if (connection.received.size() >= 68) continue;
                connection.received += bytes;
                if (connection.received.size() < kProtocol.size()) continue;
                if (!connection.received.starts_with(kProtocol)) {
                    drop(fd);
                } else if (connection.received.size() >= 68) {
                    writeAll(fd, handshake(connection.received.substr(28, 20),
                                           "-SILENT-" + std::to_string(++peerId)));
                }
            }
            for (std::size_t i = 1; i <= listeners_.size(); ++i) {
                if (!watched[i].revents) continue;
                const int fd = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) connections_[fd] = {};
            }
        }
    }

    void drop(int fd) {
        if (connections_.at(fd).spoke) --open_;
        connections_.erase(fd);
        ::close(fd);
    }

    std::vector<int> listeners_;
    std::vector<unsigned short> ports_;
    std::map<int, Connection> connections_;
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A connection from `from` to 127.0.0.1:`port` that greets the program
// with a handshake for `hash` (20 bytes).
int greet(const std::string& from, unsigned short port, const std::string& hash, const std::string& id) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    writeAll(fd, handshake(hash, id));
    return fd;
}

// Whether the program has closed the connection: everything it sent is read.
bool closedByProgram(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Whether the program answered the handshake on `fd` (or closed it); what it sent is left unread.
bool answered(int fd) {
    char buffer[68];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || n >= static_cast<ssize_t>(kProtocol.size()) ||
           (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Set-ups users have beside a torrent download, each ending in the torrent's
// data at the torrent's own names: no `.N` copy, the user's bytes kept, the
// run ended (one that would wait for ever is killed, 137).
class OrdinaryUsesTest : public ::testing::Test {
public:
    struct Torrent {
        std::string file;  // the .torrent, in the test's directory
        test::TorrentLayout layout;
        std::string hash;
    };

    struct Case {
        const char* name;
        test::TorrentLayout layout;
        // Runs the row's scenario; returns the last run of the program.
        std::function<test::ProgramResult(OrdinaryUsesTest&, const Torrent&)> scenario;
        int status;
        // Files the user has under out/ afterwards besides the torrent's (name, content).
        std::map<std::string, std::string> users;
        // Where a file of the torrent is, when not at its own name (path, name).
        std::map<std::string, std::string> at;
        // Files the user has under out/ whose bytes the scenario itself checks.
        std::set<std::string> kept;
    };

    // The seeder's copy lies outside the download directory; the tracker is
    // given to the program with --bt-tracker, so the seeder itself announces
    // only when a row asks it to.
    Torrent torrent(test::TorrentLayout layout) {
        layout.salt = std::to_string(++made_);
        const std::string bytes = test::makeTorrent(dir / ("seed" + layout.salt), layout);
        const std::string file = "t" + layout.salt + ".torrent";
        test::writeFile(dir / file, bytes);
        return {file, std::move(layout), infoHashText(loadTorrent(bytes).info_hashes)};
    }

    // The seeder, announced to the tracker.
    void seed(const Torrent& t) {
        seeder.add(readTorrent(t), dir / ("seed" + t.layout.salt), true);
        announce(t, seeder.port(), "-LIVE-");
    }

    std::string readTorrent(const Torrent& t) const { return test::readFile(dir / t.file); }

    // The info hash as its 20 bytes.
    static std::string hashBytes(const Torrent& t) {
        std::string bytes;
        for (std::size_t i = 0; i < t.hash.size(); i += 2)
            bytes += static_cast<char>(std::stoi(t.hash.substr(i, 2), nullptr, 16));
        return bytes;
    }

    // Tells the tracker of seeds at `address`:`ports`, announced from that address.
    void announceFrom(const Torrent& t, const std::string& address,
                      const std::vector<unsigned short>& ports) {
        std::string hash;
        for (std::size_t i = 0; i < t.hash.size(); i += 2) hash += "%" + t.hash.substr(i, 2);
        std::vector<std::string> args = {
            "-c",
            "import http.client, sys, urllib.parse\n"
            "url = urllib.parse.urlsplit(sys.argv[1])\n"
            "for i, port in enumerate(sys.argv[4:]):\n"
            "    c = http.client.HTTPConnection(url.hostname, url.port, source_address=(sys.argv[3], 0))\n"
            "    c.request('GET', url.path + '?info_hash=' + sys.argv[2] + '&peer_id=-SILENT-%012d' % i +\n"
            "              '&port=' + port + '&left=0&uploaded=0&downloaded=0&compact=1')\n"
            "    assert c.getresponse().status == 200\n"
            "    c.close()\n",
            tracker.announceUrl(), hash, address};
        for (unsigned short port : ports) args.push_back(std::to_string(port));
        auto result = test::runProgram("/usr/bin/python3", args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Tells the tracker of a seed at 127.0.0.1:`port`, as a client with the
    // peer id `id` (padded to 20 bytes) would.
    void announce(const Torrent& t, unsigned short port, std::string id) {
        id.resize(20, 'x');
        std::string hash;
        for (std::size_t i = 0; i < t.hash.size(); i += 2) hash += "%" + t.hash.substr(i, 2);
        const std::string url = tracker.announceUrl() + "?info_hash=" + hash + "&peer_id=" + id +
                                "&port=" + std::to_string(port) + "&left=0&uploaded=0&downloaded=0&compact=1";
        auto result = test::runProgram(
            "/usr/bin/python3",
            {"-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()", url});
        ASSERT_EQ(result.status, 0) << result.err;
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {TOVRELL_BINARY,
                                         "--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0",
                                         "--bt-transport=tcp",
                                         "--bt-tracker=" + tracker.announceUrl()};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The options of the service runs: downloads into out/, the same tracker, on loopback.
    std::vector<std::string> serviceOptions(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--seed-time=0",
                                            "--bt-transport=tcp", "--bt-tracker=" + tracker.announceUrl()};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            options.push_back("--" + name + "=" + value);
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

    // A run that goes on while the test does more, and takes its signals.
    std::unique_ptr<test::RunningProgram> start(const std::vector<std::string>& extra) const {
        auto args = arguments(extra);
        const std::string program = args.front();
        args.erase(args.begin());
        return std::make_unique<test::RunningProgram>(program, args, test::runInside(dir.path()));
    }

    // Whether `count` of the torrent's files under `out` hold their data.
    std::size_t whole(const Torrent& t, const fs::path& out) const {
        std::size_t count = 0;
        for (const auto& file : t.layout.files) {
            std::error_code ec;
            if (fs::file_size(out / file.path, ec) == static_cast<std::uintmax_t>(file.length) &&
                test::readFile(out / file.path) == source(t, file))
                ++count;
        }
        return count;
    }

    // A first run into `out` (a --dir value) killed once a tenth of the files are whole and before all are.
    void killPartWay(const Torrent& t, const std::string& out) {
        seeder.setUploadLimit(48 * 1024);
        auto first = start({"--dir=" + out, t.file});
        ASSERT_TRUE(test::waitFor([&] { return whole(t, dir / out) >= t.layout.files.size() / 10; },
                                  std::chrono::seconds(90)));
        first->signal(SIGKILL);
        first->wait();
        seeder.setUploadLimit(0);
        ASSERT_LT(whole(t, dir / out), t.layout.files.size());
    }

    // A run from a slowed seeder, once it has written to a.bin; the seeder
    // stays slow until the test lifts its limit.
    std::unique_ptr<test::RunningProgram> startWriting(const Torrent& t) {
        seed(t);
        seeder.setUploadLimit(32 * 1024);
        auto first = start({t.file});
        EXPECT_TRUE(test::waitFor(
            [&] {
                std::error_code ec;
                return fs::file_size(dir / "out/lib/a.bin", ec) > 0 && !ec;
            },
            std::chrono::seconds(60)));
        return first;
    }

    // A run killed part way in "first", its directory carried to "out" by
    // `carry(from, to)`, then the same command there.
    test::ProgramResult continuedAfter(const Torrent& t,
                                       const std::function<void(const fs::path&, const fs::path&)>& carry) {
        seed(t);
        fs::remove_all(dir / "first");
        killPartWay(t, "first");
        fs::remove_all(dir / "out");
        carry(dir / "first", dir / "out");
        return run({t.file});
    }

    // A snapshot of out/ at snap/ by hard links, as `cp -al` makes it.
    void snapshot() const {
        fs::remove_all(dir / "snap");
        auto made = test::runProgram("/bin/cp", {"-al", "out", "snap"}, test::runInside(dir.path()));
        EXPECT_EQ(made.status, 0) << made.err;
    }

    // One run to its end, under `shell` commands (a descriptor limit) when given.
    test::ProgramResult run(const std::vector<std::string>& extra, const std::string& shell = {}) const {
        std::vector<std::string> args = {"-c", shell + "\nexec /usr/bin/timeout -s KILL 120 \"$@\"", "sh"};
        for (const std::string& arg : arguments(extra)) args.push_back(arg);
        return test::runProgram("/bin/sh", args, test::runInside(dir.path()));
    }

    static std::string source(const Torrent& t, const test::TorrentFile& file) {
        return test::torrentFileContent(file.path, file.length, t.layout.salt);
    }

    std::set<std::string> outputNames() const { return test::visibleFilesUnder(dir / "out"); }

    // Another program holding a lock on `path` until the test ends it: `how`
    // is "lockf-shared" (a reader's fcntl lock), "flock-shared" or "lockf-exclusive".
    std::unique_ptr<test::RunningProgram> holdLock(const fs::path& path, const std::string& how) const {
        const fs::path ready = dir / "locked";
        fs::remove(ready);
        auto holder = std::make_unique<test::RunningProgram>(
            "/usr/bin/python3",
            std::vector<std::string>{"-c",
                                     "import fcntl, sys, time\n"
                                     "how = sys.argv[3]\n"
                                     "f = open(sys.argv[1], 'r+b' if how == 'lockf-exclusive' else 'rb')\n"
                                     "if how == 'flock-shared': fcntl.flock(f, fcntl.LOCK_SH)\n"
                                     "else: fcntl.lockf(f, fcntl.LOCK_EX if how == 'lockf-exclusive' "
                                     "else fcntl.LOCK_SH)\n"
                                     "open(sys.argv[2], 'w').close()\n"
                                     "time.sleep(300)",
                                     path.string(), ready.string(), how},
            test::ProgramRun{});
        EXPECT_TRUE(test::waitFor([&] { return fs::exists(ready); }, std::chrono::seconds(60)));
        return holder;
    }

    // A finished download run again while another program holds `how` on
    // its a.bin; with `lostState`, the program's records of it are gone too.
    test::ProgramResult rerunLocked(const Torrent& t, const std::string& how, bool lostState = false) {
        seed(t);
        auto first = run({t.file});
        EXPECT_EQ(first.status, 0) << first.out << first.err;
        if (lostState) fs::remove_all(dir / "state");
        const fs::path file = dir / "out/lib/a.bin";
        struct stat before {};
        EXPECT_EQ(::stat(file.c_str(), &before), 0);
        auto holder = holdLock(file, how);
        auto last = run({t.file});
        holder->signal(SIGKILL);
        holder->wait();
        struct stat after {};
        EXPECT_EQ(::stat(file.c_str(), &after), 0);
        // Checked and seeded as it is: the same file, nothing written to it.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        return last;
    }

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(dir / "out");
            fs::remove_all(dir / "state");
            fs::create_directories(dir / "out");
            const Torrent t = torrent(c.layout);
            const auto last = c.scenario(*this, t);
            if (HasFatalFailure()) return;
            // The end of what it said; a stalled run repeats its progress line.
            std::string said = last.out + last.err;
            if (said.size() > 3000) said = said.substr(said.size() - 3000);
            EXPECT_EQ(last.status, c.status) << said;
            std::set<std::string> names;
            auto nameOf = [&](const std::string& path) {
                auto found = c.at.find(path);
                return found == c.at.end() ? path : found->second;
            };
            for (const auto& file : t.layout.files) names.insert(nameOf(file.path));
            for (const auto& [name, content] : c.users) names.insert(name);
            names.insert(c.kept.begin(), c.kept.end());
            EXPECT_EQ(outputNames(), names) << said;
            // Every file was downloaded: libtorrent's part file holds nothing and is gone.
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".parts")) << entry.path();
            std::vector<std::string> wrong;
            for (const auto& file : t.layout.files)
                if (!fs::is_regular_file(dir / "out" / nameOf(file.path)) ||
                    test::readFile(dir / "out" / nameOf(file.path)) != source(t, file))
                    wrong.push_back(file.path);
            EXPECT_TRUE(wrong.empty())
                << wrong.size() << " names hold other data, the first " << wrong.front();
            for (const auto& [name, content] : c.users) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(fs::is_regular_file(dir / "out" / name) &&
                            test::readFile(dir / "out" / name) == content);
            }
        }
    }

    test::TempDir dir;
    test::BtTracker tracker;
    test::BtPeer seeder;

private:
    int made_ = 0;
};

test::TorrentLayout manyFiles(int count) {
    test::TorrentLayout layout{.version = test::TorrentVersion::V1};
    for (int i = 0; i < count; ++i)
        layout.files.push_back({"many/f" + std::to_string(i) + ".bin", 1000 + i % 700});
    return layout;
}

test::TorrentLayout twoFiles() {
    return {.files = {{"lib/a.bin", 300000}, {"lib/sub/b.bin", 70000}}, .version = test::TorrentVersion::V1};
}

test::TorrentLayout oneFile() {
    return {.files = {{"lib/a.bin", 300000}}, .version = test::TorrentVersion::V1};
}

TEST_F(OrdinaryUsesTest, TheTorrentEndsInItsOwnNames) {
    check({
        {"1,500 files under a limit of 1,024 descriptors",
         manyFiles(1500),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             return test.run({t.file}, "ulimit -n 1024");
         },
         0,
         {}},
        {"a dead port listed after the live seeder's, at the same address",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             test.announce(t, test::freeLoopbackPort(), "-DEAD-");
             return test.run({t.file});
         },
         0,
         {}},
        {"the files hard-linked into a library, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             fs::create_directories(test.dir / "library");
             fs::create_hard_link(test.dir / "out/lib/a.bin", test.dir / "library/a.bin");
             fs::create_hard_link(test.dir / "out/lib/sub/b.bin", test.dir / "library/b.bin");
             return test.run({t.file});
         },
         0,
         {}},
        {"an unfinished download snapshotted with cp -al and run again",
         oneFile(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             auto first = test.startWriting(t);
             first->signal(SIGKILL);
             first->wait();
             test.seeder.setUploadLimit(0);
             const fs::path linked = test.dir / "out/lib/a.bin";
             const std::string partial = test::readFile(linked);
             EXPECT_NE(partial, source(t, t.layout.files[0]));
             test.snapshot();
             auto last = test.run({t.file});
             // Never written through: the snapshot's file and its other name hold what they held.
             EXPECT_TRUE(fs::equivalent(linked, test.dir / "snap/lib/a.bin"));
             EXPECT_EQ(test::readFile(linked), partial);
             EXPECT_EQ(test::readFile(test.dir / "snap/lib/a.bin"), partial);
             EXPECT_EQ(last.status, 0) << last.out << last.err;
             // The record follows the data to its new name: run again, it goes on there.
             return test.run({t.file});
         },
         0,
         {},
         {{"lib/a.bin", "lib/a.1.bin"}},
         {"lib/a.bin"}},
        {"an unfinished download whose state directory is lost, then the same command",
         [] {
             // Each file in pieces of its own: every name the killed run
             // wrote holds whole pieces, the others nothing yet.
             auto layout = manyFiles(300);
             layout.padFiles = true;
             return layout;
         }(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             test.killPartWay(t, "out");
             fs::remove_all(test.dir / "state");
             return test.run({t.file});
         },
         0,
         {}},
        {"a download cut short in its second file, snapshotted with cp -al and run again",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             // The first file's last piece holds the head of the second, which is still whole.
             fs::resize_file(test.dir / "out/lib/sub/b.bin", 40000);
             test.snapshot();
             auto last = test.run({t.file});
             // The piece the two files share is written again, so neither keeps its name.
             EXPECT_EQ(test::readFile(test.dir / "snap/lib/a.bin"), source(t, t.layout.files[0]));
             EXPECT_EQ(test::readFile(test.dir / "snap/lib/sub/b.bin"),
                       source(t, t.layout.files[1]).substr(0, 40000));
             EXPECT_TRUE(fs::equivalent(test.dir / "out/lib/sub/b.bin", test.dir / "snap/lib/sub/b.bin"));
             return last;
         },
         0,
         {},
         {{"lib/a.bin", "lib/a.1.bin"}, {"lib/sub/b.bin", "lib/sub/b.1.bin"}},
         {"lib/a.bin", "lib/sub/b.bin"}},
        {"the files hard-linked into a library, the state directory lost, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             fs::remove_all(test.dir / "library");
             fs::create_directories(test.dir / "library");
             fs::create_hard_link(test.dir / "out/lib/a.bin", test.dir / "library/a.bin");
             fs::create_hard_link(test.dir / "out/lib/sub/b.bin", test.dir / "library/b.bin");
             fs::remove_all(test.dir / "state");
             auto last = test.run({t.file});
             // Checked and seeded as they are: still the library's files.
             EXPECT_TRUE(fs::equivalent(test.dir / "out/lib/a.bin", test.dir / "library/a.bin"));
             EXPECT_TRUE(fs::equivalent(test.dir / "out/lib/sub/b.bin", test.dir / "library/b.bin"));
             return last;
         },
         0,
         {}},
        {"the same command while the first run seeds",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.start({"--seed-time=", "--seed-ratio=0", t.file});
             EXPECT_TRUE(test::waitFor([&] { return test.whole(t, test.dir / "out") == 2; },
                                       std::chrono::seconds(60)));
             // Seeding, it no longer holds its files as a writer does.
             EXPECT_TRUE(test::waitFor(
                 [&] {
                     return lockHolderOf((test.dir / "out/lib/a.bin").string()) == LockHolder::None &&
                            lockHolderOf((test.dir / "out/lib/sub/b.bin").string()) == LockHolder::None;
                 },
                 std::chrono::seconds(60)));
             auto second = test.run({t.file});
             first->signal(SIGINT);
             first->wait();
             return second;
         },
         0,
         {}},
        {"the same command while the first run still writes",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             auto first = test.startWriting(t);
             auto second = test.run({t.file});
             test.seeder.setUploadLimit(0);
             auto end = first->wait();
             EXPECT_EQ(end.status, 0) << end.out << end.err;
             EXPECT_NE(
                 (second.out + second.err).find("out/lib/a.bin is written by another run of this download"),
                 std::string::npos);
             return second;
         },
         13,
         {}},
        {"a user's file at the name that another program holds a shared lock on",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             fs::create_directories(test.dir / "out/lib");
             test::writeFile(test.dir / "out/lib/a.bin", "the user's database");
             auto holder = test.holdLock(test.dir / "out/lib/a.bin", "lockf-shared");
             auto last = test.run({t.file});
             holder->signal(SIGKILL);
             holder->wait();
             EXPECT_NE((last.out + last.err)
                           .find("out/lib/a.bin is locked by another program and is kept; downloading to "
                                 "out/lib/a.1.bin"),
                       std::string::npos);
             return last;
         },
         0,
         {{"lib/a.bin", "the user's database"}},
         {{"lib/a.bin", "lib/a.1.bin"}}},
        {"a finished file that a player holds a shared lock on, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) { return test.rerunLocked(t, "lockf-shared"); },
         0,
         {}},
        {"a finished file that a player holds a shared lock on, its state directory lost",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) { return test.rerunLocked(t, "lockf-shared", true); },
         0,
         {}},
        {"a finished file that a backup holds a shared flock on, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) { return test.rerunLocked(t, "flock-shared"); },
         0,
         {}},
        {"a finished file that another program holds an exclusive lock on, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             auto last = test.rerunLocked(t, "lockf-exclusive");
             EXPECT_NE((last.out + last.err).find("out/lib/a.bin is locked by another program"),
                       std::string::npos);
             return last;
         },
         13,
         {}},
        {"an unfinished file that a player holds a shared lock on, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             auto first = test.startWriting(t);
             first->signal(SIGKILL);
             first->wait();
             test.seeder.setUploadLimit(0);
             EXPECT_NE(test::readFile(test.dir / "out/lib/a.bin"), source(t, t.layout.files[0]));
             auto holder = test.holdLock(test.dir / "out/lib/a.bin", "lockf-shared");
             auto refused = test.run({t.file});
             holder->signal(SIGKILL);
             holder->wait();
             EXPECT_NE((refused.out + refused.err).find("out/lib/a.bin is locked by another program"),
                       std::string::npos);
             // Once the player lets go, the same command finishes it in place.
             auto last = test.run({t.file});
             EXPECT_EQ(last.status, 0) << last.out << last.err;
             return refused;
         },
         13,
         {}},
        {"one file selected first, then the whole torrent",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({"--select-file=1", t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             return test.run({t.file});
         },
         0,
         {}},
        {"a paused download of the service and a command line's -c of another source to its name",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test::Nginx nginx;
             nginx.addFile("a.bin", "another source's a.bin");
             test::RpcService service(test.dir.path(), test.serviceOptions());
             EXPECT_TRUE(service.ready());
             // No seeder yet: the names are claimed and nothing comes.
             const Json gid = service.result("quarn.addTorrent", Json{test::base64(test.readTorrent(t))});
             EXPECT_TRUE(test::waitFor([&] { return fs::exists(test.dir / "out/lib/sub/b.bin"); },
                                       std::chrono::seconds(60)));
             service.result("quarn.pause", Json{gid});
             auto status = [&] {
                 return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"];
             };
             EXPECT_TRUE(test::waitFor([&] { return status() == "paused"; }, std::chrono::seconds(60)));
             auto last = test.run({"--dir=out/lib", "-c", nginx.url("/a.bin")});
             test.seed(t);
             service.result("quarn.unpause", Json{gid});
             EXPECT_TRUE(test::waitFor([&] { return status() == "complete"; }, std::chrono::seconds(90)));
             EXPECT_EQ(service.stop().status, 0);
             return last;
         },
         0,
         {{"lib/a.1.bin", "another source's a.bin"}}},
        {"a command line's -c of another source to a file of a running 300-file torrent",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test::Nginx nginx;
             nginx.addFile("f299.bin", test::randomBytes(5000, 299));
             test.seed(t);
             test.seeder.setUploadLimit(8 * 1024);
             auto first = test.start({t.file});
             EXPECT_TRUE(test::waitFor([&] { return test.whole(t, test.dir / "out") > 0; },
                                       std::chrono::seconds(60)));
             auto last = test.run({"--dir=out/many", "-c", nginx.url("/f299.bin")});
             EXPECT_NE((last.out + last.err).find("out/many/f299.bin is written by another running download"),
                       std::string::npos)
                 << last.out << last.err;
             EXPECT_LT(test.whole(t, test.dir / "out"), t.layout.files.size());
             test.seeder.setUploadLimit(0);
             auto end = first->wait();
             EXPECT_EQ(end.status, 0) << end.out << end.err;
             return last;
         },
         0,
         {{"many/f299.1.bin", test::randomBytes(5000, 299)}}},
        {"a paused 300-file torrent of the service under a limit of 256 descriptors and a command line's "
         "-c of another source to one of its files",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test::Nginx nginx;
             nginx.addFile("f299.bin", test::randomBytes(5000, 299));
             test::RpcService service(test.dir.path(), test.serviceOptions(),
                                      {"/usr/bin/prlimit", "--nofile=256", "--"});
             EXPECT_TRUE(service.ready());
             // No seeder yet: the names are claimed and nothing comes.
             const Json gid = service.result("quarn.addTorrent", Json{test::base64(test.readTorrent(t))});
             EXPECT_TRUE(test::waitFor([&] { return fs::exists(test.dir / "out/many/f299.bin"); },
                                       std::chrono::seconds(60)));
             service.result("quarn.pause", Json{gid});
             auto status = [&] {
                 return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"];
             };
             EXPECT_TRUE(test::waitFor([&] { return status() == "paused"; }, std::chrono::seconds(60)));
             auto last = test.run({"--dir=out/many", "-c", nginx.url("/f299.bin")});
             test.seed(t);
             service.result("quarn.unpause", Json{gid});
             EXPECT_TRUE(test::waitFor([&] { return status() == "complete"; }, std::chrono::seconds(90)))
                 << service.result("quarn.tellStatus", Json{gid, Json{"status", "errorMessage"}}).dump();
             EXPECT_EQ(service.stop().status, 0);
             return last;
         },
         0,
         {{"many/f299.1.bin", test::randomBytes(5000, 299)}}},
        {"a user's new file at the name of a deleted file of the download",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             fs::remove(test.dir / "out/lib/a.bin");
             test::writeFile(test.dir / "out/lib/a.bin", "the user's own words");
             return test.run({t.file});
         },
         0,
         {{"lib/a.bin", "the user's own words"}},
         {{"lib/a.bin", "lib/a.1.bin"}}},
        {"an unfinished download moved with mv and continued there",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             return test.continuedAfter(
                 t, [](const fs::path& from, const fs::path& to) { fs::rename(from, to); });
         },
         0,
         {}},
        {"an unfinished download copied with cp -a and continued in the copy",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             return test.continuedAfter(t, [](const fs::path& from, const fs::path& to) {
                 // New inodes, the same bytes; the files not written yet are empty.
                 const auto copied = test::runProgram("/bin/cp", {"-a", from.string(), to.string()});
                 EXPECT_EQ(copied.status, 0) << copied.err;
                 fs::remove_all(from);
             });
         },
         0,
         {}},
        {"the download directory reached through a linked parent",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             fs::remove_all(test.dir / "data");
             fs::remove_all(test.dir / "home");
             fs::create_directories(test.dir / "data");
             fs::create_directory_symlink("data", test.dir / "home");
             test.killPartWay(t, "data/out");
             auto last = test.run({"--dir=home/out", t.file});
             fs::remove_all(test.dir / "out");
             fs::rename(test.dir / "data/out", test.dir / "out");
             return last;
         },
         0,
         {}},
    });
}

// A tracker that lists many dead ports beside the live seeder, all at one
// address (earlier runs that ended without a word, clients behind one NAT
// address): libtorrent dials dozens of them at once, and the seeder among
// them is reached at once, not after the minute libtorrent waits before it
// dials a peer again.
TEST_F(OrdinaryUsesTest, DeadPortsBesideTheSeederAtItsAddressDoNotHoldItBack) {
    fs::create_directories(dir / "out");
    const Torrent t = torrent(twoFiles());
    seed(t);
    std::vector<unsigned short> dead;
    for (int i = 0; i < 60; ++i) dead.push_back(test::freeLoopbackPort());
    announceFrom(t, "127.0.0.1", dead);
    const auto began = std::chrono::steady_clock::now();
    auto last = run({"--bt-transport=tcp", t.file});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(whole(t, dir / "out"), t.layout.files.size());
    // A seeder left for a minute is what this looks for; a clean run takes seconds.
    EXPECT_LT(took, std::chrono::seconds(40));
}

// Twelve seeders behind one address (a NAT, one host on several ports) are
// different peers: the program keeps connections to as many of them as the
// bound per address allows, all at once, and downloads from them together.
TEST_F(OrdinaryUsesTest, TwelveSeedersAtOneAddressServeAtOnce) {
    constexpr int kSeeders = 12;
    constexpr int kBound = 8;
    fs::create_directories(dir / "out");
    const Torrent t = torrent(twoFiles());
    std::vector<std::unique_ptr<test::BtPeer>> seeders;
    std::vector<lt::torrent_handle> handles;
    std::vector<unsigned short> ports;
    for (int i = 0; i < kSeeders; ++i) {
        seeders.push_back(std::make_unique<test::BtPeer>());
        // Each holds back until the program has all the connections it keeps.
        seeders.back()->setUploadLimit(1);
        handles.push_back(seeders.back()->add(readTorrent(t), dir / ("seed" + t.layout.salt), true));
        ports.push_back(seeders.back()->port());
    }
    announceFrom(t, "127.0.0.1", ports);
    auto program = start({t.file});
    auto connected = [&] {
        int count = 0;
        for (const auto& handle : handles) {
            std::vector<lt::peer_info> peers;
            handle.get_peer_info(peers);
            count += std::any_of(peers.begin(), peers.end(), [](const lt::peer_info& p) {
                return !(p.flags & (lt::peer_info::connecting | lt::peer_info::handshake));
            });
        }
        return count;
    };
    EXPECT_TRUE(test::waitFor([&] { return connected() == kBound; }, std::chrono::seconds(60)))
        << connected();
    // Slow enough that no one of them sends it all before the others start.
    for (auto& seeder : seeders) seeder->setUploadLimit(32 * 1024);
    auto end = program->wait();
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_EQ(whole(t, dir / "out"), t.layout.files.size());
    // The seeders count what they sent once a second.
    auto served = [&] {
        int count = 0;
        for (std::size_t i = 0; i < seeders.size(); ++i) count += seeders[i]->uploaded(handles[i]) > 0;
        return count;
    };
    EXPECT_TRUE(test::waitFor([&] { return served() > 1; }, std::chrono::seconds(30))) << served();
}

// Any one address holds at most eight of a torrent's connections, the
// program's own (connecting or open) and those it takes, and a closed one
// frees its place; the live seeder at another address still serves.
TEST_F(OrdinaryUsesTest, OneAddressHoldsAtMostEightConnections) {
    constexpr int kBound = 8;
    fs::create_directories(dir / "out");
    const Torrent t = torrent(twoFiles());
    // The live seeder holds back until the phases below are done, so that
    // they all happen while the download runs.
    seed(t);
    seeder.setUploadLimit(1);
    SilentPeers silent("127.0.0.2", 40);
    announceFrom(t, "127.0.0.2", silent.ports());
    const unsigned short listen = test::freeLoopbackPort();
    auto program = start({"--listen-port=" + std::to_string(listen), t.file});

    // The program's own connections to the listed ports of one address.
    ASSERT_TRUE(test::waitFor([&] { return silent.open() == kBound; }, std::chrono::seconds(60)))
        << silent.open();

    // Connections it takes from one address: each batch leaves the places
    // that are free, and the closes the program makes are all in once an
    // answer on a connection from elsewhere came after them.
    const std::string hash = hashBytes(t);
    int made = 0;
    auto batch = [&](int count, int free) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = greet("127.0.0.3", listen, hash, "-GREET-" + std::to_string(++made));
            EXPECT_GE(fd, 0);
            if (fd >= 0) fds.push_back(fd);
        }
        EXPECT_TRUE(test::waitFor(
            [&] {
                return std::count_if(fds.begin(), fds.end(), [](int fd) { return closedByProgram(fd); }) >=
                       count - free;
            },
            std::chrono::seconds(60)));
        const int probe = greet("127.0.0.4", listen, hash, "-PROBE-" + std::to_string(++made));
        EXPECT_TRUE(test::waitFor([&] { return answered(probe); }, std::chrono::seconds(60)));
        ::close(probe);
        std::vector<int> kept;
        for (int fd : fds) {
            if (closedByProgram(fd))
                ::close(fd);
            else
                kept.push_back(fd);
        }
        EXPECT_EQ(static_cast<int>(kept.size()), free);
        return kept;
    };
    auto kept = batch(12, kBound);
    // Closed from this side, their places are free again.
    for (int fd : kept) ::close(fd);
    for (int fd : batch(12, kBound)) ::close(fd);
    EXPECT_LT(whole(t, dir / "out"), t.layout.files.size());

    seeder.setUploadLimit(0);
    auto end = program->wait();
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_LE(silent.most(), kBound);
    EXPECT_EQ(whole(t, dir / "out"), t.layout.files.size());
    EXPECT_EQ(outputNames(), (std::set<std::string>{"lib/a.bin", "lib/sub/b.bin"}));
}

// Paused downloads keep their files from other runs without a descriptor
// per file. Many paused many-file torrents of the service under a low
// descriptor limit leave it room: it answers, a new torrent still downloads
// whole, and descriptors stay well under the limit.
TEST_F(OrdinaryUsesTest, PausedDownloadsOfTheServiceLeaveDescriptorsForTheOthers) {
    constexpr int kLimit = 512;
    constexpr int kPaused = 12;
    test::RpcService service(dir.path(), serviceOptions({"--max-concurrent-downloads=20"}),
                             {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit), "--"});
    ASSERT_TRUE(service.ready());
    auto status = [&](const Json& gid) {
        return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
    };
    // No seeder for these: their names are claimed and nothing comes.
    std::vector<Json> gids;
    for (int i = 0; i < kPaused; ++i) {
        const Torrent t = torrent(manyFiles(70));
        const fs::path out = dir / "out" / std::to_string(i);
        gids.push_back(service.result("quarn.addTorrent", Json{test::base64(readTorrent(t)), Json::array(),
                                                               Json{{"dir", out.string()}}}));
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(out / t.layout.files.back().path); },
                                  std::chrono::seconds(60)))
            << status(gids.back()).dump();
        service.result("quarn.pause", Json{gids.back()});
    }
    for (const Json& gid : gids)
        EXPECT_TRUE(
            test::waitFor([&] { return status(gid)["status"] == "paused"; }, std::chrono::seconds(60)))
            << status(gid).dump();
    auto descriptors = [&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd"))
            ++count;
        return count;
    };
    // Holding settles on the worker threads: a moment without change is awaited by the
    // count being the same twice a second apart, bounded by the wait.
    std::size_t held = descriptors();
    test::waitFor(
        [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return std::exchange(held, descriptors()) == held;
        },
        std::chrono::seconds(30));
    EXPECT_LT(held, static_cast<std::size_t>(kLimit / 2));

    const Torrent fresh = torrent(manyFiles(70));
    seed(fresh);
    const Json gid = service.result("quarn.addTorrent", Json{test::base64(readTorrent(fresh)), Json::array(),
                                                             Json{{"dir", (dir / "fresh").string()}}});
    EXPECT_TRUE(test::waitFor([&] { return status(gid)["status"] != "active"; }, std::chrono::seconds(120)));
    EXPECT_EQ(status(gid)["status"], "complete") << status(gid).dump();
    EXPECT_EQ(whole(fresh, dir / "fresh"), fresh.layout.files.size());
    EXPECT_EQ(service.result("quarn.getVersion").is_object(), true);
    EXPECT_EQ(service.stop().status, 0);
}

// A service that runs out of descriptors fails the download that met it, with
// its reason, and goes on answering.
TEST_F(OrdinaryUsesTest, OutOfDescriptorsFailsOnlyTheDownloadOfTheService) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime in the service opens a pipe to check that memory
    // is readable before it checks a dynamic type it has not met; with no
    // descriptor left it takes the call for a bad one and ends the service.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    test::RpcService service(dir.path(), serviceOptions());
    ASSERT_TRUE(service.ready());
    const std::string pid = std::to_string(service.pid());
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) ++open;
    // Room for the call's connection and little more: the torrent's files cannot all be opened.
    const std::string limit = std::to_string(open + 3);
    const auto lowered =
        test::runProgram("/usr/bin/prlimit", {"--pid", pid, "--nofile=" + limit + ":" + limit});
    ASSERT_EQ(lowered.status, 0) << lowered.err;
    const Torrent t = torrent(manyFiles(70));
    const Json gid = service.result("quarn.addTorrent", Json{test::base64(readTorrent(t))});
    auto status = [&] {
        return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
    };
    EXPECT_TRUE(test::waitFor([&] { return status()["status"] == "error"; }, std::chrono::seconds(60)))
        << status().dump();
    EXPECT_EQ(status()["errorCode"], "17") << status().dump();
    EXPECT_NE(status()["errorMessage"].get<std::string>().find("Too many open files"), std::string::npos);
    EXPECT_TRUE(service.result("quarn.getVersion").is_object());
    EXPECT_EQ(service.stop().status, 17);
}

// A file system mounted "sync", as USB sticks often are, writes each block
// before its write returns: a piece that counted as verified before its
// blocks were on disk would fail the completion check.
TEST_F(OrdinaryUsesTest, FreshDownloadsOfManyFilesOntoASyncMountEndRight) {
    test::LoopDisk disk(dir / "sync.img", dir / "out", {}, "sync");
    if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
    const Torrent t = torrent(manyFiles(1000));
    seed(t);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& entry : fs::directory_iterator(dir / "out")) fs::remove_all(entry.path());
        fs::remove_all(dir / "state");
        auto last = run({t.file});
        std::string said = last.out + last.err;
        if (said.size() > 3000) said = said.substr(said.size() - 3000);
        EXPECT_EQ(last.status, 0) << said;
        EXPECT_EQ(whole(t, dir / "out"), t.layout.files.size());
    }
}

// ext4 with 128-byte inodes keeps no birth time: a new file can have a
// deleted one's device and inode number and nothing else tells them apart.
TEST_F(OrdinaryUsesTest, AUsersNewFileOnADeletedDownloadsInodeIsKeptWithoutBirthTimes) {
    test::LoopDisk disk(dir / "old.img", dir / "out", {"-I", "128"}, "");
    if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
    const Torrent t = torrent(oneFile());
    const fs::path file = dir / "out/lib/a.bin";
    {
        SCOPED_TRACE("a run killed part way, then the same command, continues at its names");
        auto first = startWriting(t);
        first->signal(SIGKILL);
        first->wait();
        seeder.setUploadLimit(0);
        auto again = run({t.file});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(outputNames(), std::set<std::string>{"lib/a.bin"});
        EXPECT_TRUE(test::readFile(file) == source(t, t.layout.files[0]));
    }
    SCOPED_TRACE("the download's file deleted, a file of the user's made at its name");
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    fs::remove(file);
    const std::string users = "the user's own new notes\n";
    test::writeFile(file, users);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, was.st_ino) << "the file system gave the new file another inode number";
    auto last = run({t.file});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(test::readFile(file), users);
    EXPECT_TRUE(test::readFile(dir / "out/lib/a.1.bin") == source(t, t.layout.files[0]));
}

// Without birth times, a file of the download's is told from a new file on
// its inode number by the size and time its last write left, or by the mark
// it was made with. A run stopped by Ctrl-C or killed before its first piece
// is whole leaves a file with some of the torrent's bytes and no piece that
// verifies: the same command goes on in it.
TEST_F(OrdinaryUsesTest, ARunStoppedBeforeItsFirstWholePieceContinuesWithoutBirthTimes) {
    test::LoopDisk disk(dir / "old.img", dir / "out", {"-I", "128"}, "");
    if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
    test::TorrentLayout layout = oneFile();
    layout.pieceSize = 256 * 1024;
    const Torrent t = torrent(layout);
    const std::string whole = source(t, t.layout.files[0]);
    const fs::path file = dir / "out/lib/a.bin";
    seed(t);
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGINT ? "Ctrl-C" : "kill -9");
        for (const auto& entry : fs::directory_iterator(dir / "out"))
            if (entry.path().filename() != "lost+found") fs::remove_all(entry.path());
        fs::remove_all(dir / "state");
        seeder.setUploadLimit(16 * 1024);
        auto first = start({t.file});
        ASSERT_TRUE(test::waitFor(
            [&] {
                const std::string now = test::readFile(file);
                return now.find_first_not_of('\0') != std::string::npos;
            },
            std::chrono::seconds(60)));
        first->signal(signal);
        first->wait();
        seeder.setUploadLimit(0);
        const std::string partial = test::readFile(file);
        ASSERT_NE(partial.substr(0, layout.pieceSize), whole.substr(0, layout.pieceSize))
            << "the first piece was whole before the stop";
        auto again = run({t.file});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(outputNames(), std::set<std::string>{"lib/a.bin"}) << again.out << again.err;
        EXPECT_TRUE(test::readFile(file) == whole);
    }
}

// Under a hard descriptor limit the torrents that completed before claims
// were kept in many lock files complete again: one run of a 40-file torrent,
// a service's 30 torrents, a service's 30 torrents beside five HTTP downloads.
TEST_F(OrdinaryUsesTest, TorrentsUnderALowDescriptorLimitComplete) {
    struct Case {
        const char* name;
        int limit;
        int torrents;  // 0: one command-line run of a torrent of 40 files
        int http;
    };
    const Case cases[] = {
        {"a command-line torrent of 40 files", 100, 0, 0},
        {"a service's 30 torrents beside 5 HTTP downloads", 100, 30, 5},
        {"a service's 30 torrents", 192, 30, 0},
        {"a service's 30 torrents", 224, 30, 0},
        {"a service's 30 torrents", 256, 30, 0},
    };
    test::Nginx nginx;
    for (int i = 0; i < 5; ++i)
        nginx.addFile("h" + std::to_string(i) + ".bin", test::randomBytes(1 << 20, 40 + i));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.limit));
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        const std::string limit = "--nofile=" + std::to_string(c.limit);
        if (c.torrents == 0) {
            const Torrent t = torrent(manyFiles(40));
            seed(t);
            const auto last = run({t.file}, "ulimit -n " + std::to_string(c.limit));
            EXPECT_EQ(last.status, 0) << last.out << last.err;
            EXPECT_EQ(last.err.find("Cannot keep download claims"), std::string::npos) << last.err;
            EXPECT_EQ(whole(t, dir / "out"), t.layout.files.size());
            continue;
        }
        test::RpcService service(dir.path(), serviceOptions({"--max-concurrent-downloads=40"}),
                                 {"/usr/bin/prlimit", limit, "--"});
        ASSERT_TRUE(service.ready());
        std::vector<std::pair<Json, Torrent>> added;
        for (int i = 0; i < c.torrents; ++i) {
            const Torrent t = torrent(twoFiles());
            seed(t);
            added.emplace_back(
                service.result("quarn.addTorrent",
                               Json{test::base64(readTorrent(t)), Json::array(),
                                    Json{{"dir", (dir / "out" / std::to_string(i)).string()}}}),
                t);
        }
        std::vector<Json> gids;
        for (int i = 0; i < c.http; ++i)
            gids.push_back(service.result("quarn.addUri",
                                          Json{Json{nginx.url("/h" + std::to_string(i) + ".bin")},
                                               Json{{"split", "16"}, {"max-connection-per-server", "16"}}}));
        for (const auto& [gid, t] : added) gids.push_back(gid);
        auto status = [&](const Json& gid) {
            return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
        };
        auto ended = [&](const Json& gid) {
            const Json now = status(gid)["status"];
            return now != "active" && now != "waiting";
        };
        EXPECT_TRUE(test::waitFor([&] { return std::all_of(gids.begin(), gids.end(), ended); },
                                  std::chrono::seconds(300)));
        int complete = 0;
        for (const Json& gid : gids) {
            const Json last = status(gid);
            complete += last["status"] == "complete";
            EXPECT_EQ(last["status"], "complete") << last.dump();
        }
        EXPECT_EQ(complete, static_cast<int>(gids.size()));
        for (std::size_t i = 0; i < added.size(); ++i)
            EXPECT_EQ(whole(added[i].second, dir / "out" / std::to_string(i)), 2u);
        for (int i = 0; i < c.http; ++i)
            EXPECT_TRUE(test::readFile(dir / "out" / ("h" + std::to_string(i) + ".bin")) ==
                        test::randomBytes(1 << 20, 40 + i));
        EXPECT_EQ(service.stop().status, 0);
    }
}

}  // namespace
}  // namespace quarn::bt
