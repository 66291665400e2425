#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/Text.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileSize = 24 * 16384;

std::string v1Hash(const std::string& torrent) {
    const lt::torrent_info info(
        lt::span<const char>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    const auto hash = info.info_hashes().v1;
    return toHex(std::string_view(hash.data(), hash.size()));
}

// Every entry below `root`, with a link's target in place of content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            entries[name] = test::readFile(entry.path());
        else
            entries[name] = "directory";
    }
    return entries;
}

// The files of `output` the "Download complete: " lines name.
std::vector<std::string> completed(const std::string& output) {
    std::vector<std::string> paths;
    const std::string mark = "Download complete: ";
    for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
        auto end = output.find('\n', at);
        paths.push_back(output.substr(at + mark.size(), end - at - mark.size()));
    }
    return paths;
}

// What another user or program may have put at a torrent's names, before the
// run or after the name was claimed: the seeder joins only once that is done,
// so every byte comes after it. Whatever the run ends with, no file outside
// the download directory changes, nothing is written through a link, and a
// download reported complete holds the seeder's data.
TEST(DiskIoIntegrationTest, NoFileOutsideTheDownloadIsWrittenWhateverStandsAtItsNames) {
    // A file found in the way before the run may make the download take
    // another name; a swap after the claim can only make it fail.
    enum Outcome { Completes, Fails, CompletesElsewhereOrFails };
    struct Setup {
        const fs::path& out;
        const fs::path& outside;
        const std::string& source;  // the first file's data
    };
    struct Case {
        const char* name;
        std::vector<test::TorrentFile> files;
        std::vector<std::string> options;
        std::function<void(const Setup&)> before;  // before the run
        std::function<void(const Setup&)> swap;    // once the download announced itself
        Outcome outcome;
        const char* said = "";  // by the run
    } cases[] = {
        {"nothing in the way", {{"report.bin", kFileSize}}, {}, {}, {}, Completes},
        {"the file swapped for a link after the claim",
         {{"report.bin", kFileSize}},
         {},
         {},
         [](const Setup& s) {
             fs::remove(s.out / "report.bin");
             fs::create_symlink(s.outside / "victim.bin", s.out / "report.bin");
         },
         Fails,
         "out/report.bin: a symbolic link stands below the download directory"},
        {"the top directory swapped for a link after the claim",
         {{"pack/a.bin", kFileSize}, {"pack/sub/b.bin", kFileSize}},
         {},
         {},
         [](const Setup& s) {
             fs::rename(s.out / "pack", s.out / "claimed");
             fs::create_symlink(s.outside, s.out / "pack");
         },
         Fails},
        {"a link at the name, overwriting allowed",
         {{"report.bin", kFileSize}},
         {"--allow-overwrite=true"},
         [](const Setup& s) { fs::create_symlink(s.outside / "victim.bin", s.out / "report.bin"); },
         {},
         CompletesElsewhereOrFails},
        {"another name's hard link at the name, overwriting allowed",
         {{"report.bin", kFileSize}},
         {"--allow-overwrite=true"},
         [](const Setup& s) { fs::create_hard_link(s.outside / "victim.bin", s.out / "report.bin"); },
         {},
         CompletesElsewhereOrFails},
        {"a hard-linked file holding the first half of the data",
         {{"report.bin", kFileSize}},
         {},
         [](const Setup& s) {
             std::string half = s.source.substr(0, kFileSize / 2);
             half.resize(kFileSize, '\0');
             test::writeFile(s.outside / "victim.bin", half);
             fs::create_hard_link(s.outside / "victim.bin", s.out / "report.bin");
         },
         {},
         CompletesElsewhereOrFails},
        {"named like the user's configuration file, overwriting allowed",
         {{"user.conf", kFileSize}},
         {"--allow-overwrite=true", "--conf-path=out/user.conf"},
         {},
         {},
         CompletesElsewhereOrFails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::BtTracker tracker;
        const fs::path out = dir / "out";
        const fs::path outside = dir / "outside";
        fs::create_directories(out);
        fs::create_directories(outside / "sub");
        test::writeFile(outside / "victim.bin", "the user's own file\n");
        test::writeFile(outside / "a.bin", "another of the user's files\n");
        const std::string conf = "# the user's own settings\nseed-time=0\n";
        test::writeFile(out / "user.conf", conf);
        const std::string torrent =
            test::makeTorrent(dir / "seed", {.files = c.files,
                                             .version = test::TorrentVersion::V1,
                                             .trackers = {{tracker.announceUrl(), 0}}});
        test::writeFile(dir / "t.torrent", torrent);
        const std::string source = test::readFile(dir / "seed" / c.files.front().path);
        const Setup setup{out, outside, source};
        if (c.before) c.before(setup);
        const auto untouched = snapshot(outside);

        const unsigned short port = test::freeLoopbackPort();
        std::vector<std::string> args = {"-s",
                                         "KILL",
                                         "120",
                                         TOVRELL_BINARY,
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0"};
        // The configuration file of the run is the user's file in the download directory.
        if (std::find(c.options.begin(), c.options.end(), "--conf-path=out/user.conf") == c.options.end())
            args.push_back("--no-conf");
        for (const auto& [name, value] : test::loopbackBtOptions(port))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("t.torrent");
        test::RunningProgram program("/usr/bin/timeout", args, test::runInside(dir.path()));
        const std::string hash = v1Hash(torrent);
        // A run that refuses what is in the way may end before it announces.
        ASSERT_TRUE(test::waitFor([&] { return !tracker.peers(hash).empty() || program.ended(); },
                                  std::chrono::seconds(60)));
        if (c.swap) c.swap(setup);
        test::BtPeer seeder;
        seeder.add(torrent, dir / "seed", true);
        const auto result = program.wait();
        const std::string said = result.out + result.err;

        EXPECT_EQ(snapshot(outside), untouched) << said;
        EXPECT_EQ(test::readFile(out / "user.conf"), conf);
        EXPECT_NE(result.status, 137) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.outcome == Completes) EXPECT_EQ(result.status, 0) << said;
        if (c.outcome == Fails) EXPECT_NE(result.status, 0) << said;
        // A download may still take another name (a rename of a file found
        // in the way); what it reports complete holds the seeder's data.
        for (const std::string& path : completed(result.out)) {
            SCOPED_TRACE(path);
            const fs::path at = dir / path;
            if (fs::is_symlink(at)) {
                ADD_FAILURE() << "reported complete through a link";
                continue;
            }
            if (c.files.size() == 1) {
                EXPECT_TRUE(test::readFile(at) == source);
                continue;
            }
            for (const auto& file : c.files) {
                const fs::path inside = fs::path(file.path).lexically_relative(*fs::path(file.path).begin());
                EXPECT_TRUE(test::readFile(at / inside) == test::readFile(dir / "seed" / file.path))
                    << inside;
            }
        }
        EXPECT_EQ(completed(result.out).empty(), result.status != 0) << said;
    }
}

// The service runs as root without a secret; the caller is another user who
// owns the directory the torrent goes to and, once the torrent's directory
// is claimed there, swaps it for a link to root's configuration directory,
// where the torrent holds a file named like the configuration file.
TEST(DiskIoIntegrationTest, AnotherUsersSwapCannotMakeARootServiceWriteItsConfiguration) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv (util-linux)";
    test::TempDir home;
    const fs::path config = home / ".config/quarn";
    const std::string own = "# root's own settings\n";
    fs::create_directories(config);
    test::writeFile(config / "quarn.conf", own);
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path theirs = home / "downloads" / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

    test::BtTracker tracker;
    const std::string torrent = test::makeTorrent(home / "seed", {.files = {{"quarn/quarn.conf", kFileSize}},
                                                                  .version = test::TorrentVersion::V1,
                                                                  .trackers = {{tracker.announceUrl(), 0}}});
    test::RpcService service(
        home.path(),
        {"--dir=" + (home / "downloads").string(),
         "--listen-port=" + std::to_string(test::freeLoopbackPort()), "--bt-interface=127.0.0.1",
         "--disable-ipv6=true", "--enable-dht=false", "--bt-enable-lpd=false", "--bt-port-mapping=false",
         "--bt-dht-bootstrap-nodes=", "--seed-time=0"},
        {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "HOME=" + home.path().string()});
    ASSERT_TRUE(service.ready());
    const std::string gid =
        service.result("quarn.addTorrent",
                       Json::array({test::base64(torrent), Json::array(), Json{{"dir", theirs.string()}}}));
    ASSERT_TRUE(
        test::waitFor([&] { return !tracker.peers(v1Hash(torrent)).empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(fs::exists(theirs / "quarn" / "quarn.conf"));
    const auto swap = test::runProgram("/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                        "mv quarn claimed && ln -s " + config.string() + " quarn"},
                                       {{}, {}, theirs});
    ASSERT_EQ(swap.status, 0) << swap.err;
    ASSERT_TRUE(fs::is_symlink(theirs / "quarn"));
    test::BtPeer seeder;
    seeder.add(torrent, home / "seed", true);
    Json status;
    ASSERT_TRUE(test::waitFor(
        [&] {
            status = service.result("quarn.tellStatus", {gid, {"status", "errorMessage"}});
            return status["status"] != "active" && status["status"] != "waiting";
        },
        std::chrono::seconds(90)));
    EXPECT_EQ(status["status"], "error") << status;
    service.stop();
    EXPECT_EQ(test::readFile(config / "quarn.conf"), own);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quarn.conf"});
}

}  // namespace
}  // namespace quarn::bt
