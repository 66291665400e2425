#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Gid.h"
#include "core/Json.h"

namespace quarn {

class Engine;
class Options;

// Only the Engine changes a task's state.
enum class TaskState : std::int32_t {
    waiting = 0,
    active = 1,
    paused = 2,
    complete = 3,
    error = 4,
    removed = 5
};

// The JSON word of a state; values outside the enumeration read as "error".
std::string_view stateName(TaskState state);

enum class Event : std::int32_t {
    DownloadStart = 0,
    DownloadPause = 1,
    DownloadStop = 2,
    DownloadComplete = 3,
    DownloadError = 4,
    // A BitTorrent or eD2k download has all its data and goes on sharing.
    BtDownloadComplete = 5,
};

class Task;
using EventHook = std::function<void(Event, const Task&)>;

// A Metalink document a download was followed from: known again by where it
// came from or by its content.
struct FollowedDocument {
    std::vector<std::string> uris;
    std::string digest;  // SHA-256 of the content, hexadecimal
};

// True when a status request with these keys asks for the member `name`.
bool wantsKey(const std::vector<std::string>& keys, std::string_view name);

// The abstract base of every download. Lives on the event-loop thread; the
// Engine owns it through std::shared_ptr and drives it through the virtual
// operations below. A kind ends itself with complete() or fail().
class Task : public std::enable_shared_from_this<Task> {
public:
    struct UriEntry {
        std::string uri;
        bool used = false;
        std::string currentUri;
    };

    struct FileEntry {
        std::int32_t index = 0;
        std::string path;
        std::int64_t length = 0;
        std::int64_t completedLength = 0;
        bool selected = true;
        std::vector<UriEntry> uris;
    };

    Task(Engine& engine, Gid gid, std::shared_ptr<Options> options);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Begin or resume the download.
    virtual void start() = 0;
    // Stop all work and call `done` once quiet (at once when idle). A newer
    // call before the pending `done` ran replaces it: only the most recent
    // `done` is ever called, exactly once.
    virtual void stop(bool force, std::function<void()> done) = 0;
    virtual std::int64_t totalLength() const = 0;
    virtual std::int64_t completedLength() const = 0;
    virtual std::int64_t downloadSpeed() const { return 0; }
    // The payload bytes this process has received for the task so far, across
    // its runs; data on disk from before does not count. A kind that cannot
    // tell the two apart gives its completed length.
    virtual std::int64_t receivedLength() const { return completedLength(); }
    virtual std::int64_t uploadSpeed() const { return 0; }
    virtual std::int64_t uploadLength() const { return 0; }
    virtual std::int32_t connections() const { return 0; }
    // All wanted data is in and verified, whether or not the download still shares it.
    virtual bool hasAllData() const { return false; }
    // Running with all its data, uploading to peers until its seeding target.
    virtual bool seeding() const { return false; }
    virtual std::vector<FileEntry> files() const = 0;
    virtual void status(Json& out, const std::vector<std::string>& keys) const;
    // The source URIs, as the session file writes them.
    virtual std::vector<std::string> uris() const = 0;
    // The source as messages name it: what the user gave, its secrets
    // redacted; empty when there is none.
    virtual std::string shownSource() const;
    virtual void saveState() {}
    virtual void loadState() {}
    virtual void discardState() {}
    // A Live option changed globally and this task has no value of its own.
    virtual void optionChanged(const std::string& name) { (void)name; }
    // Which files move to `dir`; no value means the download cannot be moved.
    virtual std::optional<MovePlan> planMove(const std::string& dir) {
        (void)dir;
        return std::nullopt;
    }
    virtual void finishMove(const std::string& dir);
    // Whether the task counts toward "max-concurrent-downloads" while active.
    virtual bool occupiesSlot() const { return true; }
    virtual bool changeUris(int fileIndex, std::vector<std::string>& remove, std::vector<std::string>& add,
                            int position) {
        (void)fileIndex, (void)remove, (void)add, (void)position;
        return false;
    }

    // End the current run of the task; called once per run, on the event-loop thread.
    void complete();
    void fail(ErrorCode code, std::string message);

    Gid following = 0;
    // The Metalink documents followed to reach this download, outermost first.
    std::vector<FollowedDocument> followChain;
    // How many downloads the first Metalink document of its chain brought in,
    // its own files and all that further documents named; shared by them all.
    std::shared_ptr<std::size_t> followedDocuments;
    Gid belongsTo = 0;
    std::vector<Gid> followedBy;
    Engine& engine;
    const Gid gid;
    std::shared_ptr<Options> options;
    TaskState state = TaskState::waiting;
    bool stopping = false;
    ErrorCode errorCode = ErrorCode::None;
    std::string errorMessage;
    // The files the download writes, claimed against other runs from the
    // moment it picks them until it ends (the engine lets go then), paused
    // or not. Event-loop thread.
    DownloadClaim heldFiles;

private:
    friend class Engine;
    // Engine bookkeeping: the strongest target of the stops asked since the
    // task was last quiet, and whether this run's ending has been reported.
    TaskState stopTarget_ = TaskState::waiting;
    bool ending_ = false;
};

}  // namespace quarn
