/*
 * Runs the program as an RPC service and drives it with outside clients to check the BitTorrent
 * methods end to end. The fixture starts a test tracker and the service with DHT, local peer
 * discovery, port mapping and IPv6 switched off, so a download learns of peers only from the
 * tracker or from quarn.addBtPeers. Each test builds a torrent, seeds it from an in-test peer or a
 * Transmission daemon, lets a Python script or direct service calls add and steer the download,
 * then compares the answers member by member, in order, with the files written under out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Digest.h"
#include "core/Json.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/Transmission.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

using test::BtPeer;
using test::BtTracker;

// Piece length set in the first test's layout, so its file sizes, piece count and bitfields can be
// written in multiples of it; elsewhere it serves only as a size unit.
constexpr int kPieceSize = 16384;

// Member names in the object's iteration order; the tests compare these lists with fixed
// sequences, so a change of member order in an answer fails them.
std::vector<std::string> memberNames(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

// True only for a string of digits with an optional leading minus, such as "0" or "-12"; a bare
// number, "1.5" or an empty string fails, which is how the tests check values sent as decimal
// strings.
bool isDecimal(const Json& value) {
    return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("-?[0-9]+"));
}

// The real program as a service, steered by real clients: Python's
// xmlrpc.client, a Python WebSocket client and curl. Peers and the tracker
// live on 127.0.0.1; the program finds peers through the tracker alone.
class BtRpcTest : public ::testing::Test {
protected:
    // Every test needs a running service; if it is not ready, the fixture stops before the test
    // body.
    void SetUp() override { ASSERT_TRUE(service.ready()); }
    // The service must also stop with status 0, so a test that leaves it broken fails here even if
    // its own checks passed.
    void TearDown() override { EXPECT_EQ(service.stop().status, 0); }

    // Runs the inline script with python3 -c; the script reads its inputs from sys.argv, so args
    // follow the script text.
    test::ProgramResult python(const std::string& script, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-c", script});
        return test::runProgram("/usr/bin/python3", args);
    }

    // With keys, the request carries them as a second parameter; without them, the one-parameter
    // form is sent.
    Json status(const std::string& gid, std::vector<std::string> keys = {}) const {
        Json params{gid};
        if (!keys.empty()) params.push_back(keys);
        return service.result("quarn.tellStatus", params);
    }

    // Waits (bounded) until the download's status satisfies `condition`.
    bool waitForStatus(const std::string& gid, const std::function<bool(const Json&)>& condition) const {
        // Polls for up to 90 seconds; false means the condition never held in that time.
        return test::waitFor([&] { return condition(status(gid)); }, std::chrono::seconds(90));
    }

    test::TempDir dir;
    BtTracker tracker;
    // The listen port is picked from the free loopback ports when the fixture is built, and
    // downloads land in out under the temporary directory, where the file checks read them back.
    test::RpcService service{
        dir.path(),
        {"--dir=" + (dir / "out").string(), "--listen-port=" + std::to_string(test::freeLoopbackPort()),
         "--bt-interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false", "--bt-enable-lpd=false",
         "--bt-port-mapping=false", "--bt-dht-bootstrap-nodes="}};
};

// Adds a three-file torrent over XML-RPC choosing two of the files, watches
// the peers while it downloads, hears the completion over WebSocket, then
// reads and replaces what a client can see and change.
const char* const kXmlRpcClient = R"(
import asyncio, json, sys, xmlrpc.client, websockets
xml_url, ws_url, torrent, tracker = sys.argv[1:5]
proxy = xmlrpc.client.ServerProxy(xml_url)
out = {}
async def main():
    async with websockets.connect(ws_url) as ws:
        gid = proxy.quarn.addTorrent(torrent, [], {"select-file": "1,3", "seed-ratio": "0", "bt-tracker": tracker})
        out["gid"] = gid
        peers = []
        while not any(p["seeder"] == "true" for p in peers):
            peers = proxy.quarn.getPeers(gid)
            state = proxy.quarn.tellStatus(gid, ["completedLength", "totalLength"])
            if state["totalLength"] != "0" and state["completedLength"] == state["totalLength"]:
                break
            await asyncio.sleep(0.05)
        out["peers"] = peers
        while True:
            message = json.loads(await ws.recv())
            if message.get("method") == "quarn.onBtDownloadComplete":
                out["notified"] = message["params"][0]["gid"]
                break
    out["status"] = proxy.quarn.tellStatus(gid)
    out["files"] = proxy.quarn.getFiles(gid)
    out["trackers"] = proxy.quarn.getBtTrackers(gid)
    answer = proxy.quarn.replaceBtTrackers(gid, [{"url": "http://127.0.0.1:9/first", "tier": 0},
                                                 {"url": "http://127.0.0.1:9/second", "tier": 4}])
    out["replaceTrackersAnswer"] = answer
    out["replacedTrackers"] = proxy.quarn.getBtTrackers(gid)
    out["announceList"] = proxy.quarn.tellStatus(gid, ["bittorrent"])["bittorrent"]["announceList"]
    proxy.quarn.replaceBtWebSeeds(gid, ["http://127.0.0.1:9/seed/"])
    out["webSeeds"] = proxy.quarn.tellStatus(gid, ["bittorrent"])["bittorrent"]["webSeeds"]
    proxy.quarn.replaceBtWebSeeds(gid)
    out["noWebSeeds"] = proxy.quarn.tellStatus(gid, ["bittorrent"])["bittorrent"]["webSeeds"]
asyncio.run(asyncio.wait_for(main(), 120))
print(json.dumps(out))
)";

// Runs kXmlRpcClient once and checks what it recorded afterwards: the script prints a JSON object
// with the gid, the peers it saw, the completion notice and the answers before and after the
// replacements, and the test parses that object from stdout.
TEST_F(BtRpcTest, ClientFollowsAndSteersATorrentThroughXmlRpcAndWebSocket) {
    const test::TorrentLayout layout{.files = {{"album/one.bin", 6 * kPieceSize + 100},
                                               {"album/skipped.bin", 3 * kPieceSize},
                                               {"album/three.bin", 999}},
                                     .version = test::TorrentVersion::V1,
                                     .trackers = {{tracker.announceUrl(), 0}},
                                     .comment = "three files"};
    std::string torrent = test::makeTorrent(dir / "seed", layout);
    // Held by pointer so it can be dropped later, leaving the download with no source before the
    // recheck.
    auto seeder = std::make_unique<BtPeer>();
    seeder->add(torrent, dir / "seed", true);
    // Slow enough that the client sees the peer while data flows.
    seeder->setUploadLimit(2 * kPieceSize);

    // The torrent goes in as base64 text, the form the script hands on to quarn.addTorrent.
    auto client = python(kXmlRpcClient, {service.xmlRpcUrl(), service.webSocketUrl(), test::base64(torrent),
                                         tracker.announceUrl()});
    ASSERT_EQ(client.status, 0) << client.err;
    auto parsed = parseJson(client.out);
    ASSERT_TRUE(parsed) << client.out;
    const Json& out = *parsed;
    const std::string gid = out["gid"];
    EXPECT_EQ(out["notified"], gid);

    // Only the chosen files are on disk, whole.
    auto file = [&](const char* relative) { return test::readFile(dir / "out" / "album" / relative); };
    EXPECT_TRUE(file("one.bin") == test::torrentFileContent("album/one.bin", 6 * kPieceSize + 100));
    EXPECT_TRUE(file("three.bin") == test::torrentFileContent("album/three.bin", 999));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "album" / "skipped.bin"));

    // The seeder, seen while it sent.
    ASSERT_EQ(out["peers"].size(), 1u) << out["peers"].dump();
    // Exactly one peer is expected, because the tracker knows only the seeder.
    const Json& peer = out["peers"][0];
    EXPECT_EQ(memberNames(peer),
              (std::vector<std::string>{"ip", "port", "peerId", "peerClientName", "bitfield", "amChoking",
                                        "peerChoking", "downloadSpeed", "uploadSpeed", "downloaded",
                                        "uploaded", "progress", "seeder", "state", "transport", "encryption",
                                        "incoming", "flags", "sources"}));
    EXPECT_EQ(peer["ip"], "127.0.0.1");
    EXPECT_EQ(peer["port"], std::to_string(seeder->port()));
    // ffc0 is ten set bits, one per piece, followed by six zero bits that pad the bitfield to two
    // bytes.
    EXPECT_EQ(peer["bitfield"], "ffc0");  // all 10 pieces
    EXPECT_EQ(peer["progress"], "1.000000");
    EXPECT_EQ(peer["seeder"], "true");
    EXPECT_EQ(peer["incoming"], "false");
    EXPECT_TRUE(peer["transport"] == "tcp" || peer["transport"] == "utp") << peer["transport"];
    EXPECT_EQ(peer["state"], "connected");
    EXPECT_EQ(peer["sources"], Json{"tracker"});
    for (const char* member : {"downloadSpeed", "uploadSpeed", "downloaded", "uploaded"}) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(isDecimal(peer[member])) << peer[member];
    }

    // The finished download, key by key. Only some files are wanted, so it
    // is finished but no seed.
    const Json& st = out["status"];
    // No keys were asked for, so this is the whole answer, in order.
    EXPECT_EQ(memberNames(st),
              (std::vector<std::string>{"gid", "status", "totalLength", "completedLength", "uploadLength",
                                        "downloadSpeed", "uploadSpeed", "connections", "dir", "files",
                                        "infoHash", "numSeeders", "seeder", "pieceLength", "numPieces",
                                        "bitfield", "bittorrent"}));
    EXPECT_EQ(st["gid"], gid);
    EXPECT_EQ(st["status"], "active");
    // libtorrent counts whole pieces: the chosen files and the pieces they share.
    const std::string total = st["totalLength"];
    // Bounds instead of an exact figure: at least the 98,304 + 100 + 999 = 99,403 bytes of the
    // chosen files, and less than 9 × 16,384 + 1,099 = 148,555, the whole torrent.
    EXPECT_GE(std::stoll(total), 6 * kPieceSize + 100 + 999);
    EXPECT_LT(std::stoll(total), 9 * kPieceSize + 1099);
    EXPECT_EQ(st["completedLength"], total);
    EXPECT_EQ(st["dir"], (dir / "out").string());
    EXPECT_EQ(st["infoHash"], infoHashText(loadTorrent(torrent).info_hashes));
    EXPECT_EQ(st["seeder"], "true");
    EXPECT_EQ(st["pieceLength"], std::to_string(kPieceSize));
    // The torrent's 148,555 bytes over 16,384-byte pieces give 9 full pieces and a 1,099-byte
    // tail, so 10 pieces; fe40 then reads as bits 0 to 6 and bit 9 set.
    EXPECT_EQ(st["numPieces"], "10");
    // Pieces 0-6 hold the first file, piece 9 the third.
    EXPECT_EQ(st["bitfield"], "fe40");
    for (const char* member : {"uploadLength", "downloadSpeed", "uploadSpeed", "connections", "numSeeders"}) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(isDecimal(st[member])) << st[member];
    }

    const Json& bt = st["bittorrent"];
    auto btMembers = memberNames(bt);
    const std::vector<std::string> always{
        "announceList",       "webSeeds", "magnetLink",  "infoHashV1",     "infoHashV2", "state",
        "fileSelectionState", "info",     "mode",        "privateTorrent", "comment",    "creationDate",
        "numPeers",           "numSeeds", "numComplete", "numIncomplete",  "progress"};
    // The first members must come in this fixed order; after them the list may vary, so only a
    // prefix is compared.
    ASSERT_GE(btMembers.size(), always.size());
    EXPECT_EQ(std::vector<std::string>(btMembers.begin(), btMembers.begin() + always.size()), always);
    // "availability" comes only while libtorrent knows the swarm's copies.
    std::vector<std::string> rest(btMembers.begin() + always.size(), btMembers.end());
    // Present or absent depending on timing, so it is checked only when it sits right after the
    // fixed part, and then it needs exactly three decimals.
    if (!rest.empty() && rest.front() == "availability") {
        EXPECT_TRUE(std::regex_match(bt["availability"].get<std::string>(), std::regex("[0-9]+\\.[0-9]{3}")));
        rest.erase(rest.begin());
    }
    EXPECT_EQ(rest,
              (std::vector<std::string>{"currentTracker", "activeTime", "finishedTime", "seedingTime"}));
    EXPECT_EQ(bt["announceList"], (Json{{tracker.announceUrl()}}));
    EXPECT_EQ(bt["webSeeds"], Json::array());
    // The torrent was built as version 1: the v1 hash fills infoHash and starts the magnet link,
    // and infoHashV2 is expected to be empty.
    EXPECT_TRUE(bt["magnetLink"].get<std::string>().starts_with("magnet:?xt=urn:btih:" +
                                                                st["infoHash"].get<std::string>()));
    EXPECT_EQ(bt["infoHashV1"], st["infoHash"]);
    EXPECT_EQ(bt["infoHashV2"], "");
    EXPECT_EQ(bt["state"], "finished");
    EXPECT_EQ(bt["fileSelectionState"], "none");
    EXPECT_EQ(bt["info"], (Json{{"name", "album"}}));
    EXPECT_EQ(bt["mode"], "multi");
    EXPECT_EQ(bt["privateTorrent"], "false");
    EXPECT_EQ(bt["comment"], "three files");
    EXPECT_TRUE(bt["creationDate"].is_number_integer());
    EXPECT_EQ(bt["progress"], "1.000000");
    for (const char* member : {"numPeers", "numSeeds", "numComplete", "numIncomplete", "activeTime",
                               "finishedTime", "seedingTime"}) {
        SCOPED_TRACE(member);
        // Counters and times must be non-negative: a leading minus fails here even though
        // isDecimal accepts it.
        EXPECT_TRUE(isDecimal(bt[member]) && bt[member].get<std::string>()[0] != '-') << bt[member];
    }

    // The files: the one left out has no data and says so.
    const Json& files = out["files"];
    ASSERT_EQ(files.size(), 3u);
    struct Row {
        const char* path;
        std::int64_t length;
        bool selected;
    };
    const Row rows[] = {{"album/one.bin", 6 * kPieceSize + 100, true},
                        {"album/skipped.bin", 3 * kPieceSize, false},
                        {"album/three.bin", 999, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].path);
        const Json& row = files[i];
        EXPECT_EQ(memberNames(row), (std::vector<std::string>{"index", "path", "length", "completedLength",
                                                              "selected", "uris"}));
        // index counts from 1, so row i of the table is reported as i + 1.
        EXPECT_EQ(row["index"], std::to_string(i + 1));
        // path is absolute, joined from the download directory and the path inside the torrent.
        EXPECT_EQ(row["path"], (dir / "out" / rows[i].path).string());
        EXPECT_EQ(row["length"], std::to_string(rows[i].length));
        EXPECT_EQ(row["selected"], rows[i].selected ? "true" : "false");
        if (rows[i].selected) {
            EXPECT_EQ(row["completedLength"], std::to_string(rows[i].length));
        } else {
            // The skipped file may still show some completed bytes, since it shares pieces 6 and 9
            // with the chosen files and those were downloaded; only a whole copy is ruled out.
            EXPECT_LT(std::stoll(row["completedLength"].get<std::string>()), rows[i].length);
        }
        EXPECT_EQ(row["uris"], Json::array());
    }

    // The tracker, named by the torrent and by "bt-tracker": the user's.
    ASSERT_FALSE(out["trackers"].empty());
    // Every listed tracker must be the test tracker, marked as the user's, and begin with these 11
    // members in this order; more may follow.
    for (const Json& entry : out["trackers"]) {
        SCOPED_TRACE(entry.dump());
        auto names = memberNames(entry);
        ASSERT_GE(names.size(), 11u);
        EXPECT_EQ(
            std::vector<std::string>(names.begin(), names.begin() + 11),
            (std::vector<std::string>{"url", "tier", "source", "status", "failures", "seeders", "leechers",
                                      "downloads", "nextAnnounce", "updating", "verified"}));
        EXPECT_EQ(entry["url"], tracker.announceUrl());
        EXPECT_EQ(entry["source"], "user");
        for (const char* member : {"tier", "failures", "seeders", "leechers", "downloads", "nextAnnounce"})
            EXPECT_TRUE(isDecimal(entry[member])) << member;
    }
    // Only the first entry is required to have announced successfully.
    EXPECT_EQ(out["trackers"][0]["status"], "working");
    EXPECT_EQ(out["trackers"][0]["verified"], "true");
    EXPECT_EQ(out["trackers"][0]["failures"], "0");

    // Replaced trackers and web seeds show at once.
    EXPECT_EQ(out["replaceTrackersAnswer"], gid);
    // The new list, tiers included, is what getBtTrackers reports straight after the replacement.
    ASSERT_EQ(out["replacedTrackers"].size(), 2u) << out["replacedTrackers"].dump();
    EXPECT_EQ(out["replacedTrackers"][0]["url"], "http://127.0.0.1:9/first");
    EXPECT_EQ(out["replacedTrackers"][0]["tier"], "0");
    EXPECT_EQ(out["replacedTrackers"][1]["url"], "http://127.0.0.1:9/second");
    EXPECT_EQ(out["replacedTrackers"][1]["tier"], "4");
    for (const Json& entry : out["replacedTrackers"]) EXPECT_EQ(entry["source"], "user");
    // Tiers 0 and 4 become two separate groups in announceList, with one URL each.
    EXPECT_EQ(out["announceList"], (Json{{"http://127.0.0.1:9/first"}, {"http://127.0.0.1:9/second"}}));
    EXPECT_EQ(out["webSeeds"], Json{"http://127.0.0.1:9/seed/"});
    // replaceBtWebSeeds called with no list leaves none.
    EXPECT_EQ(out["noWebSeeds"], Json::array());

    // A byte of a finished file changes on disk; the recheck finds the bad
    // piece, and a seeder the program has never met, handed over by hand now
    // that the trackers are gone, sends it again.
    seeder.reset();
    const auto path = dir / "out" / "album" / "one.bin";
    // The downloaded file must match the seeder's copy before the damage, so the later digest
    // check proves the repair restored it.
    const std::string good = fileDigest(path.string(), "sha-256");
    ASSERT_EQ(good, fileDigest((dir / "seed" / "album" / "one.bin").string(), "sha-256"));
    {
        // Opened for reading and writing without truncation, so one byte can be changed in place.
        std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 2 × 16,384 + 7 = 32,775 lies in piece 2, since one.bin starts the torrent at
        // offset 0.
        stream.seekg(2 * kPieceSize + 7);
        char byte = 0;
        stream.get(byte);
        stream.seekp(2 * kPieceSize + 7);
        // XOR with a non-zero value always changes the byte, whatever it held.
        stream.put(static_cast<char>(byte ^ 0x5a));
    }
    ASSERT_NE(fileDigest(path.string(), "sha-256"), good);
    EXPECT_EQ(service.result("quarn.forceBtRecheck", {gid}), gid);
    // The recheck must find the damaged piece: the download returns to downloading with progress
    // below 1.
    ASSERT_TRUE(waitForStatus(gid, [&](const Json& s) {
        return s["bittorrent"]["state"] == "downloading" && s["bittorrent"]["progress"] != "1.000000";
    }));
    // A peer new to the download, seeding from the seed directory, which still holds the undamaged
    // copy.
    BtPeer helper;
    auto helperSeed = helper.add(torrent, dir / "seed", true);
    // The download has no tracker left to find the helper by, so this handover is its only way to
    // the data.
    EXPECT_EQ(service.result("quarn.addBtPeers", {gid, {helper.endpoint()}}),
              (Json{{"added", 1}, {"failed", 0}}));
    // Finished again only once the bad piece came back whole, after which the digest matches the
    // original.
    ASSERT_TRUE(waitForStatus(gid, [&](const Json& s) { return s["bittorrent"]["state"] == "finished"; }));
    EXPECT_EQ(fileDigest(path.string(), "sha-256"), good);
    // The helper was the only source left. Its counter follows a little
    // later, and may miss what it sent in the last second before the finished
    // download closed the connection.
    EXPECT_TRUE(test::waitFor([&] { return helper.uploaded(helperSeed) > 0; })) << helper.uploaded(helperSeed);
}

// The program cannot find the Transmission seeder: the torrent's tracker is
// excluded. Only the peer handed over by "quarn.addBtPeers", while the
// download is still paused, brings the data.
TEST_F(BtRpcTest, AddedPeerIsDialledWhenThePausedDownloadRuns) {
    if (!test::TransmissionSeeder::installed()) GTEST_SKIP() << "needs the package transmission-daemon";
    // 40 × 16,384 + 3 = 655,363 bytes, so the file length is not a multiple of 16,384.
    const std::int64_t size = 40 * kPieceSize + 3;
    std::string torrent = test::makeTorrent(dir / "seed", {.files = {{"from-transmission.bin", size}},
                                                           .version = test::TorrentVersion::V1,
                                                           .trackers = {{tracker.announceUrl(), 0}}});
    test::TransmissionSeeder transmission(dir.path(), torrent, dir / "seed");
    // It announces once it has checked its copy and knows it is a seed.
    std::string hash = infoHashText(loadTorrent(torrent).info_hashes);
    ASSERT_TRUE(test::waitFor([&] { return !tracker.peers(hash).empty(); }, std::chrono::seconds(60)));

    // Added paused and with every tracker excluded, so the only peer it can reach is the one
    // handed over next; seed-time 0 so the test can wait for complete.
    std::string gid = service.result("quarn.addTorrent",
                                     {test::base64(torrent),
                                      Json::array(),
                                      {{"pause", "true"}, {"bt-exclude-tracker", "*"}, {"seed-time", "0"}}});
    // Of the three endpoints only the seeder's counts as added; the port-0 and localhost entries
    // count as failed.
    EXPECT_EQ(
        service.result("quarn.addBtPeers", {gid, {transmission.endpoint(), "127.0.0.1:0", "localhost:1"}}),
        (Json{{"added", 1}, {"failed", 2}}));
    // While the download is paused, the handed-over peer is not yet dialled, so no peer is listed.
    EXPECT_EQ(service.result("quarn.getPeers", {gid}), Json::array());
    EXPECT_EQ(service.result("quarn.unpause", {gid}), gid);

    // Waits for either end state, so a failed download ends the wait early and the next check
    // shows why.
    ASSERT_TRUE(waitForStatus(gid, [&](const Json& s) {
        return s["status"] == "complete" || s["status"] == "error";
    })) << status(gid).dump();
    Json st = status(gid);
    EXPECT_EQ(st["status"], "complete") << st.dump();
    // The tracker is gone from the announce list, so the data can only have come from the added
    // peer.
    EXPECT_EQ(st["bittorrent"]["announceList"], Json::array());
    EXPECT_TRUE(test::readFile(dir / "out" / "from-transmission.bin") ==
                test::torrentFileContent("from-transmission.bin", size));
}

// Errors as an XML-RPC client receives them, and the methods that answer
// for downloads that are not running.
const char* const kFaults = R"(
import json, sys, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(sys.argv[1])
http = proxy.quarn.addUri(["http://127.0.0.1:9/file.bin"], {"pause": "true"})
torrent = proxy.quarn.addTorrent(sys.argv[2], [], {"pause": "true"})
out = {"http": http, "torrent": torrent, "faults": []}
calls = [
    ("quarn.getBtTrackers", [http[:5]]),
    ("quarn.addBtPeers", [http, ["127.0.0.1:1"]]),
    ("quarn.getBtTrackers", [torrent]),
    ("quarn.forceBtRecheck", [torrent]),
    ("quarn.replaceBtWebSeeds", [torrent, ["http://127.0.0.1:9/"]]),
    ("quarn.replaceBtTrackers", [torrent, [{"url": "http://127.0.0.1:9/new", "tier": 2}]]),
    ("quarn.replaceBtTrackers", [torrent, [{"url": "http://127.0.0.1:9/new", "tier": 1.0}]]),
    ("quarn.replaceBtTrackers", [torrent]),
    ("quarn.getPeers", ["0123456789abcdef"]),
    ("quarn.getBtTrackers", ["0123456789abcdef"]),
]
for method, params in calls:
    try:
        getattr(proxy, method)(*params)
        out["faults"].append("no fault")
    except xmlrpc.client.Fault as fault:
        out["faults"].append("%d %s" % (fault.faultCode, fault.faultString))
out["peersOfHttp"] = proxy.quarn.getPeers(http)
out["peersOfPaused"] = proxy.quarn.getPeers(torrent)
out["announceList"] = proxy.quarn.tellStatus(torrent, ["bittorrent"])["bittorrent"]["announceList"]
out["webSeeds"] = proxy.quarn.tellStatus(torrent, ["bittorrent"])["bittorrent"]["webSeeds"]
out["session"] = proxy.quarn.getBtSessionStatus()
out["methods"] = proxy.system.listMethods()
print(json.dumps(out))
)";

// kFaults adds an HTTP download and a torrent, both paused, then makes each call in its list and
// records either "no fault" or the fault code and text, in call order, so the expected list below
// lines up with the calls one to one.
TEST_F(BtRpcTest, XmlRpcClientGetsTheErrors) {
    // The web seed gives a value that must survive the failed replacement calls.
    std::string torrent = test::makeTorrent(
        dir / "seed", {.files = {{"idle.bin", 1000}}, .webSeeds = {"http://127.0.0.1:9/old/"}});
    auto client = python(kFaults, {service.xmlRpcUrl(), test::base64(torrent)});
    ASSERT_EQ(client.status, 0) << client.err;
    auto parsed = parseJson(client.out);
    ASSERT_TRUE(parsed) << client.out;
    const Json& out = *parsed;
    const std::string http = out["http"];
    const std::string bt = out["torrent"];
    // The first call passes only five characters of the HTTP gid, and the message echoes that
    // short form; the paused torrent answers "not running" to each method that needs a live
    // torrent, and a tier of 1.0 is refused as not an integer.
    const std::vector<std::string> faults{
        "1 GID " + http.substr(0, 5) + " is not a BitTorrent download",
        "1 GID " + http + " is not a BitTorrent download",
        "1 The torrent of GID " + bt + " is not running",
        "1 The torrent of GID " + bt + " is not running",
        "1 The torrent of GID " + bt + " is not running",
        "1 The torrent of GID " + bt + " is not running",
        "1 Each tracker needs a string url and an integer tier",
        "1 trackers must be an array",
        "1 GID 0123456789abcdef is not found",
        "1 GID 0123456789abcdef is not found",
    };
    EXPECT_EQ(out["faults"], Json(faults));
    // getPeers raises no fault for either case: an HTTP download and a paused torrent both give an
    // empty list.
    EXPECT_EQ(out["peersOfHttp"], Json::array());
    EXPECT_EQ(out["peersOfPaused"], Json::array());
    // The failed replacement still stored the new list for the next start;
    // the web seeds stayed.
    EXPECT_EQ(out["announceList"], (Json{{"http://127.0.0.1:9/new"}}));
    EXPECT_EQ(out["webSeeds"], Json{"http://127.0.0.1:9/old/"});
    EXPECT_TRUE(out["session"].is_object() && !out["session"].empty()) << out["session"];

    // The BitTorrent methods must appear together and in this order in system.listMethods; the
    // search starts at the first of them.
    std::vector<std::string> methods = out["methods"];
    const std::vector<std::string> btMethods{"quarn.getPeers",           "quarn.getBtTrackers",
                                             "quarn.forceBtRecheck",     "quarn.replaceBtTrackers",
                                             "quarn.replaceBtWebSeeds",  "quarn.addBtPeers",
                                             "quarn.getBtSessionStatus", "quarn.inspectTorrent"};
    auto first = std::find(methods.begin(), methods.end(), btMethods.front());
    ASSERT_NE(first, methods.end());
    // Enough names must follow the first match before the slice is taken, so the comparison never
    // reads past the end.
    ASSERT_GE(methods.end() - first, static_cast<std::ptrdiff_t>(btMethods.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(btMethods.size())),
              btMethods);
}

}  // namespace
}  // namespace quarn::bt
