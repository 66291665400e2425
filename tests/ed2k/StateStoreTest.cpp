/*
 * Tests for the ED2K state store: each test opens a StateStore on a database under a temporary
 * directory and checks what it writes and reads back. Many tests also open the same file with a
 * raw db::Database, either to read the stored rows directly or to plant rows or versions the store
 * must cope with. The helpers build the database path, read single values, search captured log
 * lines and make a sample download whose part flags match its size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/Database.h"
#include "ed2k/StateStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

using test::LogCapture;
using test::TempDir;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Length of one part, used to count the parts of a download. The progress cases below also rely on
// it not being a multiple of 16 KiB: it leaves a 12'288-byte last block.
constexpr std::int64_t part = 9'728'000;

// Puts the database in an "ed2k" subdirectory, so placing a plain file at that name makes the
// store unavailable.
std::string dbPath(const TempDir& dir) {
    return (dir / "ed2k" / "state.db").string();
}

// Returns the first column of the first row, or -1 when the query yields no row.
std::int64_t scalar(db::Database& db, const std::string& sql) {
    db::Statement row(db, sql);
    return row.step() ? row.columnInt64(0) : -1;
}

bool hasMessage(const LogCapture& log, const std::string& text) {
    auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Every sample has the same 16-byte hash, so samples of equal size count as the same file. The
// part flags start all clear, one per started part: 30'000 gives 1, 2 * part + 10 gives 3, and 0
// gives none.
StateStore::Download sample(Gid gid, std::int64_t size) {
    StateStore::Download d;
    d.gid = gid;
    d.fileHash = std::string(16, '\x5a');
    d.fileSize = size;
    d.link = "ed2k://|file|a.bin|" + std::to_string(size) + "|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A|/";
    d.path = "/downloads/a.bin";
    d.modifiedTime = 1700000000;
    d.sharingTime = 42;
    d.parts.assign(static_cast<std::size_t>((size + part - 1) / part), false);
    return d;
}

// The first load creates and stores a 16-byte user hash, and reopening the same file returns it
// again. The two fixed byte values at offsets 5 and 14 are checked as they are, without decoding
// them.
TEST(Ed2kStateStoreTest, FreshDirectoryGetsSchemaAndOneUserHashKeptAcrossRuns) {
    TempDir dir, other;
    std::string hash;
    {
        StateStore store(dbPath(dir));
        ASSERT_TRUE(store.isOpen());
        hash = store.loadUserHash();
        ASSERT_EQ(hash.size(), 16u);
        EXPECT_EQ(static_cast<unsigned char>(hash[5]), 0x0E);
        EXPECT_EQ(static_cast<unsigned char>(hash[14]), 0x6F);
        EXPECT_EQ(store.readMeta("client_hash"), hash);
    }
    db::Database raw(dbPath(dir));
    // The schema version must be 2 and all six tables must exist after a fresh open.
    EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 2);
    EXPECT_EQ(scalar(raw,
                     "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                     "('meta','servers','credits','source_seeds','downloads','download_pieces')"),
              6);
    EXPECT_EQ(StateStore(dbPath(dir)).loadUserHash(), hash);
    // A second state directory never shares the identity.
    EXPECT_NE(StateStore(dbPath(other)).loadUserHash(), hash);
}

// Lengths just below and above 16, and zero, each cause a new hash to be generated and written
// back in place of the stored one.
TEST(Ed2kStateStoreTest, UserHashOfWrongLengthIsReplaced) {
    for (std::size_t length : {0u, 15u, 17u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        StateStore store(dbPath(dir));
        store.writeMeta("client_hash", std::string(length, '\x01'));
        auto hash = store.loadUserHash();
        ASSERT_EQ(hash.size(), 16u);
        EXPECT_EQ(store.readMeta("client_hash"), hash);
    }
}

// Both an older and a newer version count as unknown. The store resets the database, which drops
// data from every table, and stamps version 2 again.
TEST(Ed2kStateStoreTest, UnknownSchemaVersionIsReset) {
    for (int version : {1, 3}) {
        SCOPED_TRACE(version);
        TempDir dir;
        {
            StateStore store(dbPath(dir));
            store.writeMeta("kad_state", "routing");
            store.saveCredits({{std::string(16, 'c'), 1, 2}});
            // The version is changed through a second connection while the store is still open, so
            // the store sees it only on the next open.
            db::Database(dbPath(dir)).exec("PRAGMA user_version=" + std::to_string(version));
        }
        LogCapture log(log::Level::Warn);
        StateStore store(dbPath(dir));
        EXPECT_TRUE(
            hasMessage(log, "Resetting ED2K state of unknown schema version " + std::to_string(version)));
        EXPECT_EQ(store.readMeta("kad_state"), "");
        EXPECT_TRUE(store.loadCredits().empty());
        db::Database raw(dbPath(dir));
        EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 2);
    }
}

// The value contains NUL bytes, so this also checks that meta values are stored as binary and are
// not cut off. No warning may be logged on reopen.
TEST(Ed2kStateStoreTest, CurrentVersionIsKeptAsItIs) {
    TempDir dir;
    StateStore(dbPath(dir)).writeMeta("kad_state", std::string("\0\1\2", 3));
    LogCapture log(log::Level::Warn);
    EXPECT_EQ(StateStore(dbPath(dir)).readMeta("kad_state"), std::string("\0\1\2", 3));
    EXPECT_TRUE(log.messages().empty());
}

// Credits are keyed by user hash: saving a2 replaces a, and b, which is absent from the second
// save, remains. The loaded list is sorted because the test does not rely on the load order.
TEST(Ed2kStateStoreTest, CreditsAreUpsertedAndOthersKept) {
    TempDir dir;
    StateStore store(dbPath(dir));
    StateStore::Credit a{std::string(16, 'a'), 100, 5}, b{std::string(16, 'b'), 0, 7};
    store.saveCredits({a, b});
    StateStore::Credit a2{a.userHash, 300, 9};
    store.saveCredits({a2});
    auto credits = store.loadCredits();
    std::sort(credits.begin(), credits.end(), [](auto& x, auto& y) { return x.userHash < y.userHash; });
    EXPECT_EQ(credits, (std::vector<StateStore::Credit>{a2, b}));
}

// Only whole 16 KiB blocks are kept. Each part that is not complete gets a row holding one bit per
// block, most significant bit first, plus the part length. Completed parts go into the download's
// bitfield and get no piece row.
TEST(Ed2kStateStoreTest, DownloadProgressRoundTrips) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::vector<bool> parts;  // empty: all clear
        Ranges saved;
        Ranges loaded;
        std::string partsBlob;
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> pieceRows;
    };
    const std::string zero(1, '\0');
    // In the last case, part 0 has 594 blocks and the range starts at its short block 593, which
    // is bit 0x40 of byte 74. Block 0 of part 1 is 0x80. The two are joined back into one range on
    // load. Part 2 is flagged complete, giving 0x20, and has no row.
    const Case cases[] = {
        {"partial last block is not recorded",
         30'000,
         {},
         {{0, 16'384}, {16'384, 20'000}},
         {{0, 16'384}},
         zero,
         {{0, 30'000, "\x80"}}},
        {"whole short last block",
         30'000,
         {},
         {{16'384, 30'000}},
         {{16'384, 30'000}},
         zero,
         {{0, 30'000, "\x40"}}},
        {"adjacent blocks merge",
         100'000,
         {},
         {{0, 16'384}, {16'384, 32'768}},
         {{0, 32'768}},
         zero,
         {{0, 100'000, "\xc0"}}},
        {"exactly one part", part, {true}, {}, {}, "\x80", {}},
        {"empty file", 0, {}, {}, {}, "", {}},
        {"blocks touching across parts merge",
         2 * part + 10,
         {false, false, true},
         {{part - 12'288, part + 16'384}},
         {{part - 12'288, part + 16'384}},
         "\x20",
         {{0, part, std::string(74, '\0') + "\x40"}, {1, part, "\x80" + std::string(74, '\0')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StateStore store(dbPath(dir));
        auto download = sample(0x1234, c.size);
        if (!c.parts.empty()) download.parts = c.parts;
        download.ranges = c.saved;
        store.saveDownload(download);

        db::Database raw(dbPath(dir));
        // The GID is stored as 16 zero-padded hex digits, so 0x1234 becomes '0000000000001234'.
        db::Statement row(raw, "SELECT bitfield, paused FROM downloads WHERE gid='0000000000001234'");
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.columnBlob(0), c.partsBlob);
        EXPECT_EQ(row.columnInt64(1), 0);
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> rows;
        db::Statement pieces(raw,
                             "SELECT piece_index, piece_length, bitfield FROM download_pieces ORDER BY 1");
        while (pieces.step())
            rows.emplace_back(pieces.columnInt64(0), pieces.columnInt64(1), pieces.columnBlob(2));
        EXPECT_EQ(rows, c.pieceRows);

        auto loaded = store.loadDownload(0x1234);
        ASSERT_TRUE(loaded);
        auto expected = download;
        // The loaded download must equal the saved one except for its ranges, which appear rounded
        // down to whole blocks and merged.
        expected.ranges = c.loaded;
        EXPECT_EQ(*loaded, expected);
    }
}

// The file a download left at its path comes back after a restart; a row
// saved by an older run, in a database without those columns, loads with
// none recorded and takes one once saved again.
TEST(Ed2kStateStoreTest, TheLeftFileRoundTripsAndOlderRowsHaveNone) {
    TempDir dir;
    {
        // Creates the downloads table without the left-file columns and already stamps version 2.
        // The store therefore has to accept this table without resetting it.
        std::filesystem::create_directories(dir / "ed2k");
        db::Database old(dbPath(dir));
        old.exec(
            "CREATE TABLE downloads(gid TEXT PRIMARY KEY, file_hash BLOB NOT NULL, file_size INTEGER NOT NULL, "
            "link TEXT NOT NULL, path TEXT NOT NULL, modified_time INTEGER NOT NULL, paused INTEGER NOT NULL, "
            "complete INTEGER NOT NULL, sharing_time INTEGER NOT NULL CHECK(sharing_time >= 0), bitfield BLOB "
            "NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
            "INSERT INTO downloads(gid, file_hash, file_size, link, path, modified_time, paused, complete, "
            "sharing_time, bitfield) VALUES('0000000000001234', zeroblob(16), 30000, '', '/downloads/a.bin', "
            "1700000000, 0, 0, 42, x'00');"
            "PRAGMA user_version=2;");
    }
    StateStore store(dbPath(dir));
    auto older = store.loadDownload(0x1234);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->path, "/downloads/a.bin");
    EXPECT_EQ(older->left, LeftFile{});

    auto download = sample(0x1234, 30'000);
    // These LeftFile values are arbitrary and only checked for an exact round trip.
    download.left = {{2049, 131, 1700000000123456789}, 30'000, 1700000001000000007, true};
    store.saveDownload(download);
    EXPECT_EQ(StateStore(dbPath(dir)).loadDownload(0x1234), download);
}

TEST(Ed2kStateStoreTest, MalformedPieceRowsAreIgnored) {
    TempDir dir;
    StateStore store(dbPath(dir));
    auto download = sample(7, 30'000);
    download.ranges = {{0, 16'384}};
    store.saveDownload(download);
    {
        db::Database raw(dbPath(dir));
        // Index -1, length 0 and index 2 are each invalid for a 30'000-byte file, which has only
        // part 0. Loading must skip them and keep the valid row.
        raw.exec(
            "INSERT INTO download_pieces VALUES('0000000000000007', -1, 30000, x'ff');"
            "INSERT INTO download_pieces VALUES('0000000000000007', 1, 0, x'ff');"
            "INSERT INTO download_pieces VALUES('0000000000000007', 2, 30000, x'ff');");
    }
    auto loaded = store.loadDownload(7);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ranges, (Ranges{{0, 16'384}}));
}

TEST(Ed2kStateStoreTest, RemoveTakesThePiecesAlong) {
    TempDir dir;
    StateStore store(dbPath(dir));
    auto download = sample(9, 30'000);
    download.ranges = {{0, 16'384}};
    store.saveDownload(download);
    store.removeDownload(9);
    EXPECT_FALSE(store.loadDownload(9));
    db::Database raw(dbPath(dir));
    // Removing a download also leaves no piece rows behind, not just no download row.
    EXPECT_EQ(scalar(raw, "SELECT count(*) FROM download_pieces"), 0);
}

// A run of the same command has a GID of its own: it finds the rows earlier
// runs left for the same file, the most recently saved first, with their ranges.
TEST(Ed2kStateStoreTest, TheRowsOfTheSameFileAreFoundNewestFirst) {
    TempDir dir;
    StateStore store(dbPath(dir));
    auto older = sample(1, 30'000);
    older.ranges = {{0, 16'384}};
    auto newer = sample(2, 30'000);
    newer.path = "/downloads/a.1.bin";
    auto own = sample(3, 30'000);
    auto otherSize = sample(4, 40'000);
    auto otherFile = sample(5, 30'000);
    otherFile.fileHash = std::string(16, '\x11');
    // All five rows are saved within the same second. The updated_at values are then set by hand
    // so the order is known: row 2 is newer than row 1.
    for (const auto& row : {older, newer, own, otherSize, otherFile}) store.saveDownload(row);
    {
        db::Database raw(dbPath(dir));
        db::Statement(raw, "UPDATE downloads SET updated_at=100 WHERE gid='0000000000000002'").step();
        db::Statement(raw, "UPDATE downloads SET updated_at=50 WHERE gid='0000000000000001'").step();
    }
    // The third argument excludes GID 3, the caller's own row. Rows 4 and 5 differ in size or
    // hash, so only rows 2 and 1 match, newest first, each with its ranges.
    const auto found = store.loadDownloadsOf(std::string(16, '\x5a'), 30'000, 3);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], newer);
    EXPECT_EQ(found[1], older);
    EXPECT_TRUE(store.loadDownloadsOf(std::string(16, '\x22'), 30'000, 3).empty());
}

TEST(Ed2kStateStoreTest, RefusedSaveKeepsThePreviousRows) {
    TempDir dir;
    StateStore store(dbPath(dir));
    auto download = sample(5, 30'000);
    download.ranges = {{0, 16'384}};
    store.saveDownload(download);
    auto broken = download;
    // A negative sharing time makes the save fail. Because the broken copy also has no ranges,
    // equality afterwards shows the old piece rows survived as well as the download row.
    broken.sharingTime = -1;
    broken.ranges.clear();
    LogCapture log(log::Level::Warn);
    store.saveDownload(broken);
    EXPECT_TRUE(hasMessage(log, "Cannot save ED2K progress: "));
    EXPECT_EQ(store.loadDownload(5), download);
}

TEST(Ed2kStateStoreTest, UnavailableDatabaseAnswersEmptyOnce) {
    TempDir dir;
    // A plain file at "ed2k" stops the store from creating its directory, so it cannot open.
    test::writeFile(dir / "ed2k", "not a directory");
    LogCapture log(log::Level::Debug);
    StateStore store(dbPath(dir));
    EXPECT_FALSE(store.isOpen());
    // Only the one "unavailable" message may be logged, even though Debug level is captured and
    // every later call fails quietly.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(hasMessage(log, "ED2K state unavailable: "));
    store.saveDownload(sample(1, 10));
    EXPECT_FALSE(store.loadDownload(1));
    EXPECT_TRUE(store.loadCredits().empty());
    EXPECT_EQ(store.readMeta("kad_state"), "");
    // Without a database each call makes a new hash, so two calls differ.
    auto first = store.loadUserHash();
    EXPECT_EQ(first.size(), 16u);
    EXPECT_NE(store.loadUserHash(), first);
    EXPECT_EQ(log.messages().size(), 1u);
}

}  // namespace
}  // namespace quarn::ed2k
