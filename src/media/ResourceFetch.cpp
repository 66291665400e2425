// The resource side of the media transport: the content-named cache,
// captured manifests, retries, playlist-driven prefetch and HLS decryption.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/LeftFile.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "media/Control.h"
#include "media/Digests.h"
#include "media/RemuxInput.h"
#include "media/Transport.h"

namespace quarn::media {

namespace {

namespace fs = std::filesystem;

// A server asking for a longer pause than this is treated as down for now.
constexpr std::int64_t kMaxRetryAfter = 600;

bool isRegularFile(const std::string& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::string resolveUrl(const std::string& base, const std::string& reference) {
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return {};
    return urlPart(handle.get(), CURLUPART_URL, 0);
}

AesBlock decodeBlock(const std::string& hex) {
    AesBlock block{};
    auto bytes = fromHex(hex);
    if (!bytes || bytes->size() != block.size()) throw std::runtime_error("Invalid HLS AES-128 key");
    std::copy(bytes->begin(), bytes->end(), block.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return block;
}

std::uint32_t mpegCrc32(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// The first MPEG-TS packet of a segment: a table section in it must carry
// its CRC, a PES packet begins with its start code.
bool firstPacketIntact(const unsigned char* p) {
    if (p[0] != 0x47) return false;
    const bool unitStart = p[1] & 0x40;
    const unsigned control = p[3] >> 4 & 3;
    std::size_t at = 4;
    if (control & 2) at += 1 + p[4];
    if (!(control & 1) || !unitStart || at >= 188) return true;
    if (p[at] == 0 && p[at + 1] == 0 && at + 2 < 188 && p[at + 2] == 1) return true;  // PES
    const std::size_t section = at + 1 + p[at];
    if (section + 3 > 188) return false;
    const unsigned table = p[section];
    // Neither a PES packet nor a table a segment starts with (PAT, PMT, SDT).
    if (table != 0x00 && table != 0x02 && table != 0x42) return false;
    const std::size_t length = (p[section + 1] & 0x0F) << 8 | p[section + 2];
    if (section + 3 + length > 188) return true;  // continues in the next packet
    return mpegCrc32(p + section, 3 + length) == 0;
}

// A wrong key garbles a whole decrypted segment, but a wrong IV garbles only
// its first 16 bytes (and only the bits in which the IVs differ) while the
// padding still checks, and FFmpeg reads on past a broken first packet: a
// decrypted segment must also begin as a container begins.
bool startsCleanly(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(376, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    if (head.size() < 16) return false;
    if (bytes[0] == 0x47)
        return head.size() >= 188 && firstPacketIntact(bytes) && (head.size() < 189 || bytes[188] == 0x47);
    if (head.starts_with("ID3") || head.starts_with("WEBVTT") || head.starts_with("\xEF\xBB\xBFWEBVTT"))
        return true;
    if (bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0) return true;  // ADTS or MPEG audio frame
    if (bytes[0] == 0x0B && bytes[1] == 0x77) return true;           // AC-3 frame
    // An ISO box: a size of at least 8 (or 1: a 64-bit size follows) and a
    // type of printable characters.
    const std::uint32_t size = std::uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    if (size != 1 && size < 8) return false;
    for (std::size_t i = 4; i < 8; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
    return true;
}

// A web page where media was expected (a login or error page answered with
// 200): nothing after it would be readable either.
bool isWebPage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view text = head;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    const std::string lower = toLower(text.substr(0, 14));
    return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// What a stopped run knew of a body it kept as "<key>.ahead": the file as it
// left it, and the digest of the bytes as they arrived (empty when not
// known). Kept beside it, so that the next run takes the body only when it is
// still what was received: a power loss may leave the file empty or partly
// zero, and nothing else tells. A kept body without one is an older run's.
struct KeptBody {
    LeftFile left;
    std::string digest;
};

std::string keptRecordOf(const std::string& body) {
    return body + "-left";
}

// Made whole or not at all: false when it could not be written.
bool writeKeptRecord(const std::string& body, const KeptBody& kept) {
    const std::string path = keptRecordOf(body);
    const std::string partial = path + ".partial";
    const LeftFile& l = kept.left;
    const std::string text =
        fmt::format("{} {} {} {} {} {}\n", l.identity.device, l.identity.inode, l.identity.born, l.size,
                    l.modified, kept.digest.empty() ? "-" : kept.digest);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written || ::rename(partial.c_str(), path.c_str()) != 0) {
        removeQuietly(partial);
        return false;
    }
    return true;
}

// None when the record cannot be read: the body is then not taken.
std::optional<KeptBody> readKeptRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::istringstream fields(line);
    KeptBody kept;
    LeftFile& l = kept.left;
    std::string rest;
    if (!(fields >> l.identity.device >> l.identity.inode >> l.identity.born >> l.size >> l.modified >>
          kept.digest) ||
        (fields >> rest) || !l.identity.known() || !l.timed())
        return std::nullopt;
    if (kept.digest == "-")
        kept.digest.clear();
    else if (kept.digest.size() != 64 ||
             kept.digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    l.settled = true;
    return kept;
}

}  // namespace

namespace {

std::string head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The boxes a fragmented MP4 file or segment begins with.
bool isoStart(const std::string& bytes) {
    if (bytes.size() < 8) return false;
    static const char* const kTypes[] = {"ftyp", "styp", "sidx", "ssix", "moof", "mdat", "moov",
                                         "emsg", "prft", "free", "skip", "uuid", "meta"};
    const std::string_view type(bytes.data() + 4, 4);
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// Why the top-level boxes of an ISO segment do not fill it exactly; empty
// when they do. A box that runs past the end is a body cut short, which
// FFmpeg would read as the end of its track.
std::string isoDefect(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const auto size = static_cast<std::uint64_t>(fs::file_size(path, error));
    if (error) return "cannot be read";
    std::uint64_t at = 0;
    while (at < size) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(at));
        const auto got = static_cast<std::uint64_t>(in.read(reinterpret_cast<char*>(header), 16).gcount());
        in.clear();
        if (got < 8) return "is cut short";
        std::uint64_t box = std::uint64_t(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
        for (int i = 4; i < 8; ++i)
            if (header[i] < 0x20 || header[i] > 0x7E) return "is not media";
        if (box == 1) {
            if (got < 16) return "is cut short";
            box = 0;
            for (int i = 8; i < 16; ++i) box = box << 8 | header[i];
            if (box < 16) return "is not media";
        } else if (box == 0) {
            box = size - at;  // to the end of the file
        } else if (box < 8) {
            return "is not media";
        }
        if (box > size - at) return "is cut short";
        at += box;
    }
    return {};
}

// Why an MPEG-TS segment is not whole packets; empty when it is. FFmpeg
// reads a last packet cut short as the end of its streams, and one
// missing in between as a hole, without an error.
std::string tsDefect(const std::string& path) {
    constexpr std::size_t kPacket = 188;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return "cannot be read";
    if (size % kPacket != 0) return "is cut short";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(kPacket * 2048);
    while (true) {
        const auto got = static_cast<std::size_t>(
            in.read(block.data(), static_cast<std::streamsize>(block.size())).gcount());
        if (got == 0) break;
        for (std::size_t at = 0; at < got; at += kPacket)
            if (block[at] != 0x47) return "has a broken transport stream packet";
    }
    return {};
}

}  // namespace

bool tsEndsInsideAPacket(const std::string& path, const std::string& next) {
    constexpr std::size_t kPacket = 188;
    // A PES packet of declared length holds at most 65,541 bytes: one that
    // is open at the end began within this reach of it.
    constexpr std::size_t kReach = (65541 / kPacket + 2) * kPacket;
    std::error_code error;
    const auto size = static_cast<std::size_t>(fs::file_size(path, error));
    if (error || size == 0 || size % kPacket != 0 || head(path, 1) != "\x47") return false;
    const std::size_t from = size - std::min(size, kReach);
    std::string tail(size - from, '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(from)) ||
        !in.read(tail.data(), static_cast<std::streamsize>(tail.size())))
        return false;
    // Each packet's PID, whether it starts a unit, and its payload.
    auto parse = [](const char* packet, unsigned& pid, bool& starts, std::string_view& payload) {
        const auto* p = reinterpret_cast<const unsigned char*>(packet);
        if (p[0] != 0x47) return false;
        pid = (p[1] & 0x1fu) << 8 | p[2];
        starts = (p[1] & 0x40) != 0;
        const unsigned control = p[3] >> 4 & 3;
        const std::size_t body = control & 2 ? 5u + p[4] : 4u;
        if (!(control & 1) || body >= kPacket) return false;
        payload = std::string_view(packet + body, kPacket - body);
        return true;
    };
    // By PID: the declared size of its last PES packet and what of it came.
    std::map<unsigned, std::pair<std::size_t, std::size_t>> open;
    for (std::size_t at = 0; at < tail.size(); at += kPacket) {
        unsigned pid;
        bool starts;
        std::string_view payload;
        if (!parse(tail.data() + at, pid, starts, payload)) continue;
        if (starts) {
            const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
            if (payload.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && (b[4] || b[5]))
                open[pid] = {std::size_t(b[4]) << 8 | b[5], payload.size() - 6};
            else
                open.erase(pid);
        } else if (auto it = open.find(pid); it != open.end()) {
            it->second.second += payload.size();
        }
    }
    std::erase_if(open, [](const auto& entry) { return entry.second.second >= entry.second.first; });
    if (open.empty()) return false;
    if (next.empty()) return true;
    // A segmenter may cut the stream between packets: the PES packet then
    // goes on at the start of the next segment, without a unit start.
    std::ifstream following(next, std::ios::binary);
    char packet[kPacket];
    for (int n = 0; n < 4096 && !open.empty() && following.read(packet, kPacket); ++n) {
        unsigned pid;
        bool starts;
        std::string_view payload;
        if (!parse(packet, pid, starts, payload) || !open.count(pid)) continue;
        if (starts) return true;
        open.erase(pid);
    }
    return false;
}

std::string unusableSegment(const std::string& path, const std::string& init, bool hls) {
    std::ifstream in(path, std::ios::binary);
    char block[65536];
    bool any = false, nonZero = false;
    while (!nonZero && in.read(block, sizeof block).gcount() > 0) {
        any = true;
        nonZero = std::any_of(block, block + in.gcount(), [](char c) { return c != 0; });
    }
    if (!any) return "is empty";
    if (!nonZero) return "holds only zero bytes";
    const std::string start = head(path, 16);
    // Fragments of an ISO stream must be ISO boxes that fill the segment.
    if (isoStart(start) || (!init.empty() && isoStart(head(init, 16)))) {
        if (!isoStart(start)) return "is not media";
        return isoDefect(path);
    }
    // DASH may also carry WebM clusters, which have no such opening.
    if (hls && !startsCleanly(path)) return "is not media";
    if (start[0] == 0x47) return tsDefect(path);
    return {};
}

Transport::Response Transport::fetchResource(const std::string& url, std::int64_t first, std::int64_t last,
                                             bool reuse, Resource kind) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw std::runtime_error("Media manifests may reference HTTP(S) resources only");
    if (first < 0 || (last >= 0 && last < first)) throw std::runtime_error("Invalid media byte range");
    if (last < 0) last = -1;

    if (auto captured = plan_.manifests.find(url);
        captured != plan_.manifests.end() && (reuse || !servedCaptures_.count(url))) {
        if (first != 0 || last != -1) throw std::runtime_error("A captured manifest cannot be byte-ranged");
        const std::string path = (fs::path(cacheDir_) / identityDigest(url + captured->second)).string();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(captured->second.data(), static_cast<std::streamsize>(captured->second.size()));
            if (!out.flush()) throw std::runtime_error("Cannot store captured manifest");
        }
        servedCaptures_.insert(url);
        Response response;
        response.path = path;
        response.url = url;
        response.bytes = static_cast<std::int64_t>(captured->second.size());
        indexPlaylist(response);
        return response;
    }

    const std::string key = cacheKey(url, first, last);
    const std::string base = (fs::path(cacheDir_) / key).string();
    // Fetched now, so never started ahead into the same partial file.
    std::erase_if(queued_, [&](const auto& entry) { return entry.first == key; });
    if (auto known = verifiedFiles_.find(key);
        reuse && known != verifiedFiles_.end() && isRegularFile(known->second)) {
        const std::string name = fs::path(known->second).filename().string();
        if (name.size() >= 129 && contentDigest(known->second, &control_->stop) == name.substr(65, 64)) {
            Response response;
            response.path = known->second;
            response.url = url;
            response.bytes = static_cast<std::int64_t>(fs::file_size(known->second));
            noteDigest(response.path, name.substr(65, 64));
            return response;
        }
    }

    const std::string partial = base + ".partial";
    const std::int64_t tries = options_->getInt("max-tries");
    for (std::int64_t attempt = 1;; ++attempt) {
        if (control_->stop) {
            cancelPrefetch();
            throw std::runtime_error("Media transfer interrupted");
        }
        control_->setConnections(static_cast<std::int32_t>(inflight_.size() + 1));
        try {
            std::optional<Response> response = prefetch(key, url, first, last, partial);
            if (!response && reuse && first == 0 && last < 0) response = claimKept(key, url, partial);
            if (!response) response = fetch(url, first, last, partial, kind);
            if ((kind == Resource::Media || kind == Resource::Init) && isWebPage(partial)) {
                removeQuietly(partial);
                throw Failure(badResponse, redactUri(url) + " is an HTML page, not media");
            }
            const std::string digest =
                response->digest.empty() ? contentDigest(partial, &control_->stop) : response->digest;
            pump();
            const std::string final = base + "-" + digest;
            if (isRegularFile(final) && contentDigest(final, &control_->stop) == digest) {
                removeQuietly(partial);
            } else {
                removeQuietly(final);
                fs::rename(partial, final);
            }
            response->path = final;
            noteDigest(final, digest);
            indexPlaylist(*response);
            if (reuse) prefetchFollowing(key);
            control_->setConnections(static_cast<std::int32_t>(inflight_.size()));
            return *response;
        } catch (const HttpError& e) {
            if (control_->stop) cancelPrefetch();
            control_->setConnections(static_cast<std::int32_t>(inflight_.size()));
            const bool triesLeft = tries < 1 || attempt < tries;
            if (!e.retryable || !triesLeft || control_->stop || e.retryAfter > kMaxRetryAfter) throw;
            waitBeforeRetry(std::max<std::int64_t>({options_->getInt("retry-wait"), e.retryAfter, 1}));
        }
    }
}

void Transport::noteDigest(const std::string& path, const std::string& digest) {
    // Files nobody commits (playlists, keys) must not pile up over a long recording.
    if (fileDigests_.size() >= 64) fileDigests_.clear();
    fileDigests_[path] = digest;
}

std::optional<std::string> Transport::takeDigest(const std::string& path) {
    auto entry = fileDigests_.extract(path);
    if (!entry) return std::nullopt;
    return std::move(entry.mapped());
}

void Transport::waitBeforeRetry(std::int64_t seconds) {
    std::unique_lock lock(control_->mutex);
    control_->wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return control_->stop.load(); });
}

void Transport::rememberCachedFile(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name.size() > 128 && name[64] == '-')
        verifiedFiles_[name.substr(0, 64)] = (fs::path(path).parent_path() / name.substr(0, 129)).string();
}

void Transport::indexPlaylist(const Response& response) {
    if (response.bytes < 1 || response.bytes > 16 * 1024 * 1024) return;
    std::ifstream in(response.path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || !line.starts_with("#EXTM3U")) return;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> entries;
    bool media = false;
    std::int64_t nextOffset = 0;
    // The byte range of the next URI line: first, last (-1: the whole resource).
    std::pair<std::int64_t, std::int64_t> pending{0, -1};
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("#EXTINF:")) {
            media = true;
        } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
            std::string_view value = std::string_view(line).substr(17);
            auto at = value.find('@');
            auto length = parseNonNegative(value.substr(0, at));
            std::optional<std::int64_t> offset = nextOffset;
            if (at != std::string_view::npos) offset = parseNonNegative(value.substr(at + 1));
            if (!length || *length < 1 || !offset || *offset > INT64_MAX - *length) return;
            pending = {*offset, *offset + *length - 1};
            nextOffset = *offset + *length;
        } else if (line.empty() || line.starts_with("#")) {
            continue;
        } else {
            if (std::string url = resolveUrl(response.url, line); !url.empty())
                entries.emplace_back(url, pending.first, pending.second);
            pending = {0, -1};
        }
    }
    if (!media) return;
    std::erase_if(segmentPositions_, [&](const auto& entry) { return entry.second.first == response.url; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [url, first, last] = entries[i];
        segmentPositions_[cacheKey(url, first, last)] = {response.url, i};
    }
    playlistEntries_[response.url] = std::move(entries);
}

void Transport::prefetchFollowing(const std::string& key) {
    auto position = segmentPositions_.find(key);
    if (position == segmentPositions_.end() || prefetchSlots_ <= 0) return;
    const auto& entries = playlistEntries_[position->second.first];
    try {
        for (std::size_t i = position->second.second + 1;
             i < entries.size() && inflight_.size() < static_cast<std::size_t>(prefetchSlots_); ++i) {
            const auto& [url, first, last] = entries[i];
            const std::string next = cacheKey(url, first, last);
            if (inflight_.count(next) || verifiedFiles_.count(next) || kept_.count(next)) continue;
            startAhead(next, {url, first, last, Resource::Media});
        }
    } catch (const std::exception& e) {
        log::debug("media: prefetch skipped: {}", e.what());
    }
}

void Transport::startAhead(const std::string& key, const Ahead& resource) {
    auto request = open(resource.url, resource.first, resource.last,
                        (fs::path(cacheDir_) / (key + ".partial")).string(), resource.kind);
    request->ahead = true;
    schedule(*request);
    inflight_.emplace(key, std::move(request));
}

void Transport::prefetchAhead(const std::vector<Ahead>& wanted) {
    queued_.clear();
    if (prefetchSlots_ <= 0 || control_->stop) return;
    for (const auto& resource : wanted) {
        if (!resource.url.starts_with("http://") && !resource.url.starts_with("https://")) continue;
        if (resource.first < 0 || (resource.last >= 0 && resource.last < resource.first)) continue;
        if (plan_.manifests.count(resource.url)) continue;
        Ahead copy = resource;
        if (copy.last < 0) copy.last = -1;
        std::string key = cacheKey(copy.url, copy.first, copy.last);
        if (inflight_.count(key) || verifiedFiles_.count(key) || kept_.count(key)) continue;
        queued_.emplace_back(std::move(key), std::move(copy));
    }
    fillAhead();
    // Transfers that ended while the caller was busy free their slots now,
    // and what was started goes out before the caller's next wait. A failing
    // multi handle shows at that wait.
    drive();
}

void Transport::fillAhead() {
    if (queued_.empty() || control_->stop) return;
    const auto slots = static_cast<std::size_t>(prefetchSlots_);
    std::size_t running = 0;
    for (const auto& [key, request] : inflight_) running += !results_.count(request->easy);
    try {
        while (!queued_.empty() && running < slots && inflight_.size() < 2 * slots &&
               aheadBytes_ < prefetchBudget_) {
            auto [key, resource] = std::move(queued_.front());
            queued_.erase(queued_.begin());
            if (inflight_.count(key) || verifiedFiles_.count(key) || kept_.count(key)) continue;
            startAhead(key, resource);
            ++running;
        }
    } catch (const std::exception& e) {
        queued_.clear();
        log::debug("media: prefetch skipped: {}", e.what());
    }
    control_->setConnections(static_cast<std::int32_t>(inflight_.size()));
}

void Transport::cancelPrefetch() {
    if (control_->stop) keepFinishedAhead();
    queued_.clear();
    inflight_.clear();
    control_->connections = 0;
}

// What a stopped run had fetched ahead and received whole is not fetched
// again by the next one: such a body is kept as "<key>.ahead". Only whole
// resources answered 200 qualify; a byte range would need its Content-Range
// checked against what was asked.
void Transport::keepFinishedAhead() noexcept {
    try {
        // Transfers that have ended by now, though nobody waited for them.
        drive();
        for (auto& [key, request] : inflight_) {
            auto result = results_.find(request->easy);
            if (result == results_.end() || result->second != CURLE_OK || request->ranged || !request->file ||
                request->overflow || request->diskFull || !request->guard.refused().empty())
                continue;
            long status = 0;
            curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) continue;
            const int closed = std::fclose(request->file);
            request->file = nullptr;
            if (closed != 0) continue;
            KeptBody kept;
            if (request->hash) kept.digest = request->hash->finish();
            request->hash.reset();
            const auto left = leftFileAt(request->path);
            const std::string body = (fs::path(cacheDir_) / (key + ".ahead")).string();
            // Its record first: a body under its kept name is never without one.
            if (!left) continue;
            kept.left = *left;
            if (!writeKeptRecord(body, kept)) continue;
            std::error_code ec;
            fs::rename(request->path, body, ec);
            if (!ec)
                request->path.clear();
            else
                removeQuietly(keptRecordOf(body));
        }
    } catch (const std::exception& e) {
        log::debug("media: transfers fetched ahead not kept: {}", e.what());
    }
}

std::optional<Transport::Response> Transport::claimKept(const std::string& key, const std::string& url,
                                                        const std::string& path) {
    if (!kept_.erase(key)) return std::nullopt;
    const std::string kept = (fs::path(cacheDir_) / (key + ".ahead")).string();
    const std::string record = keptRecordOf(kept);
    std::error_code ec;
    const bool recorded = fs::exists(fs::symlink_status(record, ec));
    std::optional<KeptBody> known;
    if (recorded) known = readKeptRecord(record);
    // Fetched again, rather than taken for what it no longer is.
    auto drop = [&](const char* why) -> std::optional<Response> {
        log::debug("media: the body of {} kept by an earlier run is not taken: {}", redactUri(url), why);
        removeQuietly(kept);
        removeQuietly(record);
        return std::nullopt;
    };
    if (!fs::is_regular_file(kept, ec)) return drop("it is gone");
    if (recorded && !known) return drop("its record cannot be read");
    // Its bytes tell it best; where they were not digested as they came,
    // only the very file as it was left (or a copy of it) is.
    if (known && known->digest.empty() && !continuesIn(fitOfLeft(known->left, leftFileAt(kept))))
        return drop("it is not the file that run left");
    fs::rename(kept, path, ec);
    if (ec) return std::nullopt;
    removeQuietly(record);
    Response response;
    response.path = path;
    response.url = url;
    response.bytes = static_cast<std::int64_t>(fs::file_size(path));
    if (known && !known->digest.empty()) {
        response.digest = contentDigest(path, &control_->stop);
        if (response.digest != known->digest) {
            removeQuietly(path);
            log::debug("media: the body of {} kept by an earlier run is not taken: it changed since",
                       redactUri(url));
            return std::nullopt;
        }
    }
    return response;
}

void Transport::resetCaches() {
    queued_.clear();
    verifiedFiles_.clear();
    fileDigests_.clear();
    inflight_.clear();
    playlistEntries_.clear();
    segmentPositions_.clear();
}

AesBlock Transport::fetchKey(const std::string& keyUrl, bool reuse) {
    if (auto known = fetchedKeys_.find(keyUrl); reuse && known != fetchedKeys_.end()) return known->second;
    if (!keyUrl.starts_with("http://") && !keyUrl.starts_with("https://"))
        throw std::runtime_error("Media manifests may reference HTTP(S) resources only");
    std::string body;
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{body};
    const std::int64_t tries = options_->getInt("max-tries");
    for (std::int64_t attempt = 1;; ++attempt) {
        if (control_->stop) throw std::runtime_error("Media transfer interrupted");
        try {
            fetchInto(keyUrl, 0, -1, "", Resource::Key, &body);
            break;
        } catch (const HttpError& e) {
            const bool triesLeft = tries < 1 || attempt < tries;
            if (!e.retryable || !triesLeft || control_->stop || e.retryAfter > kMaxRetryAfter) throw;
            waitBeforeRetry(std::max<std::int64_t>({options_->getInt("retry-wait"), e.retryAfter, 1}));
        }
    }
    if (body.size() != 16) throw std::runtime_error("HLS AES-128 key must contain 16 bytes");
    AesBlock key{};
    std::copy(body.begin(), body.end(), key.begin());
    if (reuse) fetchedKeys_[keyUrl] = key;
    return key;
}

std::string Transport::decrypt(const std::string& path, const std::string& keyUrl, const AesBlock& iv,
                               bool reuse, const std::string& initPath) {
    std::vector<InputKey> candidates;
    auto add = [&](const InputKey& key) {
        for (const auto& c : candidates)
            if (c.key == key.key && c.iv == key.iv) return;
        candidates.push_back(key);
    };
    if (auto remembered = rememberedKeys_.find(keyUrl); reuse && remembered != rememberedKeys_.end())
        add(remembered->second);
    for (const auto& key : plan_.keys)
        if (key.url.empty() || key.url == keyUrl) add(key);

    if (keyUrl.empty()) {
        if (candidates.empty()) return path;
        try {
            probeContainer(path, initPath, false);
            return path;
        } catch (const std::exception&) {
            if (control_->stop) throw;
        }
    }
    if (!candidates.empty()) {
        // Every result is probed, even with one candidate: a wrong key or IV
        // can leave padding that checks and media that is damaged.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            AesBlock key = decodeBlock(candidates[i].key);
            try {
                const AesBlock chosenIv = candidates[i].iv.empty() ? iv : decodeBlock(candidates[i].iv);
                std::string result = decryptAes128(path, key, chosenIv, control_->stop);
                OPENSSL_cleanse(key.data(), key.size());
                if (!startsCleanly(result))
                    throw std::runtime_error("Media does not have a recognizable container");
                probeContainer(result, initPath, true);
                if (reuse) rememberedKeys_[keyUrl] = candidates[i];
                return result;
            } catch (const Error& e) {
                OPENSSL_cleanse(key.data(), key.size());
                removeQuietly(path + ".clear");
                removeQuietly(path + ".clear.partial");
                if (control_->stop || e.code == ErrorCode::DiskFull) throw;
            } catch (const std::exception&) {
                OPENSSL_cleanse(key.data(), key.size());
                removeQuietly(path + ".clear");
                removeQuietly(path + ".clear.partial");
                if (control_->stop) throw;
            }
        }
        throw Failure(invalidInput, "No supplied AES key produced readable media");
    }
    AesBlock key = fetchKey(keyUrl, reuse);
    try {
        std::string result = decryptAes128(path, key, iv, control_->stop);
        OPENSSL_cleanse(key.data(), key.size());
        return result;
    } catch (...) {
        OPENSSL_cleanse(key.data(), key.size());
        throw;
    }
}

}  // namespace quarn::media
