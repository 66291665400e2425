#include "media/MediaTask.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "core/WriterLock.h"
#include "http/StateStore.h"
#include "media/Control.h"
#include "media/Digests.h"
#include "media/Failure.h"
#include "media/Finalise.h"
#include "media/Session.h"
#include "media/Store.h"

namespace quarn::media {

namespace {

std::string lowerPath(const std::string& uri) {
    auto parsed = parseUri(uri);
    return parsed ? toLower(parsed->path) : std::string();
}

bool hasParentStep(const std::string& text) {
    for (const auto& part : toPath(text))
        if (part == "..") return true;
    return false;
}

// Whether the cache folder of `gid` is held by a running process (its own
// run, or one finishing it). A run holds it alone; another run looking at
// it only shares it.
bool cacheHeld(const std::string& mediaDir, const std::string& gid) {
    const std::string folder = pathText(longPath(mediaDir) / "tasks" / gid);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A recording of the same source into `path` whose run was killed after it
// published its output and before it removed its cache: the output is
// known by the publication row, and the same command completes with it
// instead of recording it again beside it.
std::optional<std::string> publishedRecording(const std::string& mediaDir, const std::string& ownGid,
                                              const std::string& url, const Options& options,
                                              const Engine& engine, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(longPath(mediaDir) / "state.db", ec)) return std::nullopt;
    try {
        const auto gids = Store(mediaDir, ownGid, Store::ReadOnly{}).gidsWriting(path);
        if (gids.empty() || (gids.size() == 1 && gids.front() == ownGid)) return std::nullopt;
        const std::string identity = presentationIdentity(mediaDir, presentationText(url, options));
        Directory at;
        if (media::openOutputDirectory(pathText(longPath(options.get("dir"))), path, false, at))
            return std::nullopt;
        for (const auto& gid : gids) {
            if (gid == ownGid || gid.size() != ownGid.size() || engine.findTask(gid)) continue;
            Store store(mediaDir, gid, Store::ReadOnly{});
            const auto publication = store.loadPublication();
            if (!publication || store.loadIdentity() != identity ||
                publication->staging != path + "." + gid + ".media-partial" ||
                toPath(publication->output).parent_path() != toPath(path).parent_path() ||
                !media::mayHoldPublication(at, *publication) || cacheHeld(mediaDir, gid))
                continue;
            return gid;
        }
    } catch (const std::exception& e) {
        log::debug("{}: media: cannot look for published recordings: {}", ownGid, describeError(e));
    }
    return std::nullopt;
}

// A recording of the same source into the same output that a killed
// process left behind: its cache folder, which no process holds locked, and
// its staging file beside the output would stay for good. The same command
// run again removes them before it starts afresh.
void removeAbandonedRecordings(const std::string& mediaDir, const std::string& ownGid, const std::string& url,
                               const Options& options, const Engine& engine, const std::string& path,
                               const std::optional<std::string>& kept) {
    std::error_code ec;
    if (!std::filesystem::exists(longPath(mediaDir) / "state.db", ec)) return;
    std::vector<std::string> gids;
    std::string identity;
    try {
        gids = Store(mediaDir, ownGid, Store::ReadOnly{}).gidsWriting(path);
        if (gids.empty() || (gids.size() == 1 && gids.front() == ownGid)) return;
        identity = presentationIdentity(mediaDir, presentationText(url, options));
    } catch (const std::exception& e) {
        log::debug("{}: media: cannot look for abandoned recordings: {}", ownGid, describeError(e));
        return;
    }
    for (const auto& gid : gids) {
        if (gid == ownGid || gid == kept || gid.size() != ownGid.size() || engine.findTask(gid)) continue;
        try {
            if (Store(mediaDir, gid, Store::ReadOnly{}).loadIdentity() != identity) continue;
            const std::string folder = pathText(longPath(mediaDir) / "tasks" / gid);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            // Held while its process lives, however it ends; a run that
            // ended of itself (failed, stopped) kept its cache for its GID.
            // Shared while it is removed: a run of that GID starting now
            // waits for it rather than failing as if another held it.
            const bool abandoned = ::flock(fd, LOCK_SH | LOCK_NB) == 0 && !pathExists(runEndedMark(mediaDir, gid));
            if (abandoned) {
                const std::string staging = path + "." + gid + ".media-partial";
                if (Directory at; !media::openOutputDirectory(pathText(longPath(options.get("dir"))), path, false, at) &&
                                  ::faccessat(at.fd(), pathText(toPath(staging).filename()).c_str(), F_OK,
                                              AT_SYMLINK_NOFOLLOW) == 0 &&
                                  !media::stagingTakenByAnother(at, staging, folder))
                    ::unlinkat(at.fd(), pathText(toPath(staging).filename()).c_str(), 0);
                Store::discard(mediaDir, gid);
                log::info("{}: media: removed what an interrupted recording of the same source into {} left ({})",
                          ownGid, displayPath(path), gid);
            }
            ::close(fd);
        } catch (const std::exception& e) {
            log::debug("{}: media: cannot remove abandoned recording {}: {}", ownGid, gid, describeError(e));
        }
    }
}

}  // namespace

bool isMediaUri(const std::string& uri, const Options& options) {
    const std::string mode = options.get("media");
    if (mode == "hls" || mode == "dash" || mode == "collection") return true;
    if (mode != "auto") return false;
    const std::string path = lowerPath(uri);
    return path.ends_with(".m3u8") || path.ends_with(".mpd");
}

bool isManifestContentType(std::string_view value) {
    const auto type = trim(value.substr(0, value.find(';')));
    for (const char* manifest : {"application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl",
                                 "audio/x-mpegurl", "application/dash+xml"}) {
        if (iequals(type, manifest)) return true;
    }
    return false;
}

std::filesystem::path longPath(std::string_view text) {
    return std::filesystem::absolute(toPath(text)).lexically_normal();
}

MediaTask::MediaTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::string url,
                     SessionBody body)
    : Task(engine, gid, std::move(options)),
      url(std::move(url)),
      mediaDir(engine.stateStore().directory("media")),
      pollTimer(engine.io()),
      body_(body ? std::move(body) : SessionBody(runSession)) {
    loadRecord();
}

MediaTask::~MediaTask() {
    try {
        if (control) control->requestStop();
        pendingStop = nullptr;
        pollTimer.cancel();
    } catch (const std::exception& e) {
        log::warn("{}: media: {}", formatGid(gid), e.what());
    }
    worker.reset();
    control.reset();
}

void MediaTask::loadRecord() {
    std::error_code ec;
    if (!std::filesystem::exists(longPath(mediaDir) / "state.db", ec)) return;
    try {
        Store store(mediaDir, formatGid(gid), Store::ReadOnly{});
        if (!store.loadTask(record)) return;
    } catch (const std::exception& e) {
        record.message = describeError(e);
        return;
    }
    if (record.state != "awaiting-selection") record.state = "paused";
}

std::string MediaTask::outputName() const {
    const std::string format = options->get("media-format");
    std::string name = options->get("out");
    if (name.empty()) {
        name = sanitizeFileName(options->get("filename-hint"));
        // A title keeps every dot it has.
        if (!name.empty() && options->get("filename-hint-source") == "title") return name + "." + format;
    }
    if (name.empty()) name = fileNameFromUri(url);
    if (name.empty()) name = "media";
    auto path = toPath(name);
    path.replace_extension("." + format);
    return pathText(path);
}

std::string MediaTask::outputPath() const {
    if (!record.path.empty()) return record.path;
    return pathText(longPath(joinPath(options->get("dir"), outputName())));
}

std::string MediaTask::shownPath() const {
    const std::string dir = options->get("dir");
    if (record.path.empty()) return joinPath(dir, outputName());
    const auto relative = toPath(record.path).lexically_relative(longPath(dir));
    if (relative.empty() || *relative.begin() == "..") return record.path;
    return joinPath(dir, pathText(relative));
}

std::vector<std::string> MediaTask::trackLines() const {
    std::vector<std::string> lines;
    for (const Track& track : record.tracks) {
        std::string detail = track.width > 0 && track.height > 0
                                 ? fmt::format("{}x{}", track.width, track.height)
                                 : (track.language.empty() ? "-" : track.language);
        std::string bandwidth = track.bandwidth > 0 ? fmt::format("{} kbit/s", track.bandwidth / 1000) : "-";
        lines.push_back(fmt::format("{}  {:<8}  {:<20}  {:<9}  {:>12}{}", track.id, track.type,
                                    track.codec.empty() ? "-" : track.codec, detail, bandwidth,
                                    track.selected ? "  chosen" : ""));
    }
    return lines;
}

bool MediaTask::canGoOn() const {
    if (record.state == "complete" || state == TaskState::complete || state == TaskState::removed)
        return false;
    // What there is belongs to the process that is making it; or the run
    // published what it could and removed its cache (a codec change).
    if (heldElsewhere() || record.outputLength > 0) return false;
    // The cached segments themselves are short: finishing them again fails again.
    if (record.failureKind == shortTrack) return false;
    if (record.downloaded > 0 || record.completedDuration > 0) return true;
    // Stopped before anything was committed: under this GID the next run
    // still keeps what was found and chosen so far.
    return record.state == "awaiting-selection" || record.state == "paused";
}

std::optional<MediaTask::ProgressFigures> MediaTask::progressFigures() const {
    const std::int64_t bytes = completedLength();
    if (record.live) {
        // A live presentation has no end: what counts is the time recorded
        // against the time asked for.
        std::string text = formatSize(bytes) + " " + formatDuration(record.completedDuration / 1000);
        const std::int64_t limit = options->getInt("media-record-time");
        if (limit > 0)
            text += fmt::format("/{}({}%)", formatDuration(limit),
                                std::min<std::int64_t>(100, record.completedDuration / 10 / limit));
        return ProgressFigures{std::move(text), -1};
    }
    if (record.state == "complete" || record.duration <= 0) return std::nullopt;
    // Until the first segment is committed there is no share to scale by.
    if (record.completedDuration <= 0) return ProgressFigures{formatSize(bytes) + "/?(0%)", -1};
    // The output's size is known once it is written: until then the total is
    // the bytes so far scaled by the share of the presentation they hold.
    const std::int64_t recorded = std::min(record.completedDuration, record.duration);
    const auto total = static_cast<std::int64_t>(
        static_cast<double>(bytes) * static_cast<double>(record.duration) / static_cast<double>(recorded));
    return ProgressFigures{
        fmt::format("{}/~{}({}%)", formatSize(bytes), formatSize(total), recorded * 100 / record.duration),
        total - bytes};
}

std::int64_t MediaTask::speedLimit() const {
    const std::int64_t limit = options->getInt("max-download-limit");
    const std::int64_t overall = engine.options()->getInt("max-overall-download-limit");
    if (overall <= 0) return limit;
    const auto active = static_cast<std::int64_t>(engine.activeTasks().size());
    const std::int64_t share = std::max<std::int64_t>(1, overall / std::max<std::int64_t>(1, active));
    return limit <= 0 || limit > share ? share : limit;
}

std::int64_t MediaTask::completedLength() const {
    return record.state == "complete" ? record.outputLength : record.downloaded;
}

std::int64_t MediaTask::downloadSpeed() const {
    return control ? meter.rate(steadyNow()) : 0;
}

std::int32_t MediaTask::connections() const {
    if (!control) return 0;
    return std::max({control->connections.load(), control->connectionsSeen.load(), connectionsShown});
}

std::vector<Task::FileEntry> MediaTask::files() const {
    FileEntry file;
    file.index = 1;
    // Before its first start a download claims its output only when "out"
    // names it, as an HTTP download does: of two recordings of the same name
    // queued together, the one that starts first keeps it.
    // A failed recording whose output was never made is named by its source, not by a file that is not there.
    const bool neverMade = record.state == "error" && options->isEmpty("out") && !pathExists(record.path);
    if ((!record.path.empty() && !neverMade) || !options->isEmpty("out")) file.path = shownPath();
    file.length = record.totalLength;
    file.completedLength = record.state == "complete" ? record.outputLength : 0;
    file.selected = true;
    file.uris.push_back(UriEntry{url, state == TaskState::active, {}});
    return {file};
}

void MediaTask::discardState() {
    if (heldElsewhere()) return;
    try {
        Store::discard(mediaDir, formatGid(gid));
    } catch (const std::exception& e) {
        log::warn("{}: cannot discard media state: {}", formatGid(gid), describeError(e));
    }
}

void MediaTask::start() {
    try {
        startRun();
    } catch (const Error& e) {
        record.state = "error";
        record.message = e.what();
        throw;
    } catch (const std::exception& e) {
        record.state = "error";
        record.message = describeError(e);
        record.failureKind = failureKind(e);
        throw Error(ErrorCode::FileIoError, record.message);
    }
    schedulePoll();
}

void MediaTask::startRun() {
    if (record.protocol.empty()) {
        const std::string mode = options->get("media");
        if (mode == "dash" || mode == "collection")
            record.protocol = mode;
        else
            record.protocol = lowerPath(url).ends_with(".mpd") ? "dash" : "hls";
    }
    if (options->getBool("dry-run"))
        quarn::fail(ErrorCode::BadInput, "Use media-pause-after-probe to inspect media");
    if (!options->isEmpty("checksum"))
        quarn::fail(
            ErrorCode::BadInput,
            "A source checksum cannot validate a remuxed presentation; use media=file to download the source "
            "unchanged");
    const std::string out = options->get("out");
    if (hasParentStep(out)) quarn::fail(ErrorCode::BadInput, "The output name {} leaves its directory", out);

    std::string path = pathText(longPath(joinPath(options->get("dir"), outputName())));
    const std::string asked = path;
    const std::string gidText = formatGid(gid);
    // The container is the one --media-format chooses, whatever "out" ends in: say so rather than
    // leave the user looking for a file that is never written.
    if (const std::string asked = pathText(toPath(out).extension());
        !asked.empty() && !iequals(asked, "." + options->get("media-format")))
        log::warn("{}: media: --out={} is written as {}: the output format is {} (--media-format)", gidText,
                  printable(out), displayPath(path), options->get("media-format"));
    // A file another process's download writes is that download's too.
    auto taken = [&](const std::string& candidate) {
        return engine.isPathInUse(candidate, gid) || isWrittenElsewhere(candidate);
    };
    auto renameOutput = [&](const std::string& next) {
        path = next;
        // Only the file name changes: the directories "out" names stay. An
        // absolute "out" (the user's own command line) moves into "dir", so
        // the session file, which refuses an absolute "out", restores it.
        const std::string name = pathText(toPath(path).filename());
        if (toPath(out).is_absolute()) {
            options->set("dir", pathText(toPath(path).parent_path()));
            options->set("out", name);
        } else {
            options->set("out", out.empty() ? name : pathText(toPath(out).parent_path() / name));
        }
    };
    // The staging file's name beside the output is claimed with it: a file
    // there that this download did not make is someone else's.
    const std::string workDir = pathText(longPath(mediaDir) / "tasks" / gidText);
    auto stagingTaken = [&](const std::string& candidate) {
        Directory at;
        return !media::openOutputDirectory(pathText(longPath(options->get("dir"))), candidate, false, at) &&
               media::stagingTakenByAnother(at, candidate + "." + gidText + ".media-partial", workDir);
    };
    std::error_code ec;
    const bool inUse = taken(path);
    std::optional<std::string> published;
    if (!inUse) {
        // Under the name asked for, or under the one a killed run took
        // instead when that was taken as it began: the next free one then.
        const bool parentheses = options->get("auto-file-renaming-style") == "parentheses";
        const auto named = toPath(path);
        const std::string base = pathText(named.parent_path() / named.stem());
        const std::string extension = pathText(named.extension());
        for (int n = 0; n <= 9999 && !published; ++n) {
            const std::string candidate = n == 0        ? path
                                          : parentheses ? fmt::format("{} ({}){}", base, n, extension)
                                                        : fmt::format("{}.{}{}", base, n, extension);
            if (!pathExists(candidate)) break;
            if (n > 0 && taken(candidate)) continue;
            published = publishedRecording(mediaDir, gidText, url, *options, engine, candidate);
            if (published && candidate != path) renameOutput(candidate);
        }
    }
    if (!published && !inUse && stagingTaken(path)) {
        if (!options->getBool("auto-file-renaming"))
            quarn::fail(ErrorCode::FileExists, "{} already exists",
                        displayPath(path + "." + gidText + ".media-partial"));
        auto next = nextFreeName(path, options->get("auto-file-renaming-style") == "parentheses",
                                 [&](const std::string& candidate) {
                                     return taken(candidate) || stagingTaken(candidate);
                                 });
        if (!next) quarn::fail(ErrorCode::FileExists, "{} already exists", displayPath(path));
        renameOutput(*next);
    }
    if (!published &&
        (inUse || (std::filesystem::exists(longPath(path), ec) && !options->getBool("allow-overwrite")))) {
        bool interrupted = false;
        if (!inUse && std::filesystem::exists(longPath(mediaDir) / "state.db", ec)) {
            Store store(mediaDir, gidText, Store::ReadOnly{});
            auto publication = store.loadPublication();
            // Its staging file is named after this path even when it was published under another.
            interrupted = publication && (publication->output == path ||
                                          publication->staging == path + "." + gidText + ".media-partial");
        }
        if (!interrupted) {
            // Another download's output is renamed away from as an existing file is.
            if (!options->getBool("auto-file-renaming")) {
                if (inUse)
                    quarn::fail(ErrorCode::DuplicateDownload, "Another task is writing {}",
                                displayPath(path));
                quarn::fail(ErrorCode::FileExists, "{} already exists", displayPath(path));
            }
            auto next = nextFreeName(path, options->get("auto-file-renaming-style") == "parentheses", taken);
            if (!next) quarn::fail(ErrorCode::FileExists, "{} already exists", displayPath(path));
            renameOutput(*next);
        }
    }
    removeAbandonedRecordings(mediaDir, gidText, url, *options, engine, path, published);
    // A killed run of the same command recorded into the name asked for,
    // which is taken now (by what it published, when that is not known as its own).
    if (path != asked) removeAbandonedRecordings(mediaDir, gidText, url, *options, engine, asked, published);
    // Said as a plain download says it: a file in the way is no file-system riddle.
    // The directories are judged where they are made, as any download's are.
    if (Directory made;
        (ec = media::openOutputDirectory(pathText(longPath(options->get("dir"))), path, true, made)))
        quarn::fail(ErrorCode::CannotCreateFile, "Cannot create {}: {}", displayPath(path), ec.message());
    // A directory nothing may be written in (a read-only mount, no write
    // permission) is said before any segment is fetched, not after them all.
    else if (::faccessat(made.fd(), ".", W_OK, AT_EACCESS) != 0 &&
             (errno == EROFS || errno == EACCES || errno == EPERM))
        quarn::fail(ErrorCode::CannotCreateFile, "Cannot create {}: {}", displayPath(path),
                    std::generic_category().message(errno));

    // A selection pause ends when the user unpauses: this run records.
    if (record.state == "awaiting-selection") options->set("media-pause-after-probe", "false");
    record.path = path;
    record.state = "probing";
    record.message.clear();
    record.failureKind = 0;
    engine.refreshPaths(*this);

    auto fresh = std::make_shared<Control>();
    fresh->record = record;
    fresh->finish = pendingFinish;
    fresh->pickedName = isPickedName(*options, *engine.options());
    pendingFinish = false;
    finishingOnStop = false;
    fresh->speedLimit = speedLimit();
    // The end of the run is taken at once rather than at the next poll.
    fresh->onDone = [weak = std::weak_ptr<MediaTask>(std::static_pointer_cast<MediaTask>(shared_from_this())),
                     &io = engine.io()] {
        boost::asio::post(io, [weak] {
            if (auto self = weak.lock(); self && self->control && self->control->done) self->poll();
        });
    };
    lastBytes = 0;
    control = fresh;
    try {
        SessionBody body = body_;
        if (published)
            body = [recording = *published, session = body_](
                       std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
                       const std::string& mediaDir, const std::shared_ptr<Control>& control) {
                // Recorded as ever when that output turns out not to be the one it published.
                if (!completePublished(*options, recording, mediaDir, control) && session)
                    session(std::move(options), url, gid, mediaDir, control);
            };
        worker = std::make_unique<Worker>(options->flatten(), url, gidText, mediaDir, fresh, std::move(body));
    } catch (...) {
        control.reset();
        throw;
    }
}

void MediaTask::stop(bool force, std::function<void()> done) {
    if (!control) {
        if (done) done();
        return;
    }
    pendingStop = std::move(done);
    // A recording finishing on an interrupt runs to its end unless the stop is forced.
    if (finishingOnStop && !force) return;
    finishingOnStop = false;
    control->requestStop();
}

void MediaTask::schedulePoll() {
    pollTimer.expires_after(std::chrono::milliseconds(200));
    auto self = std::static_pointer_cast<MediaTask>(shared_from_this());
    pollTimer.async_wait([self](const boost::system::error_code& error) {
        if (!error && self->control) self->poll();
    });
}

void MediaTask::poll() {
    {
        std::lock_guard lock(control->mutex);
        const TaskRecord& shared = control->record;
        record.state = shared.state;
        record.protocol = shared.protocol;
        record.path = shared.path;
        record.message = shared.message;
        record.failureKind = shared.failureKind;
        record.tracks = shared.tracks;
        record.duration = shared.duration;
        record.completedDuration = shared.completedDuration;
        record.outputLength = shared.outputLength;
        record.downloaded = shared.downloaded;
        record.totalLength = shared.totalLength;
        record.live = shared.live;
    }
    // Later runs and the saved list of downloads see the protocol found.
    if (!record.tracks.empty() && options->get("media") == "auto") options->set("media", record.protocol);
    lostDuration = control->lostDuration.load();
    const std::int64_t bytes = control->bytes.load();
    meter.add(bytes - lastBytes, steadyNow());
    lastBytes = bytes;
    control->speedLimit = speedLimit();
    if (++pollsSinceConnections >= 5) {
        pollsSinceConnections = 0;
        connectionsShown = control->connectionsSeen.exchange(control->connections.load());
    }
    if (control->done)
        workerFinished();
    else
        schedulePoll();
}

void MediaTask::workerFinished() {
    worker.reset();
    control.reset();
    auto self = shared_from_this();
    if (pendingStop) {
        auto done = std::move(pendingStop);
        pendingStop = nullptr;
        // A run that published its output is complete, whatever stop came meanwhile;
        // one that failed to finish on an interrupt fails with its reason.
        if (record.state == "complete") {
            log::notice("Download complete: {}", displayPath(shownPath()));
            complete();
        } else if (finishingOnStop && record.state == "error") {
            log::error("{}: media: {}", formatGid(gid), record.message);
            fail(taskErrorCode(record.failureKind), record.message);
        }
        finishingOnStop = false;
        done();
        return;
    }
    if (record.state == "error") {
        // The engine says it once, with the download's GID and source.
        fail(taskErrorCode(record.failureKind), record.message);
    } else if (record.state == "awaiting-selection") {
        // Their ids are what --media-video, --media-audio and --media-subtitles take.
        log::notice(
            "{}: media: tracks found; choose with --media-video, --media-audio and --media-subtitles "
            "(best, none, a language code or a track id):",
            formatGid(gid));
        for (const std::string& line : trackLines()) log::notice("{}:   {}", formatGid(gid), line);
        engine.pauseTask(self, false);
    } else if (record.state == "paused") {
        // The session keeps what it has and says why it cannot go on now.
        if (!record.message.empty()) log::warn("{}: media: {}", formatGid(gid), record.message);
        engine.pauseTask(self, false);
    } else if (record.state == "complete") {
        log::notice("Download complete: {}", displayPath(shownPath()));
        complete();
    } else {
        fail(ErrorCode::Failed, "The media worker stopped unexpectedly");
    }
}

std::string MediaTask::finishRefusal() const {
    // The worker's own record: the last poll may be older than the commit the caller saw.
    const TaskRecord now = control && !control->done ? control->snapshot() : record;
    const bool ended = state == TaskState::complete || state == TaskState::removed ||
                       (state == TaskState::error && now.state != "error");
    if (!now.live || now.state == "complete" || ended) return "The task is not an active live recording";
    // Only what a finished segment committed can be finalised.
    if (now.downloaded <= 0 && now.completedDuration <= 0) return "Nothing has been recorded yet";
    return {};
}

bool MediaTask::finishRecording() {
    if (!finishRefusal().empty()) return false;
    if (control)
        control->requestFinish();
    else
        pendingFinish = true;
    return true;
}

bool MediaTask::finishOnInterrupt() {
    if (!control || control->done) return false;
    // The worker's own record: the last poll may be older than the first commit.
    const TaskRecord now = control->snapshot();
    if (!now.live || now.state == "complete" || (now.downloaded <= 0 && now.completedDuration <= 0))
        return false;
    finishingOnStop = true;
    control->requestFinish();
    log::notice("{}: publishing what the live recording has; interrupt again to stop it at once",
                formatGid(gid));
    return true;
}

void finishLiveRecordings(Engine& engine) {
    for (const auto& task : engine.activeTasks())
        if (auto* media = dynamic_cast<MediaTask*>(task.get())) media->finishOnInterrupt();
}

void MediaTask::status(Json& out, const std::vector<std::string>& keys) const {
    Task::status(out, keys);
    if (!wantsKey(keys, "media")) return;
    Json tracks = Json::array();
    for (const Track& track : record.tracks) {
        tracks.push_back(Json{{"id", track.id},
                              {"type", track.type},
                              {"language", track.language},
                              {"codec", track.codec},
                              {"width", std::to_string(track.width)},
                              {"height", std::to_string(track.height)},
                              {"bandwidth", std::to_string(track.bandwidth)},
                              {"frameRate", fmt::format("{:.6f}", track.frameRate)},
                              {"selected", track.selected ? "true" : "false"}});
    }
    Json media{{"state", record.state},
               {"protocol", record.protocol},
               {"live", record.live ? "true" : "false"},
               {"duration", std::to_string(record.duration)},
               {"completedDuration", std::to_string(record.completedDuration)},
               {"downloadedLength", std::to_string(record.downloaded)},
               {"lengthKnown", record.totalLength > 0 ? "true" : "false"},
               {"error", record.message},
               {"errorCode", std::string(statusWord(record.failureKind))},
               {"tracks", std::move(tracks)},
               {"lostDuration", std::to_string(lostDuration)}};
    if (!record.live && record.duration > 0) {
        const double progress = record.state == "complete"
                                    ? 1.0
                                    : std::clamp(static_cast<double>(record.completedDuration) /
                                                     static_cast<double>(record.duration),
                                                 0.0, 1.0);
        media["progress"] = fmt::format("{:.6f}", progress);
    }
    out["media"] = std::move(media);
}

}  // namespace quarn::media
