/*
 * Keeps eD2k state across runs in one SQLite database: small meta values such as the user hash,
 * peers' upload credits, and per-download progress. Progress is split across two tables: a
 * bitfield of verified parts in the downloads row, plus one download_pieces row for each
 * unverified part that has written blocks, holding a bitfield of those blocks. saveDownload turns
 * the in-memory byte ranges into these bitfields, and loadDownload turns them back into merged
 * ranges. The constructor must open the database and set up the schema first; if that fails the
 * database is dropped and every later call returns an empty result.
 */
#include "ed2k/StateStore.h"

#include "core/Log.h"
#include "core/Path.h"
#include "ed2k/Obfuscation.h"
#include "http/StateStore.h"

namespace quarn::ed2k {
namespace {

// Part and block sizes fix the bitfield layout: 9,728,000 is 593 whole 16,384-byte blocks plus
// 12,288 bytes, so a full part has 594 block flags and its last block is short.
constexpr std::int64_t partSize = 9'728'000;
constexpr std::int64_t blockSize = 16'384;
constexpr std::int64_t schemaVersion = 2;

// The left_* columns are not created here; initSchema adds them afterwards whenever they are
// missing, so a new database gets them the same way an older one does.
constexpr std::string_view createScript =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS servers(endpoint TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credits(user_hash BLOB PRIMARY KEY, uploaded INTEGER NOT NULL, downloaded "
    "INTEGER "
    "NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_seeds(file_hash BLOB NOT NULL, file_size INTEGER NOT NULL, ordinal "
    "INTEGER "
    "NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, crypt_options INTEGER NOT NULL, user_hash BLOB NOT "
    "NULL, "
    "PRIMARY KEY(file_hash, file_size, ordinal));"
    "CREATE TABLE IF NOT EXISTS downloads(gid TEXT PRIMARY KEY, file_hash BLOB NOT NULL, file_size INTEGER "
    "NOT "
    "NULL, link TEXT NOT NULL, path TEXT NOT NULL, modified_time INTEGER NOT NULL, paused INTEGER NOT NULL, "
    "complete INTEGER NOT NULL, sharing_time INTEGER NOT NULL CHECK(sharing_time >= 0), bitfield BLOB NOT "
    "NULL, "
    "updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
    "CREATE TABLE IF NOT EXISTS download_pieces(gid TEXT NOT NULL REFERENCES downloads(gid) ON DELETE "
    "CASCADE, "
    "piece_index INTEGER NOT NULL, piece_length INTEGER NOT NULL, bitfield BLOB NOT NULL, PRIMARY KEY(gid, "
    "piece_index));"
    "PRAGMA user_version=2;";

// download_pieces is dropped before downloads because its rows reference downloads(gid).
constexpr std::string_view resetScript =
    "DROP TABLE IF EXISTS download_pieces; DROP TABLE IF EXISTS downloads;DROP TABLE IF EXISTS source_seeds; "
    "DROP "
    "TABLE IF EXISTS credits;DROP TABLE IF EXISTS servers; DROP TABLE IF EXISTS meta;";

// Ceiling division, with zero or negative totals giving 0: a file of 9,728,001 bytes has 2 parts,
// and a file of 0 bytes has none.
std::int64_t countOf(std::int64_t total, std::int64_t unit) {
    return total <= 0 ? 0 : (total + unit - 1) / unit;
}

// Packs the flags most significant bit first, eight to a byte: {1,0,1} becomes the single byte
// 0xA0, and 9 flags take 2 bytes with the unused low bits left at zero.
std::string packFlags(const std::vector<bool>& flags) {
    std::string bytes((flags.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i])
            bytes[i / 8] = static_cast<char>(static_cast<unsigned char>(bytes[i / 8]) | (0x80 >> (i % 8)));
    return bytes;
}

// The result always has `count` flags (none when count is negative), and flags past the end of a
// short blob stay false.
std::vector<bool> unpackFlags(std::string_view bytes, std::int64_t count) {
    std::vector<bool> flags(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::size_t i = 0; i < flags.size() && i / 8 < bytes.size(); ++i)
        flags[i] = (static_cast<unsigned char>(bytes[i / 8]) & (0x80 >> (i % 8))) != 0;
    return flags;
}

// A block counts only when a single range holds all of it, so a block that is only partly written
// is stored as not written.
bool coveredByOne(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::int64_t begin,
                  std::int64_t end) {
    for (const auto& [b, e] : ranges)
        if (b <= begin && e >= end) return true;
    return false;
}

}  // namespace

// Only bytes 5 and 14 are fixed; the other 14 bytes come from the random generator.
std::string makeUserHash() {
    std::string hash = randomBytes(16);
    hash[5] = static_cast<char>(0x0E);
    hash[14] = static_cast<char>(0x6F);
    return hash;
}

// On any failure while opening or building the schema, database_ is reset, so isOpen() is false
// and every method returns early with an empty result.
StateStore::StateStore(const std::string& path) {
    try {
        database_.emplace(path);
        initSchema();
    } catch (const std::exception& e) {
        log::warn("ED2K state unavailable: {}", e.what());
        database_.reset();
    }
}

std::string StateStore::defaultPath(const quarn::StateStore& core) {
    return joinPath(core.directory("ed2k"), "state.db");
}

void StateStore::initSchema() {
    auto& db = *database_;
    // SQLite enforces foreign keys only when this is set on the connection; removeDownload depends
    // on it to cascade the delete into download_pieces.
    db.exec("PRAGMA foreign_keys=ON");
    std::int64_t found = 0;
    {
        db::Statement version(db, "PRAGMA user_version");
        if (version.step()) found = version.columnInt64(0);
    }
    // A user_version of 0 means a new database and is kept; any version other than 0 or
    // schemaVersion wipes every table before the create script runs.
    if (found != 0 && found != schemaVersion) {
        log::warn("Resetting ED2K state of unknown schema version {}", found);
        db.exec(resetScript);
    }
    db.exec(createScript);
    // The file a download left at its path; absent in databases of older runs.
    db::Statement left(db, "SELECT 1 FROM pragma_table_info('downloads') WHERE name='left_settled'");
    // The check looks for left_settled alone, so all six left_* columns are added together; older
    // rows get defaults of 0 and -1.
    if (!left.step())
        db.exec(
            "ALTER TABLE downloads ADD COLUMN left_device INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE downloads ADD COLUMN left_inode INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE downloads ADD COLUMN left_born INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE downloads ADD COLUMN left_size INTEGER NOT NULL DEFAULT -1;"
            "ALTER TABLE downloads ADD COLUMN left_modified INTEGER NOT NULL DEFAULT -1;"
            "ALTER TABLE downloads ADD COLUMN left_settled INTEGER NOT NULL DEFAULT 0");
}

std::string StateStore::readMeta(std::string_view key) {
    if (!database_) return {};
    try {
        db::Statement row(*database_, "SELECT value FROM meta WHERE key=?1");
        row.bindText(1, key);
        // A missing key and a read error both give an empty result.
        return row.step() ? row.columnBlob(0) : std::string();
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K state: {}", e.what());
        return {};
    }
}

void StateStore::writeMeta(std::string_view key, std::string_view value) {
    if (!database_) return;
    try {
        db::Statement(
            *database_,
            "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
            .bindText(1, key)
            .bindBlob(2, value)
            .step();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K state: {}", e.what());
    }
}

std::string StateStore::loadUserHash() {
    std::string hash = readMeta("client_hash");
    // A stored value of any length other than 16 bytes is treated as absent and replaced; if the
    // write fails, the next run makes a new hash.
    if (hash.size() == 16) return hash;
    hash = makeUserHash();
    writeMeta("client_hash", hash);
    return hash;
}

std::vector<StateStore::Credit> StateStore::loadCredits() {
    if (!database_) return {};
    try {
        std::vector<Credit> credits;
        db::Statement row(*database_, "SELECT user_hash, uploaded, downloaded FROM credits");
        while (row.step()) credits.push_back({row.columnBlob(0), row.columnInt64(1), row.columnInt64(2)});
        return credits;
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K credits: {}", e.what());
        return {};
    }
}

void StateStore::saveCredits(const std::vector<Credit>& credits) {
    if (!database_) return;
    try {
        // All upserts happen in one transaction and are committed only after every row; rows for
        // hashes not in the list are left in the table.
        db::Transaction transaction(*database_);
        for (const auto& credit : credits)
            db::Statement(*database_,
                          "INSERT INTO credits(user_hash, uploaded, downloaded) VALUES(?1, ?2, ?3) "
                          "ON CONFLICT(user_hash) DO UPDATE SET uploaded=excluded.uploaded, "
                          "downloaded=excluded.downloaded")
                .bindBlob(1, credit.userHash)
                .bindInt64(2, credit.uploaded)
                .bindInt64(3, credit.downloaded)
                .step();
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K credits: {}", e.what());
    }
}

std::optional<StateStore::Download> StateStore::loadDownload(Gid gid) {
    if (!database_) return std::nullopt;
    try {
        const std::string gidText = formatGid(gid);
        db::Statement row(
            *database_,
            "SELECT file_hash, file_size, link, path, modified_time, complete, sharing_time, bitfield, "
            "left_device, left_inode, left_born, left_size, left_modified, left_settled "
            "FROM downloads WHERE gid=?1");
        row.bindText(1, gidText);
        if (!row.step()) return std::nullopt;
        Download download;
        download.gid = gid;
        download.fileHash = row.columnBlob(0);
        download.fileSize = row.columnInt64(1);
        download.link = row.columnText(2);
        download.path = row.columnText(3);
        download.modifiedTime = row.columnInt64(4);
        download.complete = row.columnInt64(5) != 0;
        download.sharingTime = row.columnInt64(6);
        // The bitfield is unpacked to exactly the number of parts the stored size implies,
        // whatever length the blob has.
        download.parts = unpackFlags(row.columnBlob(7), countOf(download.fileSize, partSize));
        download.left.identity = {row.columnInt64(8), row.columnInt64(9), row.columnInt64(10)};
        download.left.size = row.columnInt64(11);
        download.left.modified = row.columnInt64(12);
        download.left.settled = row.columnInt64(13) != 0;

        db::Statement pieces(
            *database_,
            "SELECT piece_index, piece_length, bitfield FROM download_pieces WHERE gid=?1 ORDER BY "
            "piece_index");
        pieces.bindText(1, gidText);
        while (pieces.step()) {
            std::int64_t index = pieces.columnInt64(0);
            std::int64_t length = pieces.columnInt64(1);
            // Rows with a negative index, zero length or an index past the file's last part are
            // skipped, which also keeps fileSize - offset positive below.
            if (index < 0 || length < 1 || index >= countOf(download.fileSize, partSize)) continue;
            std::int64_t offset = index * partSize;
            // A stored length beyond the part would invent ranges past it.
            length = std::min({length, partSize, download.fileSize - offset});
            // Example: the last part of a 10,000,000-byte file has length 272,000, which is 17
            // blocks of 16,384 bytes rounded up, and the 17th block ends at the file's end.
            auto blocks = unpackFlags(pieces.columnBlob(2), countOf(length, blockSize));
            for (std::size_t j = 0; j < blocks.size(); ++j) {
                if (!blocks[j]) continue;
                std::int64_t begin = offset + static_cast<std::int64_t>(j) * blockSize;
                std::int64_t end = std::min(offset + length, begin + blockSize);
                // Rows come in ascending piece_index order, so blocks arrive in ascending offset
                // order and a block that starts where the previous range ended extends it, even
                // across a part boundary. For example, blocks 0 and 1 of part 0 become the single
                // range [0, 32768).
                if (!download.ranges.empty() && download.ranges.back().second == begin)
                    download.ranges.back().second = end;
                else
                    download.ranges.emplace_back(begin, end);
            }
        }
        return download;
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K progress: {}", e.what());
        return std::nullopt;
    }
}

std::vector<StateStore::Download> StateStore::loadDownloadsOf(std::string_view fileHash,
                                                              std::int64_t fileSize, Gid except) {
    std::vector<Download> found;
    if (!database_) return found;
    std::vector<Gid> gids;
    try {
        // A few are plenty: each names one path, and only the file at the asked one counts.
        db::Statement rows(*database_,
                           "SELECT gid FROM downloads WHERE file_hash=?1 AND file_size=?2 AND gid<>?3 "
                           "ORDER BY updated_at DESC, rowid DESC LIMIT 16");
        // The GID being loaded is excluded, and rows are ordered by the updated_at that each save
        // sets, with rowid breaking ties between saves made in the same second.
        rows.bindBlob(1, fileHash).bindInt64(2, fileSize).bindText(3, formatGid(except));
        while (rows.step())
            if (auto gid = parseGid(rows.columnText(0))) gids.push_back(*gid);
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K progress: {}", e.what());
        return found;
    }
    // Each row is loaded by its own loadDownload call once the query has finished, and a GID whose
    // load fails is left out.
    for (Gid gid : gids)
        if (auto row = loadDownload(gid)) found.push_back(std::move(*row));
    return found;
}

void StateStore::saveDownload(const Download& download) {
    if (!database_) return;
    try {
        const std::string gidText = formatGid(download.gid);
        // Resizing to the part count cuts off extra flags or pads with unverified parts, so the
        // stored bitfield always matches the file size.
        const std::int64_t partCount = countOf(download.fileSize, partSize);
        std::vector<bool> parts = download.parts;
        parts.resize(static_cast<std::size_t>(partCount));

        // The downloads row, the delete of the old piece rows and the new piece rows are committed
        // together, so a failure does not leave a mix of old and new piece rows.
        db::Transaction transaction(*database_);
        // paused is written as 0 only when the row is new, and an update leaves the stored value
        // as it is.
        db::Statement(
            *database_,
            "INSERT INTO downloads(gid, file_hash, file_size, link, path, modified_time, paused, complete, "
            "sharing_time, bitfield, updated_at, left_device, left_inode, left_born, left_size, left_modified, "
            "left_settled) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, unixepoch(), ?10, ?11, ?12, ?13, ?14, "
            "?15) ON CONFLICT(gid) DO UPDATE SET file_hash=excluded.file_hash, file_size=excluded.file_size, "
            "link=excluded.link, path=excluded.path, modified_time=excluded.modified_time, "
            "complete=excluded.complete, sharing_time=excluded.sharing_time, bitfield=excluded.bitfield, "
            "updated_at=excluded.updated_at, left_device=excluded.left_device, "
            "left_inode=excluded.left_inode, left_born=excluded.left_born, left_size=excluded.left_size, "
            "left_modified=excluded.left_modified, left_settled=excluded.left_settled")
            .bindText(1, gidText)
            .bindBlob(2, download.fileHash)
            .bindInt64(3, download.fileSize)
            .bindText(4, download.link)
            .bindText(5, download.path)
            .bindInt64(6, download.modifiedTime)
            .bindInt64(7, download.complete ? 1 : 0)
            .bindInt64(8, download.sharingTime)
            .bindBlob(9, packFlags(parts))
            .bindInt64(10, download.left.identity.device)
            .bindInt64(11, download.left.identity.inode)
            .bindInt64(12, download.left.identity.born)
            .bindInt64(13, download.left.size)
            .bindInt64(14, download.left.modified)
            .bindInt64(15, download.left.settled ? 1 : 0)
            .step();
        // Old piece rows are always replaced: a part that has since been verified, or has lost its
        // ranges, must not keep a stale row.
        db::Statement(*database_, "DELETE FROM download_pieces WHERE gid=?1").bindText(1, gidText).step();

        for (std::int64_t i = 0; i < partCount; ++i) {
            // Verified parts get no piece row, so written ranges inside a part whose flag is set
            // are not stored.
            if (parts[static_cast<std::size_t>(i)]) continue;
            const std::int64_t offset = i * partSize;
            const std::int64_t length = std::min(download.fileSize - offset, partSize);
            std::vector<bool> blocks(static_cast<std::size_t>(countOf(length, blockSize)));
            bool any = false;
            for (std::size_t j = 0; j < blocks.size(); ++j) {
                std::int64_t begin = offset + static_cast<std::int64_t>(j) * blockSize;
                std::int64_t end = std::min(offset + length, begin + blockSize);
                blocks[j] = coveredByOne(download.ranges, begin, end);
                any = any || blocks[j];
            }
            // A part with no fully written block is not stored at all.
            if (!any) continue;
            db::Statement(*database_,
                          "INSERT INTO download_pieces(gid, piece_index, piece_length, bitfield) VALUES(?1, "
                          "?2, ?3, ?4)")
                .bindText(1, gidText)
                .bindInt64(2, i)
                .bindInt64(3, length)
                .bindBlob(4, packFlags(blocks))
                .step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K progress: {}", e.what());
    }
}

void StateStore::removeDownload(Gid gid) {
    if (!database_) return;
    try {
        // The download_pieces rows go with it through the ON DELETE CASCADE that initSchema's
        // foreign_keys setting enables.
        db::Statement(*database_, "DELETE FROM downloads WHERE gid=?1").bindText(1, formatGid(gid)).step();
    } catch (const std::exception& e) {
        log::warn("Cannot remove ED2K progress: {}", e.what());
    }
}

}  // namespace quarn::ed2k
