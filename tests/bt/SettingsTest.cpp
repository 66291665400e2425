#include <gtest/gtest.h>

#include <libtorrent/alert.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <string>
#include <variant>
#include <vector>

#include "bt/Settings.h"
#include "core/Error.h"
#include "core/Options.h"

namespace quarn {
namespace {

using sp = lt::settings_pack;
using Value = std::variant<int, bool, std::string>;

struct Expect {
    int setting;
    Value value;
};

Options optionsOf(const OptionPairs& pairs) {
    Options options;
    for (const auto& [name, value] : pairs) options.set(name, value);
    return options;
}

Value readBack(const sp& pack, int setting) {
    switch (setting & sp::type_mask) {
        case sp::string_type_base:
            return pack.get_str(setting);
        case sp::bool_type_base:
            return pack.get_bool(setting);
        default:
            return pack.get_int(setting);
    }
}

std::string show(const Value& value) {
    return std::visit(
        [](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                return "\"" + v + "\"";
            } else {
                return std::to_string(v);
            }
        },
        value);
}

TEST(Settings, OptionsBecomeSessionSettings) {
    struct Case {
        const char* name;
        OptionPairs options;
        std::vector<Expect> expected;
    };
    const Case cases[] = {
        {"defaults",
         {},
         {{sp::listen_interfaces, "0.0.0.0:6881,[::]:6881"},
          {sp::proxy_type, int{sp::none}},
          {sp::enable_dht, true},
          {sp::enable_lsd, true},
          {sp::enable_upnp, true},
          {sp::enable_natpmp, true},
          {sp::enable_incoming_tcp, true},
          {sp::enable_outgoing_utp, true},
          {sp::recv_socket_buffer_size, 4 * 1024 * 1024},
          {sp::out_enc_policy, int{sp::pe_enabled}},
          {sp::in_enc_policy, int{sp::pe_enabled}},
          {sp::allowed_enc_level, int{sp::pe_both}},
          {sp::apply_ip_filter_to_trackers, false},
          {sp::user_agent, Options().get("bt-user-agent")},
          {sp::peer_fingerprint, Options().get("bt-peer-id-prefix")},
          {sp::max_retry_port_bind, 20},
          {sp::connections_limit, 500},
          {sp::unchoke_slots_limit, 20},
          {sp::active_limit, -1},
          {sp::alert_mask, 0x20026d},
          {sp::validate_https_trackers, true},
          {sp::ssrf_mitigation, true}}},
        {"no IPv6", {{"disable-ipv6", "true"}}, {{sp::listen_interfaces, "0.0.0.0:6881"}}},
        {"interfaces",
         {{"bt-interface", "eth0, [::1]"}},
         {{sp::listen_interfaces, "eth0:6881,[::1]:6881"}, {sp::outgoing_interfaces, "eth0,::1"}}},
        {"interfaces without IPv6",
         {{"bt-interface", "eth0, [::1]"}, {"disable-ipv6", "true"}, {"listen-port", "7000"}},
         {{sp::listen_interfaces, "eth0:7000"}, {sp::outgoing_interfaces, "eth0"}}},
        {"SOCKS5 with a password",
         {{"bt-proxy", "socks5://me:p%40ss@127.0.0.1:1080"}, {"enable-dht", "false"}},
         {{sp::proxy_type, int{sp::socks5_pw}},
          {sp::proxy_hostname, "127.0.0.1"},
          {sp::proxy_port, 1080},
          {sp::proxy_username, "me"},
          {sp::proxy_password, "p@ss"},
          {sp::proxy_hostnames, true},
          {sp::proxy_peer_connections, true},
          {sp::proxy_tracker_connections, true},
          {sp::enable_dht, false},
          {sp::enable_lsd, false},
          {sp::enable_upnp, false},
          {sp::enable_natpmp, false}}},
        {"SOCKS5 keeps the DHT",
         {{"bt-proxy", "socks5h://127.0.0.1:1080"}},
         {{sp::proxy_type, int{sp::socks5}}, {sp::enable_dht, true}}},
        {"HTTP proxy",
         {{"bt-proxy", "http://127.0.0.1:3128"}},
         {{sp::proxy_type, int{sp::http}}, {sp::proxy_port, 3128}, {sp::enable_dht, false}}},
        {"HTTP proxy with a user",
         {{"bt-proxy", "http://u:p@127.0.0.1:3128"}},
         {{sp::proxy_type, int{sp::http_pw}}, {sp::enable_dht, false}}},
        {"SOCKS4 proxy",
         {{"bt-proxy", "socks4://127.0.0.1:1080"}},
         {{sp::proxy_type, int{sp::socks4}}, {sp::enable_dht, false}}},
        {"uTP only",
         {{"bt-transport", "utp"}},
         {{sp::enable_incoming_tcp, false},
          {sp::enable_outgoing_tcp, false},
          {sp::enable_incoming_utp, true},
          {sp::enable_outgoing_utp, true},
          {sp::mixed_mode_algorithm, int{sp::prefer_tcp}},
          {sp::recv_socket_buffer_size, 4 * 1024 * 1024}}},
        {"TCP only",
         {{"bt-transport", "tcp"}},
         {{sp::enable_incoming_tcp, true},
          {sp::enable_outgoing_utp, false},
          {sp::enable_incoming_utp, false},
          {sp::recv_socket_buffer_size, 0}}},
        {"encryption required",
         {{"bt-encryption", "required"}},
         {{sp::out_enc_policy, int{sp::pe_forced}},
          {sp::in_enc_policy, int{sp::pe_forced}},
          {sp::prefer_rc4, false}}},
        {"encryption disabled",
         {{"bt-encryption", "disabled"}},
         {{sp::out_enc_policy, int{sp::pe_disabled}}, {sp::in_enc_policy, int{sp::pe_disabled}}}},
        {"trackers filtered",
         {{"bt-blocklist-scope", "peers-and-trackers"}},
         {{sp::apply_ip_filter_to_trackers, true}}},
        {"everything filtered", {{"bt-blocklist-scope", "all"}}, {{sp::apply_ip_filter_to_trackers, true}}},
        {"limits and identity",
         {{"bt-max-connections", "65535"},
          {"max-overall-upload-limit", "1M"},
          {"max-overall-download-limit", "5000"},
          {"bt-external-ip", "192.0.2.7"},
          {"bt-anonymous-mode", "true"},
          {"bt-rate-limit-overhead", "true"},
          {"enable-dht", "false"},
          {"bt-enable-lpd", "false"},
          {"bt-port-mapping", "false"},
          {"bt-dht-bootstrap-nodes", "127.0.0.1:6881"}},
         {{sp::connections_limit, 65535},
          {sp::upload_rate_limit, 1048576},
          {sp::download_rate_limit, 5000},
          {sp::announce_ip, "192.0.2.7"},
          {sp::anonymous_mode, true},
          {sp::rate_limit_ip_overhead, true},
          {sp::enable_dht, false},
          {sp::enable_lsd, false},
          {sp::enable_upnp, false},
          {sp::enable_natpmp, false},
          {sp::dht_bootstrap_nodes, "127.0.0.1:6881"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pack = bt::makeSettings(optionsOf(c.options));
        for (const auto& e : c.expected) {
            SCOPED_TRACE(lt::name_for_setting(e.setting));
            EXPECT_TRUE(pack.has_val(e.setting));
            EXPECT_EQ(show(readBack(pack, e.setting)), show(e.value));
        }
    }
}

TEST(Settings, LeavesUnnamedSettingsAlone) {
    auto pack = bt::makeSettings(Options());
    EXPECT_FALSE(pack.has_val(sp::outgoing_interfaces));
    EXPECT_FALSE(pack.has_val(sp::announce_ip));
    EXPECT_FALSE(pack.has_val(sp::proxy_hostname));
    EXPECT_FALSE(pack.has_val(sp::cache_size_volatile));
}

TEST(Settings, RefusesValuesLibtorrentMustNotSee) {
    struct Case {
        OptionPairs options;
        const char* message;
    };
    const Case cases[] = {
        {{{"bt-user-agent", "agent\r\nX-Injected: 1"}}, "bt-user-agent must not contain line breaks"},
        {{{"bt-user-agent", "agent\n"}}, "bt-user-agent must not contain line breaks"},
        {{{"bt-peer-id-prefix", "-ABCDEFGHIJKLMNOPQRS-"}}, "bt-peer-id-prefix must not exceed 20 bytes"},
        {{{"bt-proxy", "ftp://127.0.0.1:21"}}, "bt-proxy must use http, socks4 or socks5"},
        {{{"bt-proxy", "https://127.0.0.1:443"}}, "bt-proxy must use http, socks4 or socks5"},
        {{{"bt-proxy", "not a proxy"}}, "Invalid bt-proxy not a proxy"},
        {{{"bt-proxy", "socks5://user:secret@:1080"}}, "Invalid bt-proxy socks5://:1080"},
        {{{"bt-proxy", "user:secret@127.0.0.1:1080"}}, "Invalid bt-proxy 127.0.0.1:1080"},
        {{{"bt-proxy", "socks5://user:se@cret@127.0.0.1"}}, "Invalid bt-proxy socks5://127.0.0.1/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            bt::makeSettings(optionsOf(c.options));
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    Options twentyBytes = optionsOf({{"bt-peer-id-prefix", "-ABCDEFGHIJKLMNOPQR-"}});
    EXPECT_EQ(bt::makeSettings(twentyBytes).get_str(sp::peer_fingerprint), "-ABCDEFGHIJKLMNOPQR-");
}

// libtorrent leaves peers on loopback and private networks out of the global
// class, which carries the overall limits; they go into both classes here.
TEST(Settings, OverallLimitsReachLocalPeers) {
    lt::settings_pack pack;
    for (auto name : {sp::enable_dht, sp::enable_lsd, sp::enable_upnp, sp::enable_natpmp})
        pack.set_bool(name, false);
    pack.set_str(sp::listen_interfaces, "127.0.0.1:0");
    lt::session session(lt::session_params(std::move(pack)));
    bt::applyPeerClasses(session);
    const auto filter = session.get_peer_class_filter();
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const std::uint32_t local = 1u << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"127.0.0.1", global | local},   {"10.1.2.3", global | local},    {"172.20.0.1", global | local},
        {"192.168.1.9", global | local}, {"169.254.3.4", global | local}, {"::1", global | local},
        {"fd12::1", global | local},     {"fe80::1", global | local},     {"198.51.100.7", global},
        {"2001:db8::1", global},
    };
    for (const auto& [address, classes] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(filter.access(lt::make_address(address)), classes);
    }
}

TEST(Settings, HashingThreadsFollowTheProcessors) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1},
                                              {4, 2}, {7, 3}, {8, 4}, {64, 4}};
    for (const auto& [processors, threads] : cases) {
        SCOPED_TRACE(processors);
        EXPECT_EQ(bt::hashingThreads(processors), threads);
    }
}

}  // namespace
}  // namespace quarn
