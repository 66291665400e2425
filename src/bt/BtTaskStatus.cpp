/*
 * Builds a torrent task's JSON reports and applies its tracker, web seed and peer changes.
 * Stateless helpers turn libtorrent bitfields, file layouts, peer info and announce entries into
 * strings and objects. The BtTask methods combine the stored add-torrent parameters with the
 * cached `lastStatus_`, and add live figures only when `live()` holds. Tracker and web seed
 * replacement checks every URL before touching `params_` or the handle. `addPeers` connects at
 * once while the torrent runs and queues the endpoints in `pendingPeers_` otherwise.
 */
#include "bt/BtTaskStatus.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <map>

#include "bt/BtTask.h"
#include "bt/LtCompat.h"
#include "bt/TorrentInput.h"
#include "core/Error.h"
#include "core/Options.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn::bt {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Counts are reported as decimal strings, not JSON numbers.
std::string number(std::int64_t value) {
    return std::to_string(value);
}

template <typename Hash>
std::string hashHex(const Hash& hash) {
    // Hex of the raw hash bytes, for either hash width.
    return toHex(std::string_view(hash.data(), hash.size()));
}

// What a tracker's announce slots add up to.
struct TrackerSummary {
    int failures = 0;
    // -1 means no scrape answer; the max over slots lets any reported value replace it.
    int seeders = -1;
    int leechers = -1;
    int downloads = -1;
    // Seconds until the soonest future announce; 0 means none is scheduled.
    std::int64_t nextAnnounce = 0;
    bool updating = false;
    std::string error;
    std::string message;
};

// Folds every endpoint's info-hash slots into one row: the worst failure count, the largest scrape
// counts and the soonest announce. When several slots carry an error or message, the last one seen
// wins.
TrackerSummary summarize(const lt::announce_entry& entry) {
    TrackerSummary sum;
    auto now = lt::clock_type::now();
    for (const lt::announce_endpoint& endpoint : entry.endpoints) {
        for (const lt::announce_infohash& slot : endpoint.info_hashes) {
            // A slot that cannot reach this tracker from its interface says
            // nothing about the tracker.
            if (slot.last_error == lt::errors::announce_skipped) continue;
            sum.failures = std::max<int>(sum.failures, slot.fails);
            sum.seeders = std::max(sum.seeders, slot.scrape_complete);
            sum.leechers = std::max(sum.leechers, slot.scrape_incomplete);
            sum.downloads = std::max(sum.downloads, slot.scrape_downloaded);
            // Past announce times are ignored: for slots due in 30 s and 10 s, the summary holds
            // 10.
            if (slot.next_announce > now) {
                auto wait =
                    std::chrono::duration_cast<std::chrono::seconds>(slot.next_announce - now).count();
                if (sum.nextAnnounce == 0 || wait < sum.nextAnnounce) sum.nextAnnounce = wait;
            }
            if (slot.updating) sum.updating = true;
            if (slot.last_error) sum.error = slot.last_error.message();
            if (!slot.message.empty()) sum.message = slot.message;
        }
    }
    return sum;
}

// The user's own list is checked first, so a URL that is both in the torrent and in bt-tracker
// reports "user"; an entry with no known source bit also reports "user".
std::string trackerSource(const lt::announce_entry& entry, const std::vector<std::string>& userTrackers) {
    if (std::find(userTrackers.begin(), userTrackers.end(), entry.url) != userTrackers.end()) return "user";
    if (entry.source & lt::announce_entry::source_torrent) return "torrent";
    if (entry.source & lt::announce_entry::source_magnet_link) return "magnet";
    if (entry.source & lt::announce_entry::source_tex) return "exchange";
    return "user";
}

}  // namespace

// ---- stateless pieces ----

std::string bitfieldHex(const lt::bitfield& bits) {
    if (bits.empty()) return {};
    // Rounds up to whole bytes: 10 pieces take 2 bytes.
    int length = (bits.size() + 7) / 8;
    std::string bytes(bits.data(), static_cast<std::size_t>(length));
    // Bits past the last piece are no piece: never show them set.
    if (int spare = length * 8 - bits.size(); spare > 0)
        bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) & (0xff << spare));
    return toHex(bytes);
}

std::vector<std::int64_t> fileProgress(const lt::file_storage& files, const lt::bitfield& pieces) {
    std::vector<std::int64_t> progress;
    // A bitfield of another size, or a non-positive piece length, yields an empty vector instead
    // of a guess.
    if (pieces.size() != files.num_pieces() || files.piece_length() <= 0) return progress;
    const std::int64_t pieceLength = files.piece_length();
    progress.reserve(static_cast<std::size_t>(files.num_files()));
    for (lt::file_index_t i : files.file_range()) {
        const std::int64_t begin = files.file_offset(i);
        const std::int64_t end = begin + files.file_size(i);
        std::int64_t have = 0;
        if (end > begin) {
            // Walks only the pieces the file overlaps. With piece length 16 and a file spanning
            // bytes 10..40, pieces 0..2 give 6 + 16 + 8 = 30 bytes when all are held. A zero-size
            // file gets 0.
            for (std::int64_t piece = begin / pieceLength; piece <= (end - 1) / pieceLength; ++piece) {
                if (!pieces.get_bit(static_cast<int>(piece))) continue;
                have += std::min(end, (piece + 1) * pieceLength) - std::max(begin, piece * pieceLength);
            }
        }
        progress.push_back(have);
    }
    return progress;
}

std::string peerFlags(const lt::peer_info& peer) {
    auto has = [&](lt::peer_flags_t flag) { return bool(peer.flags & flag); };
    std::string letters;
    // d or D when we are interested, lowercase while the peer chokes us; K when the peer unchokes
    // us but we are not interested.
    if (has(lt::peer_info::interesting))
        letters += has(lt::peer_info::remote_choked) ? 'd' : 'D';
    else if (!has(lt::peer_info::remote_choked))
        letters += 'K';
    // The same rule for the peer's interest and our choking: u or U, or ? when we unchoke an
    // uninterested peer.
    if (has(lt::peer_info::remote_interested))
        letters += has(lt::peer_info::choked) ? 'u' : 'U';
    else if (!has(lt::peer_info::choked))
        letters += '?';
    if (has(lt::peer_info::optimistic_unchoke)) letters += 'O';
    if (has(lt::peer_info::snubbed)) letters += 'S';
    if (!has(lt::peer_info::outgoing_connection)) letters += 'I';
    // RC4 takes precedence over a handshake-only encryption.
    if (has(lt::peer_info::rc4_encrypted))
        letters += 'E';
    else if (has(lt::peer_info::plaintext_encrypted))
        letters += 'e';
    if (has(lt::peer_info::utp_socket)) letters += 'P';
    if (peer.source & lt::peer_info::pex) letters += 'X';
    if (peer.source & lt::peer_info::dht) letters += 'H';
    if (peer.source & lt::peer_info::lsd) letters += 'L';
    return letters;
}

Json peerObject(const lt::peer_info& peer) {
    auto has = [&](lt::peer_flags_t flag) { return bool(peer.flags & flag); };
    // Connecting takes precedence over handshaking; anything past both counts as connected.
    std::string state = has(lt::peer_info::connecting)  ? "connecting"
                        : has(lt::peer_info::handshake) ? "handshaking"
                                                        : "connected";
    // The first matching flag wins, in the order tls, rc4, encryptedHandshake.
    std::string encryption = has(lt::peer_info::ssl_socket)            ? "tls"
                             : has(lt::peer_info::rc4_encrypted)       ? "rc4"
                             : has(lt::peer_info::plaintext_encrypted) ? "encryptedHandshake"
                                                                       : "plain";
    Json sources = Json::array();
    // A fixed table, so the "sources" array always lists origins in the same order.
    const std::pair<lt::peer_source_flags_t, const char*> names[] = {{lt::peer_info::tracker, "tracker"},
                                                                     {lt::peer_info::dht, "dht"},
                                                                     {lt::peer_info::pex, "pex"},
                                                                     {lt::peer_info::lsd, "lsd"},
                                                                     {lt::peer_info::resume_data, "resume"},
                                                                     {lt::peer_info::incoming, "incoming"}};
    for (const auto& [bit, name] : names)
        if (peer.source & bit) sources.push_back(name);
    // amChoking comes from `choked` (we choke the peer) and peerChoking from `remote_choked`.
    // Progress turns parts per million into a fraction: 250000 gives "0.250000".
    return Json{{"ip", peer.ip.address().to_string()},
                {"port", number(peer.ip.port())},
                {"peerId", percentEncode(std::string_view(peer.pid.data(), peer.pid.size()))},
                {"peerClientName", peer.client},
                {"bitfield", bitfieldHex(peer.pieces)},
                {"amChoking", boolText(has(lt::peer_info::choked))},
                {"peerChoking", boolText(has(lt::peer_info::remote_choked))},
                {"downloadSpeed", number(peer.payload_down_speed)},
                {"uploadSpeed", number(peer.payload_up_speed)},
                {"downloaded", number(peer.total_download)},
                {"uploaded", number(peer.total_upload)},
                {"progress", fmt::format("{:.6f}", peer.progress_ppm / 1000000.0)},
                {"seeder", boolText(has(lt::peer_info::seed))},
                {"state", state},
                {"transport", has(lt::peer_info::utp_socket) ? "utp" : "tcp"},
                {"encryption", encryption},
                {"incoming", boolText(!has(lt::peer_info::outgoing_connection))},
                {"flags", peerFlags(peer)},
                {"sources", std::move(sources)}};
}

std::optional<lt::tcp::endpoint> peerEndpoint(std::string_view text) {
    // Splitting at the last colon keeps an IPv6 address's own colons in the host: "[::1]:6881"
    // gives host "::1" and port 6881.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // Brackets are stripped only around a non-empty address; "[]" stays as it is and fails to
    // parse.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    auto port = parseNonNegative(text.substr(colon + 1));
    // A bad address, an unparsable port, 0 or anything above 65535 all give nullopt.
    if (ec || !port || *port < 1 || *port > 65535) return std::nullopt;
    return lt::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

// ---- the task's reports ----

bool BtTask::live() const {
    // `lastStatus_` is only read while a status has arrived and the phase is Running.
    return haveStatus_ && phase_ == Phase::Running;
}

std::string BtTask::stateText() const {
    // The task-level state decides first; only an active task goes on to its phase and
    // libtorrent's state. Any other TaskState reports "error".
    switch (state) {
        case TaskState::waiting:
            return "queued";
        case TaskState::paused:
            return "paused";
        case TaskState::complete:
        case TaskState::removed:
            return "stopped";
        case TaskState::active:
            break;
        default:
            return "error";
    }
    // The stopping and removing phases take precedence over libtorrent's state; before a status
    // arrives the task reports "adding".
    if (phase_ == Phase::Stopping || phase_ == Phase::Removing) return "stopping";
    if (!live()) return "adding";
    // Both checking states map to "checking"; any state not named here reports "downloading".
    switch (lastStatus_.state) {
        case lt::torrent_status::checking_files:
        case lt::torrent_status::checking_resume_data:
            return "checking";
        case lt::torrent_status::downloading_metadata:
            return "downloadingMetadata";
        case lt::torrent_status::finished:
            return "finished";
        case lt::torrent_status::seeding:
            return "seeding";
        default:
            return "downloading";
    }
}

std::string BtTask::fileSelectionState() const {
    // A selection is reported only for a task without a torrent file whose metadata has arrived,
    // with pause-metadata set, while it waits or is paused. It is "awaiting" until select-file is
    // given, then "ready".
    if (torrentPath_.empty() && metadata_ && options->getBool("pause-metadata") &&
        (state == TaskState::waiting || state == TaskState::paused))
        return options->isEmpty("select-file") ? "awaiting" : "ready";
    return "none";
}

Json BtTask::bittorrentStatus() const {
    Json bt = Json::object();
    // Groups trackers by tier, ascending, since std::map orders its keys; a tracker with no tier
    // entry goes to tier 0. Trackers a, b, c with tiers 1, 0 give [[b, c], [a]].
    std::map<int, std::vector<std::string>> tiers;
    for (std::size_t i = 0; i < params_.trackers.size(); ++i)
        tiers[i < params_.tracker_tiers.size() ? params_.tracker_tiers[i] : 0].push_back(params_.trackers[i]);
    Json announceList = Json::array();
    for (const auto& [tier, urls] : tiers) announceList.push_back(urls);
    bt["announceList"] = std::move(announceList);
    bt["webSeeds"] = params_.url_seeds;
    bt["magnetLink"] = magnetLink(params_);
    // An empty string when that hash version is absent.
    bt["infoHashV1"] = params_.info_hashes.has_v1() ? hashHex(params_.info_hashes.v1) : "";
    bt["infoHashV2"] = params_.info_hashes.has_v2() ? hashHex(params_.info_hashes.v2) : "";
    bt["state"] = stateText();
    bt["fileSelectionState"] = fileSelectionState();
    // The name comes from the metadata when present, otherwise from the stored parameters' name if
    // there is one.
    if (metadata_) {
        bt["info"] = Json{{"name", metadata_->name()}};
        bt["mode"] = isMultiFile(*metadata_) ? "multi" : "single";
        bt["privateTorrent"] = boolText(metadata_->priv());
        if (auto comment = compat::comment(params_); !comment.empty()) bt["comment"] = comment;
        if (auto created = compat::creationDate(params_); created > 0)
            bt["creationDate"] = static_cast<std::int64_t>(created);
    } else if (!params_.name.empty()) {
        bt["info"] = Json{{"name", params_.name}};
    }
    // Everything below needs a live status.
    if (!live()) return bt;
    const lt::torrent_status& st = lastStatus_;
    bt["numPeers"] = number(st.num_peers);
    bt["numSeeds"] = number(st.num_seeds);
    // Negative counts are shown as 0.
    bt["numComplete"] = number(std::max(0, st.num_complete));
    bt["numIncomplete"] = number(std::max(0, st.num_incomplete));
    bt["progress"] = fmt::format("{:.6f}", st.progress_ppm / 1000000.0);
    // Availability is left out while it is negative.
    if (st.distributed_copies >= 0) bt["availability"] = fmt::format("{:.3f}", st.distributed_copies);
    bt["currentTracker"] = st.current_tracker;
    bt["activeTime"] = number(st.active_duration.count());
    bt["finishedTime"] = number(st.finished_duration.count());
    // Seeding time is the finished duration, and only once `finished_` is set.
    bt["seedingTime"] = number(finished_ ? st.finished_duration.count() : 0);
    return bt;
}

void BtTask::status(Json& out, const std::vector<std::string>& keys) const {
    // The base class fills the common keys first; `put` writes only the keys asked for.
    Task::status(out, keys);
    auto put = [&](const char* name, auto&& value) {
        if (wantsKey(keys, name)) out[name] = value;
    };
    bool isLive = live();
    put("infoHash", infoHash());
    put("numSeeders", number(isLive ? lastStatus_.num_seeds : 0));
    put("seeder", boolText(isLive && finished_));
    if (metadata_) {
        put("pieceLength", number(metadata_->piece_length()));
        put("numPieces", number(metadata_->num_pieces()));
        if (wantsKey(keys, "bitfield"))
            out["bitfield"] = bitfieldHex(isLive ? lastStatus_.pieces : params_.have_pieces);
    }
    if (isLive && lastStatus_.state == lt::torrent_status::checking_files) {
        // Bytes verified so far: a progress of 0.25 with 400000000 bytes wanted gives 100000000.
        put("verifiedLength",
            number(static_cast<std::int64_t>(static_cast<double>(lastStatus_.progress) *
                                             static_cast<double>(lastStatus_.total_wanted))));
        put("verifyIntegrityPending", "true");
    }
    // The full bittorrent object is built only when requested.
    if (wantsKey(keys, "bittorrent")) out["bittorrent"] = bittorrentStatus();
}

// ---- peers and trackers of the running torrent ----

Json BtTask::peers() {
    std::vector<lt::peer_info> infos;
    // Each connected peer of the running torrent becomes one `peerObject` entry.
    handle().get_peer_info(infos);
    Json list = Json::array();
    for (const lt::peer_info& peer : infos) list.push_back(peerObject(peer));
    return list;
}

Json BtTask::trackers() {
    auto entries = handle().trackers();
    std::vector<std::string> userTrackers;
    // The bt-tracker option is split on commas and trimmed, and empty items are dropped; entries
    // are matched against tracker URLs verbatim.
    for (const auto& url : split(options->get("bt-tracker"), ','))
        if (auto trimmed = trim(url); !trimmed.empty()) userTrackers.emplace_back(trimmed);
    Json list = Json::array();
    for (const lt::announce_entry& entry : entries) {
        TrackerSummary sum = summarize(entry);
        // Precedence: updating, then verified ("working"), then any slot error, else
        // "notContacted".
        std::string status = sum.updating         ? "updating"
                             : entry.verified     ? "working"
                             : !sum.error.empty() ? "error"
                                                  : "notContacted";
        Json object{{"url", entry.url},
                    {"tier", number(entry.tier)},
                    {"source", trackerSource(entry, userTrackers)},
                    {"status", status},
                    {"failures", number(sum.failures)},
                    {"seeders", number(sum.seeders)},
                    {"leechers", number(sum.leechers)},
                    {"downloads", number(sum.downloads)},
                    {"nextAnnounce", number(sum.nextAnnounce)},
                    {"updating", boolText(sum.updating)},
                    {"verified", boolText(entry.verified)}};
        // A slot's error message takes precedence over the tracker's own message.
        if (!sum.error.empty())
            object["message"] = sum.error;
        else if (!sum.message.empty())
            object["message"] = sum.message;
        list.push_back(std::move(object));
    }
    return list;
}

namespace {

// Every URL is checked before anything changes: a refusal changes nothing.
void refuseGuarded(const std::string& kind, const std::string& url, http::UrlSource source) {
    // The refusal is reported with the URL redacted.
    if (auto reason = http::urlRefusal(url, source))
        quarn::fail(ErrorCode::Failed, "{} {} refused: {}", kind, redactUri(url), *reason);
}

}  // namespace

void BtTask::replaceTrackers(const std::vector<TrackerEntry>& entries) {
    // All URLs are checked before `params_` is cleared.
    for (const TrackerEntry& entry : entries) refuseGuarded("Tracker", entry.url, urlSource_);
    // The stored list changes first, so a torrent that is not running takes
    // it up at its next start.
    params_.trackers.clear();
    params_.tracker_tiers.clear();
    std::vector<lt::announce_entry> list;
    for (const TrackerEntry& entry : entries) {
        lt::announce_entry announce(entry.url);
        // libtorrent's tier is 8-bit, so it is clamped to 0..255, while `params_` keeps the given
        // tier: 300 becomes 255 in the handle and stays 300 in the stored list.
        announce.tier = static_cast<std::uint8_t>(std::clamp(entry.tier, 0, 255));
        list.push_back(std::move(announce));
        params_.trackers.push_back(entry.url);
        params_.tracker_tiers.push_back(entry.tier);
    }
    handle().replace_trackers(list);
}

void BtTask::replaceWebSeeds(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) refuseGuarded("Web seed", url, urlSource_);
    lt::torrent_handle& h = handle();
    // Seeds missing from the new list are removed before the new list is added, and the stored
    // list follows last.
    for (const std::string& current : h.url_seeds())
        if (std::find(urls.begin(), urls.end(), current) == urls.end()) h.remove_url_seed(current);
    for (const std::string& url : urls) h.add_url_seed(url);
    params_.url_seeds = urls;
}

// Returns (added, failed). Only text that fails to parse counts as failed; added counts peers
// connected now as well as peers queued.
std::pair<std::int32_t, std::int32_t> BtTask::addPeers(const std::vector<std::string>& texts) {
    std::int32_t added = 0;
    std::int32_t failed = 0;
    for (const std::string& text : texts) {
        auto endpoint = peerEndpoint(text);
        if (!endpoint) {
            ++failed;
            continue;
        }
        ++added;
        // A peer connects at once only while the torrent runs with a valid handle; otherwise it
        // waits in `pendingPeers_`.
        if (phase_ == Phase::Running && torrentHandle_.is_valid())
            torrentHandle_.connect_peer(*endpoint);
        else
            pendingPeers_.push_back(*endpoint);
    }
    return {added, failed};
}

void BtTask::forceRecheck() {
    handle().force_recheck();
}

}  // namespace quarn::bt
