#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "http/StateStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::LogCapture;
using test::TempDir;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StateStoreDirectoryTest, DefaultFollowsXdgThenHome) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"xdg", "/x/state", "/home/u", "/x/state/tovrell"},
        {"home", nullptr, "/home/u", "/home/u/.local/state/tovrell"},
        {"relative xdg ignored", "rel", "/home/u", "/home/u/.local/state/tovrell"},
        {"neither", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_STATE_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(defaultStateDir(), c.expected);
    }
}

TEST(StateStoreDirectoryTest, RootIsAbsolute) {
    TempDir dir;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ScopedEnv xdg("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
    EXPECT_EQ(StateStore("state").root(), (dir / "state").string());
    EXPECT_EQ(StateStore("/abs/dir").root(), "/abs/dir");
    EXPECT_EQ(StateStore("").root(), dir.path().string());
    std::filesystem::current_path(cwd);
}

TEST(StateStoreDirectoryTest, SubDirectoriesArePrivate) {
    TempDir dir;
    StateStore store((dir / "state").string());
    EXPECT_EQ(store.directory("bittorrent/torrents"), (dir / "state/bittorrent/torrents").string());
    for (const char* made : {"state", "state/bittorrent", "state/bittorrent/torrents"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

class ResumeStoreTest : public ::testing::Test {
protected:
    ResumeRecord record(Gid gid, std::string path) {
        return {gid,  "http://127.0.0.1/f",  std::move(path), "\"etag\"", "Sun, 06 Nov 1994 08:49:37 GMT",
                1000, {{0, 100}, {200, 300}}};
    }

    // Reads a column of the row of `gid` straight from the database file.
    std::string column(Gid gid, const char* name) {
        db::Statement row(store.database(), std::string("SELECT ") + name + " FROM downloads WHERE gid=?1");
        row.bindText(1, formatGid(gid));
        return row.step() ? row.columnText(0) : "<none>";
    }

    std::int64_t rows() {
        db::Statement count(store.database(), "SELECT count(*) FROM downloads");
        count.step();
        return count.columnInt64(0);
    }

    TempDir dir;
    StateStore store{(dir / "state").string()};
};

TEST_F(ResumeStoreTest, FirstLoadCreatesTheDatabase) {
    EXPECT_FALSE(store.loadResume(1));
    EXPECT_TRUE(std::filesystem::exists(dir / "state/stream/state.db"));
    EXPECT_EQ(rows(), 0);
}

TEST_F(ResumeStoreTest, RecordsRoundTrip) {
    auto saved = record(0xabcdef0123456789, "/dl/f.bin");
    store.saveResume(saved);
    auto loaded = store.loadResume(saved.gid);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->uri, saved.uri);
    EXPECT_EQ(loaded->path, saved.path);
    EXPECT_EQ(loaded->etag, saved.etag);
    EXPECT_EQ(loaded->lastModified, saved.lastModified);
    EXPECT_EQ(loaded->totalLength, 1000);
    EXPECT_EQ(loaded->completedRanges, saved.completedRanges);
    EXPECT_EQ(column(saved.gid, "completed_ranges"), "0-100,200-300");
    EXPECT_EQ(column(saved.gid, "completed_length"), "200");
    EXPECT_EQ(column(saved.gid, "gid"), "abcdef0123456789");
    EXPECT_TRUE(loaded->ownsFile);

    // An adopted file stays someone else's across runs.
    auto adopted = record(3, "/dl/adopted.bin");
    adopted.ownsFile = false;
    store.saveResume(adopted);
    ASSERT_TRUE(store.loadResume(3));
    EXPECT_FALSE(store.loadResume(3)->ownsFile);
    store.removeResume(3);

    auto empty = record(2, "/dl/g.bin");
    empty.completedRanges.clear();
    store.saveResume(empty);
    EXPECT_EQ(column(2, "completed_ranges"), "");
    EXPECT_EQ(column(2, "completed_length"), "0");
    ASSERT_TRUE(store.loadResume(2));
    EXPECT_TRUE(store.loadResume(2)->completedRanges.empty());

    store.removeResume(2);
    store.removeResume(2);
    EXPECT_FALSE(store.loadResume(2));
    EXPECT_TRUE(store.loadResume(saved.gid));
}

TEST_F(ResumeStoreTest, DatabaseWithoutOwnershipColumnIsUpgraded) {
    {
        db::Database old((dir / "old.db").string());
        old.exec(
            "CREATE TABLE downloads(gid TEXT PRIMARY KEY, uri TEXT NOT NULL, path TEXT NOT NULL, etag TEXT "
            "NOT "
            "NULL, last_modified TEXT NOT NULL, total_length INTEGER NOT NULL, completed_length INTEGER NOT "
            "NULL, "
            "completed_ranges TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()))");
        old.exec("INSERT INTO downloads VALUES('0000000000000001','u','/dl/x','','',10,5,'0-5',0)");
    }
    std::filesystem::create_directories(dir / "old/stream");
    std::filesystem::rename(dir / "old.db", dir / "old/stream/state.db");
    StateStore upgraded((dir / "old").string());
    auto row = upgraded.loadResume(1);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ownsFile);
    // Nothing tells which file an older row's ranges are in; from now on rows say.
    EXPECT_FALSE(row->file.known());
    EXPECT_TRUE(row->mark.empty());
    row->file = FileIdentity{5, 6, 7};
    upgraded.saveResume(*row);
    ASSERT_TRUE(upgraded.loadResume(1));
    EXPECT_EQ(upgraded.loadResume(1)->file, (FileIdentity{5, 6, 7}));
}

// The mark a download set on its file is read back for that file alone: a
// run of an older build that wrote the row since, for another file, leaves
// the column as it found it.
TEST_F(ResumeStoreTest, AFileMarkIsReadBackOnlyForItsFile) {
    auto saved = record(4, "/dl/marked.bin");
    saved.file = FileIdentity{5, 6, 0};
    saved.mark = "0123456789abcdef";
    store.saveResume(saved);
    ASSERT_TRUE(store.loadResume(4));
    EXPECT_EQ(store.loadResume(4)->mark, saved.mark);
    store.database().exec("UPDATE downloads SET inode=9 WHERE gid='" + formatGid(4) + "'");
    ASSERT_TRUE(store.loadResume(4));
    EXPECT_EQ(store.loadResume(4)->file, (FileIdentity{5, 9, 0}));
    EXPECT_TRUE(store.loadResume(4)->mark.empty());
}

// A row keeps the validators as the server sent them, a Last-Modified of any
// age with whether it may go into an If-Range, and with several mirrors each
// one's; a row of an older run, which kept a Last-Modified only when it was
// strong, reads as it did, and an older run reads the strong one alone.
TEST_F(ResumeStoreTest, ValidatorsAreKeptAsSent) {
    const std::string young = "Wed, 16 Dec 2026 23:00:00 GMT";
    struct Case {
        const char* name;
        std::string lastModified;
        bool strong;
        std::vector<MirrorValidators> mirrors;
        std::string oldColumn;  // what an older run reads
    };
    const Case cases[] = {
        {"a strong Last-Modified", young, true, {}, young},
        {"a young Last-Modified", young, false, {}, ""},
        {"none", "", false, {}, ""},
        {"mirrors of their own",
         young,
         false,
         {{"http://a.example/f", "W/\"x y\"", young, false},
          {"http://b.example/f", "\"b\"", "Sun, 06 Nov 1994 08:49:37 GMT", true},
          {"http://c.example/f", "", "", false}},
         ""},
    };
    Gid gid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++gid;
        auto saved = record(gid, "/dl/v" + std::to_string(gid));
        saved.lastModified = c.lastModified;
        saved.lastModifiedStrong = c.strong;
        saved.mirrors = c.mirrors;
        store.saveResume(saved);
        auto loaded = store.loadResume(gid);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->lastModified, c.lastModified);
        if (!c.lastModified.empty()) {
            EXPECT_EQ(loaded->lastModifiedStrong, c.strong);
        }
        ASSERT_EQ(loaded->mirrors.size(), c.mirrors.size());
        for (std::size_t i = 0; i < c.mirrors.size(); ++i) {
            EXPECT_EQ(loaded->mirrors[i].uri, c.mirrors[i].uri);
            EXPECT_EQ(loaded->mirrors[i].etag, c.mirrors[i].etag);
            EXPECT_EQ(loaded->mirrors[i].lastModified, c.mirrors[i].lastModified);
            EXPECT_EQ(loaded->mirrors[i].lastModifiedStrong, c.mirrors[i].lastModifiedStrong);
        }
        EXPECT_EQ(column(gid, "last_modified"), c.oldColumn);
    }

    // A row an older run wrote: its Last-Modified was kept because it was strong.
    store.database().exec(
        "INSERT INTO downloads(gid,uri,path,etag,last_modified,total_length,completed_length,"
        "completed_ranges) VALUES('00000000000000ff','u','/dl/older','','" +
        young + "',10,5,'0-5')");
    auto older = store.loadResume(0xff);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->lastModified, young);
    EXPECT_TRUE(older->lastModifiedStrong);
    EXPECT_TRUE(older->mirrors.empty());
}

TEST_F(ResumeStoreTest, StoredUriCarriesNoCredentials) {
    auto saved = record(4, "/dl/secret.bin");
    saved.uri = "http://user:s3cret@127.0.0.1:8080/f?token=abc";
    store.saveResume(saved);
    EXPECT_EQ(column(4, "uri"), "http://127.0.0.1:8080/f");
}

TEST_F(ResumeStoreTest, OneRowPerPathAndPerGid) {
    store.saveResume(record(1, "/dl/same"));
    store.saveResume(record(2, "/dl/same"));
    EXPECT_FALSE(store.loadResume(1));
    EXPECT_TRUE(store.loadResume(2));

    store.database().exec("UPDATE downloads SET updated_at=1");
    auto changed = record(2, "/dl/same");
    changed.completedRanges = {{0, 500}};
    store.saveResume(changed);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(store.loadResume(2)->completedRanges, changed.completedRanges);
    EXPECT_GT(std::stoll(column(2, "updated_at")), 1);
}

// A row is found however the path was typed, and directories that share a
// file name never share (or delete) each other's rows.
// The store keeps its statements between calls; each must be ready again and
// hold no snapshot, or a row another process wrote meanwhile would be missed.
TEST_F(ResumeStoreTest, KeptStatementsSeeWhatAnotherConnectionWrote) {
    const std::string path = (dir / "f.bin").string();
    StateStore other{(dir / "state").string()};
    auto ranges = [](const std::optional<ResumeRecord>& row) {
        return row ? row->completedRanges : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, -1}};
    };
    for (std::int64_t end : {100, 200, 300}) {
        SCOPED_TRACE(end);
        auto row = record(5, path);
        row.completedRanges = {{0, end}};
        other.saveResume(row);
        EXPECT_EQ(ranges(store.loadResume(5)), ranges(row));
        EXPECT_EQ(ranges(store.loadResumeByPath(path)), ranges(row));
        row.completedRanges = {{0, end + 1}};
        store.saveResume(row);
        EXPECT_EQ(ranges(other.loadResume(5)), ranges(row));
    }
    other.removeResume(5);
    EXPECT_FALSE(store.loadResume(5));
    EXPECT_FALSE(store.loadResumeByPath(path));
}

// A row queued for the open of a file is not stored once its download's row
// was deleted in the meantime: the download was removed.
TEST_F(ResumeStoreTest, QueuedSaveAfterADeletionStoresNothing) {
    std::atomic<std::uint64_t> epoch{3};
    store.saveResume(record(5, (dir / "a.bin").string()), epoch, 3);
    EXPECT_EQ(rows(), 1);
    ++epoch;
    store.removeResume(5);
    store.saveResume(record(5, (dir / "a.bin").string()), epoch, 3);
    EXPECT_EQ(rows(), 0);
}

TEST_F(ResumeStoreTest, RowsAreKeyedByTheAbsolutePath) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "a");
    std::filesystem::current_path(dir / "a");
    store.saveResume(record(1, "./f.bin"));
    store.saveResume(record(2, (dir / "b/f.bin").string()));
    store.saveResume(record(3, "../c/./x/../f.bin"));
    std::filesystem::current_path(cwd);

    struct Case {
        const char* name;
        std::string path;
        Gid gid;
    };
    const Case cases[] = {
        {"relative then absolute", (dir / "a/f.bin").string(), 1},
        {"same name in another directory", (dir / "b/f.bin").string(), 2},
        {"dots removed", (dir / "c/f.bin").string(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = store.loadResumeByPath(c.path);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->gid, c.gid);
        EXPECT_EQ(row->path, c.path);
    }
    EXPECT_EQ(rows(), 3);
}

TEST_F(ResumeStoreTest, MalformedRangesMakeTheRowUnusableSilently) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> expected;
    } cases[] = {
        {"0-10,5-20", std::nullopt},
        {"10-5", std::nullopt},
        {"1-2-3", std::nullopt},
        {"x-5", std::nullopt},
        {"5", std::nullopt},
        {"5-5", std::nullopt},
        {"-1-5", std::nullopt},
        {"0-10,10-20", {{{0, 10}, {10, 20}}}},
        {" 0-10 , ,20-30", {{{0, 10}, {20, 30}}}},
    };
    store.saveResume(record(7, "/dl/f"));
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        db::Statement(store.database(), "UPDATE downloads SET completed_ranges=?1")
            .bindText(1, c.text)
            .step();
        auto loaded = store.loadResume(7);
        EXPECT_EQ(loaded.has_value(), c.expected.has_value());
        if (loaded && c.expected) {
            EXPECT_EQ(loaded->completedRanges, *c.expected);
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

// A torrent's claimed names belong to the torrent in one directory, however
// that directory was spelled; a later record of a file replaces the earlier
// one. A lookup gives those of the directory first, then those of others
// (a directory moved or reached by another path), each with the identity of
// its file.
TEST_F(ResumeStoreTest, TorrentClaimsArePerTorrentAndDirectory) {
    using Names = std::map<std::int32_t, std::pair<std::string, std::string>>;
    // The first record of each file, as a download takes them.
    auto names = [&](const std::string& hash, const std::string& directory) {
        Names found;
        for (const auto& claim : store.torrentClaims(hash, directory))
            found.emplace(claim.index, std::pair{claim.asked, claim.name});
        return found;
    };
    const std::string out = (dir / "out").string();
    const std::string other = (dir / "other").string();
    store.recordTorrentClaims("aa", out, {{0, "x.bin", "x.bin"}, {2, "y.bin", "y.bin"}});
    store.recordTorrentClaims("aa", out + "/./", {{2, "y.bin", "y.1.bin", 8, 77, 123456789}});
    store.recordTorrentClaims("bb", out, {{0, "x.bin", "x.1.bin"}});
    store.recordTorrentClaims("aa", other, {{0, "x.bin", "x.2.bin"}, {3, "z.bin", "z.bin"}});

    EXPECT_EQ(names("aa", out),
              (Names{{0, {"x.bin", "x.bin"}}, {2, {"y.bin", "y.1.bin"}}, {3, {"z.bin", "z.bin"}}}));
    EXPECT_EQ(names("aa", other),
              (Names{{0, {"x.bin", "x.2.bin"}}, {2, {"y.bin", "y.1.bin"}}, {3, {"z.bin", "z.bin"}}}));
    EXPECT_EQ(names("bb", out), (Names{{0, {"x.bin", "x.1.bin"}}}));
    bool identified = false;
    for (const auto& claim : store.torrentClaims("aa", out))
        if (claim.index == 2) identified = claim.device == 8 && claim.inode == 77 && claim.born == 123456789;
    EXPECT_TRUE(identified);
    store.forgetTorrentClaims("aa", out, {2});
    EXPECT_EQ(names("aa", out), (Names{{0, {"x.bin", "x.bin"}}, {3, {"z.bin", "z.bin"}}}));
    store.forgetTorrentClaims("aa", out);
    EXPECT_EQ(names("aa", out), (Names{{0, {"x.bin", "x.2.bin"}}, {3, {"z.bin", "z.bin"}}}));
    EXPECT_EQ(names("bb", out).size(), 1u);
}

TEST(ResumeStoreFailureTest, UnopenableDatabaseIsLoggedAndSurvived) {
    TempDir dir;
    // "stream" is a file, so neither the directory nor the database can be made.
    std::filesystem::create_directories(dir / "state");
    test::writeFile(dir / "state/stream", "");
    StateStore store((dir / "state").string());
    LogCapture log;
    store.saveResume({1, "u", "p", "", "", 0, {}});
    EXPECT_FALSE(store.loadResume(1));
    store.removeResume(1);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("Could not save resume data: Cannot open ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1].rfind("Resume data unavailable: ", 0), 0u) << messages[1];
    EXPECT_EQ(messages[2].rfind("Could not remove resume data: ", 0), 0u) << messages[2];

    // Once the obstacle is gone, the next call opens the database.
    std::filesystem::remove(dir / "state/stream");
    store.saveResume({1, "u", "p", "", "", 0, {}});
    EXPECT_TRUE(store.loadResume(1));
}

}  // namespace
}  // namespace quarn
