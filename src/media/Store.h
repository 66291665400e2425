#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Database.h"
#include "media/TaskRecord.h"

namespace quarn::media {

struct SegmentRecord {
    std::int64_t period = 0;  // start of the segment's period, milliseconds
    std::string track;
    std::int64_t number = 0;  // HLS sequence number; the start for everything else
    std::int64_t start = 0;   // milliseconds
    std::int64_t duration = 0;
    std::string path;
    std::string init;
    std::string type;
    std::int64_t discontinuity = 0;
    std::int64_t timeOffset = 0;  // microseconds
    bool hls = false;
    std::int64_t bytes = 0;
    std::string digest;
    std::string initDigest;
};

struct Publication {
    std::string output;
    std::string staging;
    // What tells the staged file from any other at its names (Finaliser).
    std::string digest;
    std::int64_t bytes = 0;
};

// The media database "state.db" in the media state directory, one connection
// bound to one download's GID. Used by one thread at a time; connections of
// the event loop and of every running worker may be open at once.
//
// The schema is made or checked once per process by the first read-write
// opener (`migrate`), never on every open: a worker opening its store does
// not rewrite the database under the feet of another. A database written by a
// newer program is refused, never emptied.
class Store {
public:
    static constexpr int kVersion = 4;

    // Read-write, for the worker and for `discard`. Throws Error 17.
    Store(const std::string& mediaDir, const std::string& gid);
    struct ReadOnly {};
    // A reader for the event loop: takes no write lock, so it never waits on
    // a worker that commits. A database without the media tables reads as empty.
    Store(const std::string& mediaDir, const std::string& gid, ReadOnly);

    // Makes the tables (or drops those of an older layout) once per process
    // and directory; refuses a newer layout with Error 17.
    static void migrate(const std::string& mediaDir);
    // Everything a download left behind: rows, its staging file, its folder.
    static void discard(const std::string& mediaDir, const std::string& gid);

    void saveTask(const TaskRecord& record);
    // Names a download that has no rows yet by its output and identity, so
    // that what it leaves is found by them; rows that exist stay as they are.
    void claim(const TaskRecord& record, const std::string& identity);
    bool loadTask(TaskRecord& record);
    void saveTracks(const std::vector<Track>& tracks);
    void saveSegment(const SegmentRecord& segment);
    // Several rows in one transaction.
    void saveSegments(const std::vector<SegmentRecord>& segments);
    std::vector<SegmentRecord> loadSegments();
    void clearSegments();
    bool bindIdentity(const std::string& identity);
    bool checkManifest(const std::string& name, const std::string& digest);
    void bindSelection(std::int64_t period, const std::string& type, const std::string& identity);
    void savePublication(const Publication& publication);
    std::optional<Publication> loadPublication();
    // The identity bound by `bindIdentity`, empty when none is.
    std::string loadIdentity();
    // The downloads whose output is `path`.
    std::vector<std::string> gidsWriting(const std::string& path);
    void removePublication();
    void removeTask();

private:
    db::Database database_;
    std::string gid_;
    bool empty_ = false;  // a reader found no media tables
};

}  // namespace quarn::media
