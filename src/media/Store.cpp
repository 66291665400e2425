/*
 * Keeps each media download's state in the SQLite database "state.db" in the media directory, with
 * every row keyed by the download's GID. `migrate` settles the table layout once per process and
 * directory under a mutex, and the read-write constructor calls it before its connection opens.
 * The read-only constructor only checks the version, and any mismatch makes its loaders return
 * nothing. Writers record the task, tracks, committed segments, the bound identity, manifest
 * digests, per-period selections and a pending publication; `bindIdentity` and `checkManifest`
 * drop the committed segments when what they guard changes. `discard` removes a download's rows,
 * the staging file it named and its "tasks" folder.
 */
#include "media/Store.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "core/Error.h"

namespace quarn::media {

namespace {

namespace fs = std::filesystem;

// Every table of the layout. `migrate` drops only these, so a table added to kSchema but missing
// here would survive a layout change with its old columns.
constexpr const char* kTables[] = {"media_tasks",  "media_segments",   "media_identity",   "media_manifests",
                                   "media_tracks", "media_selections", "media_publication"};

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS media_tasks(gid TEXT PRIMARY KEY, path TEXT NOT NULL, protocol TEXT NOT NULL,
  live INTEGER NOT NULL, duration INTEGER NOT NULL, completed_duration INTEGER NOT NULL,
  completed INTEGER NOT NULL, state TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS media_segments(gid TEXT NOT NULL, period INTEGER NOT NULL, track TEXT NOT NULL,
  number INTEGER NOT NULL, start INTEGER NOT NULL, duration INTEGER NOT NULL, path TEXT NOT NULL,
  init TEXT NOT NULL, type TEXT NOT NULL, discontinuity INTEGER NOT NULL, time_offset INTEGER NOT NULL,
  hls INTEGER NOT NULL, bytes INTEGER NOT NULL, digest TEXT NOT NULL, init_digest TEXT NOT NULL,
  PRIMARY KEY(gid, period, track, number));
CREATE TABLE IF NOT EXISTS media_identity(gid TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS media_manifests(gid TEXT NOT NULL, name TEXT NOT NULL, digest TEXT NOT NULL,
  PRIMARY KEY(gid, name));
CREATE TABLE IF NOT EXISTS media_tracks(gid TEXT NOT NULL, id TEXT NOT NULL, type TEXT NOT NULL,
  language TEXT NOT NULL, codec TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL,
  bandwidth INTEGER NOT NULL, selected INTEGER NOT NULL, PRIMARY KEY(gid, id));
CREATE TABLE IF NOT EXISTS media_selections(gid TEXT NOT NULL, period INTEGER NOT NULL, type TEXT NOT NULL,
  identity TEXT NOT NULL, PRIMARY KEY(gid, period, type));
CREATE TABLE IF NOT EXISTS media_publication(gid TEXT PRIMARY KEY, output TEXT NOT NULL,
  staging TEXT NOT NULL, digest TEXT NOT NULL, bytes INTEGER NOT NULL);
PRAGMA user_version=4;
)";

std::string databasePath(const std::string& mediaDir) {
    return (fs::path(mediaDir) / "state.db").string();
}

// A freshly created database file reports 0; a step that returns no row also gives 0.
std::int64_t userVersion(db::Database& database) {
    db::Statement version(database, "PRAGMA user_version");
    return version.step() ? version.columnInt64(0) : 0;
}

// Tells a fresh file (version 0, no media tables) from one whose media tables carry no version;
// `migrate` drops only the second.
bool hasMediaTables(db::Database& database) {
    db::Statement count(database,
                        "SELECT count(*) FROM sqlite_master WHERE type='table' AND name LIKE 'media_%'");
    return count.step() && count.columnInt64(0) > 0;
}

[[noreturn]] void refuseNewer(std::int64_t version) {
    fail(
        ErrorCode::FileIoError,
        "The media state database has layout version {}, newer than this program's {}; it was left unchanged",
        version, Store::kVersion);
}

// The database path for a writer, the layout settled first.
std::string migratedPath(const std::string& mediaDir) {
    // Runs from the member initialiser, so the layout is settled before `database_` opens its own
    // connection.
    Store::migrate(mediaDir);
    return databasePath(mediaDir);
}

// Holds the absolute, lexically normalised form of each directory migrated in this process, so
// "media" and "./media/" count once. Symlinks are not resolved, so two paths through a link count
// twice.
std::mutex migrationMutex;
std::set<std::string> migratedDirs;

}  // namespace

void Store::migrate(const std::string& mediaDir) {
    std::lock_guard lock(migrationMutex);
    // The mutex stays held through the whole migration, so two first openers of one directory
    // cannot both drop and create.
    const std::string key = fs::absolute(mediaDir).lexically_normal().string();
    if (migratedDirs.count(key)) return;

    db::Database database(databasePath(mediaDir));
    database.exec("PRAGMA synchronous=FULL;");
    // The version read, any drop and the creation share one transaction.
    db::Transaction transaction(database);
    const std::int64_t version = userVersion(database);
    if (version > kVersion) refuseNewer(version);
    // With version 4, nothing is dropped. With version 0 and no media_ tables (a new file),
    // nothing is dropped. With version 0 and media tables, or with versions 1 to 3, the cached
    // segment files in "tasks" go with the tables, because no row would describe them any more.
    if (version != kVersion && (version != 0 || hasMediaTables(database))) {
        // An older layout cannot be read. Nothing of this process uses it
        // yet: this runs before the first worker opens the store.
        fs::remove_all(fs::path(mediaDir) / "tasks");
        for (const char* table : kTables) database.exec(std::string("DROP TABLE IF EXISTS ") + table);
    }
    database.exec(kSchema);
    transaction.commit();
    // Recorded only after the commit: if anything before it throws, the next opener tries again.
    migratedDirs.insert(key);
}

Store::Store(const std::string& mediaDir, const std::string& gid)
    : database_(migratedPath(mediaDir)), gid_(gid) {
    database_.exec("PRAGMA synchronous=FULL;");
}

Store::Store(const std::string& mediaDir, const std::string& gid, ReadOnly)
    : database_(databasePath(mediaDir), db::Database::ReadOnly{}), gid_(gid) {
    // Version 0 (no layout written yet) or an older one sets `empty_`, so the loaders answer empty
    // instead of querying tables that may be missing or hold other columns.
    const std::int64_t version = userVersion(database_);
    if (version > kVersion) refuseNewer(version);
    empty_ = version != kVersion;
}

namespace {
// `verb` says what a row already there for the download becomes.
void writeTask(db::Database& database, const std::string& verb, const std::string& gid,
               const TaskRecord& record) {
    // With "INSERT OR REPLACE" an existing row is overwritten; with "INSERT OR IGNORE" it is kept.
    // Only these eight fields are stored, and `downloaded` goes to the "completed" column;
    // message, failureKind, outputLength, totalLength and the tracks are not kept by this row.
    db::Statement statement(database, verb + " INTO media_tasks VALUES(?,?,?,?,?,?,?,?)");
    statement.bindText(1, gid)
        .bindText(2, record.path)
        .bindText(3, record.protocol)
        .bindInt64(4, record.live ? 1 : 0)
        .bindInt64(5, record.duration)
        .bindInt64(6, record.completedDuration)
        .bindInt64(7, record.downloaded)
        .bindText(8, record.state);
    statement.step();
}
}  // namespace

void Store::saveTask(const TaskRecord& record) {
    writeTask(database_, "INSERT OR REPLACE", gid_, record);
}

// Both inserts ignore an existing row, so a second claim with another identity leaves the first
// identity in place; only `bindIdentity` compares and replaces it.
void Store::claim(const TaskRecord& record, const std::string& identity) {
    db::Transaction transaction(database_);
    writeTask(database_, "INSERT OR IGNORE", gid_, record);
    db::Statement bound(database_, "INSERT OR IGNORE INTO media_identity VALUES(?,?)");
    bound.bindText(1, gid_).bindText(2, identity);
    bound.step();
    transaction.commit();
}

// False for an empty reader or a download with no row. Fields the row does not hold (message,
// failureKind, outputLength, totalLength) keep the caller's values. Tracks come back in id order
// with frameRate 0.
bool Store::loadTask(TaskRecord& record) {
    if (empty_) return false;
    db::Statement task(
        database_,
        "SELECT path,protocol,live,duration,completed_duration,completed,state FROM media_tasks "
        "WHERE gid=?");
    task.bindText(1, gid_);
    if (!task.step()) return false;
    record.path = task.columnText(0);
    record.protocol = task.columnText(1);
    record.live = task.columnInt64(2) != 0;
    record.duration = task.columnInt64(3);
    record.completedDuration = task.columnInt64(4);
    record.downloaded = task.columnInt64(5);
    record.state = task.columnText(6);
    record.tracks.clear();
    db::Statement tracks(database_,
                         "SELECT id,type,language,codec,width,height,bandwidth,selected FROM media_tracks "
                         "WHERE gid=? ORDER BY id");
    tracks.bindText(1, gid_);
    while (tracks.step()) {
        Track track;
        track.id = tracks.columnText(0);
        track.type = tracks.columnText(1);
        track.language = tracks.columnText(2);
        track.codec = tracks.columnText(3);
        track.width = static_cast<std::int32_t>(tracks.columnInt64(4));
        track.height = static_cast<std::int32_t>(tracks.columnInt64(5));
        track.bandwidth = tracks.columnInt64(6);
        track.selected = tracks.columnInt64(7) != 0;
        record.tracks.push_back(std::move(track));
    }
    return true;
}

// Deletes before inserting, so a track missing from `tracks` is gone afterwards; both steps commit
// together.
void Store::saveTracks(const std::vector<Track>& tracks) {
    db::Transaction transaction(database_);
    db::Statement remove(database_, "DELETE FROM media_tracks WHERE gid=?");
    remove.bindText(1, gid_);
    remove.step();
    db::Statement insert(database_, "INSERT INTO media_tracks VALUES(?,?,?,?,?,?,?,?,?)");
    for (const auto& track : tracks) {
        insert.bindText(1, gid_)
            .bindText(2, track.id)
            .bindText(3, track.type)
            .bindText(4, track.language)
            .bindText(5, track.codec)
            .bindInt64(6, track.width)
            .bindInt64(7, track.height)
            .bindInt64(8, track.bandwidth)
            .bindInt64(9, track.selected ? 1 : 0);
        insert.step();
        // Resetting lets the one prepared statement serve every track; the next round binds all
        // nine values again.
        insert.reset();
    }
    transaction.commit();
}

void Store::saveSegment(const SegmentRecord& s) {
    saveSegments({s});
}

// Rows are keyed by (gid, period, track, number), so writing a segment again replaces its row; the
// whole batch is committed once.
void Store::saveSegments(const std::vector<SegmentRecord>& segments) {
    db::Transaction transaction(database_);
    db::Statement statement(database_,
                            "INSERT OR REPLACE INTO media_segments VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& s : segments) {
        statement.bindText(1, gid_)
            .bindInt64(2, s.period)
            .bindText(3, s.track)
            .bindInt64(4, s.number)
            .bindInt64(5, s.start)
            .bindInt64(6, s.duration)
            .bindText(7, s.path)
            .bindText(8, s.init)
            .bindText(9, s.type)
            .bindInt64(10, s.discontinuity)
            .bindInt64(11, s.timeOffset)
            .bindInt64(12, s.hls ? 1 : 0)
            .bindInt64(13, s.bytes)
            .bindText(14, s.digest)
            .bindText(15, s.initDigest);
        statement.step();
        statement.reset();
    }
    transaction.commit();
}

// Ordered by period, then track, then number: period 0 comes before period 60000, and within it
// track "a" 5 comes before "a" 6, then "v" 5.
std::vector<SegmentRecord> Store::loadSegments() {
    std::vector<SegmentRecord> segments;
    if (empty_) return segments;
    db::Statement statement(
        database_,
        "SELECT period,track,number,start,duration,path,init,type,discontinuity,time_offset,hls,"
        "bytes,digest,init_digest FROM media_segments WHERE gid=? ORDER BY period,track,number");
    statement.bindText(1, gid_);
    while (statement.step()) {
        SegmentRecord s;
        s.period = statement.columnInt64(0);
        s.track = statement.columnText(1);
        s.number = statement.columnInt64(2);
        s.start = statement.columnInt64(3);
        s.duration = statement.columnInt64(4);
        s.path = statement.columnText(5);
        s.init = statement.columnText(6);
        s.type = statement.columnText(7);
        s.discontinuity = statement.columnInt64(8);
        s.timeOffset = statement.columnInt64(9);
        s.hls = statement.columnInt64(10) != 0;
        s.bytes = statement.columnInt64(11);
        s.digest = statement.columnText(12);
        s.initDigest = statement.columnText(13);
        segments.push_back(std::move(s));
    }
    return segments;
}

// Opens no transaction of its own and is called inside those of `bindIdentity` and
// `checkManifest`. Selections go too, so the next `bindSelection` can record a new representation
// without throwing.
void Store::clearSegments() {
    for (const char* sql :
         {"DELETE FROM media_segments WHERE gid=?", "DELETE FROM media_selections WHERE gid=?"}) {
        db::Statement statement(database_, sql);
        statement.bindText(1, gid_);
        statement.step();
    }
}

// `changed` is true only when another value was already bound: binding "x" first returns false,
// binding "x" again returns false, and then binding "y" returns true and drops the segments,
// selections and manifest digests.
bool Store::bindIdentity(const std::string& identity) {
    db::Transaction transaction(database_);
    bool changed = false;
    {
        db::Statement read(database_, "SELECT value FROM media_identity WHERE gid=?");
        read.bindText(1, gid_);
        changed = read.step() && read.columnText(0) != identity;
    }
    db::Statement write(database_, "INSERT OR REPLACE INTO media_identity VALUES(?,?)");
    write.bindText(1, gid_).bindText(2, identity);
    write.step();
    if (changed) {
        // A pending publication was built from the segments that are about to be dropped; throwing
        // here leaves the transaction uncommitted.
        if (loadPublication())
            throw std::runtime_error("Cannot change media selection while output publication is pending");
        clearSegments();
        db::Statement manifests(database_, "DELETE FROM media_manifests WHERE gid=?");
        manifests.bindText(1, gid_);
        manifests.step();
    }
    transaction.commit();
    return changed;
}

// Works like `bindIdentity`, one manifest name at a time. The first digest stored returns false; a
// different digest later drops segments and selections but keeps the digests of the other names.
bool Store::checkManifest(const std::string& name, const std::string& digest) {
    db::Transaction transaction(database_);
    bool changed = false;
    {
        db::Statement read(database_, "SELECT digest FROM media_manifests WHERE gid=? AND name=?");
        read.bindText(1, gid_).bindText(2, name);
        changed = read.step() && read.columnText(0) != digest;
    }
    db::Statement write(database_, "INSERT OR REPLACE INTO media_manifests VALUES(?,?,?)");
    write.bindText(1, gid_).bindText(2, name).bindText(3, digest);
    write.step();
    if (changed) clearSegments();
    transaction.commit();
    return changed;
}

// The first identity for a (period, type) is stored, and the same one again passes. A different
// one throws before anything is written.
void Store::bindSelection(std::int64_t period, const std::string& type, const std::string& identity) {
    db::Transaction transaction(database_);
    {
        db::Statement read(database_,
                           "SELECT identity FROM media_selections WHERE gid=? AND period=? AND type=?");
        read.bindText(1, gid_).bindInt64(2, period).bindText(3, type);
        if (read.step() && read.columnText(0) != identity)
            throw std::runtime_error("The selected media representation changed while resuming");
    }
    db::Statement write(database_, "INSERT OR REPLACE INTO media_selections VALUES(?,?,?,?)");
    write.bindText(1, gid_).bindInt64(2, period).bindText(3, type).bindText(4, identity);
    write.step();
    transaction.commit();
}

// Only one publication per download: a new one replaces the old.
void Store::savePublication(const Publication& p) {
    db::Statement statement(database_, "INSERT OR REPLACE INTO media_publication VALUES(?,?,?,?,?)");
    statement.bindText(1, gid_)
        .bindText(2, p.output)
        .bindText(3, p.staging)
        .bindText(4, p.digest)
        .bindInt64(5, p.bytes);
    statement.step();
}

std::optional<Publication> Store::loadPublication() {
    if (empty_) return std::nullopt;
    db::Statement statement(database_,
                            "SELECT output,staging,digest,bytes FROM media_publication WHERE gid=?");
    statement.bindText(1, gid_);
    if (!statement.step()) return std::nullopt;
    return Publication{statement.columnText(0), statement.columnText(1), statement.columnText(2),
                       statement.columnInt64(3)};
}

std::string Store::loadIdentity() {
    if (empty_) return {};
    db::Statement statement(database_, "SELECT value FROM media_identity WHERE gid=?");
    statement.bindText(1, gid_);
    return statement.step() ? statement.columnText(0) : std::string();
}

// Not limited to this connection's GID: every download writing `path` is listed, this one
// included.
std::vector<std::string> Store::gidsWriting(const std::string& path) {
    std::vector<std::string> gids;
    if (empty_) return gids;
    db::Statement statement(database_, "SELECT gid FROM media_tasks WHERE path=?");
    statement.bindText(1, path);
    while (statement.step()) gids.push_back(statement.columnText(0));
    return gids;
}

void Store::removePublication() {
    db::Statement statement(database_, "DELETE FROM media_publication WHERE gid=?");
    statement.bindText(1, gid_);
    statement.step();
}

// Clears the download from all seven tables in one commit.
void Store::removeTask() {
    db::Transaction transaction(database_);
    for (const char* table : {"media_segments", "media_tasks", "media_tracks", "media_identity",
                              "media_manifests", "media_selections", "media_publication"}) {
        db::Statement statement(database_, std::string("DELETE FROM ") + table + " WHERE gid=?");
        statement.bindText(1, gid_);
        statement.step();
    }
    transaction.commit();
}

void Store::discard(const std::string& mediaDir, const std::string& gid) {
    // An empty directory or GID does nothing.
    if (mediaDir.empty() || gid.empty()) return;
    // The GID names a folder: it may never reach outside "tasks".
    if (gid.find('/') != std::string::npos || gid == "." || gid == "..")
        throw std::runtime_error("Invalid media download name");
    std::error_code ignored;
    // `symlink_status` counts a link as present even when it is dangling. Without a database there
    // are no rows to remove, and opening a Store here would create and migrate one.
    if (fs::exists(fs::symlink_status(databasePath(mediaDir), ignored))) {
        Store store(mediaDir, gid);
        // The staging file is removed only when it has the name this derives: output "/v/a.mp4"
        // and GID "2a" give "/v/a.mp4.2a.media-partial". A staging path of any other form stays
        // where it is.
        if (auto publication = store.loadPublication();
            publication && publication->staging == publication->output + "." + gid + ".media-partial")
            fs::remove(publication->staging);
        store.removeTask();
    }
    // Runs whether or not the database exists.
    fs::remove_all(fs::path(mediaDir) / "tasks" / gid);
}

}  // namespace quarn::media
