/*
 * Forwards ports on a UPnP internet gateway. run(), started once by the first add(), sends SSDP
 * searches and fetches each answering device's description until one yields a WAN connection
 * service. It then adds every requested mapping with AddPortMapping, reads the external address,
 * and sleeps on passTimer_ before repeating to renew leases. add() cancels that sleep so a new
 * port is mapped at once, and stop() deletes what was mapped. These coroutines share mappings_,
 * gateway_ and status_ on the engine's io context. Each one checks the shared alive_ flag after
 * resuming, since the mapper may be destroyed while it is suspended.
 */
#include "net/PortMapper.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Text.h"

namespace quarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::address_v4;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Each target is sent on every search interface, so one pass sends three datagrams per interface.
constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
// Bounds on a gateway reply's header and body, enforced by the response parser.
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kBodyLimit = 1048576;

const char* protocolText(std::int32_t protocol) {
    return protocol == 1 ? "UDP" : "TCP";
}

// MX 2 lets devices delay their answer by up to two seconds. The ST line carries the search
// target, and a blank line ends the request.
std::string searchDatagram(std::string_view target) {
    std::string text =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
    text += target;
    text += "\r\n\r\n";
    return text;
}

std::optional<address_v4> dotted(std::string_view host) {
    boost::system::error_code error;
    auto address = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    return address;
}

// The answering host must be the one the URL names, so that an answer cannot
// send this program's requests to some other machine.
bool sameHost(std::string_view host, const address_v4& responder) {
    auto address = dotted(host);
    return address && *address == responder;
}

// Texts from the description go into a request line and headers as they are.
bool safeInRequest(std::string_view text, bool allowBlank) {
    // Rejects control bytes, DEL, quotes and angle brackets, and also spaces unless allowBlank is
    // set. Example: "/ctl/IPConn" passes, but a path holding a CR or a space does not.
    return std::none_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '<' || c == '>' || (!allowBlank && c == ' ');
    });
}

// Interfaces to send the search on: the wildcard first, then the host name's
// own IPv4 addresses in ascending order, loopback left out.
std::vector<address_v4> searchInterfaces(asio::io_context& io) {
    std::vector<address_v4> result{address_v4::any()};
    std::set<address_v4> own;
    tcp::resolver resolver(io);
    for (const auto& entry : resolver.resolve(asio::ip::host_name(), "")) {
        const auto address = entry.endpoint().address();
        if (!address.is_v4()) continue;
        const auto v4 = address.to_v4();
        // Addresses with a first octet of 127 are skipped; the set sorts the rest and drops
        // duplicates.
        if ((v4.to_uint() >> 24) == 127 || v4 == address_v4::any()) continue;
        own.insert(v4);
    }
    result.insert(result.end(), own.begin(), own.end());
    return result;
}

struct Exchange {
    int status = 0;
    std::string body;
};

// Sends one request over a fresh connection. The single expiry set on the stream bounds the
// connect, write and read together, but not the name resolution.
asio::awaitable<Exchange> exchange(std::string host, std::string port,
                                   http::request<http::string_body> request,
                                   std::chrono::milliseconds timeout, std::string* localAddress) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::tcp_stream stream(executor);
    stream.expires_after(timeout);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    // The local end of this connection is the address the gateway was reached from; it is later
    // sent as NewInternalClient.
    if (localAddress) *localAddress = stream.socket().local_endpoint().address().to_string();
    request.version(11);
    request.set(http::field::host, host + ":" + port);
    // Connection: close and the shutdown below make each exchange one-shot. Shutdown errors are
    // ignored because the reply has already been read.
    request.set(http::field::connection, "close");
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Any HTTP status is returned rather than thrown; only connection, timeout or parse failures
    // throw.
    co_return Exchange{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

// {0} is the action and names both the opening and the closing element; the arguments are inserted
// as given.
std::string soapBody(std::string_view action, std::string_view serviceType, std::string_view arguments) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} "
        "xmlns:u=\"{1}\">{2}</u:{0}>"
        "</s:Body></s:Envelope>\r\n",
        action, serviceType, arguments);
}

}  // namespace

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
    if (text.size() <= 7 || !istartsWith(text, "http://")) return std::nullopt;
    const std::string_view rest = text.substr(7);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    HttpUrl url;
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    url.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
    if (url.host.empty()) return std::nullopt;
    return url;
}

// Finds the first element called `name` at or after `from`, with or without a namespace prefix.
// The name must follow '<' or ':' and be followed by '>' or a space, so serviceTypeX does not
// match. Returns the trimmed text up to the next "</" together with that position, so callers can
// continue from there. When nothing is found it gives an empty text and npos.
std::pair<std::string, std::size_t> elementText(std::string_view body, std::string_view name,
                                                std::size_t from) {
    for (std::size_t at = body.find(name, from); at != std::string_view::npos; at = body.find(name, at + 1)) {
        if (at == 0 || (body[at - 1] != '<' && body[at - 1] != ':')) continue;
        const std::size_t after = at + name.size();
        if (after >= body.size() || (body[after] != '>' && body[after] != ' ')) continue;
        const std::size_t open = body.find('>', after);
        if (open == std::string_view::npos) break;
        const std::size_t close = body.find("</", open + 1);
        if (close == std::string_view::npos) break;
        return {std::string(trim(body.substr(open + 1, close - open - 1))), close};
    }
    return {std::string(), std::string_view::npos};
}

std::optional<PortMapper::Gateway> parseDescription(std::string_view body, std::string_view location,
                                                    const std::string& localAddress) {
    const auto base = parseHttpUrl(location);
    if (!base) return std::nullopt;
    // WANIPConnection is searched through all services first, so it wins over a WANPPPConnection
    // listed before it.
    for (std::string_view word : {"WANIPConnection:", "WANPPPConnection:"}) {
        std::size_t from = 0;
        while (true) {
            auto [type, typeEnd] = elementText(body, "serviceType", from);
            if (typeEnd == std::string_view::npos) break;
            from = typeEnd;
            if (type.find(word) == std::string::npos) continue;
            // The controlURL is taken from after the matching serviceType; a service without one
            // is passed over.
            auto [control, controlEnd] = elementText(body, "controlURL", typeEnd);
            if (control.empty()) continue;
            PortMapper::Gateway gateway;
            if (auto url = parseHttpUrl(control)) {
                gateway.host = url->host;
                gateway.port = url->port;
                gateway.controlPath = url->path;
            } else {
                // A relative control URL resolves against URLBase when the description has a
                // usable one, otherwise against the description's own location. A missing leading
                // slash is added.
                auto urlBase = parseHttpUrl(elementText(body, "URLBase").first);
                const HttpUrl& root = urlBase ? *urlBase : *base;
                gateway.host = root.host;
                gateway.port = root.port;
                gateway.controlPath = control.front() == '/' ? control : "/" + control;
            }
            gateway.serviceType = type;
            gateway.localAddress = localAddress;
            return gateway;
        }
    }
    return std::nullopt;
}

// Collects every Location header of the datagram, matching the name case-insensitively and
// trimming the value.
std::vector<std::string> ssdpLocations(std::string_view datagram) {
    std::vector<std::string> locations;
    for (const auto& line : split(datagram, '\n', true)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || !iequals(trim(line.substr(0, colon)), "location")) continue;
        locations.emplace_back(trim(std::string_view(line).substr(colon + 1)));
    }
    return locations;
}

// Checks four network prefixes by comparing the top `bits` bits. Example: with bits 8, 0x0A010203
// and 0x0A000000 both shift to 0x0A and match. When the external address falls in one of them,
// run() reports double-nat.
bool isPrivateExternal(const address_v4& address) {
    const std::uint32_t value = address.to_uint();
    auto within = [value](std::uint32_t network, int bits) {
        return (value >> (32 - bits)) == (network >> (32 - bits));
    };
    return within(0x0A000000, 8) || within(0x64400000, 10) || within(0xAC100000, 12) ||
           within(0xC0A80000, 16);
}

PortMapper::PortMapper(Engine& engine, std::string description)
    : PortMapper(engine, std::move(description), Settings()) {}

PortMapper::PortMapper(Engine& engine, std::string description, Settings settings)
    : engine_(engine),
      description_(std::move(description)),
      settings_(std::move(settings)),
      passTimer_(engine.io()),
      alive_(std::make_shared<bool>(true)) {}

// alive_ goes false first, so a coroutine woken by the cancel sees that the mapper is gone.
PortMapper::~PortMapper() {
    *alive_ = false;
    passTimer_.cancel();
}

// The address is known only after a GetExternalIPAddress reply held a parsable address other than
// 0.0.0.0.
std::optional<address_v4> PortMapper::externalAddress() const {
    if (!externalKnown_) return std::nullopt;
    return externalAddress_;
}

// Port 0 and ports added after stop() are ignored, and duplicate ports are not merged. The first
// add starts run(); later ones cut its wait short so the new mapping is tried on the next pass.
void PortMapper::add(std::int32_t protocol, std::uint16_t port) {
    if (port == 0 || stopping_) return;
    mappings_.push_back(Mapping{protocol, port, false});
    if (running_) {
        passTimer_.cancel();
        return;
    }
    running_ = true;
    // The completion handler logs a failure only while the mapper is alive.
    asio::co_spawn(engine_.io(), run(alive_), [alive = alive_](std::exception_ptr failure) {
        if (!failure || !*alive) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            log::debug("Port mapping stopped: {}", error.what());
        }
    });
}

void PortMapper::stop(std::function<void()> completion) {
    stopping_ = true;
    passTimer_.cancel();
    const bool anyMapped =
        std::any_of(mappings_.begin(), mappings_.end(), [](const Mapping& m) { return m.mapped; });
    // With nothing to delete, completion runs synchronously, before stop returns.
    if (!gateway_ || !anyMapped) {
        completion();
        return;
    }
    // Otherwise completion runs after the deletions, and not at all if the mapper is destroyed
    // first.
    asio::co_spawn(engine_.io(), removeMappings(alive_, std::move(completion)), asio::detached);
}

// A cancel only ends the wait early; redirect_error keeps it from throwing.
asio::awaitable<void> PortMapper::wait(std::chrono::milliseconds duration) {
    passTimer_.expires_after(duration);
    boost::system::error_code ignored;
    co_await passTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> PortMapper::run(Alive alive) {
    bool firstPass = true;
    // Each pass finds a gateway if there is none, maps every port, reads the external address,
    // sets status_ and then waits.
    while (!ended(alive)) {
        if (!gateway_) {
            status_ = "discovering";
            auto answers = co_await discover();
            if (ended(alive)) co_return;
            for (auto& answer : answers) {
                auto gateway = co_await fetchDescription(std::move(answer));
                if (ended(alive)) co_return;
                if (gateway) {
                    gateway_ = std::move(gateway);
                    log::info("Port mapping: UPnP gateway at {}:{}", gateway_->host, gateway_->port);
                    break;
                }
            }
        }
        if (!gateway_) {
            // This is logged only on the first pass, so repeated failed searches stay quiet.
            if (firstPass) log::info("Port mapping: no UPnP gateway answered");
            firstPass = false;
            status_ = "no-gateway";
            co_await wait(settings_.noGatewayWait);
            continue;
        }
        firstPass = false;
        // Indexed by position because add() may append to mappings_ while this loop is suspended;
        // ports appended that way are tried in the same pass.
        for (std::size_t i = 0; i < mappings_.size(); ++i) {
            co_await addMapping(i, alive);
            if (ended(alive)) co_return;
        }
        auto [code, body] = co_await soap("GetExternalIPAddress", "");
        if (ended(alive)) co_return;
        if (auto address = dotted(elementText(body, "NewExternalIPAddress").first);
            address && *address != address_v4::any()) {
            externalAddress_ = *address;
            externalKnown_ = true;
        }
        const bool allMapped =
            std::all_of(mappings_.begin(), mappings_.end(), [](const Mapping& m) { return m.mapped; });
        if (!allMapped)
            status_ = "failed";
        else
            status_ = externalKnown_ && isPrivateExternal(externalAddress_) ? "double-nat" : "mapped";
        // Any HTTP reply to GetExternalIPAddress keeps the gateway and renews after renewWait. No
        // reply at all drops the gateway, so the next pass discovers again.
        if (code != 0) {
            co_await wait(settings_.renewWait);
        } else {
            gateway_.reset();
            co_await wait(settings_.lostGatewayWait);
        }
    }
}

asio::awaitable<std::vector<PortMapper::Answer>> PortMapper::discover() {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the window timer's handler, which closes the socket to end the receive loop.
    auto socket = std::make_shared<udp::socket>(executor);
    socket->open(udp::v4());
    socket->bind(udp::endpoint(address_v4::any(), 0));

    const udp::endpoint target =
        settings_.searchTarget.value_or(udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 1900));
    // An explicit search target is searched only through the wildcard interface.
    const auto interfaces =
        settings_.searchTarget ? std::vector<address_v4>{address_v4::any()} : searchInterfaces(engine_.io());
    for (const auto& interface : interfaces) {
        boost::system::error_code ignored;
        // Option and send errors are ignored, so one unusable interface does not stop the search.
        socket->set_option(asio::ip::multicast::outbound_interface(interface), ignored);
        for (auto searchTarget : kSearchTargets)
            socket->send_to(asio::buffer(searchDatagram(searchTarget)), target, 0, ignored);
    }

    asio::steady_timer window(executor);
    auto armWindow = [&](std::chrono::milliseconds duration) {
        window.expires_after(duration);
        window.async_wait([socket](const boost::system::error_code& error) {
            if (error) return;
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    };
    // When the window ends the socket closes and the pending receive fails, which ends the loop
    // below.
    armWindow(settings_.discoveryWindow);
    // The mapper may be gone once the first receive resumes: nothing of it is
    // read from here on.
    const auto answerWindow = settings_.answerWindow;

    std::vector<Answer> answers;
    std::array<char, 2048> buffer;
    while (true) {
        udp::endpoint sender;
        boost::system::error_code error;
        const std::size_t n = co_await socket->async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        if (!sender.address().is_v4()) continue;
        for (auto& location : ssdpLocations(std::string_view(buffer.data(), n))) {
            // Each location is kept once, with the first host that answered with it.
            const bool known = std::any_of(answers.begin(), answers.end(),
                                           [&](const Answer& answer) { return answer.first == location; });
            if (!known) answers.emplace_back(std::move(location), sender.address().to_v4());
            // Each answer cuts the remaining window down to answerWindow when more time is left.
            // Example: with discoveryWindow 3 s and answerWindow 500 ms, an answer at 1 s closes
            // the window at 1.5 s.
            if (window.expiry() - std::chrono::steady_clock::now() > answerWindow) armWindow(answerWindow);
        }
    }
    // The loop may end on an error other than the close, so the cancel stops the timer's handler
    // from running later.
    window.cancel();
    co_return answers;
}

asio::awaitable<std::optional<PortMapper::Gateway>> PortMapper::fetchDescription(Answer answer) {
    const auto& [location, responder] = answer;
    const auto url = parseHttpUrl(location);
    if (!url) co_return std::nullopt;
    // Both the description URL and the control URL must name the responder's own address in dotted
    // form; a host name never passes.
    if (!sameHost(url->host, responder)) {
        log::debug("Port mapping: {} names another host than {}, which answered", location,
                   responder.to_string());
        co_return std::nullopt;
    }
    Exchange reply;
    std::string localAddress;
    try {
        http::request<http::string_body> request(http::verb::get, url->path, 11);
        reply = co_await exchange(url->host, url->port, std::move(request), std::chrono::milliseconds(3000),
                                  &localAddress);
    } catch (const std::exception& error) {
        log::debug("Port mapping: cannot read {}: {}", location, error.what());
        co_return std::nullopt;
    }
    auto gateway = parseDescription(reply.body, location, localAddress);
    if (!gateway) co_return std::nullopt;
    if (!sameHost(gateway->host, responder)) {
        log::debug("Port mapping: the control URL of {} names another host", location);
        co_return std::nullopt;
    }
    // The control path may not contain spaces. The service type may, as it goes inside the quoted
    // SOAPAction header.
    if (!safeInRequest(gateway->controlPath, false) || !safeInRequest(gateway->serviceType, true)) {
        log::debug("Port mapping: {} describes an unusable control URL or service type", location);
        co_return std::nullopt;
    }
    co_return gateway;
}

asio::awaitable<std::pair<int, std::string>> PortMapper::soap(std::string action, std::string arguments) {
    // Status 0 means no answer: either no gateway is known or the exchange threw.
    if (!gateway_) co_return std::pair<int, std::string>{0, {}};
    // A copy, so the request does not depend on gateway_ while the exchange is suspended.
    const Gateway gateway = *gateway_;
    http::request<http::string_body> request(http::verb::post, gateway.controlPath, 11);
    request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    request.set("SOAPAction", "\"" + gateway.serviceType + "#" + action + "\"");
    request.body() = soapBody(action, gateway.serviceType, arguments);
    // Uses a shorter timeout once stopping, so that deleting mappings holds up the stop for less
    // time.
    const auto timeout = std::chrono::milliseconds(stopping_ ? 1500 : 3000);
    try {
        auto reply = co_await exchange(gateway.host, gateway.port, std::move(request), timeout, nullptr);
        co_return std::pair<int, std::string>{reply.status, std::move(reply.body)};
    } catch (const std::exception& error) {
        log::debug("Port mapping: {} failed: {}", action, error.what());
    }
    co_return std::pair<int, std::string>{0, {}};
}

asio::awaitable<void> PortMapper::addMapping(std::size_t index, Alive alive) {
    bool repeated = false;
    while (true) {
        // A copy taken before the exchange. Afterwards the entry is read again by index, because
        // add() may have grown mappings_ and moved its elements.
        const Mapping mapping = mappings_[index];
        const std::string arguments = fmt::format(
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort><NewProtocol>{1}</"
            "NewProtocol>"
            "<NewInternalPort>{0}</NewInternalPort><NewInternalClient>{2}</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>{3}</NewPortMappingDescription>"
            "<NewLeaseDuration>{4}</NewLeaseDuration>",
            mapping.port, protocolText(mapping.protocol), gateway_->localAddress, description_,
            permanentLeasesOnly_ ? 0 : 3600);
        auto [code, body] = co_await soap("AddPortMapping", arguments);
        // The mapper may be gone after the suspension, and nothing of it is touched then.
        if (!*alive) co_return;
        Mapping& current = mappings_[index];
        if (code == 200) {
            if (!current.mapped)
                log::info("Port mapping: {} port {} forwarded", protocolText(current.protocol), current.port);
            current.mapped = true;
            co_return;
        }
        const std::string errorCode = elementText(body, "errorCode").first;
        // Error 725 switches this request and every later one to lease 0 and retries once; no
        // retry is made while stopping.
        if (errorCode == "725" && !permanentLeasesOnly_ && !repeated) {
            permanentLeasesOnly_ = true;
            repeated = true;
            if (stopping_) co_return;
            continue;
        }
        std::string reason;
        if (code == 0)
            reason = "no answer";
        else if (errorCode == "718")
            reason = "taken by another device";
        else if (!errorCode.empty())
            reason = "UPnP error " + errorCode;
        else
            reason = "HTTP " + std::to_string(code);
        // A failed renewal clears mapped, so stop() will not try to delete the port and run() sets
        // status_ to failed.
        current.mapped = false;
        log::info("Port mapping: {} port {} not forwarded ({})", protocolText(current.protocol), current.port,
                  reason);
        co_return;
    }
}

// Deletes only the mappings marked mapped, one at a time. Each entry is cleared after its request
// whatever the reply, and nothing is retried.
asio::awaitable<void> PortMapper::removeMappings(Alive alive, std::function<void()> completion) {
    try {
        for (std::size_t i = 0; i < mappings_.size(); ++i) {
            if (!mappings_[i].mapped) continue;
            const Mapping mapping = mappings_[i];
            co_await soap("DeletePortMapping",
                          fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
                                      "<NewProtocol>{}</NewProtocol>",
                                      mapping.port, protocolText(mapping.protocol)));
            if (!*alive) co_return;
            mappings_[i].mapped = false;
        }
    } catch (const std::exception&) {
    }
    // completion runs only while the mapper exists, even when the loop ended in an exception.
    if (*alive) completion();
}

}  // namespace quarn::net
