#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {
class Engine;
}

namespace quarn::net {

// Asks a UPnP Internet Gateway Device to forward ports to this host, renews
// the leases, reads the gateway's external address and removes the forwardings
// at stop. Event-loop thread only; its coroutines hold the shared `alive` flag
// and end quietly once the object is gone.
class PortMapper {
public:
    struct Gateway {
        std::string host;
        std::string port;
        std::string controlPath;
        std::string serviceType;
        std::string localAddress;
    };

    struct Mapping {
        std::int32_t protocol = 0;  // 0 TCP, 1 UDP
        std::uint16_t port = 0;
        bool mapped = false;
    };

    // Where discovery asks and how long the loop waits. A test points the
    // search at a unicast responder on loopback and shortens the waits; then
    // only the wildcard interface is used and no multicast is sent.
    struct Settings {
        std::optional<boost::asio::ip::udp::endpoint> searchTarget;
        std::chrono::milliseconds discoveryWindow{3000};
        std::chrono::milliseconds answerWindow{300};
        std::chrono::milliseconds noGatewayWait{600'000};
        std::chrono::milliseconds renewWait{1'800'000};
        std::chrono::milliseconds lostGatewayWait{60'000};
    };

    PortMapper(Engine& engine, std::string description);
    PortMapper(Engine& engine, std::string description, Settings settings);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    void add(std::int32_t protocol, std::uint16_t port);
    void stop(std::function<void()> completion);
    const std::string& status() const { return status_; }

    const std::vector<Mapping>& mappings() const { return mappings_; }
    const std::optional<Gateway>& gateway() const { return gateway_; }
    std::optional<boost::asio::ip::address_v4> externalAddress() const;

private:
    // A location with the address of the host that named it.
    using Answer = std::pair<std::string, boost::asio::ip::address_v4>;
    using Alive = std::shared_ptr<bool>;

    boost::asio::awaitable<void> run(Alive alive);
    boost::asio::awaitable<std::vector<Answer>> discover();
    boost::asio::awaitable<std::optional<Gateway>> fetchDescription(Answer answer);
    boost::asio::awaitable<std::pair<int, std::string>> soap(std::string action, std::string arguments);
    boost::asio::awaitable<void> addMapping(std::size_t index, Alive alive);
    boost::asio::awaitable<void> removeMappings(Alive alive, std::function<void()> completion);
    boost::asio::awaitable<void> wait(std::chrono::milliseconds duration);
    bool ended(const Alive& alive) const { return !*alive || stopping_; }

    Engine& engine_;
    std::string description_;
    Settings settings_;
    std::vector<Mapping> mappings_;
    std::optional<Gateway> gateway_;
    boost::asio::ip::address_v4 externalAddress_;
    bool externalKnown_ = false;
    std::string status_ = "discovering";
    boost::asio::steady_timer passTimer_;
    bool permanentLeasesOnly_ = false;
    bool running_ = false;
    bool stopping_ = false;
    Alive alive_;
};

// The pieces of the UPnP texts, open for tests.
struct HttpUrl {
    std::string host;
    std::string port;
    std::string path;
};
std::optional<HttpUrl> parseHttpUrl(std::string_view text);
// The trimmed text of the first element `name` (with or without a namespace
// prefix) at or after `from`, and the position of its closing "</"; a plain
// text search. No match gives an empty text and npos.
std::pair<std::string, std::size_t> elementText(std::string_view body, std::string_view name,
                                                std::size_t from = 0);
std::optional<PortMapper::Gateway> parseDescription(std::string_view body, std::string_view location,
                                                    const std::string& localAddress);
// The LOCATION values of one SSDP answer, in line order.
std::vector<std::string> ssdpLocations(std::string_view datagram);
// Whether the gateway's external address is itself a private or shared one.
bool isPrivateExternal(const boost::asio::ip::address_v4& address);

}  // namespace quarn::net
