#include "media/Finalise.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/FileHelpers.h"
#include "core/LeftFile.h"
#include "core/Log.h"
#include "core/Path.h"
#include "core/WriterLock.h"
#include "media/CacheIndex.h"
#include "media/Digests.h"
#include "media/Failure.h"
#include "media/KillPoint.h"
#include "media/Remuxer.h"
#include "media/Transport.h"

namespace quarn::media {

namespace fs = std::filesystem;

namespace {

std::string leafOf(const std::string& path) {
    return fs::path(path).filename().string();
}

// Closes on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The digest of what `fd` holds, read through the descriptor itself.
std::string digestOf(int fd, const std::atomic<bool>* stop) {
    return contentDigest("/proc/self/fd/" + std::to_string(fd), stop);
}

// What a publication row records of the staged file: the file itself (device
// and inode, which its rename keeps) as it was when its bytes were flushed
// (size and modification time). Recovery only has to tell the file it staged
// from anything else at the name; reading the whole output back for a
// content digest would cost as much as writing it.
std::string publishedIdentity(const struct stat& st) {
    return fmt::format("{} {} {} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
}

// A row may name the staged file by its content digest instead (the form
// an older build recorded).
bool isContentDigest(const std::string& recorded) {
    return recorded.size() == 64 && recorded.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The file `name` in `dir`, opened for reading without following a link;
// -1 when there is none or it is no regular file.
int openRegular(const Directory& dir, const std::string& name, struct stat& st) {
    int fd;
    do fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// FFmpeg may end a track early, or leave holes in it, without an error
// (samples a fragment claims but does not hold, a stream that stops in a
// transport stream): each audio and video stream written for a track must
// have come with every segment. Says which fell short, once per track.
void noteShortTracks(const PeriodInputs& period, std::map<std::string, std::string>& found) {
    for (const auto& in : period.inputs) {
        if (in->isWebVtt || in->segments().empty()) continue;
        const std::vector<SegmentDelivery> judged(in->delivered().begin() + in->judgedFrom,
                                                  in->delivered().end());
        for (unsigned i = 0; i < in->format->nb_streams; ++i) {
            const AVMediaType t = in->format->streams[i]->codecpar->codec_type;
            if (i >= in->streamMap.size() || in->streamMap[i] < 0 ||
                (t != AVMEDIA_TYPE_AUDIO && t != AVMEDIA_TYPE_VIDEO))
                continue;
            const auto shortfall = streamShortfall(judged, static_cast<int>(i));
            if (!shortfall) continue;
            const std::string& track = in->segments().front().track;
            found.emplace(track,
                          fmt::format("Track {} has a hole: its {} covers {:.3f} s of the {:.3f} s its "
                                      "segments hold, {:.3f} s are missing",
                                      track, t == AVMEDIA_TYPE_VIDEO ? "video" : "audio",
                                      static_cast<double>(shortfall->heldUs - shortfall->missingUs) / 1e6,
                                      static_cast<double>(shortfall->heldUs) / 1e6,
                                      static_cast<double>(shortfall->missingUs) / 1e6));
        }
    }
}

// A track that begins after the others or ends before them is written as
// the source holds it: said once for each stream that does by more than
// the frames streams begin and end on.
void noteUnevenEnds(const Remuxer& remuxer, const std::string& gid) {
    constexpr std::int64_t kUnevenUs = 500000;
    auto counted = [&](int index) {
        const AVMediaType t = remuxer.output->streams[index]->codecpar->codec_type;
        return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO;
    };
    std::optional<std::int64_t> begin, end;
    for (const auto& [index, span] : remuxer.spans) {
        if (!counted(index)) continue;
        begin = begin ? std::min(*begin, span.first) : span.first;
        end = end ? std::max(*end, span.second) : span.second;
    }
    if (!begin) return;
    auto seconds = [](std::int64_t us) { return static_cast<double>(us) / 1e6; };
    for (const auto& [index, span] : remuxer.spans) {
        if (!counted(index)) continue;
        const auto track = remuxer.streamTracks.find(index);
        const std::string name = track != remuxer.streamTracks.end() ? track->second : std::to_string(index);
        const char* kind =
            remuxer.output->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
        if (span.first - *begin > kUnevenUs)
            log::warn(
                "media: {}: track {}'s {} begins at {:.3f} s of the {:.3f} s recording, after the others",
                gid, name, kind, seconds(span.first - *begin), seconds(*end - *begin));
        if (*end - span.second > kUnevenUs)
            log::warn(
                "media: {}: track {}'s {} ends at {:.3f} s of the {:.3f} s recording, before the others", gid,
                name, kind, seconds(span.second - *begin), seconds(*end - *begin));
    }
}

// Removing a file frees its blocks, the most of what removing a cache
// folder costs: its files are removed by a few threads side by side, and
// what is left (a folder, a link) after them.
void removeCacheFolder(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error) && !it->is_symlink(error)) files.push_back(it->path().string());
    constexpr std::size_t kThreads = 4;
    if (files.size() >= 2 * kThreads) {
        std::atomic<std::size_t> next{0};
        auto remove = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < files.size();) ::unlink(files[i].c_str());
        };
        std::vector<std::future<void>> workers;
        for (std::size_t i = 1; i < kThreads; ++i)
            workers.push_back(std::async(std::launch::async | std::launch::deferred, remove));
        remove();
        for (auto& worker : workers) worker.get();
    }
    fs::remove_all(dir);
}

// The staging file a download made, known by what it is (device and inode),
// kept in its cache folder.
std::string stagingMarkOf(const std::string& workDir) {
    return (fs::path(workDir) / "staging-file").string();
}

// Device and inode on the first line, as every run reads them; the birth
// time, where the file system keeps one, on a line of its own: a file that
// took a deleted staging file's inode number at its name is someone else's.
std::string markOf(const FileIdentity& identity) {
    std::string text = std::to_string(identity.device) + " " + std::to_string(identity.inode) + "\n";
    if (identity.born != 0) text += std::to_string(identity.born) + "\n";
    return text;
}

// None when there is no mark, or it cannot be read.
std::optional<FileIdentity> readStagingMark(const std::string& workDir) {
    std::ifstream in(stagingMarkOf(workDir), std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    FileIdentity identity;
    std::istringstream first(line);
    std::string rest;
    if (!(first >> identity.device >> identity.inode) || (first >> rest) || !identity.known())
        return std::nullopt;
    if (std::getline(in, line)) {
        std::istringstream second(line);
        if (!(second >> identity.born) || (second >> rest)) return std::nullopt;
    }
    return identity;
}

// On disk before the file it names has a name: else a power loss could
// leave the name without the mark that tells it as this download's.
void writeStagingMark(const std::string& workDir, const std::string& text) {
    const std::string path = stagingMarkOf(workDir);
    Descriptor mark{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (mark.fd < 0 || ::write(mark.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(mark.fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + path);
}

// What the run recorded for `track` keeps of the parameter sets a start
// cut left behind; empty when it kept none.
std::string borrowedSets(const std::string& workDir, const std::string& track) {
    constexpr std::size_t kMostBytes = 1 << 16;
    const std::string path = borrowedSetsPath(workDir, track);
    Descriptor in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMostBytes)
        return {};
    std::string sets(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < sets.size()) {
        const ssize_t n = ::read(in.fd, sets.data() + done, sets.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += static_cast<std::size_t>(n);
    }
    return sets;
}

}  // namespace

bool mayHoldPublication(const Directory& dir, const Publication& publication) {
    struct stat st {};
    if (::fstatat(dir.fd(), leafOf(publication.output).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != publication.bytes)
        return false;
    return isContentDigest(publication.digest) || publishedIdentity(st) == publication.digest;
}

bool stagingTakenByAnother(const Directory& dir, const std::string& staging, const std::string& workDir) {
    struct stat st {};
    if (::fstatat(dir.fd(), leafOf(staging).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto found = fileIdentityIn(dir.fd(), leafOf(staging));
    const auto made = readStagingMark(workDir);
    if (!S_ISREG(st.st_mode) || !found || !made) return true;
    // Made anew by every build: only the file itself counts, not what it holds.
    LeftFile left;
    left.identity = *made;
    LeftFile now;
    now.identity = *found;
    return !continuesIn(fitOfLeft(left, now));
}

std::error_code openOutputDirectory(const std::string& directory, const std::string& output, bool create,
                                    Directory& opened) {
    const fs::path parent = toPath(pathKey(pathText(toPath(output).parent_path())));
    if (!directory.empty()) {
        const fs::path rest = parent.lexically_relative(toPath(pathKey(directory)));
        if (!rest.empty() && *rest.begin() != "..")
            return openDirectoryBeneath(directory, rest == "." ? std::string() : pathText(rest), create,
                                        opened);
    }
    return openDirectoryBeneath(parent.empty() ? std::string(".") : pathText(parent), {}, create, opened);
}

Finaliser::Finaliser(Store& store, std::string output, std::string workDir, OutputOptions options,
                     const std::atomic<bool>& stop)
    : store_(store),
      output_(std::move(output)),
      workDir_(std::move(workDir)),
      options_(std::move(options)),
      stop_(stop) {}

std::string Finaliser::staging() const {
    return output_ + "." + fs::path(workDir_).filename().string() + ".media-partial";
}

// The staging file's name is this download's own: anything found there that
// is not a plain file it made is someone else's. The file is named only
// once the mark in the cache folder says it is this download's: a kill at
// any point leaves no file at the name that the next run cannot tell as its own.
int Finaliser::makeStaging() {
    const std::string leaf = leafOf(staging());
    BeneathMode how;
    how.flags = O_RDWR;
    how.makeDirectories = false;
    how.lock = &stagingLock_;
    int fd = -1;
    // One this download made in an earlier run is made again; anyone else's is left as it is.
    auto takeOwn = [&] {
        if (stagingTakenByAnother(directory(), staging(), workDir_))
            throw Failure(fileError,
                          quarn::displayPath(staging()) + " is not this recording's; it was left as it is");
        how.flags = O_RDWR | O_TRUNC;
        return openIn(directory(), leaf, how, fd);
    };
    auto mark = [&](int made) {
        const auto identity = fileIdentity(made);
        if (!identity) throw std::system_error(errno, std::generic_category(), "Cannot create " + staging());
        writeStagingMark(workDir_, markOf(*identity));
    };
    std::error_code error;
    try {
        if (struct stat st {}; ::fstatat(directory().fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            error = takeOwn();
        } else {
            Descriptor unnamed;
            error = openUnnamedIn(directory(), how, unnamed.fd);
            if (!error) {
                killPoint("media-staging-mark");
                mark(unnamed.fd);
                error = nameIn(directory(), unnamed.fd, leaf);
                if (!error) {
                    std::swap(fd, unnamed.fd);
                } else if (error == std::errc::file_exists) {
                    // Made meanwhile by someone else, whom the mark does not name.
                    stagingLock_.release();
                    error = takeOwn();
                }
            } else if (error == std::errc::operation_not_supported) {
                // Such a file system names the file as it makes it: a kill
                // before its mark leaves a file the next run takes for another's.
                how.flags = O_RDWR | O_CREAT | O_EXCL;
                error = openIn(directory(), leaf, how, fd);
                if (error == std::errc::file_exists) {
                    error = takeOwn();
                } else if (!error) {
                    killPoint("media-staging-mark");
                    try {
                        mark(fd);
                    } catch (...) {
                        // Made just now by this open: without its mark no run would know it.
                        ::unlinkat(directory().fd(), leaf.c_str(), 0);
                        throw;
                    }
                }
            }
        }
        if (error) throw std::system_error(error, "Cannot create " + staging());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        stagingLock_.release();
        throw;
    }
    return fd;
}

Finaliser::Periods Finaliser::prepare(const std::vector<SegmentRecord>& segments, bool live, bool verify,
                                      std::int64_t& hlsBase) {
    if (segments.empty()) throw std::runtime_error("No complete media segments were received");
    std::map<std::string, std::string> digests;
    auto check = [&](const std::string& path, const std::string& recorded) {
        if (path.empty()) return;
        // A long recording's pass must yield to a stop between files as
        // well as between the blocks of one file.
        if (stop_) throw std::runtime_error("Media finalization interrupted");
        auto it = digests.find(path);
        if (it == digests.end()) {
            const auto known = verified.find(path);
            it = digests.emplace(path, known != verified.end() ? known->second : contentDigest(path, &stop_))
                     .first;
        }
        if (it->second != recorded)
            throw std::runtime_error("Media recovery data is damaged; resume to fetch it again");
    };
    Periods periods;
    hlsBase = std::numeric_limits<std::int64_t>::max();
    for (const auto& s : segments) {
        if (verify) {
            check(s.path, s.digest);
            check(s.init, s.initDigest);
        }
        periods[{s.period, s.discontinuity}][s.track].push_back(s);
        if (s.hls) hlsBase = std::min(hlsBase, s.start);
    }

    // The period where each track's last segment lies.
    std::map<std::string, Periods::key_type> lastPeriod;
    for (const auto& [key, tracks] : periods)
        for (const auto& entry : tracks) lastPeriod[entry.first] = key;

    // A transport stream segment of whole packets may still end inside one:
    // cut at a packet boundary, it loses the rest of its media without an
    // error from the demuxer. Live, it is left out as a lost one would be.
    // Judged where the files are checked: planned segments are not yet fetched.
    if (verify)
        for (auto& [key, tracks] : periods)
            for (auto& [track, list] : tracks) {
                std::vector<SegmentRecord> kept;
                for (std::size_t k = 0; k < list.size(); ++k) {
                    const SegmentRecord& s = list[k];
                    const bool followed = k + 1 < list.size() && list[k + 1].number == s.number + 1;
                    // What follows the last segment taken before an end time
                    // is the presentation's, not the recording's.
                    const bool endsBeforeTheRest = k + 1 == list.size() && lastPeriod.at(track) == key &&
                                                   options_.goesOnPastEnd.count(track) > 0;
                    // Live, what follows a gap or the last segment taken was not fetched.
                    if (!s.hls || s.type == "subtitle" || !s.init.empty() || endsBeforeTheRest ||
                        (!followed && (live || k + 1 < list.size())) ||
                        !tsEndsInsideAPacket(s.path, followed ? list[k + 1].path : std::string())) {
                        kept.push_back(s);
                        continue;
                    }
                    if (!live)
                        throw Failure(shortTrack,
                                      fmt::format("Track {}'s segment {} is cut short inside a packet", track,
                                                  s.number));
                    log::warn(
                        "media: {}: live segment {} of track {} is cut short inside a packet; the "
                        "recording has a gap",
                        fs::path(workDir_).filename().string(), s.number, track);
                }
                list = std::move(kept);
            }
    for (auto& [key, tracks] : periods)
        std::erase_if(tracks, [](const auto& track) { return track.second.empty(); });
    std::erase_if(periods, [](const auto& period) { return period.second.empty(); });
    if (periods.empty()) throw std::runtime_error("No complete media segments were received");
    return periods;
}

void Finaliser::verifySegments(const std::vector<SegmentRecord>& segments, bool live) {
    std::int64_t hlsBase = 0;
    prepare(segments, live, true, hlsBase);
}

std::string Finaliser::buildOutput(const std::vector<SegmentRecord>& segments, std::int64_t duration,
                                   bool live, bool collection, SegmentBoard* board) {
    std::int64_t hlsBase = 0;
    Periods periods = prepare(segments, live, board == nullptr, hlsBase);

    const std::string stagingPath = staging();
    Descriptor staged;
    staged.fd = makeStaging();
    Remuxer remuxer(staged.fd);
    // While segments arrive, write-back started as the output grows slows
    // the fetch's own writes more than it shortens the flush at the end.
    remuxer.writeBackEarly = board == nullptr;
    std::map<std::string, std::string> shortTracks;  // by track
    std::optional<std::int64_t> recordingStart;
    constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    for (auto it = periods.begin(); it != periods.end(); ++it) {
        const auto next = std::next(it);
        PeriodInputs period;
        std::optional<std::int64_t> minEnd;
        std::int64_t maxEnd = 0;
        for (const auto& [track, list] : it->second) {
            auto input = std::make_unique<RemuxInput>(list.front().type, list, stop_, board);
            input->cutAtStart = options_.startRequested && it == periods.begin();
            if (input->cutAtStart) input->borrowedSets = borrowedSets(workDir_, track);
            // On demand, the output is the same whether it is made during the
            // fetch or after it.
            input->streamed = !live && !collection;
            input->periodBase = hlsBase;
            input->nextRun();
            std::int64_t end = 0;
            for (const auto& s : list) end = std::max(end, s.start + s.duration);
            if (list.front().type != "subtitle") minEnd = minEnd ? std::min(*minEnd, end) : end;
            maxEnd = std::max(maxEnd, end);
            period.inputs.push_back(std::move(input));
        }
        auto startOf = [](const RemuxInput& in) {
            return in.format->start_time == AV_NOPTS_VALUE ? std::optional<std::int64_t>()
                                                           : in.format->start_time + in.timestampBase;
        };
        if (collection) {
            std::optional<std::int64_t> base;
            for (auto& in : period.inputs)
                if (auto s = startOf(*in)) base = base ? std::min(*base, *s) : *s;
            for (auto& in : period.inputs) {
                in->outputOffset = -base.value_or(0);
                in->windowStart = 0;
                in->windowEnd = kNoLimit;
            }
        } else if (period.inputs.front()->segments().front().hls) {
            std::int64_t endLimit = kNoLimit;
            if (next != periods.end())
                for (const auto& [track, list] : next->second)
                    endLimit = std::min(endLimit, (list.front().start - hlsBase) * 1000);
            period.computeWindow(hlsBase, endLimit, recordingStart, it == periods.begin(), live,
                                 options_.format, options_.endRequested, stoppedTracks);
        } else {
            if (!recordingStart && (live || options_.rangeRequested)) {
                std::optional<std::int64_t> least;
                for (auto& in : period.inputs)
                    if (auto s = startOf(*in); s && !in->isWebVtt) least = least ? std::min(*least, *s) : *s;
                if (!least && live) throw std::runtime_error("Live media has no presentation timestamp");
                recordingStart = least.value_or(0) / 1000;
            }
            const std::int64_t periodStart = it->first.first;
            // Runs after a live gap share their period's start: the limit is the next period's.
            auto following = next;
            while (following != periods.end() && following->first.first == periodStart) ++following;
            const std::int64_t limit =
                following != periods.end() ? following->first.first : (live ? 0 : duration);
            const std::int64_t end =
                (options_.endRequested && !live && minEnd ? *minEnd : maxEnd) + periodStart;
            for (auto& in : period.inputs) {
                in->windowEnd = limit > 0 ? std::min(limit, end) * 1000 : end > 0 ? end * 1000 : kNoLimit;
                if (live || options_.rangeRequested) {
                    const std::int64_t shift = -*recordingStart * 1000;
                    in->outputOffset = shift;
                    in->windowStart += shift;
                    if (in->windowEnd != kNoLimit) in->windowEnd += shift;
                }
            }
        }
        try {
            remuxer.writePeriod(period, stagingPath, options_.format, options_.wantVideo, options_.wantAudio,
                                options_.wantSubtitles, stop_);
        } catch (const CodecChange& change) {
            // Nothing of this period was written: the output ends before it.
            if (!remuxer.output || remuxer.packetCounts.empty()) throw;
            remuxer.cut = change;
        }
        // A period cut short at a codec change says so itself.
        if (remuxer.cut) break;
        if (!collection) noteShortTracks(period, shortTracks);
    }
    if (!shortTracks.empty()) {
        if (!live) throw Failure(shortTrack, shortTracks.begin()->second);
        for (const auto& [track, text] : shortTracks)
            log::warn("media: {}: {}; the recording has a gap", fs::path(workDir_).filename().string(), text);
    }
    if (remuxer.cut) {
        // What the changed track lost from its first segment with the new
        // parameters on; the other tracks end at the same point.
        const SegmentRecord& at = remuxer.cut->segment;
        std::int64_t lostMs = 0;
        bool from = false;
        for (const auto& s : segments)
            if (s.track == at.track) {
                from = from || (s.period == at.period && s.number == at.number);
                if (from) lostMs += s.duration;
            }
        incomplete = fmt::format(
            "Track {} changes its codec parameters at {} ({}), which cannot be joined without re-encoding; "
            "the output holds what came before it, {:.3f} s of the track from there on were left out",
            at.track,
            at.hls ? fmt::format("segment {}, {:.3f} s into the recording", at.number,
                                 static_cast<double>(at.start - hlsBase) / 1000)
                   : fmt::format("{:.3f} s",
                                 static_cast<double>(at.period + at.start - at.timeOffset / 1000) / 1000),
            remuxer.cut->change, static_cast<double>(lostMs) / 1000);
    }
    if (!remuxer.output || remuxer.output->nb_streams == 0)
        throw std::runtime_error("The selected media contained no samples");
    if (!collection) noteUnevenEnds(remuxer, fs::path(workDir_).filename().string());
    for (unsigned i = 0; i < remuxer.output->nb_streams; ++i) {
        const AVMediaType t = remuxer.output->streams[i]->codecpar->codec_type;
        if ((t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO) &&
            remuxer.packetCounts[static_cast<int>(i)] == 0)
            throw std::runtime_error("A selected audio or video track contained no samples");
    }
    remuxer.finish();
    remuxer.close();
    // Its publication is recorded only once every byte is on disk.
    if (::fsync(staged.fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot synchronize media file");
    if (stop_) throw std::runtime_error("Media finalization interrupted");
    return stagingPath;
}

Publication Finaliser::finalise(std::int64_t duration, bool live, bool collection, bool alreadyBuilt) {
    Publication publication;
    try {
        const std::string stagingPath =
            alreadyBuilt ? staging() : buildOutput(store_.loadSegments(), duration, live, collection);
        struct stat st {};
        Descriptor built{openRegular(directory(), leafOf(stagingPath), st)};
        if (built.fd < 0) throw std::runtime_error("Cannot verify media cache content");
        publication = {output_, stagingPath, publishedIdentity(st), static_cast<std::int64_t>(st.st_size)};
    } catch (...) {
        // No publication names the staging file yet, and the next run builds
        // it anew: a partial one would only hold the space (of a full disk).
        std::error_code ignored;
        removeStaging(ignored);
        throw;
    }
    store_.savePublication(publication);
    if (afterPublicationRow) afterPublicationRow();
    if (!stop_) publishFree(publication);
    return publication;
}

const Directory& Finaliser::directory() {
    if (!directory_)
        if (auto error = openOutputDirectory(options_.directory, output_, true, directory_))
            throw std::system_error(error, "Cannot open the directory of " + output_);
    return directory_;
}

void Finaliser::publish(const Publication& publication) {
    const Directory& dir = directory();
    // Not even "allow-overwrite" replaces what another process is writing.
    if (isWrittenElsewhere(publication.output))
        throw std::system_error(std::make_error_code(std::errc::file_exists), "Cannot publish media output");
    if (auto error = renameIn(dir, leafOf(publication.staging), leafOf(publication.output),
                              options_.allowOverwrite, options_.picked))
        throw std::system_error(error, "Cannot publish media output");
    if (::fsync(dir.fd()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot publish media output");
}

bool Finaliser::matches(const Publication& publication, const std::string& path) {
    struct stat st {};
    Descriptor file{openRegular(directory(), leafOf(path), st)};
    if (file.fd < 0 || static_cast<std::int64_t>(st.st_size) != publication.bytes) return false;
    if (isContentDigest(publication.digest)) return digestOf(file.fd, &stop_) == publication.digest;
    return publishedIdentity(st) == publication.digest;
}

void Finaliser::discardStaging() noexcept {
    std::error_code ignored;
    removeStaging(ignored);
}

void Finaliser::removeStaging(std::error_code& error) {
    error.clear();
    // Nothing was made where no directory was opened; a file at the name
    // that this download did not make is someone else's.
    if (!directory_ || stagingTakenByAnother(directory_, staging(), workDir_)) return;
    if (::unlinkat(directory_.fd(), leafOf(staging()).c_str(), 0) != 0 && errno != ENOENT)
        error = std::error_code(errno, std::generic_category());
}

// Another program may have published under the same name since the download
// started, or left a link there: the output takes the next free name, as it
// would have at the start. The row names it first, so that recovery
// publishes there too.
void Finaliser::publishFree(Publication& publication) {
    for (int attempt = 0;; ++attempt) {
        try {
            publish(publication);
            return;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) throw;
            struct stat st {};
            const bool linked = ::fstatat(directory().fd(), leafOf(publication.output).c_str(), &st,
                                          AT_SYMLINK_NOFOLLOW) == 0 &&
                                (S_ISLNK(st.st_mode) || st.st_nlink > 1);
            if (!options_.autoRename || attempt >= 100)
                throw std::runtime_error(publication.output +
                                         (linked ? " is a link to another file" : " already exists"));
        }
        // Names are looked up where the rename happens, not along the path.
        auto taken = [this](const std::string& candidate) {
            struct stat st {};
            return ::fstatat(directory().fd(), leafOf(candidate).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                   isWrittenElsewhere(candidate);
        };
        auto next = nextFreeName(output_, options_.parentheses, taken);
        if (!next) throw std::runtime_error(publication.output + " already exists");
        log::notice("media: {} already exists; publishing as {}", publication.output, *next);
        publication.output = *next;
        store_.savePublication(publication);
    }
}

std::optional<Publication> Finaliser::publishedEarlier() {
    auto publication = store_.loadPublication();
    if (!publication || publication->staging != staging() ||
        fs::path(publication->output).parent_path() != fs::path(output_).parent_path() ||
        !matches(*publication, publication->output))
        return std::nullopt;
    std::error_code error;
    removeStaging(error);
    if (error) throw std::system_error(error, "Cannot remove media staging file");
    return publication;
}

std::optional<Publication> Finaliser::recoverFinalisation() {
    auto publication = store_.loadPublication();
    if (!publication) return std::nullopt;
    // The staging file is named by the output the download was started
    // with; the row's output differs when that name was taken at publication.
    const bool renamed = publication->output != output_ &&
                         fs::path(publication->output).parent_path() == fs::path(output_).parent_path();
    if ((publication->output != output_ && !renamed) || publication->staging != staging())
        throw std::runtime_error("Media output options changed during finalization");
    if (matches(*publication, publication->output)) {
        std::error_code error;
        removeStaging(error);
        if (error) throw std::system_error(error, "Cannot remove media staging file");
    } else if (matches(*publication, publication->staging)) {
        publishFree(*publication);
    } else {
        std::error_code error;
        removeStaging(error);
        store_.removePublication();
        return std::nullopt;
    }
    return publication;
}

void Finaliser::cleanUp() {
    killPoint("media-cache-removal");
    try {
        removeCacheFolder(workDir_);
        store_.removeTask();
    } catch (const std::exception& e) {
        log::warn("media: recovery cleanup failed: {}", describeError(e));
    }
}

}  // namespace quarn::media
