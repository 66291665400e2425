#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "http/HttpTask.h"
#include "support/FakeTask.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

class TaskFactoryTest : public ::testing::Test {
protected:
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    test::TempDir dir;

    void expectError(const std::function<void()>& call, ErrorCode code, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error; expected " << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.code, code);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
};

TEST_F(TaskFactoryTest, RoutingErrors) {
    std::string missing = (dir / "none.bin").string();
    std::string spaced = (dir / "my dir").string();
    std::filesystem::create_directory(spaced);
    std::string oversized = (dir / "huge.torrent").string();
    test::writeFile(dir / "huge.torrent", "");
    std::filesystem::resize_file(oversized, maxDocumentFileSize + 1);
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"no URI", {}, ErrorCode::BadInput, "No URI to download"},
        {"ftp, credentials redacted",
         {"ftp://user:pw@127.0.0.1/x?k=v"},
         ErrorCode::BadInput,
         "Unsupported URI: ftp://127.0.0.1/x"},
        {"no scheme, nothing on disk", {missing}, ErrorCode::BadInput, "Unsupported URI: " + missing},
        {"file URL naming nothing",
         {"file://" + missing},
         ErrorCode::BadInput,
         "Unsupported URI: file://" + missing},
        {"bad Thunder link",
         {"THUNDER://bm90IGZyYW1lZA=="},
         ErrorCode::BadInput,
         "Invalid Thunder link: THUNDER://bm90IGZyYW1lZA=="},
        {"Thunder link is unwrapped first",
         {"thunder://QUFmdHA6Ly8xMjcuMC4wLjEvYSBiWlo="},
         ErrorCode::BadInput,
         "Unsupported URI: ftp://127.0.0.1/a%20b"},
        {"unsupported entry before a mirror",
         {"gopher://127.0.0.1/", "http://127.0.0.1/a"},
         ErrorCode::BadInput,
         "Unsupported URI: gopher://127.0.0.1/"},
        {"a directory cannot be read",
         {dir.path().string()},
         ErrorCode::CannotOpenFile,
         "Cannot read " + dir.path().string() + ": it is not a regular file"},
        {"NUL byte inside a URI",
         {std::string("http://127.0.0.1/sm\0all.bin", 27)},
         ErrorCode::BadInput,
         "Invalid URI http://127.0.0.1/sm\\0all.bin: it holds a NUL byte"},
        {"credentials of a URI the parser refuses",
         {"http://alice:TopSecret@127.0.0.1:99999/x"},
         ErrorCode::BadInput,
         "Unsupported URI: http://127.0.0.1:99999/x"},
        {"line breaks of an unsupported URI are printed escaped",
         {"gopher://u:pw@127.0.0.1/a\r\nInjected: line?q=1"},
         ErrorCode::BadInput,
         "Unsupported URI: gopher://127.0.0.1/a\\r\\nInjected: line"},
        {"a device is no torrent or Metalink file",
         {"/dev/zero"},
         ErrorCode::CannotOpenFile,
         "Cannot read /dev/zero: it is not a regular file"},
        {"a file over the size cap says so",
         {oversized},
         ErrorCode::CannotOpenFile,
         "Cannot read " + oversized + ": it is larger than the 64 MiB limit of a torrent or Metalink file"},
        {"file URL, percent-decoded",
         {"file://" + replaceAll(spaced, " ", "%20")},
         ErrorCode::CannotOpenFile,
         "Cannot read " + spaced + ": it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { createTasks(engine, c.uris, taskOptions(engine, {})); }, c.code, c.message);
    }
    EXPECT_TRUE(engine.waitingTasks().empty());
}

TEST_F(TaskFactoryTest, ReadWholeFileTakesOnlyRegularFilesWithinTheirCap) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string small = (dir / "small").string();
    test::writeFile(dir / "small", "12345");
    struct Case {
        const char* name;
        std::string path;
        std::int64_t cap;
        std::optional<std::string> content;
    } cases[] = {
        {"regular file", small, 5, "12345"},
        {"regular file over the cap", small, 4, std::nullopt},
        {"endless device", "/dev/zero", maxDocumentFileSize, std::nullopt},
        // Opening it must not wait for a writer that never comes.
        {"FIFO without a writer", fifo, maxDocumentFileSize, std::nullopt},
        {"directory", dir.path().string(), maxDocumentFileSize, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readWholeFile(c.path, c.cap), c.content);
    }
}

TEST_F(TaskFactoryTest, RoutesMirrorsAndLinks) {
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        std::vector<std::string> mirrors;  // empty: refused with `message`
        std::string message;
    } cases[] = {
        {"HTTP and HTTPS are mirrors of one download",
         {"http://127.0.0.1:1/a", "HTTPS://127.0.0.1:1/a", "sftp://127.0.0.1:1/a"},
         {"http://127.0.0.1:1/a", "HTTPS://127.0.0.1:1/a", "sftp://127.0.0.1:1/a"},
         ""},
        {"a Thunder link becomes the URL it wraps",
         {"thunder://QUFodHRwOi8vMTI3LjAuMC4xOjEvYVpa"},
         {"http://127.0.0.1:1/a"},
         ""},
        {"a magnet link takes over from the mirrors",
         {"http://127.0.0.1:1/a", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
         {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
         ""},
        {"an eD2k link takes over from the mirrors",
         {"http://127.0.0.1:1/a", "ed2k://|file|a.bin|10|0123456789ABCDEF0123456789ABCDEF|/"},
         {"ed2k://|file|a.bin|10|0123456789abcdef0123456789abcdef|/"},
         ""},
        // A scheme's case means nothing, and the link is read as a magnet, not refused.
        {"a magnet link in capitals",
         {"MAGNET:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef"},
         {"magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef"},
         ""},
        // Read as an eD2k link, as the other schemes are in any case.
        {"an eD2k link in capitals",
         {"ED2K://|file|b.bin|10|89ABCDEF0123456789ABCDEF01234567|/"},
         {"ed2k://|file|b.bin|10|89abcdef0123456789abcdef01234567|/"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mirrors.empty()) {
            expectError([&] { createTasks(engine, c.uris, taskOptions(engine, {})); }, ErrorCode::BadInput,
                        c.message);
            continue;
        }
        auto tasks = createTasks(engine, c.uris, taskOptions(engine, {}));
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]->uris(), c.mirrors);
        EXPECT_EQ(engine.findTask(tasks[0]->gid), nullptr);  // made, not added
    }

    auto chosen =
        createTasks(engine, {"http://127.0.0.1:1/a"}, taskOptions(engine, {{"gid", "00000000000000AB"}}));
    EXPECT_EQ(chosen.at(0)->gid, 0xabu);
    EXPECT_FALSE(chosen[0]->options->contains("gid"));
}

// Sizes of zero or beyond what the network can name, names that would leave
// the download directory, and a second link for a file already queued.
TEST_F(TaskFactoryTest, Ed2kLinks) {
    const std::string hash = "0123456789abcdef0123456789abcdef";
    engine.addTask(
        createTasks(engine, {"ed2k://|file|queued.bin|10|" + hash + "|/"}, taskOptions(engine, {}))[0]);
    struct Case {
        const char* name;
        std::string link;
        ErrorCode code;
        std::string message;  // empty: accepted
    } cases[] = {
        {"size zero", "ed2k://|file|a.bin|0|" + hash + "|/", ErrorCode::BadInput,
         "Invalid ED2K link: Bad ED2K file size: 0"},
        {"size over the limit", "ed2k://|file|a.bin|274877906944|" + hash + "|/", ErrorCode::BadInput,
         "Invalid ED2K link: Bad ED2K file size: 274877906944"},
        {"not a file link", "ed2k://|server|127.0.0.1|4661|/", ErrorCode::BadInput,
         "Only ED2K file links can be downloaded"},
        {"same file hash as a queued download", "ed2k://|file|other.bin|10|" + hash + "|/",
         ErrorCode::DuplicateDownload, "The ED2K file " + hash + " is already being downloaded"},
        {"a name that climbs out stays inside",
         "ed2k://|file|..%2F..%2Fevil.bin|10|" + std::string(32, 'e') + "|/", ErrorCode::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.message.empty()) {
            expectError([&] { createTasks(engine, {c.link}, taskOptions(engine, {})); }, c.code, c.message);
            continue;
        }
        auto tasks = createTasks(engine, {c.link}, taskOptions(engine, {{"dir", dir.path().string()}}));
        ASSERT_EQ(tasks.size(), 1u);
        auto files = tasks[0]->files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(std::filesystem::path(files[0].path).parent_path(), dir.path());
    }
}

TEST_F(TaskFactoryTest, TaskOptionsKeepOnlyPerDownloadOptions) {
    auto options = taskOptions(
        engine, {{"max-concurrent-downloads", "3"}, {"split", "4"}, {"header", "A: 1"}, {"header", "B: 2"}});
    EXPECT_EQ(options->parent(), global);
    EXPECT_FALSE(options->contains("max-concurrent-downloads"));
    EXPECT_EQ(options->get("split"), "4");
    EXPECT_EQ(options->get("header"), "A: 1\nB: 2");
    expectError(
        [&] {
            taskOptions(engine, {{"no-such-option", "1"}});
        },
        ErrorCode::BadInput, "Unknown option --no-such-option");
}

TEST_F(TaskFactoryTest, AssignGid) {
    auto taken = test::FakeTask::make(engine);
    engine.addTask(taken);
    std::string takenText = formatGid(taken->gid);
    std::string upper = "ABCDEF0123456789";

    Options chosen(global);
    chosen.set("gid", upper);
    EXPECT_EQ(assignGid(engine, chosen), 0xabcdef0123456789u);
    EXPECT_FALSE(chosen.contains("gid"));

    struct Case {
        std::string gid;
        std::string message;
    } cases[] = {
        {"abcdef012345678", "Invalid GID abcdef012345678"},
        {"0000000000000000", "Invalid GID 0000000000000000"},
        {takenText, "GID " + takenText + " is already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gid);
        Options options(global);
        options.set("gid", c.gid);
        expectError([&] { assignGid(engine, options); }, ErrorCode::BadInput, c.message);
    }

    Options fresh(global);
    Gid gid = assignGid(engine, fresh);
    EXPECT_NE(gid, 0u);
    EXPECT_NE(gid, taken->gid);
}

const std::string twoFiles = R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)"
                             R"(<file name="one.bin"><url>http://127.0.0.1:1/one</url></file>)"
                             R"(<file name="two.bin"><url>http://127.0.0.1:1/two</url></file>)"
                             R"(</metalink>)";

TEST_F(TaskFactoryTest, ReaderAndSelectionErrorsPassThrough) {
    struct Case {
        const char* name;
        std::string document;
        OptionPairs options;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"not Metalink 4", "<metalink/>", {}, ErrorCode::MetalinkError, "Not a Metalink 4 document"},
        {"select-file beyond the files",
         twoFiles,
         {{"select-file", "1,3"}},
         ErrorCode::BadInput,
         "Invalid select-file entry 3 for 2 file(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { createMetalinkTasks(engine, c.document, taskOptions(engine, c.options)); }, c.code,
                    c.message);
    }
}

TEST_F(TaskFactoryTest, LocalFilesThatAreNotTorrentsAreReadAsMetalink) {
    std::string path = (dir / "list").string();
    test::writeFile(
        path, R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="/etc/passwd"/></metalink>)");
    for (const std::string& uri : {path, "file://" + path}) {
        SCOPED_TRACE(uri);
        expectError(
            [&] {
                createTasks(engine, {"http://127.0.0.1:1/dropped", uri}, taskOptions(engine, {}));
            },
            ErrorCode::MetalinkError, "Unsafe Metalink file name /etc/passwd");
    }
}

TEST_F(TaskFactoryTest, MetalinkEntriesBecomeHttpDownloads) {
    const std::string sha1(40, 'a');
    const std::string document =
        R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)"
        R"(<file name="one.bin"><url>http://127.0.0.1:1/one</url></file>)"
        R"(<file name="sub/two.bin"><hash type="SHA-1">)" +
        std::string(40, 'A') +
        R"(</hash><url priority="2">http://127.0.0.1:1/two-b</url><url priority="1">https://127.0.0.1:1/two-a</url></file>)"
        R"(<file name="three.bin"><url>sftp://127.0.0.1:1/three</url></file>)"
        R"(</metalink>)";
    struct Case {
        const char* name;
        std::string selectFile;
        std::vector<std::string> outs;
    } cases[] = {
        {"every file", "", {"one.bin", "sub/two.bin", "three.bin"}},
        {"chosen files", "3,2", {"sub/two.bin", "three.bin"}},
    };
    const std::string chosenGid = "00000000000000aa";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = taskOptions(engine, {{"gid", chosenGid}, {"out", "ignored.bin"}, {"split", "3"}});
        if (!c.selectFile.empty()) options->set("select-file", c.selectFile);
        auto tasks = createMetalinkTasks(engine, document, options);
        ASSERT_EQ(tasks.size(), c.outs.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            SCOPED_TRACE(c.outs[i]);
            EXPECT_TRUE(std::dynamic_pointer_cast<http::HttpTask>(tasks[i]));
            EXPECT_EQ(tasks[i]->options->parent(), global);
            EXPECT_EQ(tasks[i]->options->get("out"), c.outs[i]);
            EXPECT_EQ(tasks[i]->options->get("split"), "3");
            EXPECT_FALSE(tasks[i]->options->contains("select-file"));
            EXPECT_FALSE(tasks[i]->options->contains("gid"));
            EXPECT_EQ(tasks[i]->gid == 0xaa, i == 0);
            if (c.outs[i] == "sub/two.bin") {
                EXPECT_EQ(tasks[i]->options->get("checksum"), "sha-1=" + sha1);
                EXPECT_EQ(tasks[i]->uris(), (std::vector<std::string>{"https://127.0.0.1:1/two-a",
                                                                      "http://127.0.0.1:1/two-b"}));
            } else {
                EXPECT_FALSE(tasks[i]->options->contains("checksum"));
            }
        }
    }
}

}  // namespace
}  // namespace quarn
