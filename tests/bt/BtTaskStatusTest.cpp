/*
 * Tests how BitTorrent downloads describe themselves to clients: first the helpers that turn
 * libtorrent bitfields, file storage and peer_info into hex text, per-file byte counts, endpoints,
 * flag letters and JSON peer objects, then BtTask status and the RPC methods for torrents that
 * exist but have no running session. The helper tests walk tables of cases under SCOPED_TRACE. The
 * BtTaskStatusTest fixture owns a temporary directory, shared global Options, an Engine and a
 * Dispatcher with the methods registered on it, and builds tasks from generated torrent files or
 * magnet links. Only the last test runs the engine's io loop, to collect replies that arrive after
 * handle returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <libtorrent/peer_info.hpp>

#include "bt/BtTask.h"
#include "bt/BtTaskStatus.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "core/TaskFactory.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"
#include "support/Base64.h"
#include "support/FakeTask.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn::bt {
namespace {

using test::TempDir;
using test::TorrentLayout;

// Bits are packed eight to a byte and written as two lowercase hex digits per byte, so the padding
// bits of a last partial byte show as zeros: twelve set pieces give ff then f0, and nine clear
// pieces still need two bytes, 0000.
TEST(BitfieldHexTest, FirstPieceIsTheHighBitOfTheFirstByte) {
    struct Case {
        const char* name;
        int size;
        std::vector<int> set;
        std::string hex;
    };
    const Case cases[] = {
        {"empty", 0, {}, ""},
        {"one piece", 1, {0}, "80"},
        {"none of nine", 9, {}, "0000"},
        {"first and ninth", 9, {0, 8}, "8080"},
        {"last of sixteen", 16, {15}, "0001"},
        {"all of twelve", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "fff0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every piece starts clear, so only the indexes listed in set are marked as had.
        lt::bitfield bits(c.size, false);
        for (int i : c.set) bits.set_bit(i);
        EXPECT_EQ(bitfieldHex(bits), c.hex);
    }
}

// Each whole piece we have counts for the files it overlaps, by the bytes of
// each file that lie in it.
TEST(FileProgressTest, PiecesCountForTheFilesTheyOverlap) {
    // The files total 40000 + 100 + 0 + 30000 = 70100 bytes; at 16384 bytes a piece that needs 5
    // pieces, the last of them 70100 - 65536 = 4564 bytes long.
    lt::file_storage files;
    files.set_piece_length(16384);
    files.add_file("t/a", 40000);
    files.add_file("t/b", 100);
    files.add_file("t/empty", 0);
    files.add_file("t/d", 30000);
    // The piece count is set by hand here, and it must agree with the bitfields below or
    // fileProgress returns nothing.
    files.set_num_pieces(5);
    struct Case {
        const char* name;
        std::vector<int> have;
        std::vector<std::int64_t> progress;
    };
    // The result has one entry per file, the empty file included. Piece 2 spans bytes 32768 to
    // 49151, so it gives a.bin 40000 - 32768 = 7232, the whole 100 of b.bin, and d its first 49152
    // - 40100 = 9052 bytes.
    const Case cases[] = {
        {"nothing", {}, {0, 0, 0, 0}},
        {"pieces across file ends", {0, 2}, {16384 + 7232, 100, 0, 49152 - 40100}},
        {"everything", {0, 1, 2, 3, 4}, {40000, 100, 0, 30000}},
        {"the short last piece", {4}, {0, 0, 0, 70100 - 65536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lt::bitfield pieces(5, false);
        for (int piece : c.have) pieces.set_bit(piece);
        EXPECT_EQ(fileProgress(files, pieces), c.progress);
    }
    // A bitfield of another torrent, or none yet, tells nothing.
    EXPECT_TRUE(fileProgress(files, lt::bitfield(4, true)).empty());
    // A default bitfield has no bits at all, which is the state before any piece is known.
    EXPECT_TRUE(fileProgress(files, lt::bitfield()).empty());
}

// Only numeric IPv4 or IPv6 addresses with a port from 1 to 65535 are taken; host names, empty
// brackets, an unclosed bracket, a three-part dotted address, and a missing or empty port are
// refused.
TEST(PeerEndpointTest, OnlyLiteralAddressesWithAPortAreTaken) {
    struct Case {
        const char* text;
        const char* endpoint;  // nullptr: refused
    };
    const Case cases[] = {
        {"[::1]:6881", "[::1]:6881"},
        {"127.0.0.1:6881", "127.0.0.1:6881"},
        {"::1:6881", "[::1]:6881"},  // the port follows the last colon
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"127.0.0.1:0", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1", nullptr},
        {"localhost:6881", nullptr},
        {"tracker.example:6881", nullptr},
        {"[]:6881", nullptr},
        {"[127.0.0.1:6881", nullptr},
        {"1.2.3:6881", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A refused text yields an empty result that tests false.
        auto endpoint = peerEndpoint(c.text);
        if (!c.endpoint) {
            EXPECT_FALSE(endpoint);
            continue;
        }
        ASSERT_TRUE(endpoint);
        // The endpoint is printed through its stream operator, which puts IPv6 addresses in
        // brackets; that is why ::1:6881 is expected back as [::1]:6881.
        std::ostringstream text;
        text << *endpoint;
        EXPECT_EQ(text.str(), c.endpoint);
    }
}

// Builds a peer that differs from a default one only in its connection flags and its source flags,
// so each case can show the effect of those flags alone.
lt::peer_info peerWith(lt::peer_flags_t flags, lt::peer_source_flags_t source = {}) {
    lt::peer_info peer{};
    peer.flags = flags;
    peer.source = source;
    return peer;
}

// In choked, we choke the peer; in remote_choked, the peer chokes us. K means the peer lets us
// download though we are not interested, and ? means we let the peer download though it is not
// interested.
TEST(PeerFlagsTest, LettersFollowChokingInterestAndOrigin) {
    using P = lt::peer_info;
    struct Case {
        const char* name;
        lt::peer_flags_t flags;
        lt::peer_source_flags_t source;
        std::string letters;
    };
    // An incoming connection has no outgoing_connection flag, hence the I.
    const lt::peer_flags_t out = P::outgoing_connection;
    // When letters combine, they keep a fixed order: download letter, upload letter, O, S, I, E or
    // e, P, then the sources X, H and L. Full RC4 encryption shows E and hides the e of an
    // encrypted handshake alone.
    const Case cases[] = {
        {"both choke, nobody interested", out | P::choked | P::remote_choked, {}, ""},
        {"nobody chokes, nobody interested", out, {}, "K?"},
        {"we want data and are choked", out | P::interesting | P::remote_choked | P::choked, {}, "d"},
        {"we want data and get it", out | P::interesting | P::choked, {}, "D"},
        {"peer wants data and is choked", out | P::remote_interested | P::choked | P::remote_choked, {}, "u"},
        {"peer wants data and gets it", out | P::remote_interested | P::remote_choked, {}, "U"},
        {"all the extras",
         P::interesting | P::remote_interested | P::optimistic_unchoke | P::snubbed | P::rc4_encrypted |
             P::plaintext_encrypted | P::utp_socket,
         P::pex | P::dht | P::lsd, "DUOSIEPXHL"},
        {"only the handshake encrypted",
         out | P::choked | P::remote_choked | P::plaintext_encrypted,
         {},
         "e"},
        {"tracker and resume add no letter", out | P::choked | P::remote_choked,
         P::tracker | P::resume_data | P::incoming, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerFlags(peerWith(c.flags, c.source)), c.letters);
    }
}

// The peer is interested, choked by the peer and choking it, and outgoing, so its flags read d, E
// for RC4 and X for pex, while the tracker source adds no letter.
TEST(PeerObjectTest, EveryMemberInOrder) {
    using P = lt::peer_info;
    lt::peer_info peer = peerWith(P::interesting | P::remote_choked | P::choked | P::seed | P::rc4_encrypted |
                                      P::outgoing_connection | P::handshake,
                                  P::tracker | P::pex);
    peer.ip = lt::tcp::endpoint(boost::asio::ip::make_address("::1"), 51413);
    // The space and the percent sign in the peer id must come out percent-encoded in peerId, as
    // %20 and %25.
    peer.pid = lt::peer_id("-TR3000-a b%cdefghij");
    peer.client = "Some Client 3.0";
    // Ten pieces with only index 1 set give 0x40 then 0x00, that is "4000".
    peer.pieces.resize(10, false);
    peer.pieces.set_bit(1);
    peer.payload_down_speed = 1234;
    peer.payload_up_speed = 5;
    // 2 to the 33rd is 8589934592, more than 32 bits can hold, so the downloaded text shows
    // whether the full 64-bit count survives.
    peer.total_download = 1LL << 33;
    peer.total_upload = 7;
    // Parts per million become a fraction with six decimals: 250000 gives 0.250000.
    peer.progress_ppm = 250000;
    // Every number and flag is reported as text except sources, which is an array holding one name
    // per source flag.
    Json expected{{"ip", "::1"},
                  {"port", "51413"},
                  {"peerId", "-TR3000-a%20b%25cdefghij"},
                  {"peerClientName", "Some Client 3.0"},
                  {"bitfield", "4000"},
                  {"amChoking", "true"},
                  {"peerChoking", "true"},
                  {"downloadSpeed", "1234"},
                  {"uploadSpeed", "5"},
                  {"downloaded", "8589934592"},
                  {"uploaded", "7"},
                  {"progress", "0.250000"},
                  {"seeder", "true"},
                  {"state", "handshaking"},
                  {"transport", "tcp"},
                  {"encryption", "rc4"},
                  {"incoming", "false"},
                  {"flags", "dEX"},
                  {"sources", {"tracker", "pex"}}};
    // The two objects are compared as their dumps, so the order of the members is checked as well
    // as their values.
    EXPECT_EQ(peerObject(peer).dump(1), expected.dump(1));

    struct Case {
        const char* name;
        lt::peer_flags_t flags;
        const char* member;
        const char* value;
    };
    // Each case builds a fresh peer with only the given flags. With no outgoing_connection flag
    // the peer counts as incoming, and with no state flags it counts as connected.
    const Case cases[] = {
        {"connecting wins over handshake", P::connecting | P::handshake, "state", "connecting"},
        {"connected", {}, "state", "connected"},
        {"TLS wins over RC4", P::ssl_socket | P::rc4_encrypted, "encryption", "tls"},
        {"encrypted handshake", P::plaintext_encrypted, "encryption", "encryptedHandshake"},
        {"plain", {}, "encryption", "plain"},
        {"uTP", P::utp_socket, "transport", "utp"},
        {"incoming", {}, "incoming", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerObject(peerWith(c.flags))[c.member], c.value);
    }
}

// Torrent downloads that are made but never started: what a client sees of
// a queued or paused torrent. No session is created.
class BtTaskStatusTest : public ::testing::Test {
protected:
    // Downloads and state go into the temporary directory; the settings are made on the same
    // Options object that the engine and the dispatcher were built from.
    BtTaskStatusTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
        global->set("enable-rpc", "true");
        rpc::registerMethods(dispatcher, engine);
    }

    // Each call makes its torrent's source data in a fresh numbered directory, so tests that build
    // several torrents do not mix them. The task is not added to the engine, so it stays outside
    // any queue until a test adds it.
    std::shared_ptr<BtTask> make(const TorrentLayout& layout, const OptionPairs& pairs = {}) {
        std::string bytes = test::makeTorrent(dir / "src" / std::to_string(++made), layout);
        auto task = std::dynamic_pointer_cast<BtTask>(
            createTorrentTask(engine, bytes, {}, taskOptions(engine, pairs)));
        EXPECT_TRUE(task);
        return task;
    }

    std::shared_ptr<BtTask> magnet(const std::string& link, const OptionPairs& pairs = {}) {
        // Exactly one task is expected for one link; if there is none, at() throws and the test
        // fails instead of reading a missing element.
        auto tasks = createTasks(engine, {link}, taskOptions(engine, pairs));
        EXPECT_EQ(tasks.size(), 1u);
        return std::dynamic_pointer_cast<BtTask>(tasks.at(0));
    }

    // An empty key list asks for every member the task offers.
    Json status(const Task& task, const std::vector<std::string>& keys = {}) {
        Json out = Json::object();
        task.status(out, keys);
        return out;
    }

    // Sends one JSON-RPC 2.0 request with id 1 and returns the response synchronously, in the
    // call.
    Json call(const std::string& method, Json params) {
        return dispatcher.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    }

    // Returns the error message, or an empty string when the call succeeded. The failed check
    // points at the response, and the empty string then fails the caller's comparison too.
    std::string error(const std::string& method, Json params) {
        Json response = call(method, std::move(params));
        EXPECT_TRUE(response.contains("error")) << response.dump();
        return response.contains("error") ? response["error"]["message"].get<std::string>() : "";
    }

    // Members are built in the order they are declared, so the directory and the options exist
    // before the engine and the dispatcher that use them, and they are destroyed after both.
    TempDir dir;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    rpc::Dispatcher dispatcher{*global};
    // Counts the torrents made, to name a source directory for each one.
    int made = 0;
};

TEST_F(BtTaskStatusTest, QueuedTorrentReportsWhatItsMetadataHolds) {
    // Tiers are given as 2, 0, 2 so that the status has to group them and put tier 0 first.
    auto task = make({.files = {{"album/a.bin", 40000}, {"album/b.bin", 100}},
                      .version = test::TorrentVersion::Hybrid,
                      .trackers = {{"http://t2a.test/announce", 2},
                                   {"http://t0.test/announce", 0},
                                   {"http://t2b.test/announce", 2}},
                      .webSeeds = {"http://seed.test/files/"},
                      .comment = "made for a test",
                      .creationDate = 1700000000});
    // Adding the task to the engine without starting it puts it in the waiting queue.
    engine.addTask(task);
    Json out = status(*task);
    EXPECT_EQ(out["status"], "waiting");
    EXPECT_EQ(out["infoHash"], task->infoHash());
    EXPECT_EQ(out["numSeeders"], "0");
    EXPECT_EQ(out["seeder"], "false");
    EXPECT_EQ(out["pieceLength"], "16384");
    // a.bin's 40000 bytes need three pieces of 16384, and b.bin's 100 bytes need a fourth of their
    // own.
    EXPECT_EQ(out["numPieces"], "4");  // the two files each start a piece
    EXPECT_EQ(out["bitfield"], "");    // nothing verified yet
    EXPECT_FALSE(out.contains("verifiedLength"));
    EXPECT_FALSE(out.contains("verifyIntegrityPending"));

    const Json& bt = out["bittorrent"];
    std::vector<std::string> members;
    // The member names are gathered in order, so the comparison fixes both which members appear
    // and their sequence.
    for (const auto& [name, value] : bt.items()) members.push_back(name);
    // Not running: none of the swarm's figures.
    EXPECT_EQ(members, (std::vector<std::string>{"announceList", "webSeeds", "magnetLink", "infoHashV1",
                                                 "infoHashV2", "state", "fileSelectionState", "info", "mode",
                                                 "privateTorrent", "comment", "creationDate"}));
    // The torrent file's own order within a tier is create_torrent's.
    ASSERT_EQ(bt["announceList"].size(), 2u);
    EXPECT_EQ(bt["announceList"][0], Json{"http://t0.test/announce"});
    // Only the size of tier 2 is checked, not the order of its two trackers.
    EXPECT_EQ(bt["announceList"][1].size(), 2u);
    EXPECT_EQ(bt["webSeeds"], Json{"http://seed.test/files/"});
    EXPECT_EQ(bt["magnetLink"], magnetLink(task->params()));
    EXPECT_EQ(bt["infoHashV1"], task->infoHash());
    // A v2 info hash is SHA-256, 64 hex digits.
    EXPECT_EQ(bt["infoHashV2"].get<std::string>().size(), 64u);
    EXPECT_EQ(bt["state"], "queued");
    EXPECT_EQ(bt["fileSelectionState"], "none");
    EXPECT_EQ(bt["info"], (Json{{"name", "album"}}));
    EXPECT_EQ(bt["mode"], "multi");
    EXPECT_EQ(bt["privateTorrent"], "false");
    EXPECT_EQ(bt["comment"], "made for a test");
    EXPECT_EQ(bt["creationDate"], Json(1700000000));  // a number, not text
}

TEST_F(BtTaskStatusTest, OptionalMembersOfTheMetadata) {
    struct Case {
        const char* name;
        TorrentLayout layout;
        std::string mode;
        std::string v1Size;
        std::string v2Size;
    };
    // Each version leaves the other hash empty: a v1 torrent has a 40-digit SHA-1 hash and no v2
    // hash, and a v2 torrent the reverse. A creation date of 0 gives no creationDate member.
    const Case cases[] = {
        {"v1 single file",
         {.files = {{"one.bin", 100}}, .version = test::TorrentVersion::V1, .creationDate = 0},
         "single",
         "40",
         "0"},
        {"v2 single file",
         {.files = {{"two.bin", 100}}, .version = test::TorrentVersion::V2, .creationDate = 0},
         "single",
         "0",
         "64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json bt = status(*make(c.layout), {"bittorrent"})["bittorrent"];
        EXPECT_EQ(bt["mode"], c.mode);
        EXPECT_EQ(std::to_string(bt["infoHashV1"].get<std::string>().size()), c.v1Size);
        EXPECT_EQ(std::to_string(bt["infoHashV2"].get<std::string>().size()), c.v2Size);
        EXPECT_FALSE(bt.contains("comment"));
        EXPECT_FALSE(bt.contains("creationDate"));
        // announceList is there even with no trackers, as an empty array, whereas comment and
        // creationDate are left out when there is nothing to report.
        EXPECT_EQ(bt["announceList"], Json::array());
    }
}

TEST_F(BtTaskStatusTest, KeysChooseTheMembers) {
    auto task = make({.files = {{"keys.bin", 1000}}});
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> members;
    };
    // Only the members asked for appear, in the order listed here; verifiedLength gives nothing
    // because this torrent is not being verified.
    const Case cases[] = {
        {{"infoHash"}, {"infoHash"}},
        {{"gid", "seeder", "numPieces"}, {"gid", "seeder", "numPieces"}},
        {{"bittorrent"}, {"bittorrent"}},
        {{"verifiedLength"}, {}},
        {{"files", "bitfield"}, {"files", "bitfield"}},
    };
    for (const auto& c : cases) {
        // Only the first key names the case in the trace.
        SCOPED_TRACE(c.keys.front());
        Json out = status(*task, c.keys);
        std::vector<std::string> members;
        for (const auto& [name, value] : out.items()) members.push_back(name);
        EXPECT_EQ(members, c.members);
    }
    // The keys never thin out the "bittorrent" object itself.
    EXPECT_EQ(status(*task, {"bittorrent"})["bittorrent"], status(*task)["bittorrent"]);
}

TEST_F(BtTaskStatusTest, MagnetBeforeItsMetadata) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::string link;
        std::string path;  // of the one file row
        bool info;
    };
    // dn decodes to a/b<c, and the slash and the angle bracket each become an underscore in the
    // file name; with no dn, the file row is named by the info hash.
    const Case cases[] = {
        {"named", "magnet:?xt=urn:btih:" + hash + "&dn=a%2Fb%3Cc", "a_b_c", true},
        {"nameless", "magnet:?xt=urn:btih:" + hash, hash, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = magnet(c.link);
        auto files = task->files();
        ASSERT_EQ(files.size(), 1u);
        // Before the metadata comes, there is one placeholder row: index 1, length 0, selected.
        EXPECT_EQ(files[0].index, 1);
        EXPECT_EQ(files[0].path, (dir / "out" / c.path).string());
        EXPECT_EQ(files[0].length, 0);
        EXPECT_TRUE(files[0].selected);
        // The task's only URI is the magnet link rebuilt from its parameters, not the text it was
        // given.
        EXPECT_EQ(task->uris(), std::vector<std::string>{magnetLink(task->params())});

        Json out = status(*task);
        // Nothing that depends on the info dictionary is reported yet: no piece length, bitfield
        // or mode. info appears only when a name is known.
        EXPECT_FALSE(out.contains("pieceLength"));
        EXPECT_FALSE(out.contains("bitfield"));
        const Json& bt = out["bittorrent"];
        EXPECT_FALSE(bt.contains("mode"));
        EXPECT_EQ(bt.contains("info"), c.info);
        EXPECT_EQ(bt["infoHashV1"], hash);
        EXPECT_EQ(bt["fileSelectionState"], "none");
    }
}

TEST_F(BtTaskStatusTest, PadFilesKeepTheirIndexes) {
    // The pad file between the two files takes index 2, so select-file 3 chooses b.bin.
    auto task = make({.files = {{"pad/a.bin", 1000}, {"pad/b.bin", 2000}},
                      .version = test::TorrentVersion::V1,
                      .padFiles = true},
                     {{"select-file", "3"}});
    auto files = task->files();
    ASSERT_EQ(files.size(), 2u);
    // Pad files are left out of the rows, but the rows keep the indexes they have in the torrent:
    // 1 and 3.
    EXPECT_EQ(files[0].index, 1);
    EXPECT_EQ(files[0].path, (dir / "out" / "pad" / "a.bin").string());
    EXPECT_FALSE(files[0].selected);
    EXPECT_EQ(files[1].index, 3);
    EXPECT_EQ(files[1].length, 2000);
    EXPECT_TRUE(files[1].selected);
    EXPECT_EQ(files[1].completedLength, 0);
}

// A magnet download whose metadata has come and that waits, paused, for the
// user to choose its files.
TEST_F(BtTaskStatusTest, FileSelectionStateOfAPausedMagnet) {
    // One torrent file serves every case; whether it came from a magnet is decided by the
    // constructor argument below.
    std::string bytes = test::makeTorrent(dir / "src", {.files = {{"sel/a", 10}, {"sel/b", 20}}});
    struct Case {
        const char* name;
        OptionPairs options;
        bool fromMagnet;
        bool paused;
        std::string state;
    };
    const Case cases[] = {
        {"awaiting", {{"pause-metadata", "true"}}, true, true, "awaiting"},
        {"ready", {{"pause-metadata", "true"}, {"select-file", "2"}}, true, true, "ready"},
        {"waiting counts too", {{"pause-metadata", "true"}}, true, false, "awaiting"},
        {"no pause-metadata", {}, true, true, "none"},
        {"from a torrent file", {{"pause-metadata", "true"}}, false, true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionPairs pairs = c.options;
        // Pausing is added as an option of the task, so the unpaused case leaves the task waiting
        // in the queue.
        if (c.paused) pairs.emplace_back("pause", "true");
        // The last argument names the torrent file the task came from; the magnet cases pass none,
        // which is what makes them count as magnet downloads.
        auto task = std::make_shared<BtTask>(engine, newGid(), taskOptions(engine, pairs), loadTorrent(bytes),
                                             c.fromMagnet ? "" : (dir / "src.torrent").string());
        engine.addTask(task);
        EXPECT_EQ(status(*task)["bittorrent"]["fileSelectionState"], c.state);
    }
}

TEST_F(BtTaskStatusTest, OperationsOnATorrentThatIsNotRunning) {
    auto task = make({.files = {{"idle.bin", 1000}},
                      .trackers = {{"http://old.test/announce", 0}},
                      .webSeeds = {"http://old.test/seed"}});
    // Each refusal names the torrent by its formatted GID.
    const std::string notRunning = "The torrent of GID " + formatGid(task->gid) + " is not running";
    // Fails the test when the operation does not throw. It catches only Error, so any other
    // exception escapes and fails the test as well.
    auto expectNotRunning = [&](const std::function<void()>& operation) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::Failed);
            EXPECT_EQ(std::string(e.what()), notRunning);
        }
    };
    expectNotRunning([&] { task->peers(); });
    expectNotRunning([&] { task->trackers(); });
    // Reading peers or trackers and forcing a recheck all need a running session, so each one
    // throws.
    expectNotRunning([&] { task->forceRecheck(); });

    // Web seeds stay as they were...
    expectNotRunning([&] { task->replaceWebSeeds({"http://new.test/seed"}); });
    EXPECT_EQ(task->params().url_seeds, std::vector<std::string>{"http://old.test/seed"});
    // ...but the trackers are stored for the next start, tiers as given.
    expectNotRunning([&] {
        // The list is stored in the order given, with its tiers beside it, even though the call
        // throws; the status then sorts by tier: c (tier 0), then b and a (tier 2).
        task->replaceTrackers({{"http://b.test/a", 2}, {"http://c.test/a", 0}, {"http://a.test/a", 2}});
    });
    EXPECT_EQ(task->params().trackers,
              (std::vector<std::string>{"http://b.test/a", "http://c.test/a", "http://a.test/a"}));
    EXPECT_EQ(status(*task)["bittorrent"]["announceList"],
              (Json{{"http://c.test/a"}, {"http://b.test/a", "http://a.test/a"}}));
    // Tiers outside what libtorrent takes are stored as given.
    expectNotRunning([&] { task->replaceTrackers({{"http://b.test/a", 300}, {"http://c.test/a", -1}}); });
    // The status sorts -1 before 300, so c comes first.
    EXPECT_EQ(task->params().tracker_tiers, (std::vector<int>{300, -1}));
    EXPECT_EQ(status(*task)["bittorrent"]["announceList"], (Json{{"http://c.test/a"}, {"http://b.test/a"}}));

    // Peers are kept until the torrent runs.
    auto counts = task->addPeers({"[::1]:6881", "127.0.0.1:0", "peer.test:6881", "127.0.0.1"});
    EXPECT_EQ(counts, (std::pair<std::int32_t, std::int32_t>{1, 3}));
}

TEST_F(BtTaskStatusTest, MethodsRefuseBadParameters) {
    // Paused and added to the engine, the torrent is known to the dispatcher but has no session.
    auto torrent = make({.files = {{"rpc.bin", 1000}}}, {{"pause", "true"}});
    engine.addTask(torrent);
    auto other = std::make_shared<test::FakeTask>(engine, newGid(), taskOptions(engine, {}));
    engine.addTask(other);
    const std::string gid = formatGid(torrent->gid);
    // A six-character GID prefix is enough to find a task, and the error messages repeat the
    // prefix exactly as it was given.
    const std::string otherPrefix = formatGid(other->gid).substr(0, 6);
    struct Case {
        const char* method;
        Json params;
        std::string message;
    };
    // Checks on the task's kind come before checks on its state. A tier must be a JSON integer, so
    // 1.0 and "1" are refused, and one bad entry refuses the whole list.
    const Case cases[] = {
        {"quarn.getBtTrackers", {otherPrefix}, "GID " + otherPrefix + " is not a BitTorrent download"},
        {"quarn.forceBtRecheck",
         {formatGid(other->gid)},
         "GID " + formatGid(other->gid) + " is not a BitTorrent download"},
        {"quarn.addBtPeers",
         {otherPrefix, {"127.0.0.1:1"}},
         "GID " + otherPrefix + " is not a BitTorrent download"},
        {"quarn.getBtTrackers", {gid}, "The torrent of GID " + gid + " is not running"},
        {"quarn.forceBtRecheck", {gid}, "The torrent of GID " + gid + " is not running"},
        {"quarn.replaceBtWebSeeds", {gid}, "The torrent of GID " + gid + " is not running"},
        {"quarn.getPeers", {"00000000000000ff"}, "GID 00000000000000ff is not found"},
        {"quarn.getBtTrackers", Json::array(), "GID must be a string"},
        {"quarn.replaceBtTrackers", {gid}, "trackers must be an array"},
        {"quarn.replaceBtTrackers", {gid, "http://x.test/a"}, "trackers must be an array"},
        {"quarn.replaceBtTrackers",
         {gid, {{{"url", "http://x.test/a"}, {"tier", 1.0}}}},
         "Each tracker needs a string url and an integer tier"},
        {"quarn.replaceBtTrackers",
         {gid, {{{"url", "http://x.test/a"}, {"tier", "1"}}}},
         "Each tracker needs a string url and an integer tier"},
        {"quarn.replaceBtTrackers",
         {gid, {{{"url", "http://x.test/a"}, {"tier", 0}}, {{"url", 5}, {"tier", 0}}}},
         "Each tracker needs a string url and an integer tier"},
        {"quarn.replaceBtTrackers",
         {gid, {"http://x.test/a"}},
         "Each tracker needs a string url and an integer tier"},
        {"quarn.replaceBtWebSeeds", {gid, {1}}, "expected an array of strings"},
        {"quarn.addBtPeers", {gid, "127.0.0.1:1"}, "expected an array of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (" " + c.params.dump()));
        EXPECT_EQ(error(c.method, c.params), c.message);
    }
    // A refused tracker list changed nothing.
    EXPECT_EQ(torrent->params().trackers, std::vector<std::string>{});

    // Not running is no error for the peers.
    EXPECT_EQ(call("quarn.getPeers", {gid})["result"], Json::array());
    EXPECT_EQ(call("quarn.getPeers", {otherPrefix})["result"], Json::array());
    EXPECT_EQ(call("quarn.addBtPeers", {gid, {"127.0.0.1:6881", "[::1]:1", "x:1"}})["result"],
              (Json{{"added", 2}, {"failed", 1}}));
    // With no peer list at all, nothing is added and nothing fails.
    EXPECT_EQ(call("quarn.addBtPeers", {gid})["result"], (Json{{"added", 0}, {"failed", 0}}));
}

// A torrent sent alone is decoded on the worker pool, so the loop answers
// other clients meanwhile: the reply comes from the loop later, not during
// the call. Inside a batch it is decoded in place, as before.
TEST_F(BtTaskStatusTest, TorrentsSentAloneAreDecodedOffTheLoop) {
    // The same torrent bytes are sent to inspectTorrent, to addTorrent, and later inside a batch.
    std::string torrent = test::makeTorrent(dir / "src" / "alone", {.files = {{"album/a.bin", 1000}}});
    // A local torrent file named to addUri is read and decoded there too.
    std::string named = (dir / "named.torrent").string();
    test::writeFile(named, test::makeTorrent(dir / "src" / "named", {.files = {{"named/b.bin", 1000}}}));
    struct Case {
        const char* method;
        Json params;
        std::string expected;  // the start of the later reply
    };
    // d4:infoi1ee decodes as a dictionary whose info is the integer 1, which is well-formed
    // bencoding but not a torrent. A successful add replies with a GID string, which is why its
    // dump starts with a quote.
    const Case cases[] = {
        {"quarn.inspectTorrent", {test::base64(torrent)}, "result: {\"name\":\"album\""},
        {"quarn.inspectTorrent", {test::base64("d4:infoi1ee")}, "error: Invalid torrent file:"},
        {"quarn.addTorrent", {test::base64("not bencoded")}, "error: Invalid torrent file:"},
        {"quarn.addTorrent", {test::base64(torrent)}, "result: \""},
        {"quarn.addUri", {{named}}, "result: \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.expected);
        std::vector<std::string> replies;
        Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", c.method}, {"params", c.params}};
        // The text overload takes a callback that records each reply as either its result or its
        // error message.
        dispatcher.handle(toJsonText(request), [&](std::string text) {
            Json response = *parseJson(text);
            replies.push_back(response.contains("error")
                                  ? "error: " + response["error"]["message"].get<std::string>()
                                  : "result: " + response["result"].dump());
        });
        EXPECT_TRUE(replies.empty());
        // Runs the engine's loop until the reply arrives; ASSERT stops the case if it never does.
        ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return !replies.empty(); }));
        // Once the loop has stopped, restart is needed before the next case can run it again.
        engine.io().restart();
        EXPECT_TRUE(replies.front().starts_with(c.expected)) << replies.front();
    }
    // Queued or already started by the loop's later passes.
    std::vector<std::string> names;
    // The two added torrents may each be either active or waiting, so both lists are searched and
    // the names sorted. The refused inputs add no task.
    for (const auto& tasks :
         {engine.activeTasks(),
          std::vector<std::shared_ptr<Task>>(engine.waitingTasks().begin(), engine.waitingTasks().end())})
        for (const auto& task : tasks)
            names.push_back(std::dynamic_pointer_cast<BtTask>(task)->params().ti->name());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"album", "named"}));

    // In a batch, handle returns the array of responses directly, with the decoded result already
    // inside.
    Json batch = dispatcher.handle(Json::array({Json{{"jsonrpc", "2.0"},
                                                     {"id", 2},
                                                     {"method", "quarn.inspectTorrent"},
                                                     {"params", {test::base64(torrent)}}}}));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["result"]["name"], "album") << batch.dump();
}

}  // namespace
}  // namespace quarn::bt
