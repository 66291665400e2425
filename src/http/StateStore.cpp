/*
 * Keeps resume records for HTTP downloads and the names torrents claimed in one SQLite database
 * under a state directory that is created readable by the user alone. The database is opened on
 * first use; that first open creates both tables and adds any columns an older database lacks, and
 * only afterwards are the prepared statements for the downloads table built, because they name
 * those columns. Every method that reads or writes rows holds `mutex_`, and database errors are
 * caught and logged as warnings, so callers get no record, an empty list or no change. Ranges and
 * mirror validators are flattened to text on save and parsed back on load.
 */
#include "http/StateStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/Log.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn {
namespace {

// The later columns (owns_file, device, inode, born, settled_*, sent_last_modified,
// mirror_validators, file_mark) are not here: `database()` adds them by ALTER, to new databases as
// well as old ones.
constexpr std::string_view createTable =
    "CREATE TABLE IF NOT EXISTS downloads(gid TEXT PRIMARY KEY, uri TEXT NOT NULL, path TEXT NOT NULL, etag "
    "TEXT "
    "NOT NULL, last_modified TEXT NOT NULL, total_length INTEGER NOT NULL, completed_length INTEGER NOT "
    "NULL, "
    "completed_ranges TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()));";

// One row per file of a torrent in one directory; `directoryKey` gives `dir`, so spellings of the
// same directory share rows.
constexpr std::string_view createClaims =
    "CREATE TABLE IF NOT EXISTS torrent_claims(info_hash TEXT NOT NULL, dir TEXT NOT NULL, file_index "
    "INTEGER NOT NULL, asked TEXT NOT NULL, name TEXT NOT NULL, device INTEGER NOT NULL DEFAULT 0, inode "
    "INTEGER NOT NULL DEFAULT 0, born INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT -1, modified "
    "INTEGER NOT NULL DEFAULT -1, PRIMARY KEY(info_hash, dir, file_index));";

// Ends in "WHERE " so that each prepared query appends its own condition; `loadResumeWith` reads
// the columns by position, so this order and those indexes change together (4 is completed_ranges,
// 7 gid, 15 file_mark).
constexpr std::string_view selectRow =
    "SELECT uri,etag,last_modified,total_length,completed_ranges,path,owns_file,gid,device,inode,born,"
    "settled_size,settled_modified,sent_last_modified,mirror_validators,file_mark FROM downloads WHERE ";

// Resume rows name the user's files and URIs, so what the store creates is
// the user's alone; directories that exist keep their mode.
void makePrivateDirectories(const std::filesystem::path& path) {
    // Built one component at a time, so "/a/b" yields "/", "/a", "/a/b"; the root has no relative
    // path and is skipped.
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (!prefix.has_relative_path()) continue;
        ::mkdir(prefix.c_str(), 0700);
    }
}

// Ranges as "begin-end" joined by commas, such as "0-4096,8192-9000", the form `parseRanges` reads
// back.
std::string formatRanges(const ResumeRecord& record) {
    std::vector<std::string> parts;
    for (const auto& [begin, end] : record.completedRanges)
        parts.push_back(std::to_string(begin) + "-" + std::to_string(end));
    return join(parts, ",");
}

// No value when any range is malformed, inverted or out of order.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> parseRanges(std::string_view text) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    // Starts at 0, so the first range may begin anywhere; each next one may begin at the previous
    // end but not before.
    std::int64_t previousEnd = 0;
    for (const auto& piece : split(text, ',')) {
        auto dash = piece.find('-');
        if (dash == std::string::npos) return std::nullopt;
        auto begin = parseNonNegative(std::string_view(piece).substr(0, dash));
        auto end = parseNonNegative(std::string_view(piece).substr(dash + 1));
        // "10-5" (inverted) and "0-10,5-20" (overlapping) are rejected, while "0-10,10-20"
        // (touching) is accepted; one bad piece discards the whole list.
        if (!begin || !end || *begin >= *end || *begin < previousEnd) return std::nullopt;
        ranges.emplace_back(*begin, *end);
        previousEnd = *end;
    }
    return ranges;
}

// One mirror a line: its URI, ETag, Last-Modified and whether that is strong,
// each percent-encoded, parted by spaces.
std::string formatMirrors(const std::vector<MirrorValidators>& mirrors) {
    // `parseMirrors` splits lines on newlines and fields on single spaces, so each field must come
    // out of percentEncode without either; the URI loses its user and password before encoding.
    std::string text;
    for (const auto& m : mirrors) {
        if (!text.empty()) text += '\n';
        text += percentEncode(redactUri(m.uri)) + ' ' + percentEncode(m.etag) + ' ' +
                percentEncode(m.lastModified) + (m.lastModifiedStrong ? " 1" : " 0");
    }
    return text;
}

// Lines that do not read are left out: a mirror without its validators is
// one that has not answered yet.
std::vector<MirrorValidators> parseMirrors(std::string_view text) {
    std::vector<MirrorValidators> mirrors;
    for (const auto& line : split(text, '\n')) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        // Each space ends a field: "u e m 1" gives four fields, and two spaces in a row give an
        // empty one, which the count check then rejects.
        for (std::size_t space; (space = line.find(' ', at)) != std::string::npos; at = space + 1)
            fields.push_back(line.substr(at, space - at));
        fields.push_back(line.substr(at));
        // ETag and Last-Modified may be empty, but the URI may not, and the flag must be exactly
        // "0" or "1".
        if (fields.size() != 4 || fields[0].empty() || (fields[3] != "0" && fields[3] != "1")) continue;
        mirrors.push_back(
            {percentDecode(fields[0]), percentDecode(fields[1]), percentDecode(fields[2]), fields[3] == "1"});
    }
    return mirrors;
}

// A directory as the claims know it: "d", "d/" and "d/." are one directory.
std::string directoryKey(const std::string& dir) {
    // Trailing slashes go, but a lone "/" stays: "/x/d/" becomes "/x/d", and "/" remains "/".
    std::string key = resumeKey(dir);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

// Paths are keyed by their absolute form, so relative and absolute spellings of one file find the
// same row.
std::string resumeKey(std::string_view path) {
    return absolutePathKey(path);
}

std::string defaultStateDir() {
    // A variable that is unset or not absolute counts as absent.
    auto absoluteVariable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value && value[0] == '/' ? value : "";
    };
    // XDG_STATE_HOME wins over HOME; with neither, the empty result makes the constructor use the
    // working directory itself.
    if (auto xdg = absoluteVariable("XDG_STATE_HOME"); !xdg.empty()) return joinPath(xdg, "tovrell");
    if (auto home = absoluteVariable("HOME"); !home.empty()) return joinPath(home, ".local/state/tovrell");
    return {};
}

StateStore::StateStore(std::string_view stateDir) {
    // An empty argument falls back to the default; a relative result is joined onto the working
    // directory.
    std::string configured(stateDir.empty() ? defaultStateDir() : std::string(stateDir));
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    root_ = configured.empty() ? pathText(cwd) : joinPath(pathText(cwd), configured);
}

std::string StateStore::directory(std::string_view name) const {
    // Called on every open, so a removed directory is recreated with mode 0700.
    std::string path = joinPath(root_, name);
    makePrivateDirectories(toPath(path));
    return path;
}

db::Database& StateStore::database() {
    if (!database_) {
        // The database lives at <root>/stream/state.db and stays open for the life of the store.
        database_.emplace(joinPath(directory("stream"), "state.db"));
        // The journal stays for the next run rather than being folded into the
        // database as the program exits: that fold, and the new journal the next
        // run would create for its first row, each wait on an fsync (of the
        // directory too) that a disk still writing back the last download's data
        // can hold for half a second, and a new download's connections wait for
        // that first row. SQLite still folds the journal in once it holds 1000
        // pages, so it stays bounded; a killed run loses no commit either way.
        sqlite3_db_config(database_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // Both creates run on each open and do nothing when the tables exist; the ALTERs below
        // then bring either table up to the current columns.
        database_->exec(createTable);
        database_->exec(createClaims);
        // Whether the file is the download's own; absent in databases of older runs.
        db::Statement column(*database_,
                             "SELECT 1 FROM pragma_table_info('downloads') WHERE name='owns_file'");
        if (!column.step())
            database_->exec("ALTER TABLE downloads ADD COLUMN owns_file INTEGER NOT NULL DEFAULT 1");
        // The identity of the file a row's ranges are in; absent likewise.
        db::Statement file(*database_, "SELECT 1 FROM pragma_table_info('downloads') WHERE name='born'");
        // Only born is probed, though device and inode are added in the same exec; the three are
        // treated as present or absent together.
        if (!file.step())
            database_->exec(
                "ALTER TABLE downloads ADD COLUMN device INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE downloads ADD COLUMN inode INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE downloads ADD COLUMN born INTEGER NOT NULL DEFAULT 0");
        // The validators as sent (a row of an older run kept a Last-Modified only
        // when it was strong) and those of each mirror; absent likewise.
        db::Statement sent(*database_,
                           "SELECT 1 FROM pragma_table_info('downloads') WHERE name='mirror_validators'");
        // Probing mirror_validators also stands for sent_last_modified, added with it.
        if (!sent.step())
            database_->exec(
                "ALTER TABLE downloads ADD COLUMN sent_last_modified TEXT NOT NULL DEFAULT '';"
                "ALTER TABLE downloads ADD COLUMN mirror_validators TEXT NOT NULL DEFAULT ''");
        // The identity of a claimed file; absent likewise.
        db::Statement identity(*database_,
                               "SELECT 1 FROM pragma_table_info('torrent_claims') WHERE name='born'");
        if (!identity.step())
            database_->exec(
                "ALTER TABLE torrent_claims ADD COLUMN device INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE torrent_claims ADD COLUMN inode INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE torrent_claims ADD COLUMN born INTEGER NOT NULL DEFAULT 0");
        // A claimed file's size and time when last written; absent likewise.
        db::Statement written(*database_,
                              "SELECT 1 FROM pragma_table_info('torrent_claims') WHERE name='modified'");
        if (!written.step())
            database_->exec(
                "ALTER TABLE torrent_claims ADD COLUMN size INTEGER NOT NULL DEFAULT -1;"
                "ALTER TABLE torrent_claims ADD COLUMN modified INTEGER NOT NULL DEFAULT -1");
        // The size and time a file was left with when its download paused; absent likewise.
        db::Statement settled(*database_,
                              "SELECT 1 FROM pragma_table_info('downloads') WHERE name='settled_modified'");
        if (!settled.step())
            database_->exec(
                "ALTER TABLE downloads ADD COLUMN settled_size INTEGER NOT NULL DEFAULT -1;"
                "ALTER TABLE downloads ADD COLUMN settled_modified INTEGER NOT NULL DEFAULT -1");
        // The mark set on a row's file; absent likewise.
        db::Statement mark(*database_, "SELECT 1 FROM pragma_table_info('downloads') WHERE name='file_mark'");
        if (!mark.step())
            database_->exec("ALTER TABLE downloads ADD COLUMN file_mark TEXT NOT NULL DEFAULT ''");
        // Whether a claimed file was settled; read back as a flag by `torrentClaims`.
        db::Statement settledClaim(*database_,
                                   "SELECT 1 FROM pragma_table_info('torrent_claims') WHERE name='settled'");
        if (!settledClaim.step())
            database_->exec("ALTER TABLE torrent_claims ADD COLUMN settled INTEGER NOT NULL DEFAULT 0");
    }
    return *database_;
}

// Prepared once and reused; `byGid` and `byPath` differ only in the condition appended to
// `selectRow`.
StateStore::Statements::Statements(db::Database& database)
    : byGid(database, std::string(selectRow) + "gid=?1"),
      byPath(database, std::string(selectRow) + "path=?1"),
      dropOthers(database, "DELETE FROM downloads WHERE path=?1 AND gid<>?2"),
      upsert(database,
             "INSERT INTO downloads(gid,uri,path,etag,last_modified,total_length,completed_length,"
             "completed_ranges,updated_at,owns_file,device,inode,born,settled_size,settled_modified,"
             "sent_last_modified,mirror_validators,file_mark) "
             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,unixepoch(),?9,?10,?11,?12,?13,?14,?15,?16,?17) ON "
             "CONFLICT(gid) DO "
             "UPDATE SET uri=excluded.uri,path=excluded.path,etag=excluded.etag,last_modified=excluded."
             "last_modified,total_length=excluded.total_length,completed_length=excluded.completed_length,"
             "completed_ranges=excluded.completed_ranges,updated_at=excluded.updated_at,owns_file=excluded."
             "owns_file,device=excluded.device,inode=excluded.inode,born=excluded.born,settled_size=excluded."
             "settled_size,settled_modified=excluded.settled_modified,sent_last_modified="
             "excluded.sent_last_modified,mirror_validators=excluded.mirror_validators,file_mark=excluded."
             "file_mark"),
      remove(database, "DELETE FROM downloads WHERE gid=?1"),
      forget(database, "DELETE FROM downloads WHERE gid=?1 OR path=?2") {}

// Goes through `database()` first, so the columns these statements name exist before they are
// prepared; `saveLocked` relies on this to dereference `database_`.
StateStore::Statements& StateStore::statements() {
    if (!statements_) statements_.emplace(database());
    return *statements_;
}

std::optional<ResumeRecord> StateStore::loadResume(Gid gid) {
    return loadResumeWith(&Statements::byGid, formatGid(gid));
}

std::optional<ResumeRecord> StateStore::loadResumeByPath(const std::string& path) {
    return loadResumeWith(&Statements::byPath, resumeKey(path));
}

// `query` picks one prepared statement of `Statements`; `ResetOnExit` resets it on every return,
// so the next call can bind it again.
std::optional<ResumeRecord> StateStore::loadResumeWith(db::Statement Statements::*query,
                                                       const std::string& value) {
    std::lock_guard lock(mutex_);
    try {
        auto& row = statements().*query;
        db::ResetOnExit done(row);
        row.bindText(1, value);
        if (!row.step()) return std::nullopt;
        auto ranges = parseRanges(row.columnText(4));
        auto gid = parseGid(row.columnText(7));
        // A row with unreadable ranges or gid is treated like a missing one.
        if (!ranges || !gid) return std::nullopt;
        // Fields in ResumeRecord order: gid, URI, path, ETag, Last-Modified, total length, ranges,
        // owns_file, file identity, settled size and time.
        ResumeRecord record{*gid,
                            row.columnText(0),
                            row.columnText(5),
                            row.columnText(1),
                            row.columnText(2),
                            row.columnInt64(3),
                            std::move(*ranges),
                            row.columnInt64(6) != 0,
                            FileIdentity{row.columnInt64(8), row.columnInt64(9), row.columnInt64(10)},
                            row.columnInt64(11),
                            row.columnInt64(12)};
        // last_modified holds the strong Last-Modified alone, as older runs read
        // it; sent_last_modified the one the server sent, of any age.
        if (std::string sent = row.columnText(13); !sent.empty()) {
            // last_modified is non-empty only for a strong value, so a row holding "" there and
            // "T" in sent_last_modified loads "T" as weak.
            record.lastModifiedStrong = !record.lastModified.empty();
            record.lastModified = std::move(sent);
        }
        record.mirrors = parseMirrors(row.columnText(14));
        // Kept with the inode it was set on: a run of an older build that
        // wrote the row since, for another file, left the column as it was.
        if (std::string mark = row.columnText(15); mark.starts_with(std::to_string(record.file.inode) + ":"))
            record.mark = mark.substr(mark.find(':') + 1);
        return record;
    } catch (const std::exception& e) {
        log::warn("Resume data unavailable: {}", e.what());
        return std::nullopt;
    }
}

void StateStore::saveResume(const ResumeRecord& record) {
    std::lock_guard lock(mutex_);
    saveLocked(record);
}

// Saves only while `epoch` still equals `expected`.
void StateStore::saveResume(const ResumeRecord& record, const std::atomic<std::uint64_t>& epoch,
                            std::uint64_t expected) {
    std::lock_guard lock(mutex_);
    // A delete raises the epoch before it takes the lock: either it comes after
    // this save, or this save sees the epoch moved.
    if (epoch.load() == expected) saveLocked(record);
}

void StateStore::saveLocked(const ResumeRecord& record) {
    try {
        // The sum of the range lengths, stored as completed_length; `selectRow` does not read it
        // back.
        std::int64_t completed = 0;
        for (const auto& [begin, end] : record.completedRanges) completed += end - begin;
        const std::string gid = formatGid(record.gid);
        const std::string path = resumeKey(record.path);
        auto& kept = statements();
        // The delete and the upsert below commit together.
        db::Transaction transaction(*database_);
        {
            // Rows of other gids for the same path are dropped first, so each path ends up with at
            // most one row.
            db::ResetOnExit done(kept.dropOthers);
            kept.dropOthers.bindText(1, path).bindText(2, gid).step();
        }
        {
            db::ResetOnExit done(kept.upsert);
            kept.upsert
                .bindText(1, gid)
                // A user name and password in the URI stay out of the file.
                .bindText(2, redactUri(record.uri))
                .bindText(3, path)
                .bindText(4, record.etag)
                .bindText(5, record.lastModifiedStrong ? record.lastModified : std::string())
                .bindInt64(6, record.totalLength)
                .bindInt64(7, completed)
                .bindText(8, formatRanges(record))
                .bindInt64(9, record.ownsFile ? 1 : 0)
                .bindInt64(10, record.file.device)
                .bindInt64(11, record.file.inode)
                .bindInt64(12, record.file.born)
                .bindInt64(13, record.settledSize)
                .bindInt64(14, record.settledModified)
                .bindText(15, record.lastModified)
                .bindText(16, formatMirrors(record.mirrors))
                .bindText(17, record.mark.empty() ? std::string()
                                                  : std::to_string(record.file.inode) + ":" + record.mark)
                .step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Could not save resume data: {}", e.what());
    }
}

// Deletes by gid alone; `forgetPath` also clears any row holding the path.
void StateStore::removeResume(Gid gid) {
    std::lock_guard lock(mutex_);
    try {
        auto& remove = statements().remove;
        db::ResetOnExit done(remove);
        remove.bindText(1, formatGid(gid)).step();
    } catch (const std::exception& e) {
        log::warn("Could not remove resume data: {}", e.what());
    }
}

std::vector<TorrentClaim> StateStore::torrentClaims(const std::string& infoHash, const std::string& dir) {
    std::lock_guard lock(mutex_);
    std::vector<TorrentClaim> claims;
    try {
        // ORDER BY dir<>?2 sorts rows of the given directory first (the comparison is 0 for them),
        // then claims of the same torrent in other directories.
        db::Statement query(
            database(),
            "SELECT file_index,asked,name,device,inode,born,size,modified,settled FROM torrent_claims "
            "WHERE info_hash=?1 ORDER BY dir<>?2");
        query.bindText(1, infoHash).bindText(2, directoryKey(dir));
        while (query.step())
            claims.push_back({static_cast<std::int32_t>(query.columnInt64(0)), query.columnText(1),
                              query.columnText(2), query.columnInt64(3), query.columnInt64(4),
                              query.columnInt64(5), query.columnInt64(6), query.columnInt64(7),
                              query.columnInt64(8) != 0});
    } catch (const std::exception& e) {
        log::warn("The names the torrent {} claimed are unknown: {}", infoHash, e.what());
        // A failure midway returns nothing rather than part of the claims.
        claims.clear();
    }
    return claims;
}

void StateStore::recordTorrentClaims(const std::string& infoHash, const std::string& dir,
                                     const std::vector<TorrentClaim>& claims) {
    // Nothing to write: returns before locking or opening the database.
    if (claims.empty()) return;
    std::lock_guard lock(mutex_);
    try {
        db::Database& database = this->database();
        const std::string key = directoryKey(dir);
        // Prepared anew on each call, unlike the resume statements, and reused for every claim
        // inside one transaction.
        db::Statement upsert(
            database,
            "INSERT INTO torrent_claims(info_hash,dir,file_index,asked,name,device,inode,born,size,modified,"
            "settled) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(info_hash,dir,file_index) DO "
            "UPDATE SET asked=excluded.asked,name=excluded.name,device=excluded.device,inode=excluded.inode,"
            "born=excluded.born,size=excluded.size,modified=excluded.modified,settled=excluded.settled");
        db::Transaction transaction(database);
        for (const TorrentClaim& claim : claims) {
            db::ResetOnExit done(upsert);
            upsert.bindText(1, infoHash)
                .bindText(2, key)
                .bindInt64(3, claim.index)
                .bindText(4, claim.asked)
                .bindText(5, claim.name)
                .bindInt64(6, claim.device)
                .bindInt64(7, claim.inode)
                .bindInt64(8, claim.born)
                .bindInt64(9, claim.size)
                .bindInt64(10, claim.modified)
                .bindInt64(11, claim.settled ? 1 : 0)
                .step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Could not record the names the torrent {} claimed: {}", infoHash, e.what());
    }
}

void StateStore::forgetTorrentClaims(const std::string& infoHash, const std::string& dir,
                                     const std::vector<std::int32_t>& files) {
    std::lock_guard lock(mutex_);
    try {
        db::Database& database = this->database();
        const std::string key = directoryKey(dir);
        // An empty list forgets every claim of the torrent in that directory with one statement.
        if (files.empty()) {
            db::Statement forget(database, "DELETE FROM torrent_claims WHERE info_hash=?1 AND dir=?2");
            forget.bindText(1, infoHash).bindText(2, key).step();
            return;
        }
        db::Statement forget(database,
                             "DELETE FROM torrent_claims WHERE info_hash=?1 AND dir=?2 AND file_index=?3");
        // Each deletion commits together with the others.
        db::Transaction transaction(database);
        for (std::int32_t file : files) {
            db::ResetOnExit done(forget);
            forget.bindText(1, infoHash).bindText(2, key).bindInt64(3, file).step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Could not forget the names the torrent {} claimed: {}", infoHash, e.what());
    }
}

// Clears the row of `gid` and any row, of any gid, that holds `path`.
void StateStore::forgetPath(Gid gid, const std::string& path) {
    std::lock_guard lock(mutex_);
    try {
        auto& forget = statements().forget;
        db::ResetOnExit done(forget);
        forget.bindText(1, formatGid(gid)).bindText(2, resumeKey(path)).step();
    } catch (const std::exception& e) {
        log::warn("Could not remove resume data: {}", e.what());
    }
}

}  // namespace quarn
