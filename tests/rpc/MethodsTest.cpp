/*
 * Checks the core RPC methods and their parameter helpers against fake downloads, without a
 * network. The helper tests call integer, strings, text and optionPairs directly and compare the
 * value or the Error message; the fixture tests go through the Dispatcher and check both the JSON
 * answer and the FakeTask fields the method changed. EditableTask and MovableTask each override
 * one FakeTask hook, so changeUri and moveDownload can be checked against what the download
 * reports. Tasks start when drain runs the engine's loop unless added with pause set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <limits>
#include <variant>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Options.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "core/Version.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"
#include "rpc/MethodsFixture.h"
#include "support/FakeTask.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::rpc {
namespace {

using test::FakeTask;

// A download whose URI list can be edited: keeps what it was asked to remove
// only when it had that URI, as a real download trims its lists.
class EditableTask : public FakeTask {
public:
    using FakeTask::FakeTask;

    // Records the index and position it was given and accepts only file index 1. It drops from
    // remove each URI it lacks and erases the first match of the others, so remove ends up listing
    // what was really removed: with sources {a, b} and remove {a, z}, a is erased and remove
    // becomes {a}. Every URI in add is appended at the end, whatever the position.
    bool changeUris(int fileIndex, std::vector<std::string>& remove, std::vector<std::string>& add,
                    int position) override {
        seenIndex = fileIndex;
        seenPosition = position;
        if (fileIndex != 1) return false;
        std::erase_if(remove, [&](const std::string& uri) {
            auto it = std::find(sourceUris.begin(), sourceUris.end(), uri);
            if (it == sourceUris.end()) return true;
            sourceUris.erase(it);
            return false;
        });
        sourceUris.insert(sourceUris.end(), add.begin(), add.end());
        return true;
    }

    // Defaults of -1 and 0 show whether the hook was ever reached.
    int seenIndex = -1;
    int seenPosition = 0;
};

// ---- parameter helpers ----

using Outcome = std::variant<std::monostate, std::int64_t, std::string>;

TEST(ParameterHelpers, Integer) {
    // The unsigned case is 2^64-1, which comes back as -1, its bits read as a signed 64-bit
    // number; text is parsed as a whole, so a second sign, trailing letters, a fraction or empty
    // text fails.
    struct Case {
        const char* name;
        Json params;
        Outcome expected;  // monostate: no value; string: the failure
    } cases[] = {
        {"absent", Json::array(), std::monostate{}},
        {"null", Json::array({nullptr}), std::monostate{}},
        {"signed", Json::array({-42}), std::int64_t{-42}},
        {"unsigned pattern", *parseJson("[18446744073709551615]"), std::int64_t{-1}},
        {"text", Json::array({"123"}), std::int64_t{123}},
        {"negative text", Json::array({"-7"}), std::int64_t{-7}},
        {"two minus signs", Json::array({"--7"}), std::string("expected an integer")},
        {"trailing letters", Json::array({"12ab"}), std::string("expected an integer")},
        {"empty text", Json::array({""}), std::string("expected an integer")},
        {"fraction", Json::array({1.5}), std::string("expected an integer")},
        {"fraction text", Json::array({"1.5"}), std::string("expected an integer")},
        {"boolean", Json::array({true}), std::string("expected an integer")},
        {"array", Json::array({Json::array()}), std::string("expected an integer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Absent and null parameters both give an empty result, not an error.
            auto value = integer(c.params, 0);
            if (auto* expected = std::get_if<std::int64_t>(&c.expected))
                EXPECT_EQ(value, *expected);
            else
                EXPECT_TRUE(std::holds_alternative<std::monostate>(c.expected) && !value);
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::Failed);
            // Compared through the variant, so a case that expects a value fails too when it
            // throws.
            EXPECT_EQ(Outcome(std::string(e.what())), c.expected);
        }
    }
}

TEST(ParameterHelpers, StringsAndText) {
    // A null parameter reads as an empty list.
    EXPECT_TRUE(strings(Json::array({nullptr}), 0).empty());
    EXPECT_EQ(strings(Json::array({Json::array({"a", "b"})}), 0), (std::vector<std::string>{"a", "b"}));
    // A non-string element and a bare string in place of the array are refused alike.
    for (const Json& bad : {Json::array({Json::array({"a", 1})}), Json::array({"a"})}) {
        SCOPED_TRACE(bad.dump());
        try {
            strings(bad, 0);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "expected an array of strings");
        }
    }
    // Empty text is accepted; a wrong type is refused with the parameter's name in the message.
    EXPECT_EQ(text(Json::array({""}), 0, "dir"), "");
    try {
        text(Json::array({5}), 0, "dir");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "dir must be a string");
    }
}

TEST(ParameterHelpers, OptionPairsKeepMemberOrderAndSkipWhatIsNoValue) {
    auto params = *parseJson(
        R"([{"header":["A: 1","B: 2",3],"pause":true,"split":4,"gone":null,"nested":{"x":"y"},"limit":"1K"}])");
    // Each string in an array value becomes its own pair in order, the 3 among them being skipped;
    // booleans and numbers turn into text, while null and nested objects give no pair.
    EXPECT_EQ(
        optionPairs(params, 0),
        (OptionPairs{
            {"header", "A: 1"}, {"header", "B: 2"}, {"pause", "true"}, {"split", "4"}, {"limit", "1K"}}));
    // A missing object gives no pairs; only a present non-object fails.
    EXPECT_TRUE(optionPairs(Json::array(), 0).empty());
    try {
        optionPairs(Json::array({Json::array()}), 0);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "options must be an object");
    }
}

TEST_F(MethodsTest, TaskIsNamedByFullGidOrUniquePrefixAndAnswersWithAllDigits) {
    auto task = add();
    auto full = text(task);
    // A six-digit prefix names the task, since it is the only one; the answer carries the full
    // GID.
    EXPECT_EQ(result("quarn.pause", {full.substr(0, 6)}), full);
    EXPECT_EQ(error("quarn.tellStatus", {"xyz"}), "GID xyz is not found");
    // A number and a missing parameter are both refused as not a string.
    EXPECT_EQ(error("quarn.tellStatus", {12}), "GID must be a string");
    EXPECT_EQ(error("quarn.tellStatus", Json::array()), "GID must be a string");
}

TEST_F(MethodsTest, ListMethodsInRegistrationOrderWithAsynchronousOnesAfterTheSystemMethods) {
    // The last three entries follow system.listNotifications, as the test name says the
    // asynchronous methods are listed after the system methods.
    EXPECT_EQ(result("system.listMethods"), Json::array({"quarn.addUri",
                                                         "quarn.addTorrent",
                                                         "quarn.addMetalink",
                                                         "quarn.remove",
                                                         "quarn.forceRemove",
                                                         "quarn.pause",
                                                         "quarn.forcePause",
                                                         "quarn.pauseAll",
                                                         "quarn.forcePauseAll",
                                                         "quarn.unpause",
                                                         "quarn.unpauseAll",
                                                         "quarn.tellStatus",
                                                         "quarn.getUris",
                                                         "quarn.getFiles",
                                                         "quarn.getServers",
                                                         "quarn.tellActive",
                                                         "quarn.tellWaiting",
                                                         "quarn.tellStopped",
                                                         "quarn.changePosition",
                                                         "quarn.changeUri",
                                                         "quarn.getOption",
                                                         "quarn.changeOption",
                                                         "quarn.getGlobalOption",
                                                         "quarn.changeGlobalOption",
                                                         "quarn.getGlobalStat",
                                                         "quarn.purgeDownloadResult",
                                                         "quarn.removeDownloadResult",
                                                         "quarn.getVersion",
                                                         "quarn.getSessionInfo",
                                                         "quarn.shutdown",
                                                         "quarn.forceShutdown",
                                                         "quarn.saveSession",
                                                         "quarn.resolveFilename",
                                                         "quarn.getPeers",
                                                         "quarn.getBtTrackers",
                                                         "quarn.forceBtRecheck",
                                                         "quarn.replaceBtTrackers",
                                                         "quarn.replaceBtWebSeeds",
                                                         "quarn.addBtPeers",
                                                         "quarn.getBtSessionStatus",
                                                         "quarn.inspectTorrent",
                                                         "quarn.finishMedia",
                                                         "quarn.retryMedia",
                                                         "quarn.ed2kSearch",
                                                         "quarn.getEd2kSearchResults",
                                                         "quarn.ed2kSearchMore",
                                                         "quarn.removeEd2kSearch",
                                                         "quarn.getEd2kStatus",
                                                         "system.listMethods",
                                                         "system.listNotifications",
                                                         "quarn.probe",
                                                         "quarn.moveDownload",
                                                         "system.multicall"}));
    EXPECT_EQ(
        result("system.listNotifications"),
        Json::array({"quarn.onDownloadStart", "quarn.onDownloadPause", "quarn.onDownloadStop",
                     "quarn.onDownloadComplete", "quarn.onDownloadError", "quarn.onBtDownloadComplete"}));
}

// ---- status ----

TEST_F(MethodsTest, TellStatusWritesOnlyTheRequestedKeysWithNumbersAsText) {
    auto task = add();
    drain();
    ASSERT_EQ(task->state, TaskState::active);
    // The numbers are FakeTask's own values once active; the answer holds only the requested keys,
    // each value as text.
    EXPECT_EQ(result("quarn.tellStatus", {text(task), {"gid", "completedLength", "downloadSpeed"}}),
              (Json{{"gid", text(task)}, {"completedLength", "40"}, {"downloadSpeed", "7"}}));
    Json all = result("quarn.tellStatus", {text(task)});
    EXPECT_EQ(all["status"], "active");
    EXPECT_EQ(all["totalLength"], "100");
    // Keys given as one string rather than an array are refused.
    EXPECT_EQ(error("quarn.tellStatus", {text(task), "gid"}), "expected an array of strings");
}

TEST_F(MethodsTest, TellWaitingAndStoppedPageThroughTheirQueues) {
    std::vector<std::string> gids;
    // Paused at once, all five stay in the waiting queue in the order A to E.
    for (int i = 0; i < 5; ++i) gids.push_back(text(add({{"pause", "true"}})));
    const auto& A = gids[0];
    const auto& B = gids[1];
    const auto& C = gids[2];
    const auto& D = gids[3];
    const auto& E = gids[4];
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    // A negative offset counts from the end and walks backwards: -1 with count 2 gives E, D, and
    // -5 stops after A at the front. Offsets outside the queue, a negative count with a positive
    // offset, and the int64 extremes all give an empty page or a clipped one instead of
    // overflowing; count max from C gives C, D, E.
    struct Case {
        const char* name;
        Json params;
        std::vector<std::string> expected;
    } cases[] = {
        {"no parameters", Json::array(), {}},        {"front window", {1, 2}, {B, C}},
        {"from the end backwards", {-1, 2}, {E, D}}, {"reaches the front", {-5, 10}, {A}},
        {"before the front", {-6, 10}, {}},          {"past the end", {7, 1}, {}},
        {"count as text", {"3", "-1"}, {}},          {"huge count", {2, max}, {C, D, E}},
        {"huge negative count", {-1, min}, {}},      {"huge negative offset", {min, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json params = c.params;
        // Keys are added only when there are other parameters, so the "no parameters" case sends
        // an empty array.
        if (!params.empty()) params.push_back(Json::array({"gid"}));
        std::vector<std::string> got;
        for (const auto& entry : result("quarn.tellWaiting", params)) got.push_back(entry["gid"]);
        EXPECT_EQ(got, c.expected);
    }

    for (const auto& gid : {C, A}) result("quarn.remove", {gid});
    // Read from the end backwards, the stopped queue lists A, removed last, before C.
    Json stopped = result("quarn.tellStopped", {-1, 5, {"gid", "status", "errorCode"}});
    EXPECT_EQ(stopped, (Json::array({Json{{"gid", A}, {"status", "removed"}, {"errorCode", "31"}},
                                     Json{{"gid", C}, {"status", "removed"}, {"errorCode", "31"}}})));
}

TEST_F(MethodsTest, TellActiveReadsTheKeysOnlyWhenSomethingIsActive) {
    // With nothing active the malformed keys are never read, so no error comes back; once a task
    // is active they are.
    EXPECT_EQ(result("quarn.tellActive", {"gid"}), Json::array());
    auto task = add();
    drain();
    EXPECT_EQ(error("quarn.tellActive", {"gid"}), "expected an array of strings");
    EXPECT_EQ(result("quarn.tellActive", {{"gid"}}), Json::array({Json{{"gid", text(task)}}}));
}

TEST_F(MethodsTest, UrisFilesAndServersOfADownload) {
    auto task = add();
    // The first file has one used URI with a separate current URI and one unused; the second has
    // one used URI with no current URI; the third has none.
    task->fileList = {
        {1, "/d/a", 10, 5, true, {{"http://h/a", true, "http://mirror/a"}, {"http://h/b", false, ""}}},
        {2, "/d/b", 20, 0, false, {{"http://h/c", true, ""}}},
        {3, "/d/c", 30, 0, true, {}},
    };
    // getUris lists the URIs of the first file only, used ones as "used" and the others as
    // "waiting".
    EXPECT_EQ(
        result("quarn.getUris", {text(task)}),
        *parseJson(R"([{"uri":"http://h/a","status":"used"},{"uri":"http://h/b","status":"waiting"}])"));
    // getServers lists, per file, only the used URIs; an empty current URI is reported as the URI
    // itself.
    EXPECT_EQ(result("quarn.getServers", {text(task)}), *parseJson(R"([
        {"index":"1","servers":[{"uri":"http://h/a","currentUri":"http://mirror/a","downloadSpeed":"0"}]},
        {"index":"2","servers":[{"uri":"http://h/c","currentUri":"http://h/c","downloadSpeed":"0"}]},
        {"index":"3","servers":[]}])"));
    Json files = result("quarn.getFiles", {text(task)});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1]["selected"], "false");
    EXPECT_EQ(files[1]["length"], "20");

    // A task with no files answers both with empty arrays.
    auto empty = add();
    EXPECT_EQ(result("quarn.getUris", {text(empty)}), Json::array());
    EXPECT_EQ(result("quarn.getServers", {text(empty)}), Json::array());
}

TEST_F(MethodsTest, GlobalStatCountsAsText) {
    // With one slot, running is active and queued and removed wait until removed is removed,
    // giving one active, one waiting and one stopped; the speed is the active FakeTask's.
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto queued = add();
    auto removed = add();
    drain();
    result("quarn.remove", {text(removed)});
    EXPECT_EQ(result("quarn.getGlobalStat"), (Json{{"downloadSpeed", "7"},
                                                   {"uploadSpeed", "0"},
                                                   {"numActive", "1"},
                                                   {"numWaiting", "1"},
                                                   {"numStopped", "1"},
                                                   {"numStoppedTotal", "1"}}));
}

TEST_F(MethodsTest, VersionAndSessionIdentifier) {
    Json version = result("quarn.getVersion");
    EXPECT_EQ(version["product"], "tovrell");
    EXPECT_EQ(version["rpcVersion"], "1.1.0");
    // The banner's list, media recording included.
    Json features = Json::array();
    for (std::string_view feature : enabledFeatures()) features.push_back(feature);
    EXPECT_EQ(version["enabledFeatures"], features);
    // Media recording must appear in the banner's list under "HLS/DASH".
    EXPECT_NE(std::find(features.begin(), features.end(), "HLS/DASH"), features.end());
    EXPECT_EQ(version["mediaFeatures"],
              (Json{"request-contexts", "stable-track-ids", "structured-errors", "captured-inputs"}));
    Json session = result("quarn.getSessionInfo");
    std::string id = session["sessionId"];
    // The identifier is 32 lowercase hex digits and stays the same across calls.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(result("quarn.getSessionInfo"), session);
}

TEST_F(MethodsTest, ResolveFilename) {
    // Turns text into the array of byte values that the second parameter takes.
    auto bytes = [](std::string_view text) {
        Json list = Json::array();
        for (unsigned char c : text) list.push_back(c);
        return list;
    };
    struct Case {
        const char* name;
        Json params;
        const char* expected;
    } cases[] = {
        {"attachment", {"http://h/x.bin", bytes("attachment; filename=\"report.pdf\"")}, "report.pdf"},
        {"attachment with a path",
         {"http://h/x.bin", bytes("attachment; filename=\"../../etc/passwd\"")},
         "passwd"},
        {"no disposition", {"http://h/dir/file.iso"}, "file.iso"},
        {"disposition of another kind ignored", {"http://h/file.iso", "attachment; filename=a"}, "file.iso"},
        {"path ends in a slash", {"http://h/dir/"}, "index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result("quarn.resolveFilename", c.params), c.expected);
    }
    // A value above 255, a negative value, a string and a float are each refused as not a byte.
    for (const Json& bad :
         {Json::array({1, 256}), Json::array({-1}), Json::array({"a"}), Json::array({1.0})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(error("quarn.resolveFilename", {"http://h/", bad}),
                  "Content-Disposition must be an array of bytes");
    }
    EXPECT_EQ(error("quarn.resolveFilename", {nullptr}), "url must be a string");
}

// ---- adding ----

TEST_F(MethodsTest, AddingMethodsCheckTheirParametersInOrder) {
    struct Case {
        const char* method;
        Json params;
        const char* error;
    } cases[] = {
        {"quarn.addUri", {5, Json::array()}, "options must be an object"},
        {"quarn.addUri", {5}, "expected an array of strings"},
        {"quarn.addUri", Json::array(), "No URI to download"},
        {"quarn.addUri", {{"gopher://h/x"}}, "Unsupported URI: gopher://h/x"},
        {"quarn.addTorrent", {"ab!c"}, "torrent must be base64"},
        {"quarn.addTorrent", Json::array(), "torrent must be a string"},
        {"quarn.addTorrent", {"", "x"}, "expected an array of strings"},
        {"quarn.addMetalink", {"a b\nc=", "x"}, "options must be an object"},
        {"quarn.addMetalink", {"*"}, "metalink must be base64"},
    };
    // Each call fails on the first check it reaches: for addUri with {5, []} the bad options are
    // reported, not the bad URIs; an empty torrent passes its own check and then its second
    // parameter fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        EXPECT_EQ(error(c.method, c.params), c.error);
    }
    // None of the failed calls left a download behind.
    EXPECT_TRUE(engine.waitingTasks().empty());
}

// ---- options ----

TEST_F(MethodsTest, OptionGettersListNoSecretAndNoEmptyValue) {
    global->set("http-user", "me");
    global->set("http-passwd", "pw");
    global->set("dir", "/downloads");
    auto task = add({{"split", "3"}});

    // A task's options include what it inherits, such as dir, but neither credential, nor an empty
    // value such as out, nor max-concurrent-downloads.
    Json own = result("quarn.getOption", {text(task)});
    EXPECT_EQ(own["dir"], "/downloads");
    EXPECT_EQ(own["split"], "3");
    EXPECT_FALSE(own.contains("out"));
    EXPECT_FALSE(own.contains("http-passwd"));
    EXPECT_FALSE(own.contains("http-user"));
    EXPECT_FALSE(own.contains("max-concurrent-downloads"));

    Json all = result("quarn.getGlobalOption");
    // The global list shows the default of 5, still without credentials, in sorted order.
    EXPECT_EQ(all["max-concurrent-downloads"], "5");
    EXPECT_FALSE(all.contains("http-user"));
    EXPECT_FALSE(all.contains("http-passwd"));
    std::vector<std::string> names;
    for (const auto& [name, value] : all.items()) names.push_back(name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(MethodsTest, ChangeOptionStoresTaskRowsAndTellsARunningDownloadOfLiveOnes) {
    auto task = add();
    drain();
    ASSERT_EQ(task->state, TaskState::active);
    struct Case {
        const char* name;
        Json options;
        const char* error;  // nullptr: answers "OK"
    } cases[] = {
        {"live row", {{"max-download-limit", "1K"}}, nullptr},
        {"row without Live", {{"split", "2"}}, nullptr},
        {"row without Task", {{"max-concurrent-downloads", "9"}}, nullptr},
        {"no such option", {{"no-such-thing", "1"}}, "Unknown option no-such-thing"},
        {"deprecated name", {{"auto-save-interval", "1"}}, "Unknown option auto-save-interval"},
        {"valid then invalid", {{"out", "kept"}, {"split", "many"}}, "*"},
        {"hook command", {{"on-download-complete", "/bin/sh"}}, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json params = {text(task), c.options};
        if (!c.error)
            EXPECT_EQ(result("quarn.changeOption", params), "OK");
        else if (std::string(c.error) != "*")
            EXPECT_EQ(error("quarn.changeOption", params), c.error);
        else
            EXPECT_FALSE(error("quarn.changeOption", params).empty());
    }
    // Only the row for max-download-limit is passed on to the running download, its value stored
    // normalised to bytes; the other accepted rows are stored quietly or not at all, and the hook
    // command goes nowhere.
    EXPECT_EQ(task->changedOptions, std::vector<std::string>{"max-download-limit"});
    EXPECT_EQ(task->options->get("max-download-limit"), "1024");
    EXPECT_EQ(task->options->get("split"), "2");
    EXPECT_EQ(task->options->get("out"), "kept");
    EXPECT_FALSE(task->options->contains("max-concurrent-downloads"));
    EXPECT_EQ(global->get("max-concurrent-downloads"), "5");
    EXPECT_FALSE(task->options->contains("on-download-complete"));
    EXPECT_FALSE(global->contains("on-download-complete"));

    // A waiting download stores the new value but is told of nothing.
    auto waiting = add({{"pause", "true"}});
    EXPECT_EQ(result("quarn.changeOption", {text(waiting), {{"max-download-limit", "2K"}}}), "OK");
    EXPECT_TRUE(waiting->changedOptions.empty());
    EXPECT_EQ(waiting->options->get("max-download-limit"), "2048");
}

TEST_F(MethodsTest, ChangeGlobalOptionAnnouncesWhatItStored) {
    global->set("max-concurrent-downloads", "1");
    auto first = add();
    auto second = add();
    auto third = add();
    drain();
    ASSERT_EQ(second->state, TaskState::waiting);

    // Raising the limit to 3 lets both waiting tasks start on the next drain; input-file is
    // answered with "OK" but stays empty.
    EXPECT_EQ(result("quarn.changeGlobalOption", {{{"max-concurrent-downloads", "3"}, {"input-file", "/x"}}}),
              "OK");
    drain();
    EXPECT_EQ(second->state, TaskState::active);
    EXPECT_EQ(third->state, TaskState::active);
    EXPECT_TRUE(global->isEmpty("input-file"));

    // A changed limit is passed on to the running download.
    EXPECT_EQ(result("quarn.changeGlobalOption", {{{"max-download-limit", "1K"}}}), "OK");
    EXPECT_EQ(first->changedOptions, std::vector<std::string>{"max-download-limit"});

    // Accepted here under its old name, the value is stored as state-save-interval, while
    // changeOption refuses that name.
    EXPECT_EQ(result("quarn.changeGlobalOption", {{{"auto-save-interval", "7"}}}), "OK");
    EXPECT_EQ(global->get("state-save-interval"), "7");

    // Unlike changeOption, the global error names the option with its leading "--".
    EXPECT_EQ(error("quarn.changeGlobalOption", {{{"no-such-thing", "1"}}}),
              "Unknown option --no-such-thing");
    EXPECT_EQ(error("quarn.changeGlobalOption", Json::array({"x"})), "options must be an object");
}

// A list that cannot be read would otherwise be taken with "OK" and then
// quietly not applied.
TEST_F(MethodsTest, ChangeGlobalOptionRefusesListsThatCannotBeRead) {
    test::TempDir dir;
    test::writeFile(dir / "blocklist.txt", "10.0.0.1\n");
    const std::string missing = (dir / "none.met").string();
    struct Case {
        const char* name;
        std::string option, value, message;  // message empty: accepted
    };
    // Devices, directories and missing files are refused, the last with the system's message; an
    // empty value clears the list and is accepted.
    const Case cases[] = {
        {"endless device", "bt-peer-blocklist", "/dev/zero",
         "Cannot read --bt-peer-blocklist=/dev/zero: it is not a regular file"},
        {"directory", "ed2k-server-list", dir.path().string(),
         "Cannot read --ed2k-server-list=" + dir.path().string() + ": it is not a regular file"},
        {"missing file", "ed2k-server-list", missing,
         "Cannot read --ed2k-server-list=" + missing + ": No such file or directory"},
        {"readable file", "bt-peer-blocklist", (dir / "blocklist.txt").string(), ""},
        {"no list", "bt-peer-blocklist", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case so a refused change can be seen to leave the value as it was.
        global->set(c.option, "before");
        if (c.message.empty()) {
            EXPECT_EQ(result("quarn.changeGlobalOption", {{{c.option, c.value}}}), "OK");
            EXPECT_EQ(global->get(c.option), c.value);
        } else {
            EXPECT_EQ(error("quarn.changeGlobalOption", {{{c.option, c.value}}}), c.message);
            EXPECT_EQ(global->get(c.option), "before");
        }
    }

    // A download's own list is checked the same way, before any pair is applied.
    auto task = add({{"pause", "true"}});
    // The unreadable list fails the call before split, which comes first, is applied.
    EXPECT_EQ(error("quarn.changeOption", {text(task), {{"split", "2"}, {"ed2k-server-list", "/dev/zero"}}}),
              "Cannot read --ed2k-server-list=/dev/zero: it is not a regular file");
    EXPECT_FALSE(task->options->contains("split"));
    EXPECT_FALSE(task->options->contains("ed2k-server-list"));
}

TEST_F(MethodsTest, HookCommandsCannotBeChangedOverRpc) {
    for (const char* name : {"on-download-start", "on-download-pause", "on-download-stop",
                             "on-download-complete", "on-download-error"}) {
        SCOPED_TRACE(name);
        // Paired with a valid option, the hook still fails the whole call, the message names it
        // and it stays empty.
        auto message = error("quarn.changeGlobalOption", {{{"split", "3"}, {name, "/tmp/evil"}}});
        EXPECT_NE(message.find(name), std::string::npos) << message;
        EXPECT_TRUE(global->isEmpty(name));
    }
}

// ---- control ----

TEST_F(MethodsTest, PauseUnpauseAndRemoveRefuseDownloadsInTheWrongState) {
    // With one slot, running starts and queued waits.
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto queued = add();
    drain();

    // A waiting download is not paused, so it cannot be unpaused; pausing it takes effect without
    // a loop run.
    EXPECT_EQ(error("quarn.unpause", {text(queued)}), "GID " + text(queued) + " cannot be unpaused now");
    EXPECT_EQ(result("quarn.pause", {text(queued)}), text(queued));
    EXPECT_EQ(queued->state, TaskState::paused);
    EXPECT_EQ(error("quarn.pause", {text(queued)}), "GID " + text(queued) + " cannot be paused now");

    // A forced pause reaches the download at once but shows as paused only after the loop runs.
    EXPECT_EQ(result("quarn.forcePause", {text(running)}), text(running));
    EXPECT_TRUE(running->lastForce);
    drain();
    EXPECT_EQ(running->state, TaskState::paused);

    EXPECT_EQ(result("quarn.unpause", {text(queued)}), text(queued));
    drain();
    EXPECT_EQ(queued->state, TaskState::active);

    // A removed download is no longer found among the active ones.
    EXPECT_EQ(result("quarn.remove", {text(running)}), text(running));
    EXPECT_EQ(running->state, TaskState::removed);
    EXPECT_EQ(error("quarn.remove", {text(running)}), "Active download not found for GID " + text(running));

    queued->complete();
    drain();
    // A completed download can be neither removed nor paused.
    EXPECT_EQ(error("quarn.forceRemove", {text(queued)}),
              "Active download not found for GID " + text(queued));
    EXPECT_EQ(error("quarn.pause", {text(queued)}), "GID " + text(queued) + " cannot be paused now");
}

TEST_F(MethodsTest, PauseAllAndUnpauseAll) {
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto queued = add();
    drain();
    // Waiting downloads are paused as well as the running one.
    EXPECT_EQ(result("quarn.forcePauseAll"), "OK");
    drain();
    EXPECT_EQ(running->state, TaskState::paused);
    EXPECT_EQ(queued->state, TaskState::paused);
    EXPECT_TRUE(running->lastForce);
    // After unpauseAll the limit of one still holds, so only one download runs.
    EXPECT_EQ(result("quarn.unpauseAll"), "OK");
    drain();
    EXPECT_EQ(engine.activeTasks().size(), 1u);
}

TEST_F(MethodsTest, ChangePositionMovesInsideTheWaitingQueue) {
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto a = add();
    auto b = add();
    auto c = add();
    drain();

    // The how argument is checked before the GID and must match in case.
    EXPECT_EQ(error("quarn.changePosition", {"nothing", 0, "pos_set"}),
              "how must be POS_SET, POS_CUR or POS_END");
    EXPECT_EQ(error("quarn.changePosition", {text(running), 0, "POS_SET"}),
              "GID " + text(running) + " is not in the waiting queue");

    // Unlike other numbers, the new position is answered as an integer, not as text.
    Json moved = result("quarn.changePosition", {text(c), 0, "POS_SET"});
    EXPECT_TRUE(moved.is_number_integer());
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(waitingGids(), (std::vector<Gid>{c->gid, a->gid, b->gid}));
    // From the front, c moves one place to 1; a with -1 from the end also lands at 1, restoring c,
    // a, b.
    EXPECT_EQ(result("quarn.changePosition", {text(c), "1", "POS_CUR"}), 1);
    EXPECT_EQ(result("quarn.changePosition", {text(a), -1, "POS_END"}), 1);
    EXPECT_EQ(waitingGids(), (std::vector<Gid>{c->gid, a->gid, b->gid}));
    // Positions past either end are clamped: b at -10 from its place goes to 0, and the int64
    // extremes give 2 and 0.
    EXPECT_EQ(result("quarn.changePosition", {text(b), -10, "POS_CUR"}), 0);
    EXPECT_EQ(waitingGids(), (std::vector<Gid>{b->gid, c->gid, a->gid}));
    EXPECT_EQ(result("quarn.changePosition", {text(b), std::numeric_limits<std::int64_t>::max(), "POS_END"}),
              2);
    EXPECT_EQ(result("quarn.changePosition", {text(b), std::numeric_limits<std::int64_t>::min(), "POS_CUR"}),
              0);
}

TEST_F(MethodsTest, ChangeUriAnswersWhatTheDownloadReallyChanged) {
    auto task = add<EditableTask>();
    task->sourceUris = {"http://h/a", "http://h/b"};
    // A null index reaches the hook as 0, which it refuses.
    EXPECT_EQ(error("quarn.changeUri", {text(task), nullptr, {"http://h/a"}}),
              "The file index is invalid or the task has no URIs");
    EXPECT_EQ(task->seenIndex, 0);

    Json counts = result("quarn.changeUri", {text(task), 1, {"http://h/a", "http://h/z"}, {"http://h/c"}});
    EXPECT_EQ(counts, Json::array({1, 1}));
    EXPECT_EQ(task->seenPosition, -1);
    EXPECT_EQ(task->sourceUris, (std::vector<std::string>{"http://h/b", "http://h/c"}));

    // 4294967295 lies beyond int's range and reaches the hook as -1, as when absent.
    result("quarn.changeUri", {text(task), 1, Json::array(), Json::array(), 4294967295LL});
    EXPECT_EQ(task->seenPosition, -1);
    EXPECT_EQ(error("quarn.changeUri", {text(task), 1, "http://h/b"}), "expected an array of strings");

    // Only what the adding methods take as a mirror is added; nothing is changed otherwise.
    const std::string refused[] = {"http://h/x\n dir=/tmp", "not a uri", "ftp://h/x",
                                   std::string("http://h/x\0y", 12), "http://u:pw@h/x y\tz"};
    for (const auto& uri : refused) {
        SCOPED_TRACE(printable(uri));
        EXPECT_EQ(error("quarn.changeUri", {text(task), 1, {"http://h/b"}, {"http://h/ok", uri}}),
                  "Invalid URI to add: " + redactUri(printable(uri)));
    }
    EXPECT_EQ(task->sourceUris, (std::vector<std::string>{"http://h/b", "http://h/c"}));
}

// A download of one file, "a.bin", in its "dir".
class MovableTask : public FakeTask {
public:
    using FakeTask::FakeTask;
    std::optional<MovePlan> planMove(const std::string& dir) override {
        const std::string from = options->get("dir") + "/a.bin";
        // Plans one file from the task's dir to the given dir, with the file's identity at
        // planning time or a default one when it cannot be read.
        return MovePlan{{from, dir + "/a.bin", {fileIdentityAt(from).value_or(FileIdentity{})}, {}}};
    }
};

TEST_F(MethodsTest, MoveDownloadAnswersWhenTheFilesHaveMoved) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "from");
    std::filesystem::create_directories(dir / "to");
    test::writeFile(dir / "from" / "a.bin", "data");
    auto task = add<MovableTask>({{"pause", "true"}, {"dir", (dir / "from").string()}});

    // Empty and missing dirs are refused at once; a valid move answers later, and a second request
    // meanwhile is refused.
    EXPECT_EQ(answer("quarn.moveDownload", {text(task), ""}), "error: dir must not be empty");
    EXPECT_EQ(answer("quarn.moveDownload", {text(task)}), "error: dir must be a string");
    std::string first = answer("quarn.moveDownload", {text(task), (dir / "to").string()});
    EXPECT_EQ(first, "no reply yet");
    EXPECT_EQ(answer("quarn.moveDownload", {text(task), (dir / "to").string()}),
              "error: This download is already being moved");
    auto answered = replies.size();
    // Runs the loop until the move answers; by then the file is in its new place and the task's
    // dir option follows it.
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return replies.size() > answered; }));
    EXPECT_EQ(replies.back(), "result: \"OK\"");
    EXPECT_EQ(test::readFile(dir / "to" / "a.bin"), "data");
    EXPECT_EQ(task->options->get("dir"), (dir / "to").string());

    auto plain = add({{"pause", "true"}});
    // A plain FakeTask is refused as not movable.
    EXPECT_EQ(answer("quarn.moveDownload", {text(plain), (dir / "to").string()}),
              "error: This download cannot be moved");
}

TEST_F(MethodsTest, DownloadResultsAreRemovedOnlyOnceStopped) {
    auto task = add({{"pause", "true"}});
    // A result can be removed only once the download has stopped; after that the GID is not found
    // at all.
    EXPECT_EQ(error("quarn.removeDownloadResult", {text(task)}),
              "Could not remove download result of GID " + text(task));
    result("quarn.remove", {text(task)});
    EXPECT_EQ(result("quarn.removeDownloadResult", {text(task)}), "OK");
    EXPECT_EQ(error("quarn.tellStatus", {text(task)}), "GID " + text(task) + " is not found");

    auto other = add({{"pause", "true"}});
    result("quarn.remove", {text(other)});
    // Purging empties the whole stopped queue.
    EXPECT_EQ(result("quarn.purgeDownloadResult"), "OK");
    EXPECT_TRUE(engine.stoppedTasks().empty());
}

TEST_F(MethodsTest, SaveSessionWritesTheFileItIsGiven) {
    test::TempDir dir;
    auto task = add({{"pause", "true"}});
    task->sourceUris = {"http://127.0.0.1/saved"};
    // With save-session unset the call fails and writes nothing.
    EXPECT_EQ(error("quarn.saveSession"), "Filename is not given.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    global->set("save-session", (dir / "session").string());
    EXPECT_EQ(result("quarn.saveSession"), "OK");
    EXPECT_NE(test::readFile(dir / "session").find("http://127.0.0.1/saved"), std::string::npos);

    // A regular file in the path makes the save fail; LogCapture takes the log output of that
    // failure.
    test::writeFile(dir / "file", "");
    global->set("save-session", (dir / "file" / "session").string());
    test::LogCapture log;
    EXPECT_EQ(error("quarn.saveSession"), "Failed to save the session.");
}

TEST_F(MethodsTest, ShutdownThenForcedShutdown) {
    auto task = add();
    // Keeps the task from stopping at once, so the plain shutdown stays pending and the forced one
    // still reaches it.
    task->stopsAtOnce = false;
    drain();
    EXPECT_EQ(result("quarn.shutdown"), "OK");
    EXPECT_TRUE(engine.shuttingDown());
    EXPECT_FALSE(task->lastForce);
    EXPECT_EQ(result("quarn.forceShutdown"), "OK");
    EXPECT_TRUE(task->lastForce);
}

}  // namespace
}  // namespace quarn::rpc
