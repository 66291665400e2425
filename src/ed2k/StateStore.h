#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Database.h"
#include "core/Gid.h"
#include "core/LeftFile.h"

namespace quarn {
class StateStore;
}

namespace quarn::ed2k {

// What the eD2k side keeps across runs: the user hash, the Kad routing state,
// peers' upload credits and every download's progress, in one SQLite file.
// Never fails its caller: database errors are logged as warnings and the
// operation yields nothing. A store whose database could not be opened is
// closed and answers every call with an empty result.
class StateStore {
public:
    struct Credit {
        std::string userHash;
        std::int64_t uploaded = 0;    // bytes sent to that peer
        std::int64_t downloaded = 0;  // bytes received from it
        bool operator==(const Credit&) const = default;
    };

    struct Download {
        Gid gid = 0;
        std::string fileHash;  // 16 raw bytes
        std::int64_t fileSize = 0;
        std::string link;
        std::string path;
        std::int64_t modifiedTime = 0;
        bool complete = false;
        std::int64_t sharingTime = 0;  // never negative
        std::vector<bool> parts;       // one flag per 9,728,000-byte part, set when verified
        // Written [begin, end) ranges inside unverified parts, sorted and disjoint.
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        // The file the download left at `path` (an unknown identity where
        // none was recorded, as in rows of older runs).
        LeftFile left;
        bool operator==(const Download&) const = default;
    };

    explicit StateStore(const std::string& path);
    // "ed2k/state.db" under the core store's state directory.
    static std::string defaultPath(const quarn::StateStore& core);

    bool isOpen() const { return database_.has_value(); }

    std::string readMeta(std::string_view key);
    void writeMeta(std::string_view key, std::string_view value);
    // The stored user hash, made and stored on first use.
    std::string loadUserHash();

    std::vector<Credit> loadCredits();
    void saveCredits(const std::vector<Credit>& credits);

    std::optional<Download> loadDownload(Gid gid);
    // The rows of other downloads of the same file (16-byte hash and size),
    // the most recently saved first: a later run of the same command has a
    // GID of its own and finds what an earlier run left only here.
    std::vector<Download> loadDownloadsOf(std::string_view fileHash, std::int64_t fileSize, Gid except);
    void saveDownload(const Download& download);
    void removeDownload(Gid gid);

private:
    void initSchema();

    std::optional<db::Database> database_;
};

// 16 random bytes carrying the marker bytes eD2k clients put in their user
// hashes; throws when the random generator fails.
std::string makeUserHash();

}  // namespace quarn::ed2k
