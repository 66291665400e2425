#include "bt/Settings.h"

#include <algorithm>
#include <cstdint>
#include <libtorrent/alert.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "bt/LtCompat.h"
#include "core/Error.h"
#include "core/Options.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn::bt {

namespace {

using sp = lt::settings_pack;

constexpr int kUtpReceiveBuffer = 4 * 1024 * 1024;

int clamped(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

int proxyType(const Uri& uri) {
    bool withUser = !uri.user.empty();
    if (uri.scheme == "http") return withUser ? sp::http_pw : sp::http;
    if (uri.scheme == "socks4") return sp::socks4;
    if (uri.scheme == "socks5" || uri.scheme == "socks5h") return withUser ? sp::socks5_pw : sp::socks5;
    fail(ErrorCode::BadInput, "bt-proxy must use http, socks4 or socks5");
}

// redactUri leaves text it cannot parse as it is, and such text may still
// carry a password: everything up to the last '@' goes.
std::string hiddenCredentials(std::string_view proxy) {
    auto at = proxy.rfind('@');
    if (at == std::string_view::npos) return redactUri(proxy);
    auto scheme = proxy.find("://");
    std::string kept = scheme < at ? std::string(proxy.substr(0, scheme + 3)) : std::string();
    return redactUri(kept + std::string(proxy.substr(at + 1)));
}

// Returns the proxy type set, none when "bt-proxy" is empty.
int applyProxy(sp& pack, const Options& options) {
    std::string proxy = options.get("bt-proxy");
    if (proxy.empty()) {
        pack.set_int(sp::proxy_type, sp::none);
        return sp::none;
    }
    auto uri = parseUri(proxy);
    if (!uri || uri->host.empty() || uri->port.empty())
        fail(ErrorCode::BadInput, "Invalid bt-proxy {}", hiddenCredentials(proxy));
    int type = proxyType(*uri);
    pack.set_int(sp::proxy_type, type);
    pack.set_str(sp::proxy_hostname, uri->host);
    pack.set_int(sp::proxy_port, clamped(parseNonNegative(uri->port).value_or(0)));
    pack.set_str(sp::proxy_username, percentDecode(uri->user));
    pack.set_str(sp::proxy_password, percentDecode(uri->password));
    pack.set_bool(sp::proxy_hostnames, true);
    pack.set_bool(sp::proxy_peer_connections, true);
    pack.set_bool(sp::proxy_tracker_connections, true);
    return type;
}

constexpr std::pair<int, int> kFixedInts[] = {
    {sp::active_downloads, -1},
    {sp::active_seeds, -1},
    {sp::active_limit, -1},
    {sp::active_tracker_limit, -1},
    {sp::active_dht_limit, -1},
    {sp::active_lsd_limit, -1},
    {sp::max_concurrent_http_announces, 50},
    {sp::stop_tracker_timeout, 2},
    {sp::connection_speed, 30},
    {sp::max_out_request_queue, 500},
    {sp::max_allowed_in_request_queue, 2000},
    {sp::send_buffer_watermark, 512000},
    {sp::send_buffer_low_watermark, 10240},
    {sp::send_buffer_watermark_factor, 50},
    {sp::peer_turnover, 4},
    {sp::peer_turnover_cutoff, 90},
    {sp::peer_turnover_interval, 300},
    {sp::aio_threads, 10},
    {sp::file_pool_size, 100},
    {sp::max_queued_disk_bytes, 67108864},
    {sp::alert_queue_size, 16384},
};

constexpr std::pair<int, bool> kFixedBools[] = {
    {sp::announce_to_all_trackers, true},
    {sp::announce_to_all_tiers, false},
    {sp::validate_https_trackers, true},
    {sp::ssrf_mitigation, true},
    // A dead port listed beside a live one of the same address must not
    // hide it; the session's plugin bounds the connections per address.
    {sp::allow_multiple_connections_per_ip, true},
};

void applyFixedValues(sp& pack) {
    for (const auto& [name, value] : kFixedInts) pack.set_int(name, value);
    for (const auto& [name, value] : kFixedBools) pack.set_bool(name, value);
    pack.set_int(sp::hashing_threads, hashingThreads(std::thread::hardware_concurrency()));
    // The task and session read errors, port mappings, storage, state changes,
    // performance warnings and file progress; peer connections made and
    // closed go to the debug log. Nothing else is worth the queue.
    pack.set_int(sp::alert_mask, static_cast<int>(static_cast<std::uint32_t>(
                                     lt::alert_category::error | lt::alert_category::port_mapping |
                                     lt::alert_category::storage | lt::alert_category::status |
                                     lt::alert_category::performance_warning |
                                     lt::alert_category::file_progress | lt::alert_category::connect)));
}

}  // namespace

std::vector<std::string> listenInterfaces(const Options& options) {
    bool noIpv6 = options.getBool("disable-ipv6");
    std::vector<std::string> interfaces;
    for (const std::string& piece : split(options.get("bt-interface"), ',')) {
        std::string_view name = piece;
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        if (!noIpv6 || name.find(':') == std::string_view::npos) interfaces.emplace_back(name);
    }
    return interfaces;
}

int hashingThreads(unsigned processors) {
    return static_cast<int>(std::clamp(processors / 2, 1u, 4u));
}

lt::settings_pack makeSettings(const Options& options) {
    sp pack;
    std::string userAgent = options.get("bt-user-agent");
    if (userAgent.find_first_of("\r\n") != std::string::npos)
        fail(ErrorCode::BadInput, "bt-user-agent must not contain line breaks");
    std::string peerIdPrefix = options.get("bt-peer-id-prefix");
    if (peerIdPrefix.size() > 20) fail(ErrorCode::BadInput, "bt-peer-id-prefix must not exceed 20 bytes");

    std::string port = std::to_string(options.getInt("listen-port"));
    auto interfaces = listenInterfaces(options);
    std::vector<std::string> listen;
    for (const std::string& name : interfaces)
        listen.push_back((name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port);
    if (listen.empty()) {
        listen.push_back("0.0.0.0:" + port);
        if (!options.getBool("disable-ipv6")) listen.push_back("[::]:" + port);
    }
    pack.set_str(sp::listen_interfaces, join(listen, ","));
    if (!interfaces.empty()) pack.set_str(sp::outgoing_interfaces, join(interfaces, ","));
    pack.set_int(sp::max_retry_port_bind, 20);

    int proxy = applyProxy(pack, options);
    bool proxied = proxy != sp::none;
    pack.set_bool(sp::enable_dht, options.getBool("enable-dht") && proxy != sp::http &&
                                      proxy != sp::http_pw && proxy != sp::socks4);
    pack.set_bool(sp::enable_lsd, !proxied && options.getBool("bt-enable-lpd"));
    bool mapPorts = !proxied && options.getBool("bt-port-mapping");
    pack.set_bool(sp::enable_upnp, mapPorts);
    pack.set_bool(sp::enable_natpmp, mapPorts);

    std::string transport = options.get("bt-transport");
    bool tcp = transport != "utp";
    bool utp = transport != "tcp";
    pack.set_bool(sp::enable_incoming_tcp, tcp);
    pack.set_bool(sp::enable_outgoing_tcp, tcp);
    pack.set_bool(sp::enable_incoming_utp, utp);
    pack.set_bool(sp::enable_outgoing_utp, utp);
    pack.set_int(sp::mixed_mode_algorithm, sp::prefer_tcp);
    // libtorrent offers a uTP peer a receive window near 1 MiB, yet the
    // kernel's default UDP buffer holds fewer than a hundred full packets. A
    // sender's burst then loses hundreds in a row, and a libutp sender
    // (Transmission) resends them one per time-out, doubling it each time:
    // the download stalls. A buffer that holds the window loses none;
    // Transmission sizes its own UDP socket alike. libtorrent applies it to
    // TCP peers too, whose buffers then stop growing beyond it. 0 keeps the
    // system's own when uTP is off.
    pack.set_int(sp::recv_socket_buffer_size, utp ? kUtpReceiveBuffer : 0);

    std::string encryption = options.get("bt-encryption");
    int policy = encryption == "required"   ? sp::pe_forced
                 : encryption == "disabled" ? sp::pe_disabled
                                            : sp::pe_enabled;
    pack.set_int(sp::out_enc_policy, policy);
    pack.set_int(sp::in_enc_policy, policy);
    pack.set_int(sp::allowed_enc_level, sp::pe_both);
    pack.set_bool(sp::prefer_rc4, false);
    compat::setPreferEncryptedConnections(pack, encryption == "preferred");

    pack.set_str(sp::user_agent, userAgent);
    pack.set_str(sp::peer_fingerprint, peerIdPrefix);
    pack.set_str(sp::dht_bootstrap_nodes, options.get("bt-dht-bootstrap-nodes"));
    pack.set_bool(sp::anonymous_mode, options.getBool("bt-anonymous-mode"));
    if (auto ip = options.get("bt-external-ip"); !ip.empty()) pack.set_str(sp::announce_ip, ip);
    compat::setAnnouncePort(pack, clamped(options.getInt("bt-external-port")));
    pack.set_int(sp::connections_limit, clamped(options.getInt("bt-max-connections")));
    pack.set_int(sp::unchoke_slots_limit, clamped(options.getInt("bt-max-uploads")));
    pack.set_int(sp::upload_rate_limit, clamped(options.getInt("max-overall-upload-limit")));
    pack.set_int(sp::download_rate_limit, clamped(options.getInt("max-overall-download-limit")));
    pack.set_bool(sp::rate_limit_ip_overhead, options.getBool("bt-rate-limit-overhead"));

    std::string scope = options.get("bt-blocklist-scope");
    pack.set_bool(sp::apply_ip_filter_to_trackers, scope != "peers");
    compat::setApplyFilterToDht(pack, scope == "all");

    applyFixedValues(pack);
    return pack;
}

void applyPeerClasses(lt::session& session) {
    // By default peers on these networks are only in the local peer class,
    // which the overall limits do not reach; the local class keeps what it
    // grants besides (no unchoke slot taken).
    const auto global = std::uint32_t{1} << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const auto local = std::uint32_t{1} << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    struct Range {
        const char* first;
        const char* last;
        bool isLocal;
    };
    static constexpr Range kRanges[] = {
        {"0.0.0.0", "255.255.255.255", false},
        {"10.0.0.0", "10.255.255.255", true},
        {"172.16.0.0", "172.31.255.255", true},
        {"192.168.0.0", "192.168.255.255", true},
        {"169.254.0.0", "169.254.255.255", true},
        {"127.0.0.0", "127.255.255.255", true},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fd00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"::1", "::1", true},
    };
    lt::ip_filter filter;
    for (const Range& range : kRanges)
        filter.add_rule(lt::make_address(range.first), lt::make_address(range.last),
                        range.isLocal ? global | local : global);
    session.set_peer_class_filter(filter);
}

}  // namespace quarn::bt
