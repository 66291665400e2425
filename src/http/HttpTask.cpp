#include "http/HttpTask.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/FileHelpers.h"
#include "core/FileMark.h"
#include "core/Gid.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Output.h"
#include "core/Path.h"
#include "core/Speedometer.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "core/VerifyChecksum.h"
#include "core/WorkerPool.h"
#include "http/Client.h"
#include "http/FileRow.h"
#include "http/HeaderParsers.h"
#include "http/RefusalRule.h"
#include "http/ResumePlan.h"
#include "http/StateStore.h"
#include "http/TlsRefusal.h"
#include "http/Worker.h"
#include "media/MediaTask.h"

namespace quarn::http {

namespace {

constexpr std::int64_t second = 1000000000;
// A request's pace is told apart from its first burst and its own round trip
// after this long.
constexpr std::int64_t paceAfter = second / 4;
// Data handed to the writer and not yet written above this pauses the
// transfers; they go on as soon as the writes bring it under half, not at the
// next tick: the disk drains it in milliseconds, and a paused connection idles
// for the rest of the tick. The connections' batches are bounded by their own
// size and do not count: handing them over early would only make writes smaller.
// Every byte held here is resident memory; 2 MiB still keeps more batches in
// flight than the writer has threads.
constexpr std::int64_t maxBuffered = 2 * 1024 * 1024;
constexpr std::int64_t openEnd = SegmentScheduler::openEnd;

bool isTickPhase(HttpTask::Phase phase) {
    return phase == HttpTask::Phase::Probing || phase == HttpTask::Phase::Opening ||
           phase == HttpTask::Phase::Downloading;
}

bool isQuietPhase(HttpTask::Phase phase) {
    return phase == HttpTask::Phase::Restarting || phase == HttpTask::Phase::Stopping ||
           phase == HttpTask::Phase::Done;
}

std::vector<std::pair<std::int64_t, std::int64_t>> rangesOf(const RangeSet& set) {
    return {set.ranges.begin(), set.ranges.end()};
}

struct TypeExtension {
    const char* type;
    const char* extension;
};

constexpr TypeExtension typeExtensions[] = {
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/pdf", ".pdf"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-bittorrent", ".torrent"},
    {"application/x-iso9660-image", ".iso"},
    {"application/x-msdownload", ".exe"},
    {"application/x-msi", ".msi"},
    {"application/x-rar-compressed", ".rar"},
    {"application/x-tar", ".tar"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"audio/aac", ".aac"},
    {"audio/flac", ".flac"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/opus", ".opus"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".weba"},
    {"audio/x-flac", ".flac"},
    {"audio/x-m4a", ".m4a"},
    {"audio/x-wav", ".wav"},
    {"image/avif", ".avif"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/webp", ".webp"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/plain", ".txt"},
    {"text/vtt", ".vtt"},
    {"video/mp2t", ".ts"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-flv", ".flv"},
    {"video/x-matroska", ".mkv"},
    {"video/x-msvideo", ".avi"},
};

}  // namespace

// ---- free helpers ----------------------------------------------------------

std::int64_t retryDelay(int attempt, std::int64_t retryWait) {
    if (retryWait > 0) return retryWait * second;
    static std::mt19937 generator{std::random_device{}()};
    const std::int64_t ceiling = std::min<std::int64_t>(500LL << std::min(attempt, 6), 30000);
    std::uniform_int_distribution<std::int64_t> pick(ceiling / 2, ceiling);
    return pick(generator) * 1000000;
}

ErrorCode errorCodeFor(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return ErrorCode::NameResolutionFailed;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_LOGIN_DENIED:
            return ErrorCode::AuthorizationFailed;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorCode::Timeout;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorCode::TooManyRedirects;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return ErrorCode::NotFound;
        default:
            return ErrorCode::NetworkProblem;
    }
}

std::string normalizeEtag(const std::string& text) {
    if (text.empty() || text.starts_with("W/")) return {};
    if (text.front() == '"') return text;
    return '"' + text + '"';
}

std::string strongLastModified(const std::string& lastModified, const std::string& date) {
    if (lastModified.empty() || date.empty()) return {};
    const time_t modified = curl_getdate(lastModified.c_str(), nullptr);
    const time_t answered = curl_getdate(date.c_str(), nullptr);
    if (modified < 0 || answered < 0 || answered - modified < 60) return {};
    return lastModified;
}

// Whether this process may write the file: the kernel's own check for its
// effective user, so a read-only file of the user's is told from root's.
bool mayWrite(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool isAddressLiteral(const std::string& url) {
    auto uri = parseUri(url);
    if (!uri) return false;
    std::string host = uri->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string extensionForType(std::string_view contentType) {
    auto type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    for (const auto& row : typeExtensions) {
        if (iequals(type, row.type)) return row.extension;
    }
    return {};
}

// ---- model and lifecycle ---------------------------------------------------

HttpTask::HttpTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris)
    : Task(engine, gid, std::move(options)),
      mirrors_(std::move(uris)),
      scheduler_(this->options->getInt("min-split-size")),
      throttleTime_(steadyNow()),
      tickTimer_(engine.io()),
      paceTimer_(engine.io()),
      pieces_(this->options->getInt("min-split-size")) {
    limiter_.last = throttleTime_;
}

HttpTask::~HttpTask() {
    for (auto& [number, worker] : workers_) {
        worker->released = true;
        worker->cancel();
    }
    tickTimer_.cancel();
    paceTimer_.cancel();
}

void HttpTask::setUrlSource(UrlSource source) {
    for (auto& mirror : mirrors_) mirror.source = source;
}

void HttpTask::setPieceHashes(std::int64_t statedLength, PieceHashes hashes) {
    statedLength_ = statedLength;
    hashType_ = std::move(hashes.type);
    pieceLength_ = hashes.pieceLength;
    pieceDigests_ = std::move(hashes.digests);
    contributors_.assign(pieceDigests_.size(), 0);
}

std::string HttpTask::gidText() const {
    return formatGid(gid);
}

std::optional<std::string> HttpTask::suffixFor(const std::string& path) const {
    const std::string suffix = options->get("incomplete-suffix");
    if (!suffix.empty() && pathExists(path + suffix)) return suffix;
    if (pathExists(path)) return std::string();
    return std::nullopt;
}

void HttpTask::reset() {
    for (auto& [number, worker] : workers_) {
        worker->released = true;
        worker->cancel();
    }
    workers_.clear();
    scheduler_.reset();
    completed_ = RangeSet();
    durable_ = RangeSet();
    std::fill(contributors_.begin(), contributors_.end(), 0);
    output_.reset();
    outputDirectory_ = Directory();
    writerLock_.release();
    pendingWrites_.clear();
    writesInFlight_ = 0;
    bufferedBytes_ = 0;
    handedBytes_ = 0;
    pausedForSpace_ = false;
    connectionTarget_ = connectionLimit();
    throttled_ = false;
    slots_.assign(std::max(connectionTarget_, 1), Slot{});
    mirrors_.resetCounters();
    savedEarly_ = false;
    deviceDigest_.reset();
}

void HttpTask::start() {
    reset();
    phase_ = Phase::Probing;
    completedRun_ = false;
    slowSince_ = steadyNow();
    limiter_.setRate(options->getInt("max-download-limit"));
    if (checkPresentFile()) return;
    armTick();
    auto row = takeOwnRow();
    if (!row) checkLeftFile();
    if (row) {
        takeValidators(*row);
        // A file cut short since (by hand, or a full disk) holds nothing past its end.
        markOnDisk(rangesWithin(row->completedRanges, fileSize(displayPath())));
        log::info("{}: resuming {} at {}/{} bytes", gidText(), quarn::displayPath(displayPath()),
                  completed_.total(), row->totalLength);
        phase_ = Phase::Opening;
        openOutput(false);
        return;
    }
    schedule();
}

void HttpTask::stop(bool, std::function<void()> done) {
    stopDone_ = std::move(done);
    phase_ = Phase::Stopping;
    cancelTick();
    stopAll();
    quiesce();
}

void HttpTask::cancelTick() {
    tickTimer_.cancel();
    tickArmed_ = false;
    paceTimer_.cancel();
    paceArmed_ = false;
}

void HttpTask::stopAll() {
    for (auto& worker : runningWorkers()) stopWorker(worker->connection);
}

void HttpTask::quiesce() {
    if (phase_ != Phase::Stopping || writesInFlight_ > 0 || !stopDone_ || closing_) return;
    saveState();
    if (syncsInFlight_ > 0) return;
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    auto finished = [self] {
        self->closing_ = false;
        self->output_.reset();
        self->settleLeftFile();
        self->outputDirectory_ = Directory();
        self->writerLock_.release();
        self->phase_ = Phase::Idle;
        // A stop asked again while closing replaced the completion; only the newest runs.
        auto done = std::move(self->stopDone_);
        self->stopDone_ = nullptr;
        if (done) done();
    };
    if (output_) {
        closing_ = true;
        output_->close([finished](std::error_code) { finished(); });
    } else {
        finished();
    }
}

void HttpTask::abort(ErrorCode code, std::string message) {
    if (phase_ == Phase::Stopping || phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    cancelTick();
    stopAll();
    saveState();
    if (output_) {
        // The close job holds the file itself; a completion holding the
        // `Output` (and its strand) could outlive the worker pool at exit.
        output_->close(nullptr);
        output_.reset();
    }
    outputDirectory_ = Directory();
    writerLock_.release();
    fail(code, std::move(message));
}

void HttpTask::restartWhenQuiet() {
    // A sync holds a copy of the descriptor, and with it the file's lock: the
    // file opened anew would find itself locked by this very download.
    if (phase_ != Phase::Restarting || writesInFlight_ > 0 || syncsInFlight_ > 0) return;
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    if (output_) {
        auto output = std::move(output_);
        output->close([self, output](std::error_code) { self->restart(); });
    } else {
        boost::asio::post(engine.io(), [self] { self->restart(); });
    }
}

void HttpTask::restart() {
    if (phase_ != Phase::Restarting) {
        quiesce();
        return;
    }
    reset();
    mirrors_.takeBackChanged();
    etag_.clear();
    lastModified_.clear();
    shownLastModified_.clear();
    version_.forget();
    rangesSupported_ = !overran_;
    phase_ = Phase::Probing;
    slowSince_ = steadyNow();
    armTick();
    schedule();
}

bool HttpTask::keepsRow() const {
    return !path_.empty() && !device_ && scheduler_.total() > 0 && !options->getBool("dry-run") &&
           phase_ != Phase::Restarting && !completedRun_;
}

void HttpTask::saveState() {
    if (!keepsRow()) return;
    const bool unwritten =
        writesInFlight_ > 0 || std::any_of(workers_.begin(), workers_.end(),
                                           [](const auto& w) { return !w.second->buffer.empty(); });
    // With nothing written since the last flush (a file just opened, a stop
    // after the last write was flushed), the row needs no flush of its own.
    if (!output_ || (!unwritten && completed_.total() == durable_.total())) {
        storeResume(rangesOf(durable_));
        return;
    }
    // A resume row must never claim bytes that a crash could still lose, and
    // should claim all that arrived: the connections' buffers go to the file
    // first; the ranges are read once every write issued before the flush has
    // completed (and none issued after it), and stored once they are durable.
    if (phase_ == Phase::Downloading) {
        for (auto& worker : runningWorkers()) flush(*worker);
    }
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    auto snapshot = std::make_shared<std::vector<Range>>();
    ++syncsInFlight_;
    output_->flush([self, snapshot] { *snapshot = rangesOf(self->completed_); },
                   [self, snapshot, epoch = resumeEpoch_->load()](std::error_code error) {
                       // A stop waits for this row before it closes the file and reports;
                       // a restart, for the sync's descriptor to close.
                       struct Settle {
                           HttpTask& task;
                           ~Settle() {
                               if (--task.syncsInFlight_ > 0) return;
                               task.quiesce();
                               task.restartWhenQuiet();
                           }
                       } settle{*self};
                       if (error || epoch != *self->resumeEpoch_ || self->completedRun_ ||
                           self->phase_ == Phase::Restarting) {
                           return;
                       }
                       for (const auto& [begin, end] : *snapshot) self->durable_.add(begin, end);
                       self->storeResume(std::move(*snapshot));
                   });
}

void HttpTask::takeValidators(const ResumeRecord& row) {
    etag_ = row.etag;
    shownLastModified_ = row.lastModified;
    lastModified_ = row.lastModifiedStrong ? row.lastModified : std::string();
    rememberMirrors(row);
}

void HttpTask::rememberMirrors(const ResumeRecord& row) {
    for (auto& mirror : mirrors_) {
        for (const auto& kept : row.mirrors) {
            if (kept.uri != redactUri(mirror.uri)) continue;
            MirrorSet::remember(mirror, {kept.etag, kept.lastModified}, normalizeEtag(kept.etag),
                                kept.lastModifiedStrong ? kept.lastModified : std::string());
        }
    }
}

ResumeRecord HttpTask::resumeRecord(std::vector<Range> ranges) const {
    ResumeRecord record;
    record.gid = gid;
    record.uri = mirrors_.empty() ? std::string() : mirrors_.front().uri;
    record.path = path_;
    record.etag = etag_;
    record.lastModified = shownLastModified_;
    record.lastModifiedStrong = !lastModified_.empty();
    record.totalLength = scheduler_.total();
    record.completedRanges = std::move(ranges);
    record.ownsFile = ownsFile_;
    record.file = fileIdentity_;
    record.mark = mark_;
    if (left_.settled && left_.identity == fileIdentity_) {
        record.settledSize = left_.size;
        record.settledModified = left_.modified;
    }
    if (mirrors_.size() > 1) {
        for (const auto& mirror : mirrors_) {
            if (mirror.shown.etag.empty() && mirror.shown.lastModified.empty()) continue;
            record.mirrors.push_back(
                {mirror.uri, mirror.shown.etag, mirror.shown.lastModified, !mirror.lastModified.empty()});
        }
    }
    return record;
}

void HttpTask::storeResume(std::vector<Range> ranges) {
    rowMayExist_ = true;
    rowless_ = false;
    engine.stateStore().saveResume(resumeRecord(std::move(ranges)));
}

void HttpTask::removeResume() {
    ++*resumeEpoch_;
    if (rowMayExist_) engine.stateStore().removeResume(gid);
    rowMayExist_ = false;
}

void HttpTask::loadState() {
    auto row = takeOwnRow();
    if (!row) return;
    scheduler_.addReceived(row->completedRanges);
    // Restored waiting or paused, the download holds its file before it runs again.
    if (row->file.known()) (void)heldFiles.add(row->file);
}

std::optional<ResumeRecord> HttpTask::takeOwnRow() {
    if (!rowMayExist_ || options->getBool("remove-control-file") || options->getBool("dry-run"))
        return std::nullopt;
    auto row = engine.stateStore().loadResume(gid);
    if (!row || row->totalLength <= 0) return std::nullopt;
    auto suffix = suffixFor(row->path);
    if (!suffix) return std::nullopt;
    // Another file put at the name since holds none of the row's bytes, and
    // is someone else's: neither continued nor written over.
    const LeftFile left = leftFileOf(*row);
    const auto found = leftFileAt(row->path + *suffix, row->mark);
    const LeftFit fit = fitOfLeft(left, found);
    if (!continuesIn(fit)) {
        if (fit != LeftFit::Gone) leftAside_ = row->path;
        return std::nullopt;
    }
    // A copy of the file as it was left (put back from a backup) goes on as
    // the file, marked only when the copy kept the mark.
    if (fit == LeftFit::Copy) {
        row->file = found->identity;
        row->mark = found->mark;
    }
    mark_ = row->mark;
    left_ = left;
    left_.identity = row->file;
    path_ = row->path;
    suffix_ = *suffix;
    ownsFile_ = row->ownsFile;
    // The file this row was kept for, until an open finds it again.
    if (row->file.known()) fileIdentity_ = row->file;
    scheduler_.setTotal(row->totalLength);
    return row;
}

void HttpTask::settleLeftFile() {
    left_ = {};
    if (path_.empty() || device_ || !fileIdentity_.known()) return;
    auto found = leftFileAt(displayPath(), mark_);
    if (!found || found->identity != fileIdentity_) return;
    // A file that lost its mark is known as if it never had one.
    mark_ = found->mark;
    left_ = *found;
    left_.settled = true;
    if (rowMayExist_ && keepsRow()) storeResume(rangesOf(durable_));
}

void HttpTask::checkLeftFile() {
    if (path_.empty() || device_) return;
    if (leftAside_.empty() && fileIdentity_.known()) {
        LeftFile left = left_;
        left.identity = fileIdentity_;
        left.mark = mark_;
        const LeftFit fit = fitOfLeft(left, leftFileAt(displayPath(), mark_));
        if (continuesIn(fit) || fit == LeftFit::Gone) return;
        leftAside_ = path_;
    }
    if (leftAside_.empty()) return;
    log::notice("{}: {} is not the file this download left there; it is kept", gidText(),
                quarn::displayPath(displayPath()));
    // Named again from the start. Its row spoke for the file it left, which is gone; rows of
    // other downloads for that name stay with the file found there.
    path_.clear();
    suffix_.clear();
    fileIdentity_ = {};
    mark_.clear();
    left_ = {};
    ownsFile_ = false;
    scheduler_.reset();
    ++*resumeEpoch_;
    if (rowMayExist_) engine.stateStore().removeResume(gid);
    rowMayExist_ = false;
    engine.refreshPaths(*this);
}

void HttpTask::discardState() {
    // A download removed before its end leaves its file on disk: the row stays,
    // tied to that very file, so that going on with it later fetches only the rest.
    if (!completedRun_ && rowMayExist_ && fileIdentity_.known() && !path_.empty() &&
        fileIdentityAt(displayPath()) == fileIdentity_)
        return;
    removeResume();
}

void HttpTask::optionChanged(const std::string& name) {
    if (name == "max-download-limit") limiter_.setRate(options->getInt("max-download-limit"));
}

std::int64_t HttpTask::totalLength() const {
    return std::max<std::int64_t>(scheduler_.total(), 0);
}

std::int64_t HttpTask::completedLength() const {
    return scheduler_.received().total();
}

std::int64_t HttpTask::downloadSpeed() const {
    return speedometer_.rate(steadyNow());
}

std::int32_t HttpTask::connections() const {
    // Every connection in use, also one still connecting or reading headers:
    // a download that waits for its first byte has its connection open.
    return static_cast<std::int32_t>(workers_.size());
}

std::vector<Task::FileEntry> HttpTask::files() const {
    FileEntry entry;
    entry.index = 1;
    if (!path_.empty()) {
        entry.path = path_;
    } else if (!options->get("out").empty()) {
        entry.path = joinPath(options->get("dir"), options->get("out"));
    }
    entry.length = totalLength();
    entry.completedLength = completedLength();
    entry.selected = true;
    for (const auto& mirror : mirrors_) entry.uris.push_back({mirror.uri, mirror.used, mirror.resolvedUrl});
    return {entry};
}

void HttpTask::status(Json& out, const std::vector<std::string>& keys) const {
    Task::status(out, keys);
    const std::int64_t total = totalLength();
    if (total <= 0) return;
    std::int64_t pieceLength = 1048576;
    while ((total + pieceLength - 1) / pieceLength > 4096) pieceLength *= 2;
    const std::int64_t pieces = (total + pieceLength - 1) / pieceLength;
    if (wantsKey(keys, "pieceLength")) out["pieceLength"] = std::to_string(pieceLength);
    if (wantsKey(keys, "numPieces")) out["numPieces"] = std::to_string(pieces);
    if (wantsKey(keys, "bitfield")) {
        std::string bits(static_cast<std::size_t>((pieces + 7) / 8), '\0');
        for (std::int64_t i = 0; i < pieces; ++i) {
            const std::int64_t begin = i * pieceLength;
            if (scheduler_.received().contains(begin, std::min(begin + pieceLength, total))) {
                bits[static_cast<std::size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
            }
        }
        out["bitfield"] = toHex(bits);
    }
}

std::vector<std::string> HttpTask::uris() const {
    std::vector<std::string> result;
    for (const auto& mirror : mirrors_) result.push_back(mirror.uri);
    return result;
}

std::string HttpTask::relocate(const std::string& dir) const {
    const auto relative = toPath(path_).lexically_relative(toPath(options->get("dir")));
    const std::string text = pathText(relative);
    if (!text.empty() && !text.starts_with("..")) return joinPath(dir, text);
    return joinPath(dir, pathText(toPath(path_).filename()));
}

std::optional<MovePlan> HttpTask::planMove(const std::string& dir) {
    MovePlan plan;
    if (!path_.empty() && !device_ && pathExists(path_ + suffix_)) {
        plan.push_back({path_ + suffix_, relocate(dir) + suffix_, {}, {}});
        if (fileIdentity_.known()) plan.back().own.push_back(fileIdentity_);
    }
    return plan;
}

void HttpTask::finishMove(const std::string& dir) {
    if (!path_.empty()) path_ = relocate(dir);
    // A move to another file system makes the file anew: the row names the copy.
    if (fileIdentity_.known()) {
        if (auto moved = fileIdentityAt(displayPath())) fileIdentity_ = *moved;
    }
    // A move that made the file anew may not have carried its mark along.
    if (!mark_.empty()) {
        auto found = leftFileAt(displayPath(), mark_);
        if (!found || found->mark != mark_) mark_.clear();
    }
    // Moved while paused: the file as it lies at its new name is the one left there.
    if (left_.settled) settleLeftFile();
    Task::finishMove(dir);
    saveState();
}

bool HttpTask::changeUris(int fileIndex, std::vector<std::string>& remove, std::vector<std::string>& add,
                          int position) {
    if (fileIndex != 1) return false;
    // The caller reports how many were removed: keep only those.
    mirrors_.change(remove, add, position);
    if (state == TaskState::active) schedule();
    return true;
}

std::vector<std::shared_ptr<Worker>> HttpTask::runningWorkers() const {
    std::vector<std::shared_ptr<Worker>> result;
    result.reserve(workers_.size());
    for (const auto& [number, worker] : workers_) result.push_back(worker);
    return result;
}

bool HttpTask::isRunning(const Worker& worker) const {
    auto it = workers_.find(worker.connection);
    return it != workers_.end() && it->second.get() == &worker;
}

// ---- connections and the data path -----------------------------------------

bool HttpTask::hashesAsWritten() const {
    return device_ && (!options->get("checksum").empty() || !pieceDigests_.empty());
}

int HttpTask::connectionLimit() const {
    // Bytes hashed as they are written are kept in file order by one connection.
    if (hashesAsWritten()) return 1;
    // "max-connection-per-server" counts per mirror: four mirrors with -x4
    // carry sixteen connections, up to "split" in total.
    const std::int64_t perServer =
        options->getInt("max-connection-per-server") * std::max(1, mirrors_.usable());
    return static_cast<int>(std::clamp<std::int64_t>(std::min(options->getInt("split"), perServer), 1, 256));
}

int HttpTask::connectionCount() const {
    if (hashesAsWritten() || !rangesSupported_ || unstable_ || scheduler_.total() <= 0) return 1;
    const std::int64_t perServer = mirrors_.capacity(options->getInt("max-connection-per-server"));
    const std::int64_t count =
        std::min({options->getInt("split"), perServer, static_cast<std::int64_t>(connectionTarget_)});
    return static_cast<int>(std::clamp<std::int64_t>(count, 1, 256));
}

void HttpTask::schedule() {
    if (phase_ != Phase::Probing && phase_ != Phase::Downloading) return;
    if (scheduler_.isComplete()) return;
    const std::int64_t now = steadyNow();
    const std::int64_t maxTries = options->getInt("max-tries");
    auto usedUp = [&](const Slot& slot) {
        return maxTries > 0 && slot.tries >= maxTries && mirrors_.size() == 1;
    };

    if (phase_ == Phase::Probing) {
        const bool hedge = workers_.size() == 1 && now - workers_.begin()->second->created > 1999999999;
        if (!hedge && !workers_.empty()) return;
        if (slots_.empty()) slots_.resize(1);
        if (slots_[0].notBefore > now || usedUp(slots_[0])) return;
        if (slots_.size() < 2) slots_.resize(2);
        auto mirror = pickMirror();
        if (!mirror) return;
        const std::size_t slot = slots_[0].worker ? 1 : 0;
        if (slots_[slot].worker) return;
        const int hint = hedge ? workers_.begin()->second->ipVersion() : 0;
        const int number = nextConnection_++;
        scheduler_.assign(number, 0, openEnd);
        std::int64_t end = openEnd;
        if (closedFirstRequest(mirrors_[*mirror])) {
            end = std::max<std::int64_t>(options->getInt("min-split-size"), 1);
            auto& a = scheduler_.at(number);
            a.limit = end;
            a.closed = true;
        }
        request(number, slot, *mirror, 0, end, hint);
        return;
    }

    // An SSH server drops new sessions while too many of them are still
    // starting (OpenSSH's MaxStartups): SFTP connections open a few at a time,
    // and more follow as each one gets its first data.
    // One we closed while it was starting still counts there for a moment.
    constexpr int kSftpStartingAtOnce = 3;
    constexpr std::int64_t kClosedStartCounts = 2 * second;
    std::erase_if(closedStartingSftp_,
                  [&](const auto& closed) { return now - closed.second > kClosedStartCounts; });
    auto startingSftp = [this](const Mirror& mirror) {
        if (!istartsWith(mirror.uri, "sftp://")) return 0;
        return static_cast<int>(std::count_if(workers_.begin(), workers_.end(),
                                              [&](const auto& entry) {
                                                  return entry.second->mirror == mirror.id &&
                                                         !entry.second->gotData;
                                              }) +
                                std::count_if(closedStartingSftp_.begin(), closedStartingSftp_.end(),
                                              [&](const auto& closed) { return closed.first == mirror.id; }));
    };
    const int count = connectionCount();
    if (static_cast<int>(slots_.size()) < count) slots_.resize(count);
    for (const auto& [number, worker] : workers_) {
        auto* a = scheduler_.find(number);
        if (!a) continue;
        a->delivering = worker->paused() || worker->hasUnreadBytes();
        // A quarter second tells a server's pace apart from its first burst
        // and the request's own round trip.
        const std::int64_t elapsed = now - worker->created;
        a->pace = worker->bytes > 0 && elapsed >= paceAfter
                      ? static_cast<double>(worker->bytes) * 1e9 / static_cast<double>(elapsed)
                      : 0;
    }
    for (int i = 0; i < count && phase_ == Phase::Downloading; ++i) {
        Slot& slot = slots_[i];
        if (slot.worker || slot.notBefore > now || usedUp(slot)) continue;
        auto mirror = pickMirror();
        if (!mirror) return;
        if (startingSftp(mirrors_[*mirror]) >= kSftpStartingAtOnce) return;
        if (!rangesSupported_) {
            if (!workers_.empty()) return;
            const int number = nextConnection_++;
            scheduler_.assign(number, 0, scheduler_.total() >= 0 ? scheduler_.total() : openEnd);
            request(number, i, *mirror, 0, openEnd, 0);
            return;
        }
        if (scheduler_.total() < 0) {
            // Without a length there is nothing to split: one connection goes
            // on from the first byte not yet received.
            if (!workers_.empty()) return;
            const auto gap = scheduler_.received().firstGap(0, openEnd);
            const std::int64_t from = gap ? gap->first : 0;
            const int number = nextConnection_++;
            scheduler_.assign(number, from, openEnd);
            request(number, i, *mirror, from, openEnd, 0);
            return;
        }
        // The mirror picked first may have nothing worth its pace left to do
        // (a slow one beside the last pieces), while another could race them.
        std::optional<std::pair<std::int64_t, std::int64_t>> range;
        std::vector<int> tried;
        while (mirror) {
            if (tried.empty() || startingSftp(mirrors_[*mirror]) < kSftpStartingAtOnce) {
                range = scheduler_.nextRange(nextConnection_, count, newcomer(mirrors_[*mirror]));
                if (range) break;
            }
            tried.push_back(mirrors_[*mirror].id);
            mirror = pickMirror(tried);
        }
        if (!range) {
            wakeForPace(now);
            return;
        }
        int hint = 0;
        for (const auto& [number, worker] : workers_) {
            const auto* a = scheduler_.find(number);
            if (worker->mirror == mirrors_[*mirror].id && a && a->end == range->second)
                hint = worker->ipVersion();
        }
        const int number = nextConnection_++;
        request(number, i, *mirror, range->first, range->second, hint);
    }
}

bool HttpTask::closedFirstRequest(const Mirror& mirror) const {
    // An SFTP size is the requested range's, not the file's: only a request
    // that runs to the end tells it.
    const std::string& url = mirror.resolvedUrl.empty() ? mirror.uri : mirror.resolvedUrl;
    return rangesSupported_ && !unstable_ && connectionLimit() >= 2 && !options->getBool("dry-run") &&
           (istartsWith(url, "http://") || istartsWith(url, "https://"));
}

void HttpTask::wakeForPace(std::int64_t now) {
    // Only another mirror's connection can be judged by its pace alone.
    if (paceArmed_ || mirrors_.size() < 2) return;
    std::int64_t at = 0;
    for (const auto& [number, worker] : workers_) {
        const std::int64_t due = worker->created + paceAfter;
        if (worker->bytes > 0 && due > now && (at == 0 || due < at)) at = due;
    }
    if (at == 0) return;
    paceArmed_ = true;
    paceTimer_.expires_after(std::chrono::nanoseconds(at - now));
    std::weak_ptr<Task> weak = weak_from_this();
    paceTimer_.async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        auto self = std::static_pointer_cast<HttpTask>(weak.lock());
        if (!self) return;
        self->paceArmed_ = false;
        self->schedule();
    });
}

SegmentScheduler::Newcomer HttpTask::newcomer(const Mirror& mirror) const {
    // A connection's pace on this mirror, as its connections have shown it
    // (over either family): only several mirrors make it differ.
    if (mirrors_.size() < 2) return {};
    return {mirror.id, std::max(mirror.ipv4.averageSpeed, mirror.ipv6.averageSpeed)};
}

std::optional<std::size_t> HttpTask::pickMirror(const std::vector<int>& skip) const {
    // A mirror whose remembered target expired waits for the answer on its own URI.
    auto waiting = [this](const Mirror& m) {
        return std::any_of(workers_.begin(), workers_.end(), [&](const auto& entry) {
            const auto& w = *entry.second;
            return w.mirror == m.id && !w.usesResolvedUrl && !w.responded;
        });
    };
    return mirrors_.pick(steadyNow(), options->getInt("max-connection-per-server"), waiting, skip);
}

int HttpTask::chooseFamily(Mirror& mirror, int hint) const {
    return http::chooseFamily(mirror, hint, options->getBool("disable-ipv6"),
                              isAddressLiteral(mirror.resolvedUrl.empty() ? mirror.uri : mirror.resolvedUrl));
}

void HttpTask::request(int connection, std::size_t slot, std::size_t mirrorIndex, std::int64_t begin,
                       std::int64_t end, int hint) {
    Mirror& mirror = mirrors_[mirrorIndex];
    auto worker = std::make_shared<Worker>(*this, connection, slot, mirror.id, begin, end);
    worker->usesResolvedUrl = !mirror.resolvedUrl.empty();
    const std::string url = worker->usesResolvedUrl ? mirror.resolvedUrl : mirror.uri;
    try {
        engine.httpClient().configure(*worker, *options, url, mirror.uri,
                                      worker->usesResolvedUrl ? mirror.resolvedSource : mirror.source);
    } catch (const Error& e) {
        scheduler_.drop(connection);
        abort(e.code, e.what());
        return;
    }
    CURL* handle = worker->handle();
    worker->family = chooseFamily(mirror, hint);
    if (worker->family != 0) {
        (worker->family == 4 ? mirror.ipv4 : mirror.ipv6).tried = true;
        curl_easy_setopt(handle, CURLOPT_IPRESOLVE,
                         worker->family == 4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                     connectionCount() < 2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    std::string range = std::to_string(begin) + "-";
    if (end != openEnd) range += std::to_string(end - 1);
    if (rangesSupported_) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    worker->ranged = rangesSupported_;
    if (slot < slots_.size() && slots_[slot].freshConnection) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        slots_[slot].freshConnection = false;
    }
    // Only encodings this program inflates itself are offered (see BodyDecoder).
    const bool gzip = options->getBool("http-accept-gzip");
    worker->askedEncoded = !rangesSupported_ && gzip;
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                     worker->askedEncoded ? BodyDecoder::accepted : "identity");
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Each mirror is asked with the validators it gave itself: mirrors of one
    // file rarely share an entity tag.
    auto [etag, lastModified] = validators(mirror);
    const std::string validator = etag.empty() ? lastModified : etag;
    worker->sentIfRange = rangesSupported_ && !validator.empty() && version_.ifRangeNamesFile();
    if (worker->sentIfRange) worker->addHeader("If-Range: " + validator);
    if (options->getBool("dry-run")) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);

    if (slot >= slots_.size()) slots_.resize(slot + 1);
    slots_[slot].worker = worker;
    slots_[slot].opened = worker->created;
    worker->triesBefore = slots_[slot].tries;
    ++mirror.active;
    mirror.used = true;
    if (auto* assignment = scheduler_.find(connection)) assignment->source = mirror.id;
    workers_[connection] = worker;
    log::debug("{}: connection {} requests {} from {}{}", gidText(), connection,
               rangesSupported_ ? range : std::string("everything"), redactUri(url),
               worker->family ? fmt::format(" over IPv{}", worker->family) : std::string());
    try {
        worker->start();
    } catch (const Error& e) {
        releaseWorker(*worker);
        abort(e.code, e.what());
    }
}

bool HttpTask::limitersAllow(std::int64_t now) {
    const bool own = limiter_.refill(now);
    const bool overall = engine.httpClient().limiter().refill(now);
    return own && overall;
}

std::size_t HttpTask::onData(Worker& worker, const char* data, std::size_t length) {
    if (isQuietPhase(phase_) || worker.stopping || worker.released) return 0;
    if (handedBytes_ > maxBuffered) {
        pausedForSpace_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::int64_t now = steadyNow();
    if (!limitersAllow(now)) return CURL_WRITEFUNC_PAUSE;
    if (worker.decoder) {
        // What an earlier block inflated to beyond its step goes first; until
        // it is out, the new block waits in libcurl, compressed.
        if (worker.decoder->holding()) {
            if (!decodeBody(worker, {}, now, maxBuffered)) return 0;
            if (worker.decoder->holding()) {
                pausedForSpace_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        return decodeBody(worker, std::string_view(data, length), now, maxBuffered) ? length : 0;
    }
    return takeBody(worker, data, length, now);
}

bool HttpTask::decodeBody(Worker& worker, std::string_view in, std::int64_t now, std::int64_t budget) {
    bool cut = false;
    const bool whole = worker.decoder->decode(
        in,
        [&](std::string_view piece) {
            const std::size_t taken = takeBody(worker, piece.data(), piece.size(), now);
            cut = taken != piece.size() || worker.stopping || worker.released || isQuietPhase(phase_);
            return !cut;
        },
        budget);
    if (!whole) worker.problem = worker.decoder->problem();
    return whole && !cut;
}

std::size_t HttpTask::takeBody(Worker& worker, const char* data, std::size_t length, std::int64_t now) {
    std::int64_t remaining = static_cast<std::int64_t>(length);
    std::int64_t taken = 0;
    // Bytes not held before: only they are progress. A server that closes
    // early and is asked again from the start delivers the same bytes each time.
    std::int64_t fresh = 0;
    while (remaining > 0) {
        auto* assignment = scheduler_.find(worker.connection);
        if (!assignment) {
            worker.stopping = true;
            break;
        }
        const std::int64_t from = assignment->pos;
        const std::int64_t held = scheduler_.received().coveredWithin(
            from, from + std::clamp<std::int64_t>(assignment->end - from, 0, remaining));
        const std::int64_t n = scheduler_.take(worker.connection, remaining);
        fresh += n - held;
        if (n > 0) {
            if (!contributors_.empty() && worker.mirror < 64 && pieceLength_ > 0) {
                const auto pieces = static_cast<std::int64_t>(contributors_.size());
                const std::int64_t last = std::min((from + n - 1) / pieceLength_, pieces - 1);
                for (std::int64_t p = from / pieceLength_; p <= last; ++p) {
                    contributors_[static_cast<std::size_t>(p)] |= std::uint64_t{1} << worker.mirror;
                }
            }
            // A full batch goes to the writer as it is; the bytes never move twice.
            const std::size_t batch = engine.httpClient().batches().batchSize();
            for (std::int64_t copied = 0; copied < n;) {
                if (worker.buffer.empty()) {
                    if (worker.buffer.capacity() < batch)
                        worker.buffer = engine.httpClient().batches().take();
                    worker.bufferOffset = from + copied;
                    worker.bufferTime = now;
                }
                const auto part = std::min<std::int64_t>(
                    n - copied, static_cast<std::int64_t>(batch - std::min(batch, worker.buffer.size())));
                worker.buffer.append(data + taken + copied, static_cast<std::size_t>(part));
                copied += part;
                if (worker.buffer.size() >= batch) flush(worker);
            }
            taken += n;
            remaining -= n;
            continue;
        }
        auto [extended, stopped] = scheduler_.advance(worker.connection);
        if (!extended) {
            const std::int64_t total = scheduler_.total();
            if (total >= 0 && scheduler_.at(worker.connection).pos >= total) {
                overran_ = true;
                onRemoteChanged("the server sent more than the length it announced");
                return 0;
            }
            worker.stopping = true;
            break;
        }
        if (stopped) stopWorker(*stopped);
    }

    if (taken > 0) {
        if (!worker.gotData) {
            const double seconds = static_cast<double>(now - worker.created) / 1e9;
            const double old = scheduler_.latency();
            scheduler_.setLatency(old > 0 ? 0.7 * old + 0.3 * seconds : seconds);
        }
        worker.lastActivity = now;
        worker.gotData = true;
        worker.bytesSinceTick += taken;
        worker.bytes += taken;
        if (fresh > 0 && worker.slot < slots_.size()) {
            slots_[worker.slot].tries = 0;
            slots_[worker.slot].progressed = true;
        }
        // Only bytes show a mirror serves: an answer's headers before a stall
        // or a reset do not.
        if (fresh > 0) {
            if (Mirror* mirror = mirrors_.byId(worker.mirror)) mirror->failures = 0;
        }
        // Bytes another connection already brought are shown once.
        if (fresh > 0) speedometer_.add(fresh, now);
        receivedTotal_ += taken;
        limiter_.consume(taken, now);
        engine.httpClient().limiter().consume(taken, now);
        bufferedBytes_ += taken;
    }

    for (int number : scheduler_.redundant()) {
        if (number == worker.connection) {
            worker.stopping = true;
        } else {
            stopWorker(number);
        }
    }

    if (!worker.stopping) return static_cast<std::size_t>(taken);
    flush(worker);
    if (!worker.stopping) return static_cast<std::size_t>(taken);
    const auto* assignment = scheduler_.find(worker.connection);
    const bool whole =
        taken == static_cast<std::int64_t>(length) && assignment && assignment->pos >= worker.end;
    tryFinish();
    return whole ? length : 0;
}

void HttpTask::onDone(Worker& worker, CURLcode result) {
    if (worker.decoder && result == CURLE_OK && !worker.stopping && !worker.released &&
        !isQuietPhase(phase_)) {
        // The body is all here: what its last blocks hold back is inflated
        // now, and a compressed stream that has not ended is a cut body.
        if (!decodeBody(worker, {}, steadyNow(), std::numeric_limits<std::int64_t>::max()) &&
            !worker.problem.empty()) {
            result = CURLE_BAD_CONTENT_ENCODING;
        } else if (!worker.stopping && !worker.released && !worker.decoder->finished()) {
            worker.problem =
                fmt::format("The {} body ended before its compressed data did", worker.decoder->encoding());
            result = CURLE_PARTIAL_FILE;
        }
    }
    flush(worker);
    if (isQuietPhase(phase_)) {
        releaseWorker(worker);
        quiesce();
        return;
    }
    if (worker.released) return;
    // An empty SFTP file never reaches the data callback: its clean end is its response.
    if (result == CURLE_OK && !worker.responded && worker.status == 0 && phase_ == Phase::Probing) {
        onResponse(worker);
        if (worker.released || phase_ != Phase::Opening) {
            releaseWorker(worker);
            return;
        }
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && worker.stopping)) {
        onFailure(worker, result);
        return;
    }
    // A final status that is neither a file nor a redirect libcurl could follow.
    if (result == CURLE_OK && !worker.responded && !worker.stopping && worker.status >= 100 &&
        (worker.status < 200 || worker.status >= 300)) {
        onAnswerWithoutFile(worker);
        return;
    }
    if (auto* assignment = scheduler_.find(worker.connection)) {
        // All that a closed range asked for arrived: the file may go on past it.
        const bool delivered = result == CURLE_OK && !worker.stopping && worker.end != openEnd &&
                               assignment->pos >= worker.end && (worker.status == 206 || worker.status == 0);
        if (scheduler_.total() < 0 && !delivered) {
            // An inflated body tells its length only now: the file is the
            // stated length or it is not the file.
            const std::int64_t length = assignment->pos;
            if (statedLength_ >= 0 && length != statedLength_ && result == CURLE_OK && !worker.stopping) {
                releaseWorker(worker);
                abort(ErrorCode::BadHttpResponse,
                      fmt::format("No mirror has the stated length {} ({} bytes)", statedLength_, length));
                return;
            }
            scheduler_.setTotal(assignment->pos);
        }
        if (delivered && pieces_.whole(worker.end - worker.begin)) {
            scheduler_.setMinSplit(pieces_.size());
            log::info("{}: pieces arrive whole again; asking for pieces of {} bytes", gidText(),
                      pieces_.size());
        }
        if (delivered && assignment->pos < assignment->end && continueShare(worker)) return;
        const bool short_ = result == CURLE_OK && !worker.stopping && assignment->pos < assignment->end;
        const std::size_t slot = worker.slot;
        const std::int64_t created = worker.created;
        const bool gotData = worker.gotData;
        Mirror* mirror = mirrors_.byId(worker.mirror);
        releaseWorker(worker);
        if (short_) {
            if (mirror && gotData) mirror->lastCut = steadyNow();
            if (mirror) countAgainst(*mirror, created, servingConnections(mirror->id));
            retry(slot, ErrorCode::NetworkProblem, "The connection closed before the range was complete", 0);
            return;
        }
    } else {
        releaseWorker(worker);
    }
    tryFinish();
    schedule();
    endIfNothingCanRun();
}

void HttpTask::stopWorker(int connection) {
    auto it = workers_.find(connection);
    if (it == workers_.end()) {
        scheduler_.drop(connection);
        return;
    }
    auto worker = it->second;
    if (!worker->gotData) {
        const Mirror* mirror = mirrors_.byId(worker->mirror);
        if (mirror && istartsWith(mirror->uri, "sftp://"))
            closedStartingSftp_.emplace_back(mirror->id, steadyNow());
    }
    worker->cancel();
    flush(*worker);
    releaseWorker(*worker);
}

bool HttpTask::continueShare(Worker& worker) {
    if (phase_ != Phase::Opening && phase_ != Phase::Downloading) return false;
    if (!rangesSupported_ || unstable_) return false;
    const Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror || mirror->disabled) return false;
    const auto index = static_cast<std::size_t>(mirror - &mirrors_[0]);
    const int number = worker.connection;
    const std::size_t slot = worker.slot;
    auto range = scheduler_.nextRequest(number, connectionCount());
    if (!range) return false;
    const std::int64_t bytesSinceTick = worker.bytesSinceTick;
    const bool gotData = worker.gotData;
    releaseWorker(worker, true);
    request(number, slot, index, range->first, range->second, 0);
    auto it = workers_.find(number);
    if (it != workers_.end()) {
        // One connection to the scheduler and the tick: its speed and count go on.
        it->second->bytesSinceTick = bytesSinceTick;
        it->second->gotData = gotData;
    }
    return true;
}

void HttpTask::releaseWorker(Worker& worker, bool keepShare) {
    if (worker.released) return;
    worker.released = true;
    Mirror* mirror = mirrors_.byId(worker.mirror);
    if (worker.bytes > 0) {
        const int ip = worker.ipVersion();
        log::debug("{}: connection {} received {} bytes over IPv{}", gidText(), worker.connection,
                   worker.bytes, ip);
        const double seconds = static_cast<double>(steadyNow() - worker.created) / 1e9;
        if (seconds > 0) {
            const double rate = static_cast<double>(worker.bytes) / seconds;
            scheduler_.raiseBestSpeed(rate);
            if (mirror && (ip == 4 || ip == 6)) {
                auto& family = ip == 4 ? mirror->ipv4 : mirror->ipv6;
                family.averageSpeed = family.averageSpeed > 0 ? (rate + family.averageSpeed) / 2 : rate;
            }
        }
    }
    if (!keepShare) scheduler_.drop(worker.connection);
    if (mirror) mirror->active = std::max(0, mirror->active - 1);
    if (worker.slot < slots_.size() && slots_[worker.slot].worker.get() == &worker)
        slots_[worker.slot].worker.reset();
    auto it = workers_.find(worker.connection);
    if (it != workers_.end() && it->second.get() == &worker) workers_.erase(it);
}

void HttpTask::armTick() {
    if (tickArmed_) return;
    tickArmed_ = true;
    tickTimer_.expires_after(std::chrono::milliseconds(500));
    std::weak_ptr<Task> weak = weak_from_this();
    tickTimer_.async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        auto self = std::static_pointer_cast<HttpTask>(weak.lock());
        if (!self) return;
        self->tickArmed_ = false;
        self->tick();
    });
}

void HttpTask::updateFamilySpeeds() {
    for (auto& mirror : mirrors_) {
        for (int family : {4, 6}) {
            double sum = 0;
            int count = 0;
            for (const auto& [number, worker] : workers_) {
                const auto* a = scheduler_.find(number);
                if (worker->mirror != mirror.id || !worker->gotData || !a || a->age < 2.0) continue;
                if (worker->ipVersion() != family) continue;
                sum += a->speed;
                ++count;
            }
            if (count > 0) (family == 4 ? mirror.ipv4 : mirror.ipv6).averageSpeed = sum / count;
        }
    }
}

std::vector<std::shared_ptr<Worker>> HttpTask::workersInTurn() const {
    // Taking turns after the one resumed last: a resumed transfer delivers its
    // held block at once, and the first ones would otherwise take all the room
    // while the last ones wait until a race takes their range away.
    auto workers = runningWorkers();
    std::stable_partition(workers.begin(), workers.end(),
                          [this](const auto& worker) { return worker->connection > lastResumed_; });
    return workers;
}

void HttpTask::resumePaused() {
    const std::int64_t now = steadyNow();
    for (const auto& worker : workersInTurn()) {
        if (!isTickPhase(phase_)) return;
        if (!isRunning(*worker) || !worker->paused() || !limitersAllow(now)) continue;
        if (handedBytes_ > maxBuffered) {
            // The blocks the resumed ones handed over fill the room again: the
            // writes in flight wake the rest. Else, should no connection be
            // refused meanwhile (the resumed ones ended their ranges), they
            // would wait for the next tick with the writer idle.
            pausedForSpace_ = true;
            return;
        }
        worker->lastActivity = now;
        lastResumed_ = worker->connection;
        worker->pause(false);
    }
}

void HttpTask::tick() {
    if (!isTickPhase(phase_)) return;
    updateFamilySpeeds();
    const std::int64_t now = steadyNow();
    // Speeds are measured over the time that really passed: on a busy machine a
    // tick comes late, and its bytes over half a second would be a burst.
    const double interval =
        lastTick_ > 0 ? std::clamp(static_cast<double>(now - lastTick_) / 1e9, 0.1, 5.0) : 0.5;
    lastTick_ = now;
    // Resuming a transfer can deliver its held block at once, which may stop
    // or finish other connections: walk a copy and re-check each one. Paused
    // connections take turns; otherwise the first one's held block takes every
    // tick's tokens and the others starve.
    for (const auto& worker : workersInTurn()) {
        if (!isTickPhase(phase_)) return;
        if (!isRunning(*worker)) continue;
        // A request made since the last tick is as old as its connection, not
        // a whole tick: else a request only a moment old counts as idle and is raced.
        const double seconds = std::clamp(static_cast<double>(now - worker->created) / 1e9, 0.001, interval);
        // Waiting for a request's first byte, or paused by us, says nothing of
        // the server's pace: a connection between two pieces of its share is
        // not slow.
        if (worker->bytes == 0 || (worker->paused() && worker->bytesSinceTick == 0)) {
            scheduler_.age(worker->connection, seconds);
        } else {
            scheduler_.updateSpeed(worker->connection, static_cast<double>(worker->bytesSinceTick) / seconds,
                                   seconds);
        }
        worker->bytesSinceTick = 0;
        if (!worker->buffer.empty() && now - worker->bufferTime > 999999999) flush(*worker);
        if (!worker->paused()) {
            if (!worker->connected) {
                if (worker->ipVersion() != 0) {
                    worker->connected = true;
                    worker->lastActivity = now;
                }
            } else if (now - worker->lastActivity > 8 * second) {
                log::info("{}: connection {} stalled", gidText(), worker->connection);
                const std::size_t slot = worker->slot;
                const std::int64_t created = worker->created;
                Mirror* mirror = mirrors_.byId(worker->mirror);
                stopWorker(worker->connection);
                if (mirror) countAgainst(*mirror, created, servingConnections(mirror->id));
                retry(slot, ErrorCode::Timeout, "Connection stalled", second);
            }
        } else if (handedBytes_ <= maxBuffered && limitersAllow(now)) {
            worker->lastActivity = now;
            lastResumed_ = worker->connection;
            worker->pause(false);
        }
    }
    if (!isTickPhase(phase_) || tooSlow(now)) return;
    if (throttled_ && connectionTarget_ < connectionLimit() && now - throttleTime_ > 5 * second) {
        connectionTarget_ = std::min(connectionLimit(), 2 * connectionTarget_);
        throttleTime_ = now;
    }
    mirrors_.raiseCaps(now, 5 * second, options->getInt("max-connection-per-server"));
    saveEarly();
    schedule();
    endIfNothingCanRun();
    if (isTickPhase(phase_)) armTick();
}

bool HttpTask::tooSlow(std::int64_t now) {
    const std::int64_t limit = options->getInt("lowest-speed-limit");
    // Opening the file pauses nothing that the server is asked for, but a
    // slow disk is not a slow server.
    // Nor is a wait the download keeps itself (a Retry-After, a back-off):
    // only time in which some connection may receive is measured.
    if (limit <= 0 || phase_ == Phase::Opening || workers_.empty() || speedometer_.rate(now) >= limit) {
        slowSince_ = now;
        return false;
    }
    const std::int64_t period = std::max<std::int64_t>(options->getInt("timeout"), 1);
    if (now - slowSince_ < period * second) return false;
    abort(ErrorCode::Timeout,
          fmt::format("The download stayed below --lowest-speed-limit ({}/s) for {} seconds",
                      formatSize(limit), period));
    return true;
}

// ---- output, verification and publishing -----------------------------------

bool HttpTask::decidePath(Worker& worker) {
    std::string name = options->get("out");
    if (name.empty()) {
        const std::string hint = sanitizeFileName(options->get("filename-hint"));
        const std::string disposition = sanitizeFileName(parseContentDisposition(worker.contentDisposition));
        if (!hint.empty() && options->get("filename-hint-source") == "browser") {
            name = hint;
        } else if (!disposition.empty()) {
            // The server's name never makes a hidden file in the download directory.
            bool dotted = false;
            name = remoteRelativePath(disposition, &dotted);
            if (dotted)
                log::notice("{}: the server's file name {} saved as {}", gidText(), disposition, name);
        } else if (!hint.empty()) {
            name = hint;
        } else {
            const Mirror* mirror = mirrors_.byId(worker.mirror);
            if (mirror) name = fileNameFromUri(mirror->uri);
            if (name.empty()) name = fileNameFromUri(worker.effectiveUrl());
        }
        if (name.find('.') == std::string::npos) {
            const std::string extension = extensionForType(worker.contentType);
            if (!extension.empty()) name = (name.empty() ? "index" : name) + extension;
        }
        if (name.empty()) name = "index.html";
    }
    std::string candidate = joinPath(options->get("dir"), name);
    const std::string suffix = options->get("incomplete-suffix");
    // A link or a multiply linked file at a name the download picked is
    // someone else's file: neither resumed nor overwritten, but taken.
    const bool picked = isPickedName(*options, *engine.options());
    // A device or pipe the user named is where the bytes go, never a name to
    // put a file beside.
    if (struct stat st{};
        !picked && ::stat(candidate.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (!S_ISCHR(st.st_mode)) {
            abort(ErrorCode::CannotCreateFile,
                  fmt::format("{} is a pipe or socket: a download writes its pieces out of order and "
                              "cannot write there",
                              quarn::displayPath(candidate)));
            return false;
        }
        device_ = true;
        path_ = candidate;
        suffix_.clear();
        // Nothing there is kept that a start from byte 0 could spoil.
        ownsFile_ = true;
        engine.refreshPaths(*this);
        openOutput(false);
        return true;
    }
    const bool linked =
        picked && (isLinkedName(candidate) || (!suffix.empty() && isLinkedName(candidate + suffix)));
    // So is a file a download of another process is writing.
    std::string elsewhereReason = writtenElsewhereReason(candidate);
    if (elsewhereReason.empty() && !suffix.empty())
        elsewhereReason = writtenElsewhereReason(candidate + suffix);
    const bool elsewhere = !elsewhereReason.empty();
    // The program's own file, even one not written yet (a session file), is never a download's.
    const std::string own = linked || elsewhere ? std::string() : ownFileAt(candidate);
    // Nor is a file found where this download left another.
    const bool aside = !leftAside_.empty() && samePath(leftAside_, candidate);
    const bool inUse = aside || linked || elsewhere || !own.empty() || engine.isPathInUse(candidate, gid);
    if (presentFile_ && !inUse && samePath(presentFile_->path, candidate)) {
        // A file that fails its check is the download's to mend where some of
        // it passes or it has the download's length; any other is the user's,
        // named around as any file at the name is. So is one it may not write.
        const bool mendable = !presentFile_->good.empty() || fileSize(candidate) == scheduler_.total();
        if (mendable && mayWrite(candidate)) return repairPresentFile(worker);
        if (mendable)
            log::notice("{}: {} may not be written; it is left as it is", gidText(),
                        quarn::displayPath(candidate));
        presentFile_.reset();
    }
    const bool partialExists = !suffix.empty() && pathExists(candidate + suffix);
    const bool exists = pathExists(candidate);
    bool renamed = false;

    // The partial file goes on under its suffix and is published when complete.
    if (!inUse && partialExists && options->getBool("continue"))
        return continueFile(worker, candidate, suffix);
    if (!inUse && !partialExists && exists) {
        if (options->getBool("continue")) return continueFile(worker, candidate, {});
        // A plain rerun keeps the partial file and takes a new name; say how to
        // go on with it. One that overwrites it has no use for the advice.
        if (auto row = options->getBool("allow-overwrite") ? std::nullopt
                                                           : engine.stateStore().loadResumeByPath(candidate);
            row && row->gid != gid) {
            log::notice("{}: {} is an unfinished download; run again with -c to resume it", gidText(),
                        quarn::displayPath(candidate));
        }
    }
    // The suffix marks the file unfinished, with or without a row.
    if (!inUse && partialExists && !options->getBool("allow-overwrite")) {
        log::notice("{}: {} is an unfinished download; run again with -c to resume it", gidText(),
                    quarn::displayPath(candidate + suffix));
    }

    if (inUse || partialExists || exists) {
        if (inUse || !options->getBool("allow-overwrite")) {
            const std::string why = !own.empty() ? "is the program's " + own
                                    : linked     ? "is a link to another file"
                                    : elsewhere  ? elsewhereReason
                                    : aside      ? "is not the file this download left there"
                                                 : "belongs to another download";
            if (!options->getBool("auto-file-renaming")) {
                const std::string shown = quarn::displayPath(candidate);
                abort(ErrorCode::FileExists,
                      inUse ? fmt::format("{} {}", shown, why) : fmt::format("{} already exists", shown));
                return false;
            }
            auto taken = [&](const std::string& p) {
                return engine.isPathInUse(p, gid) || (!suffix.empty() && pathExists(p + suffix)) ||
                       (picked && isLinkedName(p)) || isWrittenElsewhere(p) || !ownFileAt(p).empty();
            };
            auto next =
                nextFreeName(candidate, isParenthesesStyle(options->get("auto-file-renaming-style")), taken);
            if (!next) {
                abort(ErrorCode::FileExists, fmt::format("{} already exists", quarn::displayPath(candidate)));
                return false;
            }
            // Whoever asked to go on with or replace that file learns why another name is written.
            const bool asked = options->getBool("continue") || options->getBool("allow-overwrite");
            if (elsewhere || aside || !own.empty()) {
                log::notice("{}: {} {}; saving to {}", gidText(), quarn::displayPath(candidate), why,
                            quarn::displayPath(*next));
            } else if (linked && asked) {
                auto symbolic = [](const std::string& p) {
                    struct stat st {};
                    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
                };
                const bool link = symbolic(candidate) || (!suffix.empty() && symbolic(candidate + suffix));
                log::notice("{}: {} is not {}: it {}; saving to {}", gidText(), quarn::displayPath(candidate),
                            options->getBool("continue") ? "continued" : "overwritten",
                            link ? "is a link to another file" : "has other hard links",
                            quarn::displayPath(*next));
            }
            candidate = *next;
            renamed = true;
        }
    }
    path_ = candidate;
    suffix_ = suffix;
    ownsFile_ = true;
    engine.refreshPaths(*this);
    // Renaming chose a name that nothing uses; otherwise an existing file is overwritten.
    openOutput(true, renamed || !(inUse || partialExists || exists));
    return true;
}

bool HttpTask::continueFile(Worker& worker, const std::string& path, const std::string& suffix) {
    FoundFile file{path + suffix, fileSize(path + suffix), std::nullopt, std::nullopt};
    // A file an earlier, unfinished run wrote over several connections has
    // holes, and a stretched one is all holes: its length says nothing about
    // which bytes are there. That run's row knows.
    const RemoteFile remote{scheduler_.total(), rangesSupported_, etag_, shownLastModified_};
    auto row = engine.stateStore().loadResumeByPath(path);
    if (row) judgeByMirror(*row, worker.mirror);
    if (row && row->gid != gid) {
        const auto found = leftFileAt(file.path, row->mark);
        switch (rowFit(*row, found, remote)) {
            case RowFit::Own:
                file.row = std::move(row);
                break;
            case RowFit::Copy:
                log::info("{}: {} is a copy of the file its resume data was kept for", gidText(),
                          quarn::displayPath(file.path));
                if (found) row->file = found->identity;
                row->mark = found ? found->mark : std::string();
                file.row = rowOfCopy(std::move(*row), fileDataRanges(file.path));
                break;
            case RowFit::Foreign:
                // Made since the file that run left was deleted: named around as
                // any file is that a download finds where it left another.
                leftAside_ = path;
                return decidePath(worker);
            case RowFit::Other:
                log::info("{}: {} is not the file its resume data was kept for", gidText(),
                          quarn::displayPath(file.path));
                break;
        }
    }
    if (!file.row && file.size > 0) file.data = fileDataRanges(file.path);
    ResumePlan plan = planContinue(file, remote);
    path_ = path;
    suffix_ = suffix;
    // The row's file, as an open of it finds it again, keeps the row's mark.
    mark_ = plan.fromRow ? file.row->mark : std::string();
    if (plan.fromRow && file.row->file.known()) fileIdentity_ = file.row->file;
    engine.refreshPaths(*this);
    switch (plan.kind) {
        case ResumePlan::Kind::Fail:
            abort(plan.code, plan.message);
            return false;
        case ResumePlan::Kind::StartOver:
            log::notice("{}: {}; restarting from the beginning", gidText(), plan.reason);
            ownsFile_ = true;
            openOutput(true);
            return true;
        case ResumePlan::Kind::Adopt:
            break;
    }
    ownsFile_ = plan.ownsFile;
    // The other mirrors' next answers are judged by what they named the file by then.
    if (plan.fromRow) rememberMirrors(*file.row);
    if (plan.fromRow || (file.data && byteCount(plan.present) < file.size)) {
        log::info("{}: resuming {} at {}/{} bytes", gidText(), quarn::displayPath(file.path),
                  byteCount(plan.present), scheduler_.total());
    }
    if (file.size > 0) {
        markOnDisk(plan.present);
        // The connection from byte 0 fetches what is already here. It may be
        // inside its own data callback; it finds itself released and ends there.
        stopWorker(worker.connection);
    }
    openOutput(false);
    return true;
}

void HttpTask::markOnDisk(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    scheduler_.addReceived(ranges);
    for (const auto& [begin, end] : ranges) {
        completed_.add(begin, end);
        durable_.add(begin, end);
    }
}

void HttpTask::openOutput(bool truncate, bool newFile) {
    // Written from now on: its size and time are the download's to change.
    left_ = {};
    marking_ = false;
    if (device_) {
        rowless_ = false;
        output_ = std::make_shared<Output>(engine.workerPool(), path_);
        deviceDigest_.reset();
        if (hashesAsWritten()) {
            deviceDigest_ = std::make_unique<InOrderDigest>(parseChecksum(options->get("checksum")).type,
                                                            pieceDigests_.empty() ? std::string() : hashType_,
                                                            pieceLength_);
        }
        auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
        output_->openDevice([self](std::error_code error) { self->onOutputOpened(error, false, false); });
        return;
    }
    const std::int64_t total = scheduler_.total();
    const bool keeps = truncate && ownsFile_ && total > 0 && !options->getBool("dry-run");
    // A file the download makes or empties is its own from byte 0: marked
    // anew, and known by no older mark (not even in the row stored first)
    // until the open has set the new one.
    marking_ = truncate && ownsFile_ && !options->getBool("dry-run");
    if (marking_) mark_.clear();
    // A small download (one request covers it) is written from its first byte
    // on, unstretched: its length is all it holds, as for a file of another
    // program, so it needs no row until it lives past its first save. Only a
    // name that held nothing, or a file it overwrites could be taken for it.
    rowless_ = keeps && newFile && options->get("file-allocation") == "none" &&
               (!rangesSupported_ || total <= std::max<std::int64_t>(options->getInt("min-split-size"), 1));
    handedEnd_ = 0;
    // Otherwise a row that claims nothing goes first: should the run end before
    // its first save, the stretched file is still known as this program's,
    // holding nothing. The open job stores it, so that the event loop does not
    // wait for the database.
    const bool rowStored = keeps && !rowless_;
    std::function<void()> first;
    if (rowless_ && rowMayExist_) {
        ++*resumeEpoch_;
        rowMayExist_ = false;
        first = [&store = engine.stateStore(), gid = gid, path = path_] { store.forgetPath(gid, path); };
    }
    if (rowStored) {
        rowMayExist_ = true;
        first = [&store = engine.stateStore(), row = resumeRecord({}), epoch = resumeEpoch_,
                 expected = resumeEpoch_->load()] { store.saveResume(row, *epoch, expected); };
    }
    output_ = std::make_shared<Output>(engine.workerPool(), path_ + suffix_);
    output_->guard(options->get("dir"), isPickedName(*options, *engine.options()));
    if (marking_) output_->markAs(newFileMark());
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    // A file this download did not create is not even extended ahead of its data.
    // "falloc" only reserves the space; zeros are written for "prealloc" alone.
    const Allocation allocation = allocationFor(options->get("file-allocation"));
    const std::int64_t length = ownsFile_ && !rowless_ ? total : -1;
    auto opened = [self, rowStored, newFile](std::error_code error) {
        self->onOutputOpened(error, rowStored, newFile);
    };
    // Checking that a name is free and then opening it leaves a moment for
    // another program to take it: a new name is created only if still absent.
    if (newFile)
        output_->create(allocation, length, std::move(first), std::move(opened));
    else
        output_->open(truncate, allocation, length, std::move(first), std::move(opened));
}

void HttpTask::onOutputOpened(std::error_code error, bool rowStored, bool newFile) {
    if (phase_ != Phase::Opening) {
        quiesce();
        return;
    }
    if (newFile && error == std::errc::file_exists) {
        takeNextFreeName();
        return;
    }
    if (error == PathRefusal::WrittenElsewhere) {
        std::string why = writtenElsewhereReason(displayPath());
        abort(ErrorCode::FileExists, fmt::format("{} {}", quarn::displayPath(displayPath()),
                                                 why.empty() ? "is locked by another process" : why));
        return;
    }
    // What was found to be this download's file became a link meanwhile.
    if (error == std::errc::file_exists) {
        abort(ErrorCode::FileExists,
              fmt::format("{} is a link to another file", quarn::displayPath(displayPath())));
        return;
    }
    if (device_ && error == std::errc::invalid_seek) {
        abort(ErrorCode::CannotCreateFile,
              fmt::format("{} is a device that cannot seek: a download writes its pieces out of order and "
                          "cannot write there",
                          quarn::displayPath(displayPath())));
        return;
    }
    if (error) {
        abort(isOutOfSpace(error) ? ErrorCode::DiskFull : ErrorCode::CannotCreateFile,
              fmt::format("Cannot open {}: {}", quarn::displayPath(displayPath()), error.message()));
        return;
    }
    phase_ = Phase::Downloading;
    if (marking_ || output_->identity() != fileIdentity_)
        mark_ = marking_ ? output_->marked() : std::string();
    marking_ = false;
    fileIdentity_ = output_->identity();
    outputDirectory_ = output_->directory();
    writerLock_ = output_->sharedLock();
    // Past a pause too: another run must not take the file the download goes on in.
    if (fileIdentity_.known()) {
        DownloadClaim claim;
        (void)claim.add(fileIdentity_);
        heldFiles = std::move(claim);
    }
    // Opening wrote nothing, so the row claims what was durable before and
    // needs no flush; a row stored just before the open already says that.
    if (!rowStored && !rowless_ && keepsRow()) storeResume(rangesOf(durable_));
    auto pending = std::move(pendingWrites_);
    pendingWrites_.clear();
    for (auto& write : pending) this->write(write.offset, std::move(write.data));
    for (auto& worker : runningWorkers()) flush(*worker);
    tryFinish();
    schedule();
}

void HttpTask::takeNextFreeName() {
    const std::string taken = quarn::displayPath(displayPath());
    std::optional<std::string> next;
    if (options->getBool("auto-file-renaming")) {
        auto inUse = [&](const std::string& p) {
            return engine.isPathInUse(p, gid) || (!suffix_.empty() && pathExists(p + suffix_)) ||
                   isLinkedName(p) || isWrittenElsewhere(p) || !ownFileAt(p).empty();
        };
        next = nextFreeName(path_, isParenthesesStyle(options->get("auto-file-renaming-style")), inUse);
    }
    if (!next) {
        abort(ErrorCode::FileExists, fmt::format("{} already exists", taken));
        return;
    }
    path_ = *next;
    engine.refreshPaths(*this);
    log::notice("{}: {} appeared meanwhile; saving to {}", gidText(), taken,
                quarn::displayPath(displayPath()));
    openOutput(true, true);
}

void HttpTask::flush(Worker& worker) {
    if (worker.buffer.empty()) return;
    if (phase_ == Phase::Restarting) {
        bufferedBytes_ -= static_cast<std::int64_t>(worker.buffer.size());
        engine.httpClient().batches().give(std::move(worker.buffer));
        worker.buffer = std::string();
        return;
    }
    const std::int64_t offset = worker.bufferOffset;
    worker.bufferOffset += static_cast<std::int64_t>(worker.buffer.size());
    std::string data = std::move(worker.buffer);
    worker.buffer = std::string();
    handedBytes_ += static_cast<std::int64_t>(data.size());
    if (phase_ == Phase::Probing || phase_ == Phase::Opening || !output_) {
        pendingWrites_.push_back({offset, std::move(data)});
    } else {
        write(offset, std::move(data));
    }
}

void HttpTask::write(long long offset, std::string data) {
    const auto length = static_cast<std::int64_t>(data.size());
    if (rowless_) {
        // Past a gap the file's length would claim bytes it does not hold: the
        // row that says what it holds goes first.
        if (offset > handedEnd_) storeResume(rangesOf(durable_));
        handedEnd_ = std::max<std::int64_t>(handedEnd_, offset + length);
    }
    if (deviceDigest_) deviceDigest_->add(offset, data);
    ++writesInFlight_;
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    output_->write(offset, std::move(data),
                   [self, offset, length](std::error_code error, std::string buffer) {
                       self->engine.httpClient().batches().give(std::move(buffer));
                       self->onWritten(offset, length, error);
                   });
}

void HttpTask::onWritten(std::int64_t offset, std::int64_t length, std::error_code error) {
    --writesInFlight_;
    bufferedBytes_ -= length;
    handedBytes_ -= length;
    if (pausedForSpace_ && handedBytes_ <= maxBuffered / 2 && isTickPhase(phase_)) {
        pausedForSpace_ = false;
        // Resuming delivers the held block at once: not from inside this completion.
        std::weak_ptr<Task> weak = weak_from_this();
        boost::asio::post(engine.io(), [weak] {
            if (auto self = std::static_pointer_cast<HttpTask>(weak.lock())) self->resumePaused();
        });
    }
    switch (phase_) {
        case Phase::Restarting:
            restartWhenQuiet();
            return;
        case Phase::Stopping:
            if (!error) completed_.add(offset, offset + length);
            quiesce();
            return;
        case Phase::Done:
        case Phase::Idle:
            return;
        default:
            break;
    }
    if (error) {
        abort(isOutOfSpace(error) ? ErrorCode::DiskFull : ErrorCode::FileIoError,
              fmt::format("Cannot write {}: {}", quarn::displayPath(displayPath()), error.message()));
        return;
    }
    completed_.add(offset, offset + length);
    // A fast download saves early before its first tick, while what its
    // flush must wait for is still little: at the tick it can be hundreds of MiB.
    constexpr std::int64_t kEarlySaveBytes = 16 * 1024 * 1024;
    if (completed_.total() >= kEarlySaveBytes) saveEarly();
    tryFinish();
}

void HttpTask::saveEarly() {
    // The first bytes written are saved at once, not at the engine's next
    // round of saves: a kill soon after the start resumes rather than begins again.
    if (savedEarly_ || rowless_ || phase_ != Phase::Downloading || completed_.total() == 0 || !keepsRow())
        return;
    savedEarly_ = true;
    saveState();
}

void HttpTask::tryFinish() {
    if (phase_ != Phase::Downloading || !scheduler_.isComplete()) return;
    for (const auto& [number, worker] : workers_) {
        if (worker->responded && !worker->stopping && worker->status == 206 && worker->contentLength < 0)
            return;
    }
    stopAll();
    if (writesInFlight_ > 0 || bufferedBytes_ > 0) return;
    phase_ = Phase::Finishing;
    cancelTick();
    // Every write has completed: the checks and the rename need not wait for
    // the descriptor to close, and the close job holds the file itself.
    if (auto output = std::move(output_)) output->close(nullptr);
    verifyAndComplete();
}

void HttpTask::verifyAndComplete() {
    if (phase_ != Phase::Finishing) {
        quiesce();
        return;
    }
    if (deviceDigest_) {
        verifyDevice();
        return;
    }
    const std::string checksum = options->get("checksum");
    if (!checksum.empty()) {
        auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
        verifyChecksum(engine.workerPool(), displayPath(), checksum,
                       [self](std::optional<std::string> error) { self->onChecksum(std::move(error)); });
        return;
    }
    if (pieceDigests_.empty()) {
        finish();
    } else {
        verifyPieces({});
    }
}

void HttpTask::verifyDevice() {
    auto digest = std::move(deviceDigest_);
    const std::string where = quarn::displayPath(displayPath());
    const std::int64_t total = scheduler_.total() >= 0 ? scheduler_.total() : completed_.total();
    std::optional<std::string> problem;
    if (digest->end() != total) {
        problem = fmt::format("Cannot check what was written to {}: {} of {} bytes came in order", where,
                              digest->end(), total);
    }
    const std::string checksum = options->get("checksum");
    if (!problem && !checksum.empty()) {
        problem = checksumProblem(parseChecksum(checksum), digest->finishWhole());
        if (problem) *problem += " of the bytes written to " + where;
    }
    if (!problem && !pieceDigests_.empty()) {
        // What failed is gone into the device: no piece is fetched again.
        const auto pieces = digest->finishPieces();
        std::size_t bad = 0;
        for (std::size_t i = 0; i < pieceDigests_.size(); ++i)
            bad += i >= pieces.size() || pieces[i] != pieceDigests_[i];
        if (bad > 0) problem = fmt::format("{} piece(s) written to {} failed their hash", bad, where);
    }
    if (!problem) {
        finish();
        return;
    }
    phase_ = Phase::Downloading;
    abort(ErrorCode::ChecksumMismatch, *problem);
}

void HttpTask::onChecksum(std::optional<std::string> error) {
    if (phase_ != Phase::Finishing) {
        quiesce();
        return;
    }
    if (!error) {
        finish();
    } else if (pieceDigests_.empty() && version_.mayMix() && ownsFile_) {
        // Answers of other validators went into the file: what failed may be
        // two versions side by side. One answer carries one version, so the
        // file is fetched again on one connection from its first byte.
        log::warn("{}: {}", gidText(), *error);
        unstable_ = true;
        onRemoteChanged("answers named other versions and the checksum failed");
    } else if (pieceDigests_.empty()) {
        phase_ = Phase::Downloading;
        abort(ErrorCode::ChecksumMismatch, *error);
    } else {
        verifyPieces(*error);
    }
}

void HttpTask::verifyPieces(std::string failure) {
    PieceHashes hashes{hashType_, pieceLength_, pieceDigests_};
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    auto& pool = engine.workerPool();
    pool.submit(
        pool.executor(),
        [path = displayPath(), hashes = std::move(hashes)] { return checkPieces(path, hashes); },
        [self, failure = std::move(failure)](auto bad) mutable {
            self->onPiecesChecked(std::move(bad), std::move(failure));
        });
}

void HttpTask::onPiecesChecked(std::optional<std::vector<std::size_t>> bad, std::string failure) {
    if (phase_ != Phase::Finishing) {
        quiesce();
        return;
    }
    if (!bad) {
        phase_ = Phase::Downloading;
        abort(ErrorCode::ChecksumMismatch, fmt::format("Cannot check the {} piece hashes", hashType_));
        return;
    }
    if (bad->empty()) {
        if (failure.empty()) {
            finish();
        } else {
            phase_ = Phase::Downloading;
            abort(ErrorCode::ChecksumMismatch, failure);
        }
        return;
    }
    if (repairRounds_ <= 2) {
        repairPieces(*bad);
    } else {
        phase_ = Phase::Downloading;
        abort(ErrorCode::ChecksumMismatch, fmt::format("{} piece(s) failed their hash", bad->size()));
    }
}

void HttpTask::repairPieces(const std::vector<std::size_t>& bad) {
    ++repairRounds_;
    log::warn("{}: {} piece(s) failed their hash; downloading them again", gidText(), bad.size());
    const std::int64_t total = scheduler_.total();
    for (std::size_t index : bad) {
        const auto piece = static_cast<std::int64_t>(index);
        const std::int64_t begin = piece * pieceLength_;
        const std::int64_t end = std::min(begin + pieceLength_, total);
        scheduler_.received().remove(begin, end);
        completed_.remove(begin, end);
        durable_.remove(begin, end);
        if (piece < 0 || piece >= static_cast<std::int64_t>(contributors_.size())) continue;
        const std::uint64_t mask = std::exchange(contributors_[static_cast<std::size_t>(piece)], 0);
        if (std::popcount(mask) != 1 || mirrors_.usable() < 2) continue;
        Mirror* mirror = mirrors_.byId(std::countr_zero(mask));
        if (!mirror || mirror->disabled) continue;
        log::warn("{}: {} delivered a corrupt piece; not using it", gidText(), redactUri(mirror->uri));
        mirror->disabled = true;
    }
    phase_ = Phase::Opening;
    openOutput(false);
    armTick();
}

bool HttpTask::checkPresentFile() {
    const std::string checksum = options->get("checksum");
    if (presentChecked_ || !options->getBool("check-integrity") ||
        (checksum.empty() && pieceDigests_.empty()))
        return false;
    presentChecked_ = true;
    // Before any answer the name is what "out" or the URL says.
    std::string name = options->get("out");
    if (name.empty() && !mirrors_.empty()) name = fileNameFromUri(mirrors_.front().uri);
    if (name.empty()) return false;
    const std::string candidate = joinPath(options->get("dir"), name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || engine.isPathInUse(candidate, gid) ||
        isWrittenElsewhere(candidate) ||
        (isPickedName(*options, *engine.options()) && isLinkedName(candidate)))
        return false;
    phase_ = Phase::Finishing;
    log::info("{}: checking {}", gidText(), quarn::displayPath(candidate));
    auto self = std::static_pointer_cast<HttpTask>(shared_from_this());
    auto pieces = [self, candidate](std::optional<std::string> failure) {
        if (self->pieceDigests_.empty()) {
            self->onPresentChecked(candidate, std::move(failure), std::vector<std::size_t>{});
            return;
        }
        auto& pool = self->engine.workerPool();
        pool.submit(
            pool.executor(),
            [candidate, hashes = PieceHashes{self->hashType_, self->pieceLength_, self->pieceDigests_}] {
                return checkPieces(candidate, hashes);
            },
            [self, candidate, failure = std::move(failure)](auto bad) mutable {
                self->onPresentChecked(candidate, std::move(failure), std::move(bad));
            });
    };
    if (checksum.empty())
        pieces(std::nullopt);
    else
        verifyChecksum(engine.workerPool(), candidate, checksum, std::move(pieces));
    return true;
}

void HttpTask::onPresentChecked(const std::string& path, std::optional<std::string> checksumFailure,
                                std::optional<std::vector<std::size_t>> bad) {
    if (phase_ != Phase::Finishing) {
        // Stopped meanwhile: the next start checks again.
        presentChecked_ = false;
        quiesce();
        return;
    }
    if (!checksumFailure && bad && bad->empty()) {
        path_ = path;
        suffix_.clear();
        ownsFile_ = false;
        engine.refreshPaths(*this);
        finish();
        return;
    }
    // Pieces that pass are kept when the file is no longer than the stated
    // length: one cut short keeps those before the cut. With a checksum alone
    // nothing tells which bytes are wrong.
    PresentFile present{path, {}};
    const std::int64_t onDisk = bad ? fileSize(path) : -1;
    const bool sized = bad && statedLength_ > 0 && onDisk >= 0 && onDisk <= statedLength_;
    if (sized && pieceLength_ > 0) {
        std::vector<bool> failed(pieceDigests_.size(), false);
        for (std::size_t index : *bad)
            if (index < failed.size()) failed[index] = true;
        for (std::size_t index = 0; index < failed.size(); ++index) {
            if (failed[index]) continue;
            const std::int64_t begin = static_cast<std::int64_t>(index) * pieceLength_;
            const std::int64_t end = std::min(begin + pieceLength_, statedLength_);
            if (end > onDisk) break;
            if (!present.good.empty() && present.good.back().second == begin)
                present.good.back().second = end;
            else
                present.good.emplace_back(begin, end);
        }
    }
    if (present.good.empty())
        log::notice("{}: {} fails its check ({}); downloading it again", gidText(), quarn::displayPath(path),
                    checksumFailure ? *checksumFailure : std::string("its pieces fail their hashes"));
    else
        log::notice("{}: {} has {} piece(s) that fail their hash; downloading them again", gidText(),
                    quarn::displayPath(path), bad->size());
    // Nothing of it known good: "continue" goes on from its end as it would without the check.
    if (!present.good.empty() || !options->getBool("continue")) presentFile_ = std::move(present);
    phase_ = Phase::Probing;
    armTick();
    schedule();
}

bool HttpTask::repairPresentFile(Worker& worker) {
    PresentFile present = std::move(*presentFile_);
    presentFile_.reset();
    path_ = present.path;
    suffix_.clear();
    engine.refreshPaths(*this);
    // The passing pieces count only for the file the hashes describe.
    if (!present.good.empty() && rangesSupported_ && scheduler_.total() == statedLength_) {
        ownsFile_ = false;
        markOnDisk(present.good);
        stopWorker(worker.connection);
        openOutput(false);
        return true;
    }
    ownsFile_ = true;
    openOutput(true);
    return true;
}

void HttpTask::finish() {
    if (!suffix_.empty() && !publish()) return;
    writerLock_.release();
    if (remoteTime_ > 0 && options->getBool("remote-time") && !device_)
        setModificationTime(path_, remoteTime_);
    phase_ = Phase::Done;
    completedRun_ = true;
    removeResume();
    log::notice("Download complete: {}", quarn::displayPath(path_));
    complete();
}

bool HttpTask::publish() {
    const bool overwrite = options->getBool("allow-overwrite");
    const bool picked = isPickedName(*options, *engine.options());
    const std::string partial = path_ + suffix_;
    Directory directory = std::move(outputDirectory_);
    if (!directory) {
        // No open this run (a file complete before it began): the partial
        // file's directory is judged now, as an open would judge it.
        if (auto error =
                openDirectoryBeneath(pathText(toPath(partial).parent_path()), {}, false, directory)) {
            abort(ErrorCode::RenameFailed,
                  fmt::format("Cannot rename {}: {}", quarn::displayPath(partial), error.message()));
            return false;
        }
    }
    auto leaf = [](const std::string& path) { return pathText(toPath(path).filename()); };
    // Names are looked up where the rename happens, not along the path.
    auto present = [&](const std::string& path) {
        struct stat st {};
        return ::fstatat(directory.fd(), leaf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    auto linked = [&](const std::string& path) {
        struct stat st {};
        return ::fstatat(directory.fd(), leaf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1));
    };
    auto takeNext = [&]() -> std::optional<std::string> {
        if (!options->getBool("auto-file-renaming")) return std::nullopt;
        return nextFreeName(path_, isParenthesesStyle(options->get("auto-file-renaming-style")),
                            [&](const std::string& p) { return engine.isPathInUse(p, gid) || present(p); });
    };
    std::string target = path_;
    for (int attempt = 0;; ++attempt) {
        const bool isLink = picked && linked(target);
        // Not even "allow-overwrite" replaces a file another process is writing.
        if (isLink || (!overwrite && present(target)) || isWrittenElsewhere(target)) {
            auto next = attempt < 100 ? takeNext() : std::nullopt;
            if (!next) {
                abort(ErrorCode::FileExists,
                      isLink ? fmt::format("{} is a link to another file; the download stays in {}",
                                           quarn::displayPath(target), quarn::displayPath(partial))
                             : fmt::format("{} already exists", quarn::displayPath(target)));
                return false;
            }
            target = *next;
            continue;
        }
        // Without "allow-overwrite" a file that appeared meanwhile is never replaced.
        const auto error = renameIn(directory, leaf(partial), leaf(target), overwrite, picked);
        if (!error) break;
        if (error == std::errc::file_exists && attempt < 100) continue;
        abort(error == std::errc::file_exists ? ErrorCode::FileExists : ErrorCode::RenameFailed,
              fmt::format("Cannot rename {} to {}: {}", quarn::displayPath(partial),
                          quarn::displayPath(target), error.message()));
        return false;
    }
    if (target != path_)
        log::notice("{}: {} is taken; saved as {}", gidText(), quarn::displayPath(path_),
                    quarn::displayPath(target));
    path_ = target;
    suffix_.clear();
    engine.refreshPaths(*this);
    return true;
}

// ---- responses, failures and retries ----------------------------------------

std::pair<std::string, std::string> HttpTask::validators(const Mirror& mirror) const {
    return mirrors_.validators(mirror, normalizeEtag(etag_), lastModified_);
}

void HttpTask::onResponse(Worker& worker) {
    if (worker.responded || worker.released || worker.cancelled() || !isTickPhase(phase_)) return;
    Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror) return;
    // A body that comes with another final status than 2xx is no file: a
    // 3xx without a Location, or a 304 nothing asked for.
    if (worker.status == 204 || worker.status == 205 || (worker.status >= 100 && worker.status < 200) ||
        worker.status >= 300) {
        onAnswerWithoutFile(worker);
        return;
    }
    const std::int64_t total = scheduler_.total();
    std::int64_t h = -1;
    if (worker.status == 0) {
        // SFTP tells the size of the requested range, which is the file's length
        // only for a request that runs to the end of the file.
        curl_off_t length = -1;
        curl_easy_getinfo(worker.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && worker.end == openEnd) h = worker.begin + length;
    } else if (worker.status == 206) {
        auto range = parseContentRange(worker.contentRange);
        if (!range || range->first != worker.begin) {
            log::warn("{}: HTTP 206 for byte {} with Content-Range \"{}\"", gidText(), worker.begin,
                      worker.contentRange);
            onRangesIgnored(worker);
            return;
        }
        h = range->total;
    } else {
        h = worker.contentLength;
        // A whole answer of another length than the file's is not the file
        // with its ranges ignored: the length check below decides what it is.
        if (worker.begin > 0 && !(total >= 0 && h >= 0 && h != total)) {
            onRangesIgnored(worker);
            return;
        }
    }

    if (isDecodedBody(worker)) {
        // Only a whole-file answer to a request that offered the encoding
        // inflates to the file: an encoded range, or an encoding not asked
        // for, is never file bytes.
        if (!worker.askedEncoded || worker.status == 206 || worker.begin > 0) {
            onUnwantedEncoding(worker);
            return;
        }
        worker.decoder = BodyDecoder::forEncoding(worker.contentEncoding);
        if (!worker.decoder) {
            const std::string reason =
                fmt::format("Content-Encoding {} is not supported", worker.contentEncoding);
            if (!dropMirror(worker, reason)) abort(ErrorCode::BadHttpResponse, reason);
            return;
        }
        // The length a stated length is held to is the inflated one, known at the end.
        h = -1;
    }
    if (statedLength_ >= 0 && h >= 0 && h != statedLength_) {
        if (!dropMirror(worker, fmt::format("{} bytes instead of {}", h, statedLength_))) {
            abort(ErrorCode::BadHttpResponse,
                  fmt::format("No mirror has the stated length {}", statedLength_));
        }
        return;
    }

    const std::string etag = normalizeEtag(worker.etag);
    if (dropChangedMirror(worker)) return;
    const RemoteVersion::Verdict version = judgeAnswer(worker);
    if (h == -1 || total == -1 || h == total) {
        if (version == RemoteVersion::Verdict::NewVersion) {
            onRemoteChanged("validator changed");
            return;
        }
    } else {
        if (mirrors_.otherAgrees(worker.mirror)) {
            const int id = worker.mirror;
            const std::size_t slot = worker.slot;
            stopWorker(worker.connection);
            dropDisagreeing(id, slot, "another length");
            return;
        }
        // Only a validator that changed shows a new version; an error page
        // or an empty answer in place of the file is a failed try.
        if (version != RemoteVersion::Verdict::Same) {
            onRemoteChanged("length changed");
            return;
        }
        onContradiction(worker,
                        fmt::format("The server answered with {} bytes where the file has {}", h, total));
        return;
    }

    worker.responded = true;
    // A whole-file answer to a ranged request runs past the range asked for.
    if (worker.status == 200) scheduler_.openRequest(worker.connection);
    if (h >= 0) mirror->agrees = true;
    MirrorSet::remember(*mirror, {worker.etag, worker.lastModified}, etag,
                        strongLastModified(worker.lastModified, worker.date));
    const int ip = worker.ipVersion();
    if (ip == 4) mirror->ipv4.worked = true;
    if (ip == 6) mirror->ipv6.worked = true;
    if (worker.addressGuard().reachedPublic()) servedFromPublic_ = true;
    if (!worker.usesResolvedUrl) {
        mirror->reResolving = false;
        const std::string effective = worker.effectiveUrl();
        if (!effective.empty() && effective != mirror->uri) {
            mirror->resolvedUrl = effective;
            // Later requests go there straight away, under the rules of the redirect that named it.
            mirror->resolvedSource = worker.addressGuard().currentSource();
        }
    }
    if (phase_ != Phase::Probing) return;

    for (auto& other : runningWorkers()) {
        if (other.get() != &worker) stopWorker(other->connection);
    }
    if (h >= 0) scheduler_.setTotal(h);
    if (worker.status == 200 && (worker.contentLength < 0 || !iequals(worker.acceptRanges, "bytes"))) {
        rangesSupported_ = false;
    }
    if (options->get("media") == "auto" && media::isManifestContentType(worker.contentType) &&
        !options->getBool("dry-run")) {
        handOverToMedia();
        return;
    }
    // Compared as sent, weak or young; only a strong form goes into an If-Range.
    etag_ = worker.etag;
    lastModified_ = strongLastModified(worker.lastModified, worker.date);
    shownLastModified_ = worker.lastModified;
    contentType_ = worker.contentType;
    if (!worker.lastModified.empty()) remoteTime_ = curl_getdate(worker.lastModified.c_str(), nullptr);
    if (options->getBool("dry-run")) {
        phase_ = Phase::Done;
        completedRun_ = true;
        tickTimer_.cancel();
        tickArmed_ = false;
        stopWorker(worker.connection);
        complete();
        return;
    }
    phase_ = Phase::Opening;
    if (!path_.empty()) {
        openOutput(completed_.total() == 0 && ownsFile_);
    } else {
        decidePath(worker);
    }
}

void HttpTask::onRangesIgnored(Worker& worker) {
    const Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror) return;
    // Each mirror of several names the file by the validators it gave itself.
    const Validators own = mirrors_.size() == 1 ? Validators{etag_, shownLastModified_} : mirror->shown;
    // An answer that shows no validator of its own shows no new version either.
    bool ignores = !namesOtherVersion(own, {worker.etag, worker.lastModified});
    if (!ignores && dropChangedMirror(worker)) return;
    if (!ignores && judgeAnswer(worker) == RemoteVersion::Verdict::Unproven) {
        // The If-Range named the file by another back end's validator: asked
        // again without one, this back end answers with the range.
        if (worker.sentIfRange) {
            const std::size_t slot = worker.slot;
            stopWorker(worker.connection);
            if (slot < slots_.size()) slots_[slot].notBefore = 0;
            scheduleSoon();
            return;
        }
        ignores = true;
    }
    if (!ignores) {
        onRemoteChanged("validator mismatch");
        return;
    }
    if (dropMirror(worker, "it ignores byte ranges")) return;
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume, fmt::format("The server ignores byte ranges; {} was left unchanged",
                                                   quarn::displayPath(path_)));
        return;
    }
    log::notice("{}: server ignores byte ranges; using one connection", gidText());
    rangesSupported_ = false;
    stopWorker(worker.connection);
}

bool HttpTask::dropDisagreeing(int id, std::size_t slot, const std::string& reason) {
    // Several URIs of files of different lengths: the odd one goes, and the
    // download goes on with those that agree instead of starting over.
    if (!mirrors_.otherAgrees(id)) return false;
    Mirror* mirror = mirrors_.byId(id);
    if (!mirror) return false;
    // Every connection to the mirror meets the same fault; it is told once.
    if (!mirror->disabled) log::warn("{}: not using {}: {}", gidText(), redactUri(mirror->uri), reason);
    mirror->disabled = true;
    retry(slot, ErrorCode::BadHttpResponse, reason, 0);
    return true;
}

bool HttpTask::dropMirror(Worker& worker, const std::string& reason) {
    if (!mirrors_.otherUsable(worker.mirror)) return false;
    Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror) return false;
    // Every connection to the mirror meets the same fault; it is told once.
    if (!mirror->disabled) log::warn("{}: not using {}: {}", gidText(), redactUri(mirror->uri), reason);
    mirror->disabled = true;
    const std::size_t slot = worker.slot;
    stopWorker(worker.connection);
    retry(slot, ErrorCode::BadHttpResponse, reason, 0);
    return true;
}

void HttpTask::onRemoteChanged(const std::string& reason) {
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume, fmt::format("The remote file changed ({}); {} was left unchanged",
                                                   reason, quarn::displayPath(path_)));
        return;
    }
    const int before = restarts_++;
    if (before >= 3) {
        abort(ErrorCode::CannotResume, fmt::format("The remote file keeps changing ({})", reason));
        return;
    }
    log::notice("{}: {}; restarting from the beginning", gidText(), reason);
    unstable_ = unstable_ || restarts_ > 1 ? true : overran_;
    phase_ = Phase::Restarting;
    for (auto& worker : runningWorkers()) {
        worker->cancel();
        bufferedBytes_ -= static_cast<std::int64_t>(worker->buffer.size());
        worker->buffer.clear();
        releaseWorker(*worker);
    }
    removeResume();
    // Until it is truncated the file holds bytes of the old version: a row that
    // claims none of them keeps a crash meanwhile from taking them for the new one.
    if (!path_.empty() && scheduler_.total() > 0) storeResume({});
    restartWhenQuiet();
}

RemoteVersion::Verdict HttpTask::judgeAnswer(const Worker& worker) {
    // A file that keeps changing is still judged: one connection does not
    // make an answer of another version fit beside the bytes of the last.
    const Validators answer{worker.etag, worker.lastModified};
    if (mirrors_.size() == 1) return version_.judge({etag_, shownLastModified_}, answer, digestChecks());
    // Mirrors of one file name it each their own way: an answer is judged by
    // what its own mirror named the file by before.
    const Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror) return RemoteVersion::Verdict::Same;
    return version_.judge(mirror->shown, answer, digestChecks());
}

bool HttpTask::dropChangedMirror(Worker& worker) {
    // What the mirror sent before was of the version it named then, and so is
    // what the others send while they name theirs as before and agree on the
    // length: they go on with it. Otherwise the download starts over.
    if (mirrors_.size() < 2 || !mirrors_.otherAgrees(worker.mirror)) return false;
    Mirror* mirror = mirrors_.byId(worker.mirror);
    if (!mirror || !namesOtherVersion(mirror->shown, {worker.etag, worker.lastModified})) return false;
    const int id = mirror->id;
    if (!dropMirror(worker, "its file changed")) return false;
    if (Mirror* dropped = mirrors_.byId(id)) dropped->changed = true;
    return true;
}

void HttpTask::judgeByMirror(ResumeRecord& row, int mirrorId) const {
    // With several mirrors a row is judged by what the answering mirror named
    // the file by then; a mirror it does not know is held to the row's own.
    const Mirror* mirror = mirrors_.byId(mirrorId);
    if (!mirror) return;
    for (const auto& kept : row.mirrors) {
        if (kept.uri != redactUri(mirror->uri)) continue;
        row.etag = kept.etag;
        row.lastModified = kept.lastModified;
        row.lastModifiedStrong = kept.lastModifiedStrong;
        return;
    }
}

bool HttpTask::digestChecks() const {
    // A device's bytes are hashed as written and cannot be read back and
    // fetched again; a file of another program's is never rewritten.
    return ownsFile_ && !device_ && (!options->get("checksum").empty() || !pieceDigests_.empty());
}

void HttpTask::scheduleSoon() {
    // The call may come inside a transfer's callback: the new request follows it.
    if (schedulePosted_ || !isTickPhase(phase_)) return;
    schedulePosted_ = true;
    std::weak_ptr<Task> weak = weak_from_this();
    boost::asio::post(engine.io(), [weak] {
        auto self = std::static_pointer_cast<HttpTask>(weak.lock());
        if (!self) return;
        self->schedulePosted_ = false;
        self->schedule();
        self->endIfNothingCanRun();
    });
}

void HttpTask::onContradiction(Worker& worker, const std::string& message, bool interim) {
    const std::size_t slot = worker.slot;
    // An interim answer shows a live server whose connection then ended: a
    // dropped connection, asked again like any other.
    if (phase_ == Phase::Probing && !interim) {
        // No answer has established the file yet; one that has no body for it
        // will not change on asking again.
        Mirror* mirror = mirrors_.byId(worker.mirror);
        stopWorker(worker.connection);
        if (mirror && !mirror->disabled) {
            log::warn("{}: not using {}: {}", gidText(), redactUri(mirror->uri), message);
            mirror->disabled = true;
        }
        if (mirrors_.anyUsable()) {
            retry(slot, ErrorCode::BadHttpResponse, message, 0);
        } else {
            abort(ErrorCode::BadHttpResponse, message);
        }
        return;
    }
    Mirror* mirror = mirrors_.byId(worker.mirror);
    const std::int64_t created = worker.created;
    stopWorker(worker.connection);
    // With other mirrors to go to, one that keeps answering so backs off and
    // is dropped after "max-tries" of them.
    if (mirror) countAgainst(*mirror, created, 0);
    retry(slot, ErrorCode::BadHttpResponse, message, 0);
}

void HttpTask::onAnswerWithoutFile(Worker& worker) {
    const int status = worker.status;
    std::string message;
    if (status == 204)
        message = "The server answered HTTP 204 (no content) in place of the file";
    else if (status == 304)
        message = "The server answered HTTP 304 (not modified) to a request that asked for the file";
    else if (status >= 300 && status < 400)
        message = fmt::format("The server answered HTTP {} without a Location to follow", status);
    else
        message = fmt::format("The server answered HTTP {} without the file", status);
    onContradiction(worker, message, status < 200);
}

void HttpTask::onUnwantedEncoding(Worker& worker) {
    const bool gzip = options->getBool("http-accept-gzip");
    // The first answer to a ranged request: the whole file is asked for again, encoded.
    if (phase_ == Phase::Probing && rangesSupported_ && gzip) {
        rangesSupported_ = false;
        stopWorker(worker.connection);
        return;
    }
    // A range asked for before the switch to one whole-file connection: that
    // connection fetches it again.
    if (worker.ranged && !rangesSupported_) {
        stopWorker(worker.connection);
        return;
    }
    const std::string reason =
        worker.ranged
            ? fmt::format("it sends byte ranges with Content-Encoding {}", worker.contentEncoding)
            : fmt::format("it sends Content-Encoding {} where none was asked for", worker.contentEncoding);
    if (dropMirror(worker, reason)) return;
    if (worker.ranged) {
        log::notice(
            "{}: the server sends byte ranges with Content-Encoding {}; using one connection for the "
            "whole file",
            gidText(), worker.contentEncoding);
        rangesSupported_ = false;
        stopWorker(worker.connection);
        return;
    }
    abort(ErrorCode::BadHttpResponse,
          fmt::format("The server sends Content-Encoding {} where the file as it is was asked for",
                      worker.contentEncoding));
}

bool HttpTask::isDecodedBody(Worker& worker) const {
    if (worker.contentEncoding.empty() || iequals(worker.contentEncoding, "identity")) return false;
    std::string name = sanitizeFileName(parseContentDisposition(worker.contentDisposition));
    if (name.empty()) name = fileNameFromUri(worker.effectiveUrl());
    const std::string lower = toLower(name);
    for (const char* extension : {".tgz", ".gz", ".br", ".zst", ".z"}) {
        if (lower.ends_with(extension)) return false;
    }
    return true;
}

void HttpTask::handOverToMedia() {
    const std::string uri = mirrors_.front().uri;
    log::info("{}: {} is a media manifest", gidText(), redactUri(uri));
    phase_ = Phase::Done;
    cancelTick();
    stopAll();
    if (output_) {
        output_->close(nullptr);
        output_.reset();
    }
    auto media = std::make_shared<media::MediaTask>(engine, gid, options, uri);
    auto self = shared_from_this();
    boost::asio::post(engine.io(), [self, media] { self->engine.replaceTask(self, media); });
}

namespace {

// libcurl's words where a user knows better ones; a recording says the same.
std::string httpFailureText(Worker& worker, CURLcode result) {
    long osError = 0;
    if (result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(worker.handle(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
        osError == ECONNREFUSED)
        return "Connection refused";
    std::string text = worker.errorBuffer();
    if (text.empty()) text = curl_easy_strerror(result);
    // An SSH server that drops a new connection before its greeting refuses
    // the session, most often because too many are starting at once.
    if (text.find("Failed getting banner") != std::string::npos)
        return "The SSH server refused the session (too many connections starting at once, or it is no SSH "
               "server)";
    return text + tlsHint(text);
}

}  // namespace

void HttpTask::onFailure(Worker& worker, CURLcode result) {
    const int status = worker.responseCode();
    Mirror* mirror = mirrors_.byId(worker.mirror);
    const std::size_t slot = worker.slot;
    if (!mirror) {
        releaseWorker(worker);
        return;
    }
    if (std::string refused = worker.addressGuard().refused(); !refused.empty()) {
        // Asking again cannot help: the address stays what it is. A refused
        // address is a network failure, the same one a recording reports.
        releaseWorker(worker);
        mirror->disabled = true;
        if (mirrors_.anyUsable()) {
            retry(slot, ErrorCode::NetworkProblem, refused, 0);
        } else {
            abort(ErrorCode::NetworkProblem, refused);
        }
        return;
    }
    // Only an interim answer came before the connection ended.
    if (worker.status >= 100 && worker.status < 200 && !worker.gotData &&
        result != CURLE_HTTP_RETURNED_ERROR) {
        onAnswerWithoutFile(worker);
        return;
    }
    if (reusedBeforeAnswer(worker, *mirror, result)) {
        // The kept-alive connection was stale or held stray bytes after the
        // last body: the server's fault is that connection's, not the file's.
        log::debug("{}: connection {} failed on a reused connection before its answer; asking again",
                   gidText(), worker.connection);
        releaseWorker(worker);
        if (slot < slots_.size()) {
            slots_[slot].freshConnection = true;
            slots_[slot].notBefore = 0;
        }
        schedule();
        return;
    }
    const bool lastingRefusal = isLastingTlsRefusal(result, worker.errorBuffer());
    if (!lastingRefusal && fallBackFamily(worker, *mirror, result)) {
        releaseWorker(worker);
        if (slot < slots_.size()) slots_[slot].notBefore = 0;
        schedule();
        return;
    }
    if (result == CURLE_HTTP_RETURNED_ERROR && status == 416 && rangesSupported_ &&
        scheduler_.total() == -1 &&
        parseUnsatisfiedRange(worker.contentRange) == std::optional<std::int64_t>(0)) {
        releaseWorker(worker);
        rangesSupported_ = false;
        schedule();
        return;
    }
    const bool usedResolved = worker.usesResolvedUrl;
    std::string text = worker.problem.empty() ? httpFailureText(worker, result) : worker.problem;
    if (result == CURLE_LOGIN_DENIED && options->isEmpty("sftp-user")) {
        // libssh2 offers no user name of its own: the login fails whatever the key or password.
        auto target = parseUri(mirror->uri);
        if (target && target->scheme == "sftp" && target->user.empty())
            text = "Authentication failure: no user was given (--sftp-user, or user@ in the URI)";
    }
    const std::optional<std::int64_t> retryAfter =
        parseRetryAfter(worker.retryAfter, worker.date, std::time(nullptr));
    const int triesBefore = worker.triesBefore;
    const bool corruptBody = worker.decoder && !worker.decoder->problem().empty();
    const bool gotData = worker.gotData;
    const std::int64_t created = worker.created;
    releaseWorker(worker);
    const int serving = servingConnections(mirror->id);
    // What a body that failed its check inflated to is no progress: however
    // far each corrupt copy gets, the try still counts.
    if (corruptBody && slot < slots_.size()) slots_[slot].tries = std::max(slots_[slot].tries, triesBefore);

    if (result == CURLE_HTTP_RETURNED_ERROR && usedResolved &&
        (status == 401 || status == 403 || status == 404 || status == 410)) {
        if (!mirror->resolvedUrl.empty()) {
            log::info("{}: {} expired (HTTP {}); resolving {} again", gidText(),
                      redactUri(mirror->resolvedUrl), status, redactUri(mirror->uri));
            mirror->resolvedUrl.clear();
            mirror->reResolving = true;
        }
        schedule();
        return;
    }

    // A server that caps connections per client refuses those beyond the cap
    // while those within it deliver: that is its limit, not a fault.
    const std::int64_t now = steadyNow();
    if (gotData) mirror->lastCut = now;
    const bool refused = !gotData && looksRefused(result, status, text);
    const RefusalContext refusal{.serving = serving,
                                 .sinceCut = mirror->lastCut > 0 ? now - mirror->lastCut : -1};
    if (refused && refusalIsCap(refusal)) {
        onRefused(slot, *mirror, serving, result, status, text, retryAfter);
        return;
    }
    countAgainst(*mirror, created, serving);
    // A server met while it restarts is waited for as after a first failure,
    // about a second: the try at once after the drop found it down.
    if (refused && restarting(refusal) && result != CURLE_HTTP_RETURNED_ERROR && slot < slots_.size()) {
        retry(slot, errorCodeFor(result), text,
              retryDelay(std::max(slots_[slot].tries, 1), options->getInt("retry-wait")));
        return;
    }

    if (result == CURLE_HTTP_RETURNED_ERROR) {
        const std::string message = fmt::format("HTTP {}", status);
        if (status == 401 || status == 407) {
            abort(ErrorCode::AuthorizationFailed, fmt::format("HTTP {}: authorization failed", status));
            return;
        }
        if (status == 403 || status == 404 || status == 410 || status == 451) {
            ++mirror->notFound;
            if (mirror->notFound >= std::max<std::int64_t>(1, options->getInt("max-file-not-found")) ||
                mirrors_.size() >= 2) {
                mirror->disabled = true;
            }
            const ErrorCode code = status == 403 ? ErrorCode::BadHttpResponse : ErrorCode::NotFound;
            if (mirrors_.anyUsable()) {
                retry(slot, code, message, 0);
            } else {
                abort(code, message);
            }
            return;
        }
        if (status == 412 && scheduler_.total() >= 0) {
            onRemoteChanged("precondition failed");
            return;
        }
        if (status == 416 && scheduler_.total() >= 0) {
            if (!dropDisagreeing(worker.mirror, slot, "range not satisfiable"))
                onRemoteChanged("range not satisfiable");
            return;
        }
        if (status == 429 || status == 503) {
            onOverload(slot, *mirror, status, retryAfter, usedResolved);
            return;
        }
        retry(slot, status < 500 ? ErrorCode::BadHttpResponse : ErrorCode::NetworkProblem, message, 0);
        return;
    }

    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_LOGIN_DENIED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            mirror->disabled = true;
            if (!mirrors_.anyUsable()) {
                abort(errorCodeFor(result), text);
                return;
            }
            break;
        default:
            if (lastingRefusal) {
                mirror->disabled = true;
                if (!mirrors_.anyUsable()) {
                    abort(errorCodeFor(result), text);
                    return;
                }
            }
            break;
    }
    retry(slot, errorCodeFor(result), text, 0);
}

void HttpTask::onOverload(std::size_t slot, Mirror& mirror, int status,
                          std::optional<std::int64_t> retryAfter, bool usedResolved) {
    const std::int64_t now = steadyNow();
    const int receiving = servingConnections(-1);
    if (mirrors_.size() < 2 && !(mirror.reResolving && !usedResolved)) {
        connectionTarget_ = std::max(receiving, 1);
        throttled_ = true;
        throttleTime_ = now;
    }
    const std::size_t s = phase_ == Phase::Probing ? 0 : slot;
    const int tries = s < slots_.size() ? slots_[s].tries : 0;
    std::int64_t delay = retryDelay(tries, options->getInt("retry-wait"));
    if (retryAfter) delay = std::max(delay, std::min<std::int64_t>(*retryAfter, 600) * second);
    mirror.nextAllowed = now + delay;
    log::info("{}: server overloaded (HTTP {}); {} connection(s), retry in {} ms", gidText(), status,
              connectionTarget_, delay / 1000000);
    const std::string message = fmt::format("HTTP {}", status);
    if (!mirrors_.anyUsable()) {
        abort(ErrorCode::ServerOverloaded, message);
    } else if (receiving == 0) {
        retry(slot, ErrorCode::ServerOverloaded, message, delay);
    } else if (mirrors_.size() < 2 && slot < slots_.size()) {
        slots_[slot].notBefore = now + delay;
    }
}

void HttpTask::countAgainst(Mirror& mirror, std::int64_t created, int serving) {
    // Connections opened before the mirror's last counted failure met the same
    // event: many failing at once are one failure of the mirror. While some of
    // its connections deliver, a mirror stays in use whatever the others meet;
    // with one mirror, the connection positions' tries decide the end.
    if (created <= mirror.lastFailure) return;
    const std::int64_t now = steadyNow();
    mirrors_.countFailure(mirror, now, retryDelay(mirror.failures + 1, options->getInt("retry-wait")),
                          serving > 0 || mirrors_.size() < 2 ? 0 : options->getInt("max-tries"));
    mirror.lastFailure = now;
}

int HttpTask::servingConnections(int mirror) const {
    return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [&](const auto& entry) {
        return (mirror < 0 || entry.second->mirror == mirror) && entry.second->gotData;
    }));
}

void HttpTask::onRefused(std::size_t slot, Mirror& mirror, int serving, CURLcode result, int status,
                         const std::string& text, std::optional<std::int64_t> retryAfter) {
    const std::int64_t now = steadyNow();
    MirrorSet::lowerCap(mirror, serving, now);
    if (mirrors_.size() < 2) {
        connectionTarget_ = std::max(servingConnections(-1), 1);
        throttled_ = true;
        throttleTime_ = now;
    }
    const int tries = slot < slots_.size() ? slots_[slot].tries : 0;
    std::int64_t delay = retryDelay(tries, options->getInt("retry-wait"));
    if (retryAfter) delay = std::max(delay, std::min<std::int64_t>(*retryAfter, 600) * second);
    // The position waits; the cap keeps further connections away from the
    // mirror while another mirror may take the position at once.
    if (mirrors_.size() < 2 && slot < slots_.size()) slots_[slot].notBefore = now + delay;
    const bool http = result == CURLE_HTTP_RETURNED_ERROR;
    lastErrorCode_ = http ? ErrorCode::ServerOverloaded : errorCodeFor(result);
    lastErrorMessage_ = http ? fmt::format("HTTP {}", status) : text;
    if (http) {
        log::info("{}: server overloaded (HTTP {}); {} connection(s), retry in {} ms", gidText(), status,
                  mirror.cap, delay / 1000000);
    } else {
        log::info("{}: {} refused a connection ({}); {} connection(s), retry in {} ms", gidText(),
                  redactUri(mirror.uri), text, mirror.cap, delay / 1000000);
    }
    schedule();
}

bool HttpTask::reusedBeforeAnswer(Worker& worker, const Mirror& mirror, CURLcode result) {
    // `gotData` goes on from the request before on the same connection number; `bytes` does not.
    if (result == CURLE_OK || worker.status != 0 || worker.bytes > 0 || worker.responded) return false;
    const std::string& url = worker.usesResolvedUrl ? mirror.resolvedUrl : mirror.uri;
    if (!istartsWith(url, "http://") && !istartsWith(url, "https://")) return false;
    return worker.socketsOpened() == 0 && worker.ipVersion() != 0;
}

bool HttpTask::fallBackFamily(Worker& worker, Mirror& mirror, CURLcode result) {
    const int status = worker.responseCode();
    FamilyFailure failure;
    failure.httpHint = result == CURLE_HTTP_RETURNED_ERROR &&
                       (status == 401 || status == 403 || status == 404 || status == 421);
    failure.pointsAtIt = result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
                         result == CURLE_OPERATION_TIMEDOUT || result == CURLE_SSL_CONNECT_ERROR ||
                         result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR || failure.httpHint;
    failure.family = worker.ipVersion();
    if (failure.family == 0) failure.family = worker.family;
    if (failure.family == 0 || !failure.pointsAtIt || options->getBool("disable-ipv6")) return false;
    const std::string effective = worker.effectiveUrl();
    if (isAddressLiteral(effective.empty() ? mirror.uri : effective)) return false;
    bool firstTime = false;
    if (!http::fallBackFamily(mirror, failure, firstTime)) return false;
    if (firstTime) {
        if (!effective.empty() && effective != mirror.uri) mirror.resolvedUrl = effective;
        log::info("{}: {} over IPv{} failed ({}); using IPv{}", gidText(), redactUri(effective),
                  failure.family,
                  status >= 400 ? fmt::format("HTTP {}", status) : std::string(curl_easy_strerror(result)),
                  failure.family == 4 ? 6 : 4);
    }
    return true;
}

void HttpTask::retry(std::size_t slot, ErrorCode code, std::string message, std::int64_t delay) {
    lastErrorCode_ = code;
    lastErrorMessage_ = std::move(message);
    const std::size_t s = phase_ == Phase::Probing ? 0 : slot;
    if (s >= slots_.size()) slots_.resize(s + 1);
    Slot& target = slots_[s];
    ++target.tries;
    // A connection that brought data before it failed is asked again at once
    // from where it stopped; only tries in a row that bring nothing back off.
    const bool progressed = std::exchange(target.progressed, false);
    if (progressed && rangesSupported_ && !unstable_ && pieces_.cut(target.opened, steadyNow())) {
        scheduler_.setMinSplit(pieces_.size());
        log::info("{}: the server cuts connections after a little data; asking for smaller pieces",
                  gidText());
    }
    if (mirrors_.size() >= 2) {
        delay = 0;
    } else if (delay == 0 && (!progressed || options->getInt("retry-wait") > 0)) {
        delay = retryDelay(target.tries, options->getInt("retry-wait"));
    }
    target.notBefore = steadyNow() + delay;
    log::info("{}: connection failed ({}), attempt {}, retry in {} ms", gidText(), lastErrorMessage_,
              target.tries, delay / 1000000);
    retryNotices_.failed(gidText(), lastErrorMessage_, target.tries, options->getInt("max-tries"),
                         delay / 1000000, mirrors_.size() >= 2 && mirrors_.anyUsable());
    endWhenNothingRuns();
    // A try that goes at once does not wait for the tick.
    if (delay == 0) scheduleSoon();
}

void HttpTask::endIfNothingCanRun() {
    if (phase_ != Phase::Probing && phase_ != Phase::Downloading) return;
    if (phase_ == Phase::Downloading && scheduler_.isComplete()) return;
    endWhenNothingRuns();
}

void HttpTask::endWhenNothingRuns() {
    if (!workers_.empty()) return;
    // Nothing runs: the download must end rather than wait for a connection
    // that no mirror and no slot may open any more.
    if (!mirrors_.anyUsable()) {
        abort(lastErrorCode_, lastErrorMessage_);
        return;
    }
    const std::int64_t maxTries = options->getInt("max-tries");
    if (maxTries == 0 || mirrors_.size() >= 2) return;
    if (phase_ == Phase::Probing) {
        if (slots_[0].tries >= maxTries) abort(lastErrorCode_, lastErrorMessage_);
        return;
    }
    const std::size_t usable =
        std::min<std::size_t>(slots_.size(), static_cast<std::size_t>(connectionCount()));
    for (std::size_t i = 0; i < usable; ++i) {
        if (slots_[i].tries < maxTries) return;
    }
    abort(lastErrorCode_, lastErrorMessage_);
}

}  // namespace quarn::http
