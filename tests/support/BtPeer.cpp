/*
 * Provides the BitTorrent test peers: an in-process libtorrent session held to loopback, plus a
 * Python tracker and a Python seeder run as child processes. The tracker is queried over HTTP with
 * libcurl. The seeder is driven through files in its folder and writes its port and an events log
 * there. established turns that log into one torrent's connection events, which reconnected,
 * settled, mostAtOnce, met and history all read, so each call rereads the seeder's progress so
 * far.
 */
#include "support/BtPeer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <stdexcept>

#include "core/Text.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::test {

std::vector<std::pair<std::string, std::string>> loopbackBtOptions(unsigned short port) {
    return {{"listen-port", std::to_string(port)},
            {"bt-interface", "127.0.0.1"},
            {"disable-ipv6", "true"},
            {"enable-dht", "false"},
            {"bt-enable-lpd", "false"},
            {"bt-port-mapping", "false"},
            {"bt-dht-bootstrap-nodes", ""}};
}

BtPeer::BtPeer() {
    lt::settings_pack pack;
    // Port 0 lets the system choose; port() reads back the one it took.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask, 0);
    session_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
    // Loopback peers are "local" to libtorrent and escape its rate limits;
    // the tests that slow this peer down need them counted.
    lt::ip_filter classes;
    // One rule over every IPv4 address assigns the global class, given as a bitmask of class ids;
    // it replaces the default filter under which loopback counts as local.
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session_->set_peer_class_filter(classes);
}

BtPeer::~BtPeer() = default;

unsigned short BtPeer::port() const {
    return session_->listen_port();
}

lt::torrent_handle BtPeer::add(const std::string& torrentBytes, const std::filesystem::path& saveDir,
                               bool seed) {
    // Parses the bencoded torrent. Clearing paused and auto_managed starts it at once and keeps
    // the session's queue from pausing it, and seed_mode takes the data as complete without
    // checking pieces.
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(
        lt::span<const char>(torrentBytes.data(), torrentBytes.size()), lt::from_span);
    params.save_path = saveDir.string();
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    if (seed) params.flags |= lt::torrent_flags::seed_mode;
    return session_->add_torrent(std::move(params));
}

std::int64_t BtPeer::uploaded(const lt::torrent_handle& handle) const {
    return handle.status().total_payload_upload;
}

std::vector<int> BtPeer::piecesPeersHave(const lt::torrent_handle& handle) const {
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    std::vector<int> pieces;
    // A handle without metadata yields nothing. Each piece is listed at the first peer that has
    // it, so the result ascends without duplicates: peers holding {0,2} and {2,3} give 0, 2, 3.
    for (int piece = 0; handle.torrent_file() && piece < handle.torrent_file()->num_pieces(); ++piece)
        for (const auto& peer : peers)
            if (piece < peer.pieces.size() && peer.pieces[lt::piece_index_t(piece)]) {
                pieces.push_back(piece);
                break;
            }
    return pieces;
}

// Applies session-wide, to every torrent here; loopback peers feel it only because of the class
// filter set in the constructor.
void BtPeer::setUploadLimit(int bytesPerSecond) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    session_->apply_settings(std::move(pack));
}

BtTracker::BtTracker(const std::string& address, bool paired, int interval, bool everyone)
    : address_(address), port_(freeLoopbackPort()) {
    std::vector<std::string> args{"/usr/bin/python3", TOVRELL_SOURCE_DIR "/tests/support/bt_tracker.py",
                                  std::to_string(port_), std::to_string(interval), address_};
    // The mode argument is one token: '-', 'paired', '-,everyone' or 'paired,everyone'.
    std::string modes = paired ? "paired" : "-";
    if (everyone) modes += ",everyone";
    args.push_back(modes);
    process_ = std::make_unique<ChildProcess>(args);
    // Waits on address_, which need not be loopback, and throws if the tracker never listens.
    if (!waitForPort(port_, *process_, address_)) throw std::runtime_error("the test tracker did not start");
}

std::string BtTracker::announceUrl() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/announce";
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::vector<std::string> BtTracker::peers(const std::string& infoHash) const {
    std::string body;
    CURL* curl = curl_easy_init();
    std::string url = "http://" + address_ + ":" + std::to_string(port_) + "/peers?info_hash=" + infoHash;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A proxy set in the environment must not carry local requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::vector<std::string> lines;
    for (auto& line : split(body, '\n'))
        if (!line.empty()) lines.emplace_back(line);
    return lines;
}

BtSeeder::BtSeeder(const std::filesystem::path& dir, const std::string& tracker,
                   const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& torrents,
                   Options options)
    : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{"/usr/bin/python3", TOVRELL_SOURCE_DIR "/tests/support/bt_seeder.py",
                                  dir_.string(), tracker, std::to_string(options.port)};
    if (options.onePerAddress) args.emplace_back("--one-per-address");
    args.push_back("--address=" + options.address);
    if (options.leech) args.emplace_back("--leech");
    if (options.peerLog) args.emplace_back("--peer-log");
    for (const auto& peer : options.peers) args.push_back("--peer=" + peer);
    if (options.uploadLimit > 0) args.push_back("--upload-limit=" + std::to_string(options.uploadLimit));
    if (options.downloadLimit > 0) args.push_back("--download-limit=" + std::to_string(options.downloadLimit));
    for (const auto& [file, data] : torrents) args.push_back(file.string() + ":" + data.string());
    process_ = std::make_unique<ChildProcess>(args, (dir_ / "seeder.log").string());
    // The seeder writes the file 'port' once it listens. The wait also ends if the process exits,
    // and a missing file after that, or after sixty seconds, throws with the seeder's log.
    if (!waitFor([&] { return std::filesystem::exists(dir_ / "port") || !process_->running(); },
                 std::chrono::seconds(60)) ||
        !std::filesystem::exists(dir_ / "port"))
        throw std::runtime_error("the seeder did not start: " + readFile(dir_ / "seeder.log"));
    port_ = static_cast<unsigned short>(std::stoi(readFile(dir_ / "port")));
}

std::vector<BtSeeder::Event> BtSeeder::established(const std::string& hash) const {
    struct Line {
        Event event;
        std::string hash;
        bool skip = false;
    };
    std::vector<Line> lines;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "events", ec)) return {};
    for (const auto& text : split(readFile(dir_ / "events"), '\n')) {
        auto fields = split(std::string(text), ' ');
        // A 'dropped' line means the history is incomplete, so no answer is given from it.
        if (!fields.empty() && fields[0] == "dropped")
            throw std::runtime_error("the seeder lost some of its peer events");
        if (fields.size() < 3 || fields[0] == "finished") continue;
        lines.push_back({{std::string(fields[0]), std::string(fields[2]),
                          fields.size() > 3 ? std::string(fields[3]) : std::string()},
                         std::string(fields[1])});
    }
    // A connection to the seeder is open from its accept; the next line of
    // its peer names the torrent, and its own "open" comes later. One the
    // seeder closed as it joined its torrent (a duplicate, where it keeps one
    // connection per address) has no line after its accept: it is "brief",
    // of the torrent of the lines about it, as the tests download one
    // torrent at a time.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each accept starts brief and becomes open at the next line of its peer that is not an
        // accept, taking that line's hash; a matching 'open' is dropped as the same connection.
        // For example, with 'accept - A', 'accept - B', 'open H A', A's accept becomes an open of
        // H and the third line goes. B has no later line, so it stays brief and borrows H from the
        // line before.
        if (lines[i].event.kind != "accept") continue;
        lines[i].event.kind = "brief";
        std::size_t next = i + 1;
        while (next < lines.size() &&
               (lines[next].event.peer != lines[i].event.peer || lines[next].event.kind == "accept"))
            ++next;
        if (next < lines.size()) {
            lines[i].event.kind = "open";
            lines[i].hash = lines[next].hash;
            if (lines[next].event.kind == "open") lines[next].skip = true;
        }
        // While the hash is still '-', the nearest earlier line with a hash supplies it, or else
        // the nearest later one.
        for (std::size_t k = i; lines[i].hash == "-" && k-- > 0;)
            if (lines[k].hash != "-") lines[i].hash = lines[k].hash;
        for (std::size_t k = i + 1; lines[i].hash == "-" && k < lines.size(); ++k)
            if (lines[k].hash != "-") lines[i].hash = lines[k].hash;
        if (next < lines.size()) lines[next].hash = lines[i].hash;
    }
    std::vector<Event> all;
    for (const Line& line : lines)
        if (!line.skip && line.hash == hash) all.push_back(line.event);
    // A dial is "open" from its start; one that never connected ends in a
    // "fail" after its own "open", and both go.
    std::vector<bool> skip(all.size(), false);
    // Each fail drops itself and the latest earlier kept open of its peer: 'open A', 'open A',
    // 'fail A' keeps only the first open.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind != "fail") continue;
        skip[i] = true;
        for (std::size_t j = i; j-- > 0;)
            if (!skip[j] && all[j].kind == "open" && all[j].peer == all[i].peer) {
                skip[j] = true;
                break;
            }
    }
    std::vector<Event> kept;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!skip[i]) kept.push_back(all[i]);
    return kept;
}

std::string BtSeeder::history(const std::string& hash) const {
    std::string text;
    for (const Event& e : established(hash)) text += e.kind + " " + e.peer + " " + e.reason + "\n";
    return text;
}

bool BtSeeder::reconnected(const std::string& hash) const {
    int open = 0;
    bool madeOne = false;
    const auto all = established(hash);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Event& e = all[i];
        // A dial of the seeder not yet known to connect or fail is no connection yet.
        const bool ends =
            std::any_of(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(),
                        [&](const Event& later) { return later.peer == e.peer && later.kind != "open"; });
        // Only settled connections count: an open with no later line of its peer other than an
        // open is still pending. For example, open A, close A, open A returns true once the second
        // open has a later line.
        if (e.kind == "brief" || (e.kind == "open" && !ends)) continue;
        if (e.kind == "open") {
            if (open == 0 && madeOne) return true;
            ++open;
            madeOne = true;
        } else {
            // Never goes below zero, so an unmatched close cannot hide a later reconnection.
            open = std::max(0, open - 1);
        }
    }
    return false;
}

bool BtSeeder::finished(const std::string& hash) const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "events", ec)) return false;
    // Reads the raw file; the space after the hash stops it matching a longer hash that starts
    // with it.
    return readFile(dir_ / "events").find("finished " + hash + " ") != std::string::npos;
}

void BtSeeder::dial(const std::string& endpoint) const {
    // Written under another name and then renamed, so the seeder never reads half a line; the
    // rename replaces an earlier 'dial' still there.
    writeFile(dir_ / "dial.new", endpoint + "\n");
    std::filesystem::rename(dir_ / "dial.new", dir_ / "dial");
}

bool BtSeeder::met(const std::string& hash, const std::string& address) const {
    const auto all = established(hash);
    // A dial is "open" from its start: one of the peer passed the handshake
    // once a later line of that peer does not say it failed.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind != "open" || all[i].peer.rfind(address + ":", 0) != 0) continue;
        const bool failed = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(), [&](const Event& e) {
            return e.peer == all[i].peer && e.kind == "fail";
        });
        if (!failed) return true;
    }
    return false;
}

bool BtSeeder::settled(const std::string& hash) const {
    int open = 0;
    for (const Event& e : established(hash))
        if (e.kind != "brief") open += e.kind == "open" ? 1 : -1;
    return open <= 0;
}

int BtSeeder::mostAtOnce(const std::string& hash) const {
    int open = 0;
    int most = 0;
    for (const Event& e : established(hash)) {
        // A brief connection overlapped the ones open, so it lifts the peak to open+1 without
        // staying: open A, brief B, close A gives 2.
        if (e.kind == "brief")
            most = std::max(most, open + 1);
        else if (e.kind == "open")
            most = std::max(most, ++open);
        else
            open = std::max(0, open - 1);
    }
    return most;
}

}  // namespace quarn::test
