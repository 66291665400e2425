/*
 * These tests check a store that keeps each download's rows in a shared SQLite file, state.db, in
 * its directory, next to a per-download folder at tasks/<gid>. A Store is opened for one gid,
 * writable or with ReadOnly, and every change is checked through its own load calls. Two helpers
 * reach the file directly through sqlite3: one seeds older, unversioned or newer layouts before a
 * Store opens, and one counts rows in tables the Store has no reader for. The cases cover task and
 * track round trips, claiming, identity and manifest bindings, selections, segment order, layout
 * versions and discard.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Error.h"
#include "media/Store.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The download id that the tests open Stores with; it also names the folder under tasks/ that the
// layout and discard cases watch.
constexpr const char* kGid = "0123456789abcdef";

// Every field is derived from the arguments so that rows can be told apart after a reload: track
// "v" with number 2 gives start 4000, bytes 1002, path "/cache/v2" and digest "d2".
SegmentRecord segment(std::int64_t period, const std::string& track, std::int64_t number) {
    SegmentRecord s;
    s.period = period;
    s.track = track;
    s.number = number;
    s.start = number * 2000;
    s.duration = 2000;
    s.path = "/cache/" + track + std::to_string(number);
    s.type = "video";
    s.hls = true;
    s.bytes = 1000 + number;
    s.digest = "d" + std::to_string(number);
    return s;
}

// Runs SQL on the database file beside the store, as an older or newer
// program would have left it.
void prepareDatabase(const fs::path& dir, const std::string& sql) {
    // The folder has to exist before sqlite3_open is asked for a file inside it.
    fs::create_directories(dir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "state.db").c_str(), &db), SQLITE_OK);
    // A failed ASSERT here only returns from this helper, not from the calling test, so the SQL
    // error text is streamed to make the failure readable.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

void writeNested(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, content);
}

// Returns -1 when the statement cannot be prepared, for example when the table does not exist, so
// a missing table never reads as an empty one. Table names come only from the tests' own
// constants.
std::int64_t count(const fs::path& dir, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "state.db").c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return n;
}

TEST(MediaStore, TaskRowAndTracksRoundTripWithTracksInIdOrder) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    TaskRecord missing;
    missing.message = "kept";
    // With no row for the gid, loadTask reports false and leaves every field of the record as the
    // caller set it.
    EXPECT_FALSE(store.loadTask(missing));
    EXPECT_EQ(missing.message, "kept");

    TaskRecord record;
    record.state = "downloading";
    record.protocol = "hls";
    record.path = "/out/show.mp4";
    record.live = true;
    record.duration = 60000;
    record.completedDuration = 4000;
    record.downloaded = 12345;
    store.saveTask(record);
    store.saveTracks({{"v2", "video", "", "avc1", 1280, 720, 3000000, true, 25.0},
                      {"a1", "audio", "en", "mp4a", 0, 0, 128000, false, 0}});

    TaskRecord loaded;
    // A second, read-only Store on the same directory must see what the writable one saved. Tracks
    // come back sorted by id, so "a1" comes before "v2" even though they were saved in the
    // opposite order.
    ASSERT_TRUE(Store(dir.path().string(), kGid, Store::ReadOnly{}).loadTask(loaded));
    EXPECT_EQ(loaded.state, "downloading");
    EXPECT_EQ(loaded.path, "/out/show.mp4");
    EXPECT_TRUE(loaded.live);
    EXPECT_EQ(loaded.completedDuration, 4000);
    EXPECT_EQ(loaded.downloaded, 12345);
    ASSERT_EQ(loaded.tracks.size(), 2u);
    EXPECT_EQ(loaded.tracks[0].id, "a1");
    EXPECT_EQ(loaded.tracks[1].id, "v2");
    EXPECT_EQ(loaded.tracks[1].width, 1280);
    EXPECT_TRUE(loaded.tracks[1].selected);
    EXPECT_EQ(loaded.tracks[1].frameRate, 0);
}

// A run claims its download before its cache folder gets a file; a run of a
// download that has rows (resumed, or another process making it) changes
// nothing by its claim.
TEST(MediaStore, AClaimNamesANewDownloadAndLeavesAnExistingOneAsItIs) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    TaskRecord fresh;
    fresh.state = "probing";
    fresh.path = "/out/show.mp4";
    fresh.protocol = "hls";
    // On a store with no rows, claim writes the task, ties the output path to this gid and records
    // the identity in one step. Binding that same identity afterwards therefore reports no change.
    store.claim(fresh, "source");
    EXPECT_EQ(store.gidsWriting("/out/show.mp4"), std::vector<std::string>{kGid});
    EXPECT_EQ(store.loadIdentity(), "source");
    EXPECT_FALSE(store.bindIdentity("source"));

    TaskRecord recording = fresh;
    recording.state = "finalizing";
    recording.downloaded = 5000;
    store.saveTask(recording);
    store.saveSegment(segment(0, "v", 1));
    // The download now has rows, so this claim with another identity must leave the state, byte
    // count, identity and segment exactly as they were.
    store.claim(fresh, "another source");
    TaskRecord loaded;
    ASSERT_TRUE(store.loadTask(loaded));
    EXPECT_EQ(loaded.state, "finalizing");
    EXPECT_EQ(loaded.downloaded, 5000);
    EXPECT_EQ(store.loadIdentity(), "source");
    EXPECT_EQ(store.loadSegments().size(), 1u);
}

TEST(MediaStore, IdentityChangeDropsSegmentsSelectionsAndManifestsButNotTracks) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    store.saveTask(TaskRecord{});
    store.saveTracks({{"v", "video"}});
    // A first binding on an empty identity reports false, and so does repeating the same identity.
    EXPECT_FALSE(store.bindIdentity("first"));
    EXPECT_FALSE(store.bindIdentity("first"));
    store.saveSegment(segment(0, "v", 1));
    store.bindSelection(0, "video", "rep-a");
    EXPECT_FALSE(store.checkManifest("0:m3u8", "aaa"));

    // Only a different identity reports true. It clears segments, selections and manifests, while
    // the track and the task row survive.
    EXPECT_TRUE(store.bindIdentity("second"));
    EXPECT_TRUE(store.loadSegments().empty());
    EXPECT_EQ(count(dir.path(), "media_selections"), 0);
    EXPECT_EQ(count(dir.path(), "media_manifests"), 0);
    EXPECT_EQ(count(dir.path(), "media_tracks"), 1);
    EXPECT_EQ(count(dir.path(), "media_tasks"), 1);
}

TEST(MediaStore, IdentityChangeWithPendingPublicationIsRefusedAndKeepsTheOldIdentity) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    store.bindIdentity("first");
    store.saveSegment(segment(0, "v", 1));
    // The staging path follows the pattern output + "." + gid + ".media-partial", the same one the
    // discard test treats as the download's own staging file.
    store.savePublication({"/out/a.mp4", "/out/a.mp4." + std::string(kGid) + ".media-partial", "abc", 10});
    try {
        store.bindIdentity("second");
        FAIL() << "identity changed under a pending publication";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot change media selection while output publication is pending");
    }
    // The refused change left the identity at "first", so binding "first" again is not a change,
    // and the segment is still there.
    EXPECT_FALSE(store.bindIdentity("first"));
    EXPECT_EQ(store.loadSegments().size(), 1u);
}

TEST(MediaStore, ManifestDigestChangeDropsEverySegmentOfTheDownloadOnly) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    // Two gids share one state.db, which shows that a reset for one download leaves the other's
    // rows alone.
    Store other(dir.path().string(), "fedcba9876543210");
    other.saveSegment(segment(0, "v", 1));
    store.saveSegment(segment(0, "v", 1));
    store.bindSelection(0, "video", "rep");
    // Each manifest key keeps its own digest. The first sight of a key and a repeat of the same
    // digest both report false, and only a new digest for a known key ("ccc" after "aaa") reports
    // true and drops that gid's segments and selections.
    EXPECT_FALSE(store.checkManifest("0:m3u8", "aaa"));
    EXPECT_FALSE(store.checkManifest("1:m3u8", "bbb"));
    EXPECT_FALSE(store.checkManifest("0:m3u8", "aaa"));
    EXPECT_EQ(store.loadSegments().size(), 1u);
    EXPECT_TRUE(store.checkManifest("0:m3u8", "ccc"));
    EXPECT_TRUE(store.loadSegments().empty());
    EXPECT_EQ(count(dir.path(), "media_selections"), 0);
    EXPECT_EQ(other.loadSegments().size(), 1u);
}

TEST(MediaStore, SelectionOfAPeriodAndTypeIsBoundOnce) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    store.bindSelection(0, "video", "rep-a");
    // Binding the same representation again is a no-op. A different type or a different period
    // makes a separate row, which gives 3 rows in total.
    store.bindSelection(0, "video", "rep-a");
    store.bindSelection(0, "audio", "rep-b");
    store.bindSelection(30000, "video", "rep-c");
    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception type. The count afterwards shows that the refused binding wrote nothing.
    EXPECT_THROW(
        {
            try {
                store.bindSelection(0, "video", "rep-c");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "The selected media representation changed while resuming");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(count(dir.path(), "media_selections"), 3);
}

TEST(MediaStore, SegmentsComeBackInPeriodTrackNumberOrder) {
    TempDir dir;
    Store store(dir.path().string(), kGid);
    store.saveSegment(segment(10000, "a", 1));
    store.saveSegment(segment(0, "v", 2));
    store.saveSegment(segment(0, "a", 7));
    store.saveSegment(segment(0, "v", 1));
    // This row has the same period, track and number as an earlier one, so it replaces that row
    // instead of adding a fifth. Sorted by (period, track, number), the order is (0,a,7), (0,v,1),
    // (0,v,2) with bytes 99, then (10000,a,1).
    auto replaced = segment(0, "v", 2);
    replaced.bytes = 99;
    store.saveSegment(replaced);
    auto segments = store.loadSegments();
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].track, "a");
    EXPECT_EQ(segments[1].number, 1);
    EXPECT_EQ(segments[2].bytes, 99);
    EXPECT_EQ(segments[3].period, 10000);
    EXPECT_TRUE(segments[0].hls);
}

// Each case seeds state.db with a layout and a file in the gid's folder, then opens a Store.
// Versions 3 and unversioned media tables are older and get wiped. Version 5 is newer and refuses
// both writable and read-only opening, and touches nothing.
TEST(MediaStore, LayoutVersions) {
    struct Case {
        const char* name;
        const char* sql;
        bool refused;
        bool wiped;
    };
    const Case cases[] = {
        {"new file", "", false, false},
        {"older layout",
         "CREATE TABLE media_tasks(gid TEXT); INSERT INTO media_tasks VALUES('x'); "
         "PRAGMA user_version=3;",
         false, true},
        {"unversioned media tables",
         "CREATE TABLE media_tasks(gid TEXT); INSERT INTO media_tasks VALUES('x');", false, true},
        {"newer layout",
         "CREATE TABLE media_tasks(gid TEXT); INSERT INTO media_tasks VALUES('x'); "
         "PRAGMA user_version=5;",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        prepareDatabase(dir.path(), c.sql);
        // The seeded segment file makes a wipe visible: it survives only when nothing was wiped.
        writeNested(dir / "tasks" / kGid / "seg", "data");
        if (c.refused) {
            try {
                Store store(dir.path().string(), kGid);
                ADD_FAILURE() << "opened";
            } catch (const Error& e) {
                EXPECT_EQ(e.code, ErrorCode::FileIoError);
                EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
            }
            EXPECT_THROW(Store(dir.path().string(), kGid, Store::ReadOnly{}), Error);
            EXPECT_TRUE(fs::exists(dir / "tasks" / kGid / "seg"));
            EXPECT_EQ(count(dir.path(), "media_tasks"), 1);
            continue;
        }
        Store store(dir.path().string(), kGid);
        EXPECT_EQ(fs::exists(dir / "tasks" / kGid / "seg"), !c.wiped);
        // In every accepted case media_tasks ends up empty: the wipe removes the seeded 'x' row,
        // and a new file starts with empty tables. The store must still accept writes afterwards.
        EXPECT_EQ(count(dir.path(), "media_tasks"), 0);
        store.saveSegment(segment(0, "v", 1));
        EXPECT_EQ(store.loadSegments().size(), 1u);
    }
}

TEST(MediaStore, OpeningAgainInTheSameProcessNeverEmptiesTheDatabase) {
    TempDir dir;
    Store first(dir.path().string(), kGid);
    first.saveSegment(segment(0, "v", 1));
    // Another program run's leftovers under the same version stay untouched,
    // and the schema script is not run again while a writer holds the lock.
    sqlite3* db = nullptr;
    sqlite3_open((dir / "state.db").c_str(), &db);
    // BEGIN IMMEDIATE takes the write lock on the file. A read-only open must then still succeed
    // and must not rerun the schema or empty the table.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    Store second(dir.path().string(), kGid, Store::ReadOnly{});
    EXPECT_EQ(second.loadSegments().size(), 1u);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // After the lock is released, a writable reopen under the same version keeps the segment.
    Store third(dir.path().string(), kGid);
    EXPECT_EQ(third.loadSegments().size(), 1u);
}

TEST(MediaStore, ReaderOfAFileWithoutMediaTablesFindsNothing) {
    TempDir dir;
    prepareDatabase(dir.path(), "CREATE TABLE other(x);");
    // Opening read-only over a file that lacks the media tables does not throw, and every loader
    // reports nothing.
    Store reader(dir.path().string(), kGid, Store::ReadOnly{});
    TaskRecord record;
    EXPECT_FALSE(reader.loadTask(record));
    EXPECT_TRUE(reader.loadSegments().empty());
    EXPECT_FALSE(reader.loadPublication());
}

TEST(MediaStore, DiscardRemovesRowsFolderAndOnlyItsOwnStagingFile) {
    struct Case {
        const char* name;
        bool ownStaging;
    };
    // The publication records either the download's own staging name or an unrelated file. Discard
    // may delete only the first, and the foreign file must always survive.
    for (const Case& c : {Case{"own staging file", true}, Case{"altered staging path", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string output = (dir / "out.mp4").string();
        const std::string own = output + "." + kGid + ".media-partial";
        const std::string foreign = (dir / "precious.bin").string();
        test::writeFile(own, "staged");
        test::writeFile(foreign, "keep me");
        writeNested(dir / "media" / "tasks" / kGid / "seg", "data");
        {
            // The scope closes this Store before the static discard runs on the same directory.
            Store store((dir / "media").string(), kGid);
            store.saveTask(TaskRecord{});
            store.saveSegment(segment(0, "v", 1));
            store.savePublication({output, c.ownStaging ? own : foreign, "x", 6});
        }
        Store::discard((dir / "media").string(), kGid);
        EXPECT_EQ(fs::exists(own), !c.ownStaging);
        EXPECT_TRUE(fs::exists(foreign));
        EXPECT_FALSE(fs::exists(dir / "media" / "tasks" / kGid));
        EXPECT_EQ(count(dir / "media", "media_tasks"), 0);
        EXPECT_EQ(count(dir / "media", "media_segments"), 0);
        EXPECT_EQ(count(dir / "media", "media_publication"), 0);
    }
}

TEST(MediaStore, DiscardOfAMissingDatabaseRemovesTheFolder) {
    TempDir dir;
    writeNested(dir / "tasks" / kGid / "seg", "data");
    // Without a state.db, discard still removes the folder and does not create the database file.
    Store::discard(dir.path().string(), kGid);
    EXPECT_FALSE(fs::exists(dir / "tasks" / kGid));
    EXPECT_FALSE(fs::exists(dir / "state.db"));
    // A gid of ".." would point the folder path at the parent, so it is rejected, and the
    // directory is still there afterwards.
    EXPECT_THROW(Store::discard(dir.path().string(), ".."), std::runtime_error);
    EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace quarn::media
