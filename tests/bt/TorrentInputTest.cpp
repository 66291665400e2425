/*
 * Tests the BitTorrent input helpers: telling magnet links and torrent data apart, parsing the
 * select-file, bt-file-priority and index-out option text, loading torrent bytes into libtorrent
 * add_torrent_params, describing them as Json, building and parsing magnet links, and applying
 * tracker options. Small helpers build bencoded v1 torrents by hand, so that hostile names,
 * clashing paths and oversized data can reach bt::loadTorrent; other cases use test::makeTorrent
 * or the external mktorrent program. Most tests are case tables run under SCOPED_TRACE, and
 * errorOf checks both the ErrorCode and the message of each expected refusal.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>
#include <random>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Error.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn {
namespace {

using test::TorrentLayout;
using test::TorrentVersion;

// The message of the Error `f` throws, after checking its code.
template <typename F>
std::string errorOf(ErrorCode code, F f) {
    // Only Error is caught, so any other exception leaves the test as a failure. If f returns
    // normally, the test fails with "accepted" and the empty string is returned, so any comparison
    // with an expected message fails as well.
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.code, code) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "accepted";
    return "";
}

// Calls Options::add once for each pair, in table order, so repeated option names reach the code
// under test in the order the case lists them.
Options addedOptions(const OptionPairs& pairs) {
    Options options;
    for (const auto& [name, value] : pairs) options.add(name, value);
    return options;
}

// A v1 torrent written by hand, for names create_torrent would never write.
std::string handMadeTorrent(lt::entry files, const std::string& name = "root") {
    // The piece hashes are 20-byte placeholders of 'h' that never match any data. That is enough
    // here because these tests only load and inspect metadata and never check pieces.
    lt::entry info;
    info["name"] = name;
    info["piece length"] = 16384;
    std::int64_t total = 0;
    for (const auto& file : files.list()) total += file["length"].integer();
    // One hash per 16 KiB piece, rounding up. For example, two default 10-byte files total 20
    // bytes, which gives one piece and 20 bytes of "pieces"; a total of 16385 gives two pieces.
    info["pieces"] = std::string(20 * static_cast<std::size_t>((total + 16383) / 16384), 'h');
    // The list is moved only after the loop above has summed its lengths.
    info["files"] = std::move(files);
    lt::entry torrent;
    torrent["info"] = std::move(info);
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), torrent);
    return bytes;
}

// Builds a bencoded list of strings, used both for a file's path components and for a symlink's
// target components.
lt::entry::list_type listOf(std::vector<std::string> parts) {
    lt::entry::list_type list;
    for (auto& part : parts) list.emplace_back(std::move(part));
    return list;
}

lt::entry fileEntry(std::vector<std::string> path, std::int64_t length = 10) {
    lt::entry file;
    file["length"] = length;
    file["path"] = listOf(std::move(path));
    return file;
}

// Length 0 plus attr "l" and "symlink path" make a BEP 47 symbolic link entry, whose target
// components are written exactly as given.
lt::entry symlinkEntry(std::vector<std::string> path, std::vector<std::string> target) {
    lt::entry file = fileEntry(std::move(path), 0);
    file["attr"] = "l";
    file["symlink path"] = listOf(std::move(target));
    return file;
}

// Reads the paths back from the loaded file_storage, so tests see any renaming loadTorrent applied
// rather than the names in the bytes.
std::vector<std::string> filePaths(const lt::add_torrent_params& params) {
    std::vector<std::string> paths;
    const auto& files = params.ti->files();
    for (auto i : files.file_range()) paths.push_back(files.file_path(i));
    return paths;
}

// The cases show the magnet scheme is matched without regard to case, must include the colon and
// must start at the first byte. Torrent data must be a dictionary (leading 'd') that holds an
// "info" key; a list, or a dictionary with only an announce key, does not count.
TEST(TorrentInput, RecognisesMagnetLinksAndTorrentData) {
    EXPECT_TRUE(bt::isMagnetLink("MAGNET:?xt=urn:btih:0123"));
    EXPECT_TRUE(bt::isMagnetLink("magnet:"));
    EXPECT_FALSE(bt::isMagnetLink("magnet"));
    EXPECT_FALSE(bt::isMagnetLink(" magnet:?xt=urn:btih:0123"));
    EXPECT_TRUE(bt::looksLikeTorrent("d4:info"));
    EXPECT_TRUE(bt::looksLikeTorrent("d8:announce3:url4:infod4:name1:xee"));
    EXPECT_FALSE(bt::looksLikeTorrent("d4"));
    EXPECT_FALSE(bt::looksLikeTorrent("l4:infoe"));
    EXPECT_FALSE(bt::looksLikeTorrent("<metalink>4:info</metalink>"));
    EXPECT_FALSE(bt::looksLikeTorrent("d8:announce3:urle"));
}

// Entries are one-based and ranges are inclusive. Spaces around entries and empty entries are
// ignored, and the result is sorted without duplicates: "3,1-2,2" gives 1, 2 and 3.
TEST(TorrentInput, ParsesSelectFile) {
    struct Case {
        const char* text;
        std::vector<std::int32_t> indexes;
    };
    const Case cases[] = {
        {"3,1-2,2", {1, 2, 3}},
        {" 2 , ,3-3,", {2, 3}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The second argument is the file count that entries are checked against.
        EXPECT_EQ(parseSelectFile(c.text, 3), c.indexes);
    }
}

// The message quotes the entry after outer spaces are trimmed (" a " becomes "a"). A range with
// spaces around its dash, a reversed range, an open range, index 0, and any index above the file
// count are all refused as BadInput.
TEST(TorrentInput, RefusesSelectFileEntriesOutsideTheFiles) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"0", "Invalid select-file entry 0 for 3 file(s)"},
        {"1,4", "Invalid select-file entry 4 for 3 file(s)"},
        {"2-1", "Invalid select-file entry 2-1 for 3 file(s)"},
        {" a ", "Invalid select-file entry a for 3 file(s)"},
        {"1 - 2", "Invalid select-file entry 1 - 2 for 3 file(s)"},
        {"-2", "Invalid select-file entry -2 for 3 file(s)"},
        {"2-", "Invalid select-file entry 2- for 3 file(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf(ErrorCode::BadInput, [&] { parseSelectFile(c.text, 3); }), c.message);
    }
}

// Torrents of every version and layout that create_torrent makes, read back
// and described.
TEST(TorrentInput, LoadsAndDescribesTorrentsOfEveryVersion) {
    // hashDigits is the expected length of infoHashText; v1 and v2 say which of the described hash
    // fields should be filled.
    struct Case {
        const char* name;
        TorrentLayout layout;
        const char* mode;
        std::size_t hashDigits;
        bool v1;
        bool v2;
        // index, path, length of every file that is not a pad file
        std::vector<std::vector<std::string>> files;
    };
    // Described indexes are one-based positions in libtorrent's file list, pad files included. In
    // the nested v1 case, pad files take positions 2 and 4, so the real files show as 1, 3 and 5.
    // Files appear sorted by path, so top/sub/c.bin comes before top/sub/deeper/b.bin.
    const Case cases[] = {
        {"v1 single file",
         {.files = {{"one.bin", 40000}}, .version = TorrentVersion::V1},
         "single",
         40,
         true,
         false,
         {{"1", "one.bin", "40000"}}},
        {"v1 nested directories with pad files, sorted",
         {.files = {{"top/a.bin", 1000}, {"top/sub/deeper/b.bin", 20000}, {"top/sub/c.bin", 5}},
          .version = TorrentVersion::V1,
          .padFiles = true},
         "multi",
         40,
         true,
         false,
         {{"1", "top/a.bin", "1000"}, {"3", "top/sub/c.bin", "5"}, {"5", "top/sub/deeper/b.bin", "20000"}}},
        {"v2 single file, which libtorrent ends with a pad file",
         {.files = {{"two.bin", 100}}, .version = TorrentVersion::V2},
         "single",
         64,
         false,
         true,
         {{"1", "two.bin", "100"}}},
        {"v2 only",
         {.files = {{"v2/x.bin", 16384}, {"v2/y.bin", 100}}, .version = TorrentVersion::V2},
         "multi",
         64,
         false,
         true,
         {{"1", "v2/x.bin", "16384"}, {"2", "v2/y.bin", "100"}}},
        {"hybrid",
         {.files = {{"h/d/x.bin", 100}, {"h/y.bin", 50000}}, .version = TorrentVersion::Hybrid},
         "multi",
         40,
         true,
         true,
         {{"1", "h/d/x.bin", "100"}, {"3", "h/y.bin", "50000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // makeTorrent writes the layout under dir and returns the torrent's bytes, which
        // loadTorrent takes directly.
        auto params = bt::loadTorrent(test::makeTorrent(dir.path(), c.layout));
        ASSERT_TRUE(params.ti);
        auto hashes = params.ti->info_hashes();
        // A torrent with a v1 hash, hybrid included, gives 40 hex digits; only a v2-only torrent
        // gives 64. So the v1 hash is chosen whenever it exists.
        EXPECT_EQ(bt::infoHashText(hashes).size(), c.hashDigits);
        Json described = bt::describeTorrent(params);
        // The described name is the first path component of the first file; for a single-file
        // torrent, that is the file name itself.
        EXPECT_EQ(described["name"], pathText(*toPath(c.layout.files[0].path).begin()));
        EXPECT_EQ(described["mode"], c.mode);
        // The field for a hash version the torrent lacks is an empty string, not a missing key.
        EXPECT_EQ(described["infoHashV1"].get<std::string>().size(), c.v1 ? 40u : 0u);
        EXPECT_EQ(described["infoHashV2"].get<std::string>().size(), c.v2 ? 64u : 0u);
        if (c.v1) {
            EXPECT_EQ(described["infoHashV1"], bt::infoHashText(hashes));
        } else {
            EXPECT_EQ(described["infoHashV2"], bt::infoHashText(hashes));
        }
        // totalLength is compared with libtorrent's total_size as a decimal string, not with the
        // sum of the listed lengths.
        EXPECT_EQ(described["totalLength"], std::to_string(params.ti->total_size()));
        Json files = Json::array();
        // Every described file field, index and length included, is a string.
        for (const auto& f : c.files) files.push_back({{"index", f[0]}, {"path", f[1]}, {"length", f[2]}});
        EXPECT_EQ(described["files"], files);
    }
}

TEST(TorrentInput, LoadsATorrentMadeByAnotherTool) {
    // Skipped, not failed, when mktorrent is not installed at that path.
    if (!std::filesystem::exists("/usr/bin/mktorrent")) GTEST_SKIP() << "needs the mktorrent package";
    test::TempDir dir;
    std::filesystem::create_directories(dir / "album/disc 1");
    test::writeFile(dir / "album/disc 1/track.bin", std::string(70000, 'a'));
    test::writeFile(dir / "album/cover.bin", std::string(300, 'c'));
    auto torrent = dir / "album.torrent";
    // "-l 15" asks mktorrent for 2^15-byte pieces, so the 70000-byte track spans several pieces;
    // the announce URL is only stored, never contacted by this test.
    auto made = test::runProgram("/usr/bin/mktorrent", {"-a", "http://127.0.0.1:1/announce", "-l", "15", "-o",
                                                        torrent.string(), (dir / "album").string()});
    ASSERT_EQ(made.status, 0) << made.err;

    auto params = bt::loadTorrent(test::readFile(torrent));
    Json described = bt::describeTorrent(params);
    EXPECT_EQ(described["name"], "album");
    EXPECT_EQ(described["mode"], "multi");
    EXPECT_EQ(described["infoHashV2"], "");
    // 70000 + 300 bytes, as a string.
    EXPECT_EQ(described["totalLength"], "70300");
    // Multi-file paths start with the torrent name and keep the space in "disc 1".
    EXPECT_EQ(described["files"],
              (Json{{{"index", "1"}, {"path", "album/cover.bin"}, {"length", "300"}},
                    {{"index", "2"}, {"path", "album/disc 1/track.bin"}, {"length", "70000"}}}));
    EXPECT_EQ(params.trackers, std::vector<std::string>{"http://127.0.0.1:1/announce"});
}

// Each case is refused as BadTorrent with the common prefix: empty data, a cut-off dictionary,
// info with no file data, a list, info that is an integer, and a pieces string of 3 bytes where
// whole 20-byte hashes are expected.
TEST(TorrentInput, RefusesDataThatIsNoTorrent) {
    const std::string cases[] = {
        "",         "d4:info",     "d4:infod4:name1:xee",
        "l4:infoe", "d4:infoi1ee", "d4:infod6:lengthi10e4:name1:x12:piece lengthi16384e6:pieces3:abcee",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        EXPECT_TRUE(errorOf(ErrorCode::BadTorrent, [&] {
                        bt::loadTorrent(bytes);
                    }).starts_with("Invalid torrent file: "));
    }
}

// Up to 64 MiB of torrent data loads, more than libtorrent's own default
// allows; beyond that the data is refused before it is decoded.
TEST(TorrentInput, LoadsLargeTorrentsUpToTheLimit) {
    // Builds a torrent of exactly the requested size by padding its comment. It first encodes the
    // torrent with an empty comment to measure the rest of the encoding.
    auto torrentOfSize = [](std::size_t size) {
        lt::entry torrent = lt::bdecode(handMadeTorrent(lt::entry::list_type{fileEntry({"a"})}));
        torrent["comment"] = std::string();
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), torrent);
        // The comment's length prefix grows from "0" to as many digits as the comment length,
        // assumed here to equal the digits of size. For 20000000, with base size B, the comment is
        // 20000000 - B - 8 + 1 bytes; its prefix adds 7 digits, so the total is exactly 20000000.
        torrent["comment"] = std::string(size - bytes.size() - std::to_string(size).size() + 1, 'c');
        bytes.clear();
        lt::bencode(std::back_inserter(bytes), torrent);
        return bytes;
    };
    std::string large = torrentOfSize(20000000);
    ASSERT_EQ(large.size(), 20000000u);
    // The 20 MB torrent loads, and its comment survives at nearly full size.
    EXPECT_GT(bt::loadTorrent(large).ti->comment().size(), 19000000u);
    // One byte over 64 MiB (67108864) is refused with "metadata too large".
    std::string tooLarge = torrentOfSize(67108865);
    ASSERT_EQ(tooLarge.size(), 67108865u);
    EXPECT_EQ(errorOf(ErrorCode::BadTorrent, [&] { bt::loadTorrent(tooLarge); }),
              "Invalid torrent file: metadata too large");
}

// No file of a torrent may land outside the download directory, whatever
// names the sender wrote.
TEST(TorrentInput, KeepsHostileFileNamesInsideTheDownloadDirectory) {
    // Each case may either be refused as BadTorrent or load. If it loads, every file path, and
    // every symlink target, must be a safe relative path.
    struct Case {
        const char* name;
        std::string torrent;
    };
    const Case cases[] = {
        {"parent components",
         handMadeTorrent(lt::entry::list_type{fileEntry({"..", "..", "etc", "passwd"})})},
        {"absolute component", handMadeTorrent(lt::entry::list_type{fileEntry({"/etc", "passwd"})})},
        {"parent name", handMadeTorrent(lt::entry::list_type{fileEntry({"a"}), fileEntry({"b"})}, "..")},
        {"slashes in the name",
         handMadeTorrent(lt::entry::list_type{fileEntry({"a"}), fileEntry({"b"})}, "../../x")},
        {"separators inside a component", handMadeTorrent(lt::entry::list_type{fileEntry({"x/../../../y"})})},
        {"empty and dot components", handMadeTorrent(lt::entry::list_type{fileEntry({"", ".", "..", "z"})})},
        {"symbolic links out",
         handMadeTorrent(lt::entry::list_type{fileEntry({"a"}), symlinkEntry({"up"}, {"..", "..", "etc"}),
                                              symlinkEntry({"abs"}, {"/etc", "passwd"})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lt::add_torrent_params params;
        try {
            params = bt::loadTorrent(c.torrent);
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadTorrent);
            continue;
        }
        const auto& files = params.ti->files();
        for (auto i : files.file_range()) {
            auto path = files.file_path(i);
            EXPECT_TRUE(isSafeRelativePath(path)) << path;
            // The path must already be in lexically normal form, so no "." or ".." component or
            // doubled separator can remain in it.
            EXPECT_EQ(pathText(toPath(path).lexically_normal()), path);
            if (files.file_flags(i) & lt::file_storage::flag_symlink) {
                EXPECT_TRUE(isSafeRelativePath(files.symlink(i))) << path << " -> " << files.symlink(i);
            }
        }
    }
}

// Distinct files even on a file system that ignores letter case: no two
// paths alike, and no file where another one needs a directory.
TEST(TorrentInput, GivesRepeatedNamesFilesOfTheirOwn) {
    // Paths that clash only by letter case, or where a file takes the place of a needed directory,
    // must all load as separate files.
    struct Case {
        const char* name;
        lt::entry::list_type files;
    };
    const Case cases[] = {
        {"same and case-only names", {fileEntry({"a.txt"}), fileEntry({"A.TXT"}), fileEntry({"a.txt"})}},
        {"file where a directory goes",
         {fileEntry({"d"}), fileEntry({"D", "e"}), fileEntry({"x", "y"}), fileEntry({"X"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto paths = filePaths(bt::loadTorrent(handMadeTorrent(c.files)));
        // No file may be dropped to settle a clash; each one keeps an entry.
        ASSERT_EQ(paths.size(), c.files.size());
        for (const auto& a : paths)
            for (const auto& b : paths)
                if (&a != &b) {
                    EXPECT_NE(toLower(a), toLower(b));
                    EXPECT_FALSE(toLower(b).starts_with(toLower(a) + "/")) << a << " and " << b;
                }
    }

    lt::entry::list_type many;
    // 502 copies of one name are refused outright rather than renamed.
    for (int i = 0; i < 502; ++i) many.push_back(fileEntry({"same.bin"}, 1));
    EXPECT_EQ(errorOf(ErrorCode::BadTorrent, [&] { bt::loadTorrent(handMadeTorrent(many)); }),
              "Invalid torrent file: too many duplicate filenames");

    // 101 nested directories above a file are refused as too deep.
    std::vector<std::string> deep(101, "d");
    deep.push_back("f.bin");
    EXPECT_EQ(errorOf(ErrorCode::BadTorrent,
                      [&] { bt::loadTorrent(handMadeTorrent(lt::entry::list_type{fileEntry(deep)})); }),
              "Invalid torrent file: the torrent's directory tree is too deep");
}

// Cut and flipped bytes of a good torrent either load or fail as a bad
// torrent; nothing else escapes and nothing crashes.
TEST(TorrentInput, SurvivesTruncatedAndMutatedTorrents) {
    test::TempDir dir;
    // A hybrid torrent with a tracker, so every step in attempt has both hash versions and a
    // tracker list to handle.
    std::string good = test::makeTorrent(dir.path(), {.files = {{"f/a.bin", 30000}, {"f/b/c.bin", 5000}},
                                                      .version = TorrentVersion::Hybrid,
                                                      .trackers = {{"http://127.0.0.1:1/announce", 0}}});
    // Runs the whole chain of load, describe and magnetLink. Only Error with code BadTorrent may
    // escape; any other exception, or a crash, fails the test.
    auto attempt = [](const std::string& bytes) {
        try {
            auto params = bt::loadTorrent(bytes);
            bt::describeTorrent(params);
            bt::magnetLink(params);
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadTorrent) << e.what();
        }
    };
    // Every seventh prefix, from empty up to one short of the full torrent.
    for (std::size_t length = 0; length < good.size(); length += 7) attempt(good.substr(0, length));
    // The fixed seed makes the 3000 mutations the same on every run.
    std::mt19937 random(18);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        // Between 1 and 4 changes per round.
        int changes = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < changes; ++k) {
            std::size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Writes bencode's own structural characters, which yield tokens that look
                    // valid but are misplaced rather than plain noise.
                    bytes[at] = "0123456789:deil-"[random() % 16];
                    break;
                default:
                    // Removes 1 to 8 bytes; std::string::erase stops at the end of the string when
                    // fewer remain.
                    bytes.erase(at, 1 + random() % 8);
                    break;
            }
        }
        attempt(bytes);
    }
}

// dn and tr are percent-decoded, and the hex hash comes back in lower case whatever case the link
// used.
TEST(TorrentInput, ParsesMagnetLinks) {
    auto params = bt::parseMagnet(
        "magnet:?xt=urn:btih:0123456789ABCDEF0123456789abcdef01234567&dn=Some%20name"
        "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce&ws=http%3A%2F%2F127.0.0.1%3A2%2Fseed");
    EXPECT_FALSE(params.ti);
    EXPECT_EQ(bt::infoHashText(params.info_hashes), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(params.name, "Some name");
    EXPECT_EQ(params.trackers, std::vector<std::string>{"http://127.0.0.1:1/announce"});

    // The scheme is accepted in any letter case.
    for (const char* scheme : {"MAGNET:", "Magnet:"}) {
        SCOPED_TRACE(scheme);
        auto upper = bt::parseMagnet(std::string(scheme) + "?xt=urn:btih:" + std::string(40, 'e') + "&dn=x");
        EXPECT_EQ(bt::infoHashText(upper.info_hashes), std::string(40, 'e'));
        EXPECT_EQ(upper.name, "x");
    }

    auto v2 = bt::parseMagnet("magnet:?xt=urn:btmh:1220" + std::string(64, 'a'));
    EXPECT_EQ(bt::infoHashText(v2.info_hashes), std::string(64, 'a'));
    // An empty info_hash_t gives empty text.
    EXPECT_EQ(bt::infoHashText(lt::info_hash_t()), "");

    // A link with no xt, a hash that is not hex of the right length, or a bare scheme is refused
    // as BadMagnet.
    for (const char* link : {"magnet:?dn=nothing", "magnet:?xt=urn:btih:zz", "magnet:"}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(errorOf(ErrorCode::BadMagnet, [&] {
                        bt::parseMagnet(link);
                    }).starts_with("Invalid magnet link: "));
    }
}

// The link built from a loaded torrent must parse back to the same hashes, name, trackers in
// order, and web seeds.
TEST(TorrentInput, MagnetLinkCarriesHashesNameTrackersAndWebSeeds) {
    test::TempDir dir;
    auto loaded = bt::loadTorrent(
        test::makeTorrent(dir.path(), {.files = {{"named/a.bin", 100}, {"named/b.bin", 100}},
                                       .trackers = {{"http://127.0.0.1:1/a", 0}, {"http://127.0.0.1:1/b", 1}},
                                       .webSeeds = {"http://127.0.0.1:2/seed/"}}));
    auto back = bt::parseMagnet(bt::magnetLink(loaded));
    EXPECT_EQ(back.info_hashes, loaded.ti->info_hashes());
    EXPECT_EQ(back.name, "named");
    EXPECT_EQ(back.trackers, (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}));
    EXPECT_EQ(back.url_seeds, std::vector<std::string>{"http://127.0.0.1:2/seed/"});

    // magnetLink also works on parameters with no metadata, taking the name from params.name.
    auto magnet = bt::parseMagnet("magnet:?xt=urn:btih:" + std::string(40, 'b') + "&dn=mine");
    EXPECT_EQ(bt::parseMagnet(bt::magnetLink(magnet)).name, "mine");
}

// Defaults are 4. select-file sets files that are not chosen to 0, and bt-file-priority, applied
// afterwards, can override that: file 1 gets top (7) even though only file 2 is selected. The
// words accepted are lower-case off, normal, high and top (0, 4, 6, 7); entries are trimmed, and a
// later entry for the same index wins.
TEST(TorrentInput, FilePrioritiesFromSelectFileAndBtFilePriority) {
    struct Case {
        const char* name;
        OptionPairs options;
        std::vector<int> priorities;
        const char* error;
    };
    const Case cases[] = {
        {"defaults", {}, {4, 4, 4}, nullptr},
        {"selection with a top file",
         {{"select-file", "2"}, {"bt-file-priority", "1=top"}},
         {7, 4, 0},
         nullptr},
        {"later entries win", {{"bt-file-priority", " 3=high , 3=off,2= normal "}}, {4, 4, 0}, nullptr},
        {"all words", {{"bt-file-priority", "1=off,2=high,3=top"}}, {0, 6, 7}, nullptr},
        {"capital word", {{"bt-file-priority", "2=HIGH"}}, {}, "Invalid file priority HIGH"},
        {"no word", {{"bt-file-priority", "2="}}, {}, "Invalid file priority "},
        {"no equals sign", {{"bt-file-priority", "2"}}, {}, "Invalid bt-file-priority entry 2"},
        {"index zero", {{"bt-file-priority", "0=top"}}, {}, "Invalid bt-file-priority entry 0=top"},
        {"index past the files", {{"bt-file-priority", "4=top"}}, {}, "Invalid bt-file-priority entry 4=top"},
        {"signed index", {{"bt-file-priority", "+1=top"}}, {}, "Invalid bt-file-priority entry +1=top"},
        {"bad selection", {{"select-file", "5"}}, {}, "Invalid select-file entry 5 for 3 file(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = addedOptions(c.options);
        if (c.error) {
            // Every refusal is BadInput. A bad word is quoted as written, even when empty; a bad
            // index quotes the whole entry, and a leading '+' counts as bad.
            EXPECT_EQ(errorOf(ErrorCode::BadInput, [&] { bt::filePriorities(options, 3); }), c.error);
            continue;
        }
        std::vector<int> got;
        for (auto priority : bt::filePriorities(options, 3)) got.push_back(static_cast<int>(priority));
        EXPECT_EQ(got, c.priorities);
    }
}

// An exclusion must match a tracker string exactly, so a trailing slash or a different letter case
// keeps the tracker, while "*" removes all of them. Each added tracker not already present gets
// its own new tier, one past the highest remaining tier, or from 0 if none remain. Tiers are
// padded with 0 or cut to the number of trackers.
TEST(TorrentInput, TrackerOptionsExcludeAndAddTrackers) {
    struct Case {
        const char* name;
        std::vector<std::string> trackers;
        std::vector<int> tiers;
        OptionPairs options;
        std::vector<std::string> expectedTrackers;
        std::vector<int> expectedTiers;
    };
    const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:1/b", c = "udp://127.0.0.1:1";
    const std::string x = "http://127.0.0.1:2/x", y = "http://127.0.0.1:2/y";
    const Case cases[] = {
        {"every tracker replaced",
         {a, b},
         {0, 1},
         {{"bt-exclude-tracker", "*"}, {"bt-tracker", x + "," + y}},
         {x, y},
         {0, 1}},
        {"added after the torrent's tiers",
         {a, b},
         {0, 3},
         {{"bt-tracker", x + " , " + y}},
         {a, b, x, y},
         {0, 3, 4, 5}},
        {"known tracker not added twice", {a}, {0}, {{"bt-tracker", a + "," + x + "," + x}}, {a, x}, {0, 1}},
        {"exclusion matches exactly",
         {a, b, c},
         {0, 0, 1},
         {{"bt-exclude-tracker", b + "/,HTTP://127.0.0.1:1/a," + c}},
         {a, b},
         {0, 0}},
        {"missing tiers become 0", {a, b, c}, {2}, {{"bt-tracker", x}}, {a, b, c, x}, {2, 0, 0, 3}},
        {"surplus tiers dropped", {a}, {5, 6, 7}, {}, {a}, {5}},
        {"nothing left, nothing added", {a}, {0}, {{"bt-exclude-tracker", a}}, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        lt::add_torrent_params params;
        params.trackers = k.trackers;
        params.tracker_tiers = k.tiers;
        bt::applyTrackerOptions(params, addedOptions(k.options));
        EXPECT_EQ(params.trackers, k.expectedTrackers);
        EXPECT_EQ(params.tracker_tiers, k.expectedTiers);
    }
}

// Entries are one-based "N=path", but they are stored in renamed_files with zero-based indexes.
// Entries are trimmed, and a later entry for the same index wins. An empty, absolute, or escaping
// path is refused even when the escape is hidden after a normal component.
TEST(TorrentInput, IndexOutRenamesFilesInsideTheDownloadDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::map<int, std::string> renamed;
        const char* error;
    };
    const Case cases[] = {
        {"one file", {"1=sub/x.bin"}, {{0, "sub/x.bin"}}, nullptr},
        {"later line wins", {"2=a", " 2=b ", "1=c"}, {{0, "c"}, {1, "b"}}, nullptr},
        {"parent directory", {"1=../x"}, {}, "index-out path ../x must stay inside the download directory"},
        {"hidden parent",
         {"1=a/../../x"},
         {},
         "index-out path a/../../x must stay inside the download directory"},
        {"absolute", {"1=/etc/x"}, {}, "index-out path /etc/x must stay inside the download directory"},
        {"empty path", {"1="}, {}, "index-out path  must stay inside the download directory"},
        {"index past the files", {"3=x"}, {}, "Invalid index-out entry 3=x"},
        {"no equals sign", {"1"}, {}, "Invalid index-out entry 1"},
    };
    test::TempDir dir;
    auto loaded = bt::loadTorrent(test::makeTorrent(
        dir.path(), {.files = {{"t/a.bin", 10}, {"t/b.bin", 10}}, .version = TorrentVersion::V1}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        for (const auto& line : c.lines) options.add("index-out", line);
        // A fresh copy for each case, so earlier cases leave no renames behind.
        auto params = loaded;
        if (c.error) {
            EXPECT_EQ(errorOf(ErrorCode::BadInput, [&] { bt::applyIndexOut(params, options); }), c.error);
            continue;
        }
        bt::applyIndexOut(params, options);
        std::map<int, std::string> renamed;
        for (const auto& [index, path] : params.renamed_files) renamed[static_cast<int>(index)] = path;
        EXPECT_EQ(renamed, c.renamed);
    }

    Options bad;
    bad.add("index-out", "1=../x");
    // A magnet without metadata has no file list, so applyIndexOut leaves renamed_files empty and
    // does not even refuse the escaping path.
    lt::add_torrent_params magnet = bt::parseMagnet("magnet:?xt=urn:btih:" + std::string(40, 'c'));
    bt::applyIndexOut(magnet, bad);
    EXPECT_TRUE(magnet.renamed_files.empty());
}

}  // namespace
}  // namespace quarn
