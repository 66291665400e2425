/*
 * Tests followDownload, which reads a finished download's file as a torrent or Metalink according
 * to its name, content type and the follow options, then queues new downloads for the files it
 * lists. The fixture gives every task one global Options parent and captures error-level log
 * lines. follow runs a case in which nothing gets queued, and returns the logged messages followed
 * by the failure's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Engine.h"
#include "core/Follower.h"
#include "core/Options.h"
#include "support/FakeTask.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

// Forty characters, the length of a SHA-1 digest written in hex.
const std::string sha1(40, 'c');
// Two files, only the second with a hash, so the test can see a checksum set on one follower and
// absent from the other.
const std::string metalinkDocument = R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)"
                                     R"(<file name="one.bin"><url>http://127.0.0.1:1/one</url></file>)"
                                     R"(<file name="sub/two.bin"><hash type="sha-1">)" +
                                     sha1 +
                                     R"(</hash><url>http://127.0.0.1:1/two</url></file>)"
                                     R"(</metalink>)";

class FollowerTest : public ::testing::Test {
protected:
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    test::TempDir dir;
    test::LogCapture log{log::Level::Error};

    // What following a finished download with this file logged, then the
    // failure it gave the download, if any.
    std::vector<std::string> follow(const std::string& name, const std::string& contentType,
                                    const std::string& content, const OptionPairs& options = {}) {
        auto finished = test::FakeTask::make(engine, options);
        std::string path = (dir / name).string();
        // Empty content writes nothing, so the path stays absent and reading it fails.
        if (!content.empty()) test::writeFile(path, content);
        const auto refused = followDownload(*finished, path, contentType);
        // Every case run through follow expects nothing linked and nothing queued.
        EXPECT_TRUE(finished->followedBy.empty());
        EXPECT_TRUE(engine.waitingTasks().empty());
        auto messages = log.messages();
        if (refused) messages.push_back(refused->what());
        return messages;
    }
};

TEST_F(FollowerTest, FollowsOnlyTorrentAndMetalinkFilesThatAreSwitchedOn) {
    struct Case {
        const char* name;
        std::string file;
        std::string contentType;
        OptionPairs options;
        bool followed;
    };
    // The torrent kind wins: with "follow-torrent" off a Metalink text in a
    // file that looks like a torrent stays unread.
    const Case cases[] = {
        {"plain file", "notes.txt", "text/plain", {}, false},
        {"Metalink switched off", "a.meta4", "", {{"follow-metalink", "false"}}, false},
        {"torrent by name", "a.TORRENT", "", {{"follow-torrent", "false"}}, false},
        {"torrent by type",
         "a.meta4",
         "application/x-bittorrent; charset=x",
         {{"follow-torrent", "false"}},
         false},
        {"Metalink by name", "a.Meta4", "", {{"follow-torrent", "false"}}, true},
        {"Metalink by type", "download", "application/metalink4+xml", {}, true},
    };
    // The content <metalink/> is not a Metalink 4 document, so a followed file ends in that
    // failure while an unfollowed one logs nothing. Names match case-insensitively and parameters
    // after the content type are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's directory, so any earlier file of that name is cleared
        // first.
        std::filesystem::remove_all(dir / c.file);
        auto messages = follow(c.file, c.contentType, "<metalink/>", c.options);
        if (c.followed)
            EXPECT_EQ(messages.back(),
                      "Cannot follow " + (dir / c.file).string() + ": Not a Metalink 4 document");
        else
            EXPECT_TRUE(messages.empty());
    }
}

TEST_F(FollowerTest, FailuresFailTheDownloadAndKeepTheFile) {
    std::string missing = (dir / "gone.meta4").string();
    // A missing file fails the download with the read error wrapped in Cannot follow.
    EXPECT_EQ(follow("gone.meta4", "", ""),
              std::vector<std::string>{"Cannot follow " + missing + ": Cannot read " + missing +
                                       ": No such file or directory"});

    std::string unsafe = (dir / "unsafe.meta4").string();
    EXPECT_EQ(
        follow(
            "unsafe.meta4", "",
            R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="../x"><url>http://127.0.0.1:1/x</url></file></metalink>)",
            {{"follow-metalink", "mem"}})
            .back(),
        "Cannot follow " + unsafe + ": Unsafe Metalink file name ../x");
    // Even with follow-metalink set to mem, the file of a refused document is kept.
    EXPECT_TRUE(std::filesystem::exists(unsafe));
}

TEST_F(FollowerTest, FollowedDownloadsAreLinkedQueuedAndInheritTheOwnOptions) {
    for (std::string mode : {"true", "mem"}) {
        SCOPED_TRACE(mode);
        std::string path = (dir / "list.meta4").string();
        test::writeFile(path, metalinkDocument);
        // The finished task's own options, which the followers should inherit except for out,
        // checksum and gid.
        auto finished = test::FakeTask::make(engine, {{"follow-metalink", mode},
                                                      {"dir", dir.path().string()},
                                                      {"split", "3"},
                                                      {"out", "list.meta4"},
                                                      {"checksum", "md5=0123456789abcdef0123456789abcdef"},
                                                      {"gid", "00000000000000ab"}});
        followDownload(*finished, path, "");

        const auto& queue = engine.waitingTasks();
        ASSERT_GE(queue.size(), 2u);
        // The two new tasks are the last two in the waiting queue, in document order, and the
        // finished task lists their gids in that order.
        std::vector<std::shared_ptr<Task>> added(queue.end() - 2, queue.end());
        ASSERT_EQ(finished->followedBy, (std::vector<Gid>{added[0]->gid, added[1]->gid}));
        const char* names[] = {"one.bin", "sub/two.bin"};
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(names[i]);
            const auto& task = added[i];
            EXPECT_EQ(task->following, finished->gid);
            // The gid option is not inherited; each follower gets a gid of its own.
            EXPECT_NE(task->gid, 0xabu);
            EXPECT_EQ(task->options->parent(), global);
            EXPECT_EQ(task->options->get("dir"), dir.path().string());
            EXPECT_EQ(task->options->get("split"), "3");
            // out takes the document's name, subdirectory included. checksum comes only from the
            // document's hash, never from the parent's md5.
            EXPECT_EQ(task->options->get("out"), names[i]);
            EXPECT_EQ(task->options->get("checksum"), i == 0 ? "" : "sha-1=" + sha1);
        }
        // With mem the file is deleted once read; with true it stays.
        EXPECT_EQ(std::filesystem::exists(path), mode != "mem");
    }
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace quarn
