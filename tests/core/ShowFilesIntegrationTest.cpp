#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

#include "core/Text.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn {
namespace {

// "-S" run by the real binary: it lists what the files hold and asks no
// tracker, web seed or mirror, here all one loopback listener that must see
// no connection, and it makes no state directory.
class ShowFilesTest : public ::testing::Test {
protected:
    ShowFilesTest() {
        listener.non_blocking(true);
        std::filesystem::create_directories(home);
        test::writeFile(dir / "list.meta4",
                        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
                        "<file name=\"a.bin\"><size>1048576</size><url>" +
                            url("a") + "</url><url>" + url("b") +
                            "</url></file>"
                            "<file name=\"sub/b.bin\"><url>" +
                            url("c") + "</url></file></metalink>");
    }

    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/" + name;
    }

    test::ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--no-conf", "--state-dir=" + (dir / "state").string()});
        return test::runProgram(TOVRELL_BINARY, args, test::runInside(home));
    }

    bool contacted() {
        boost::system::error_code ec;
        listener.accept(ec);
        return !ec;
    }

    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
};

TEST_F(ShowFilesTest, ListsTorrentsAndMetalinksWithoutContactingAnyone) {
    test::TorrentLayout layout;
    layout.version = test::TorrentVersion::V1;
    layout.files = {{"album/one.bin", 40000}, {"album/two.bin", 5000}};
    layout.trackers = {{url("announce"), 0}};
    layout.webSeeds = {url("seed")};
    test::writeFile(dir / "album.torrent", test::makeTorrent(dir / "files", layout));
    const std::string torrent = (dir / "album.torrent").string();
    const std::string meta = (dir / "list.meta4").string();
    const auto hash = lt::torrent_info(torrent).info_hashes().v1;
    const std::string infoHash = toHex(std::string_view(hash.data(), hash.size()));
    const std::string albumText = "Torrent: " + torrent + "\nName: album\nInfo hash: " + infoHash +
                                  "\nPiece length: 16384 (16.0KiB)\nPiece count: 3\n"
                                  "Total length: 45000 (43.9KiB)\n"
                                  " index             size  path\n"
                                  "     1            40000  album/one.bin\n"
                                  "     2             5000  album/two.bin\n";
    const std::string metalinkText = "Metalink: " + meta +
                                     "\n"
                                     " index             size  mirrors  path\n"
                                     "     1          1048576        2  a.bin\n"
                                     "                                  - " +
                                     url("a") +
                                     "\n"
                                     "                                  - " +
                                     url("b") +
                                     "\n"
                                     "     2          unknown        1  sub/b.bin\n"
                                     "                                  - " +
                                     url("c") + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"a torrent", {"-S", torrent}, albumText},
        {"a Metalink as a file: URL", {"--show-files", "file://" + meta}, metalinkText},
        {"both, in command-line order", {"-S", meta, torrent}, metalinkText + "\n" + albumText},
        {"a torrent file's web seeds are not listed", {"-S", "-T", torrent, url("x")}, albumText},
        {"a Metalink file before the URIs", {"-S", "-M", meta, torrent}, metalinkText + "\n" + albumText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(contacted());
    EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

// Pad files are not shown, but they count: an index is the one that
// "select-file" takes. The total is what the shown files hold.
TEST_F(ShowFilesTest, IndexesCountPadFiles) {
    test::TorrentLayout layout;
    layout.version = test::TorrentVersion::V1;
    layout.padFiles = true;
    layout.files = {{"album/one.bin", 20000}, {"album/two.bin", 5000}};
    test::writeFile(dir / "padded.torrent", test::makeTorrent(dir / "files", layout));
    const lt::torrent_info info((dir / "padded.torrent").string());
    int twoIndex = 0;
    for (lt::file_index_t i : info.files().file_range())
        if (info.files().file_path(i) == "album/two.bin") twoIndex = static_cast<int>(i) + 1;
    ASSERT_GT(twoIndex, 2) << "libtorrent put no pad file before the second file";

    auto result = run({"-S", (dir / "padded.torrent").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("     1            20000  album/one.bin\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(std::string(5, ' ') + std::to_string(twoIndex) +
                              "             5000  album/two.bin\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find(".pad"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Total length: 25000 (24.4KiB)\n"), std::string::npos) << result.out;
}

// What cannot be listed without fetching it, or does not load, ends the run
// with its status and lists nothing.
TEST_F(ShowFilesTest, RefusesWhatItCannotListFromDisk) {
    test::writeFile(dir / "bad.torrent", "d4:infoi1ee");
    const std::string meta = (dir / "list.meta4").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"an HTTP URI",
         {"-S", meta, url("x")},
         28,
         "Exception caught: --show-files lists local torrent and Metalink files only, not " + url("x") +
             "\n"},
        {"a magnet link",
         {"-S", "magnet:?xt=urn:btih:" + std::string(40, 'a')},
         28,
         "Exception caught: --show-files lists local torrent and Metalink files only, not a magnet link\n"},
        {"a bad torrent", {"-S", (dir / "bad.torrent").string()}, 26, ""},
        {"only an input file",
         {"-S", "-i", meta},
         28,
         "Exception caught: --show-files needs a torrent or Metalink file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(result.err, c.err);
        }
    }
    EXPECT_FALSE(contacted());
}

}  // namespace
}  // namespace quarn
