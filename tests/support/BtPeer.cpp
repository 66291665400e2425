#include "support/BtPeer.h"

#include <curl/curl.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <stdexcept>

#include "core/Text.h"
#include "support/TempDir.h"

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
    for (int piece = 0; handle.torrent_file() && piece < handle.torrent_file()->num_pieces(); ++piece)
        for (const auto& peer : peers)
            if (piece < peer.pieces.size() && peer.pieces[lt::piece_index_t(piece)]) {
                pieces.push_back(piece);
                break;
            }
    return pieces;
}

void BtPeer::setUploadLimit(int bytesPerSecond) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    session_->apply_settings(std::move(pack));
}

BtTracker::BtTracker(const std::string& address) : address_(address), port_(freeLoopbackPort()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", TOVRELL_SOURCE_DIR "/tests/support/bt_tracker.py",
                                 std::to_string(port_), "2", address_});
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
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::vector<std::string> lines;
    for (auto& line : split(body, '\n'))
        if (!line.empty()) lines.emplace_back(line);
    return lines;
}

}  // namespace quarn::test
