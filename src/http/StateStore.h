#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Database.h"
#include "core/FileHelpers.h"
#include "core/Gid.h"

namespace quarn {

// What one mirror of a download named its file by, as it sent it.
struct MirrorValidators {
    std::string uri;  // the mirror's URI, without a user name or password
    std::string etag;
    std::string lastModified;
    bool lastModifiedStrong = false;
};

// The resume state of one unfinished HTTP download.
struct ResumeRecord {
    Gid gid = 0;
    std::string uri;   // the first mirror
    std::string path;  // without the "incomplete-suffix"
    // The validators of the version on disk, as the server sent them: a weak
    // ETag, or a Last-Modified of any age, still tells a new version apart.
    std::string etag;
    std::string lastModified;
    std::int64_t totalLength = 0;
    // Half-open byte ranges on disk, ascending and not overlapping.
    std::vector<std::pair<std::int64_t, std::int64_t>> completedRanges;
    // False when the download adopted a file it did not create ("continue"):
    // such a file is never rewritten, also after a restart.
    bool ownsFile = true;
    // The file the ranges are in, whatever its name; unknown (all 0) for a row
    // stored before its file was opened, or by an older run.
    FileIdentity file;
    // The file's size and modification time (nanoseconds) when the download
    // paused or stopped with every write done; -1 while it writes.
    std::int64_t settledSize = -1;
    std::int64_t settledModified = -1;
    // Whether `lastModified` may name the file in an If-Range: it was at least
    // a minute older than the answer that sent it. Older runs kept no other.
    bool lastModifiedStrong = true;
    // With several mirrors, what each named the file by: mirrors of one file
    // name it each their own way.
    std::vector<MirrorValidators> mirrors = {};
    // The mark the download set on `file` where it has no birth time
    // (core/FileMark.h); empty when none was set, or by an older run.
    std::string mark = {};
};

// A name a torrent download claimed for one of its files in its save
// directory: `asked` is the name the file was to have there, `name` the one
// it got (another when a file of someone else's held the name); both relative.
struct TorrentClaim {
    std::int32_t index = 0;  // 0-based file index, pad files counted
    std::string asked;
    std::string name;
    // The file the record stands for: its device, inode and birth time in
    // nanoseconds (0 where the file system keeps none); all 0 while the name
    // is recorded before its file is made.
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t born = 0;
    // Its size and modification time in nanoseconds when the download last
    // wrote it (-1: unknown), which tell it where the file system keeps no
    // birth time.
    std::int64_t size = -1;
    std::int64_t modified = -1;
    // Nothing was written to the file since its size and time were recorded:
    // the download paused or stopped with every write done.
    bool settled = false;
};

// The key of a resume row: the path made absolute against the working
// directory and normalised, so that "./f.bin" typed in one run and "/d/f.bin"
// in the next name the same file, and two directories never share a row.
std::string resumeKey(std::string_view path);

// "$XDG_STATE_HOME/tovrell", else "$HOME/.local/state/tovrell"; empty when
// neither variable gives an absolute directory.
std::string defaultStateDir();

// The state directory, which every subsystem keeps its own sub-directory of,
// and the HTTP resume database in "stream/state.db". The directory is fixed
// at construction. The resume operations never throw and log what fails; they
// may be called from any thread and take turns on one lock, as a file's open
// job stores its first row on a worker. `directory` may be called from any thread.
class StateStore {
public:
    // `stateDir` is the "state-dir" option; empty means `defaultStateDir()`.
    explicit StateStore(std::string_view stateDir);

    // The state directory: absolute, "/"-separated.
    const std::string& root() const { return root_; }
    // Makes (private to the user) and returns the named sub-directory, which may
    // hold "/"; failures show when the caller uses it.
    std::string directory(std::string_view name) const;
    // Opens the resume database on first use; throws `Error` 17.
    db::Database& database();

    std::optional<ResumeRecord> loadResume(Gid gid);
    // The row of whichever download last wrote `path` (without the suffix),
    // however the path was spelled.
    std::optional<ResumeRecord> loadResumeByPath(const std::string& path);
    void saveResume(const ResumeRecord& record);
    // Stores nothing once `epoch` has moved on from `expected`: the row was
    // deleted after this save was queued.
    void saveResume(const ResumeRecord& record, const std::atomic<std::uint64_t>& epoch,
                    std::uint64_t expected);
    void removeResume(Gid gid);
    // Deletes the download's own row and every row for `path`: what a file
    // written afresh without a row of its own must not be taken for.
    void forgetPath(Gid gid, const std::string& path);

    // The names a torrent (its info-hash text) claimed, by file: a later run
    // of it knows them as its own, also when the process that claimed them
    // was killed. Those of the save directory `dir` come first, then those of
    // any other directory (one moved or reached by another path). Never
    // throw; they log.
    std::vector<TorrentClaim> torrentClaims(const std::string& infoHash, const std::string& dir);
    // Replaces the records of these files, all at once.
    void recordTorrentClaims(const std::string& infoHash, const std::string& dir,
                             const std::vector<TorrentClaim>& claims);
    // Forgets the records of `files` (0-based), or every record of the torrent in `dir` when empty.
    void forgetTorrentClaims(const std::string& infoHash, const std::string& dir,
                             const std::vector<std::int32_t>& files = {});

private:
    // The resume statements, prepared once per connection: a download that
    // lasts a moment would otherwise spend more time compiling SQL than writing.
    struct Statements {
        explicit Statements(db::Database& database);
        db::Statement byGid;
        db::Statement byPath;
        db::Statement dropOthers;
        db::Statement upsert;
        db::Statement remove;
        db::Statement forget;
    };

    Statements& statements();
    void saveLocked(const ResumeRecord& record);
    std::optional<ResumeRecord> loadResumeWith(db::Statement Statements::*query, const std::string& value);

    std::string root_;
    std::mutex mutex_;
    std::optional<db::Database> database_;
    // Declared after the database: statements go before their connection.
    std::optional<Statements> statements_;
};

}  // namespace quarn
