#include "rpc/Server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <list>
#include <optional>
#include <set>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Text.h"
#include "http/AddressGuard.h"
#include "rpc/Dispatcher.h"
#include "rpc/Socket.h"
#include "rpc/XmlRpc.h"

namespace quarn::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using namespace std::chrono_literals;

namespace {

constexpr auto requestDeadline = 120s;
// Client connections the service keeps open at most; a quarter of what the
// descriptor limit leaves beside the download claims' lock files when that
// is lower, so downloads keep their descriptors.
constexpr std::size_t connectionCap = 512;
// How long the accept loop rests when the process is out of descriptors,
// unless a connection closes first.
constexpr auto descriptorPause = 1s;
// How long a WebSocket client may leave more than Socket::queueMark bytes unread.
constexpr auto socketStallLimit = 15s;

// The service may keep many connections and files open: take the whole
// descriptor allowance the system grants this process.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connectionCap;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return connectionCap;
    const std::size_t left = limit.rlim_cur - claimDescriptorShare(limit.rlim_cur);
    return std::max<std::size_t>(1, std::min<std::size_t>(connectionCap, left / 4));
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

// Commands that the program starts must not inherit the listeners or the
// connections. Sockets are made on the event-loop thread, where the commands
// are started too, so nothing can be started in between.
void closeOnExec(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

std::string_view field(const Request& request, http::field name) {
    return view(request[name]);
}

// The host part of a Host header: "[::1]:6800" gives "::1", "localhost:6800" "localhost".
std::string_view hostName(std::string_view host) {
    if (host.starts_with('[')) {
        auto end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(1, end - 1);
    }
    return host.substr(0, host.find(':'));
}

bool isLoopbackName(std::string_view host) {
    std::string_view name = hostName(host);
    if (iequals(name, "localhost")) return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(name), ec);
    return !ec && address.is_loopback();
}

// Hands the reply of the dispatcher to the waiting coroutine. A reply made
// within the call is taken without suspending, so the response is written
// before anything queued meanwhile runs: a shutdown that stops the event loop
// must not swallow its own "OK". A later reply (an asynchronous method)
// cancels the slot's timer, which resumes the coroutine through the event
// loop. No lambda with captures sits inside the co_await: g++ 12 destroys
// such captures twice.
template <typename Start>
awaitable<std::string> awaitReply(asio::io_context& io, Start start) {
    struct Slot {
        explicit Slot(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
        std::optional<std::string> reply;
        asio::steady_timer wake;
    };
    auto slot = std::make_shared<Slot>(io);
    start([slot](std::string reply) {
        if (slot->reply) return;
        slot->reply = std::move(reply);
        slot->wake.cancel();
    });
    while (!slot->reply) {
        boost::system::error_code ec;
        co_await slot->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return std::move(*slot->reply);
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& io, const Options& options, Dispatcher& dispatcher)
        : io(io), options(options), dispatcher(dispatcher) {}

    asio::io_context& io;
    const Options& options;
    Dispatcher& dispatcher;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::set<std::shared_ptr<Socket>> sockets;
    bool stopping = false;
    bool loopbackOnly = true;
    // The ports announced to the downloads' address guard while listening.
    std::vector<unsigned short> guardedPorts;

    // Every open client connection, oldest first. An idle one waits for its
    // next HTTP request and may be closed to make room for a new client.
    struct Client {
        std::function<void()> close;
        bool idle = true;
        // A WebSocket session that has not shown the secret yet: evictable
        // like an idle client, and only so many of them at once.
        bool tokenlessSocket = false;
    };
    std::list<std::shared_ptr<Client>> clients;
    std::size_t maxClients = connectionCap;
    // The pauses of accept loops waiting for a descriptor; a closing client ends them.
    std::set<asio::steady_timer*> pauses;

    std::shared_ptr<Client> addClient(std::function<void()> close);
    void removeClient(const std::shared_ptr<Client>& client);
    bool closeOldestIdle();
    void makeRoomForTokenlessSocket();

    static awaitable<void> acceptLoop(std::shared_ptr<State> self, tcp::acceptor& acceptor);
    static awaitable<void> serveConnection(std::shared_ptr<State> self, tcp::socket socket);
    static awaitable<Response> handleHttp(std::shared_ptr<State> self, const Request& request);
    static awaitable<void> rejectTooLarge(beast::tcp_stream& stream);
    awaitable<std::string> dispatch(std::string text);
    static awaitable<void> serveSocket(std::shared_ptr<State> self, std::shared_ptr<Client> client,
                                       tcp::socket socket, Request request);
    static awaitable<Response> handleXml(std::shared_ptr<State> self, const Request& request,
                                         Response response);
    awaitable<std::optional<std::string>> dispatchXml(const std::string& text);

    void addHeaders(Response& response) const;
    bool admits(const Request& request) const;
    std::string refuseOverGet(const std::string& text) const;
};

Server::Server(asio::io_context& io, const Options& globalOptions, Dispatcher& dispatcher)
    : state(std::make_shared<State>(io, globalOptions, dispatcher)) {}

Server::~Server() {
    stop();
}

void Server::start() {
    const auto port = static_cast<unsigned short>(state->options.getInt("rpc-listen-port"));
    const bool all = state->options.getBool("rpc-listen-all");
    if (all && state->options.get("rpc-secret").empty())
        throw Error(ErrorCode::BadInput, "RPC: --rpc-listen-all requires --rpc-secret");
    state->loopbackOnly = !all;

    const asio::ip::address addresses[] = {all ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v4::loopback()),
                                           all ? asio::ip::address(asio::ip::address_v6::any())
                                               : asio::ip::address(asio::ip::address_v6::loopback())};
    state->maxClients = raiseDescriptorLimit();
    std::string failure;
    std::vector<std::string> failures;
    for (const auto& address : addresses) {
        auto acceptor = std::make_unique<tcp::acceptor>(state->io);
        tcp::endpoint endpoint(address, port);
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) closeOnExec(acceptor->native_handle());
        if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        // Without it a quick restart finds the port still held by the last
        // run's closing connections; Linux never lets two live listeners share it.
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        // Another program on one of the addresses would answer the calls meant for this one.
        if (ec == boost::system::errc::address_in_use)
            quarn::fail(ErrorCode::Failed, "RPC: cannot listen on port {}: {} ({})", port, ec.message(),
                        address.to_string());
        if (ec) {
            failure = fmt::format("{} ({})", ec.message(), address.to_string());
            failures.push_back(failure);
            continue;
        }
        log::notice("RPC: listening on {} port {}", address.to_string(), port);
        // Downloads must never reach this listener, whatever a server sends them to.
        const unsigned short bound = acceptor->local_endpoint(ec).port();
        state->guardedPorts.push_back(ec ? port : bound);
        quarn::http::addRpcListenPort(state->guardedPorts.back());
        asio::co_spawn(state->io, State::acceptLoop(state, *acceptor), asio::detached);
        state->acceptors.push_back(std::move(acceptor));
    }
    if (state->acceptors.empty())
        quarn::fail(ErrorCode::Failed, "RPC: cannot listen on port {}: {}", port, failure);
    // An address this machine lacks (no IPv6) is no other program's: one listener is enough then.
    for (const auto& text : failures) log::notice("RPC: not listening on port {}: {}", port, text);
}

void Server::stop() {
    state->stopping = true;
    for (auto port : state->guardedPorts) quarn::http::removeRpcListenPort(port);
    state->guardedPorts.clear();
    boost::system::error_code ignored;
    for (auto& acceptor : state->acceptors) acceptor->close(ignored);
    for (const auto& socket : state->sockets) beast::get_lowest_layer(socket->stream).socket().close(ignored);
    state->sockets.clear();
    for (auto* pause : state->pauses) pause->cancel();
}

void Server::notify(std::string_view method, std::string_view gid) {
    if (state->sockets.empty()) return;
    Json params = Json::object();
    params["gid"] = gid;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = Json::array({std::move(params)});
    const std::string text = toJsonText(message);
    for (const auto& socket : state->sockets) socket->send(text);
}

std::shared_ptr<Server::State::Client> Server::State::addClient(std::function<void()> close) {
    auto client = std::make_shared<Client>();
    client->close = std::move(close);
    clients.push_back(client);
    return client;
}

void Server::State::removeClient(const std::shared_ptr<Client>& client) {
    clients.remove(client);
    for (auto* pause : pauses) pause->cancel();
}

bool Server::State::closeOldestIdle() {
    auto oldest =
        std::find_if(clients.begin(), clients.end(), [](const auto& client) { return client->idle; });
    if (oldest == clients.end()) return false;
    auto client = *oldest;
    clients.erase(oldest);
    client->close();
    return true;
}

// Sessions that never show the secret could otherwise hold every slot and
// shut out the secret's holder: past half the slots the oldest one goes.
void Server::State::makeRoomForTokenlessSocket() {
    const std::size_t cap = std::max<std::size_t>(1, maxClients / 2);
    std::size_t count = 0;
    for (const auto& client : clients) count += client->tokenlessSocket;
    if (count < cap) return;
    auto oldest = std::find_if(clients.begin(), clients.end(),
                               [](const auto& client) { return client->tokenlessSocket; });
    auto client = *oldest;
    clients.erase(oldest);
    client->close();
}

awaitable<void> Server::State::acceptLoop(std::shared_ptr<State> self, tcp::acceptor& acceptor) {
    bool warned = false;
    asio::steady_timer pause(self->io);
    self->pauses.insert(&pause);
    struct Unregister {
        State& state;
        asio::steady_timer* pause;
        ~Unregister() { state.pauses.erase(pause); }
    } unregister{*self, &pause};
    while (!self->stopping) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (self->stopping || ec == asio::error::operation_aborted) co_return;
            if (outOfDescriptors(ec)) {
                // Retrying at once would spin: the kernel refuses every accept,
                // even with nothing waiting, until a descriptor is free again.
                if (!warned) log::warn("RPC: out of file descriptors; new connections wait");
                warned = true;
                pause.expires_after(descriptorPause);
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            continue;
        }
        warned = false;
        closeOnExec(socket.native_handle());
        if (self->clients.size() >= self->maxClients && !self->closeOldestIdle()) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(self->io, serveConnection(self, std::move(socket)), asio::detached);
    }
}

awaitable<void> Server::State::serveConnection(std::shared_ptr<State> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto client = self->addClient([&stream] {
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    });
    struct Leave {
        State& state;
        std::shared_ptr<Client>& client;
        ~Leave() { state.removeClient(client); }
    } leave{*self, client};
    beast::flat_buffer buffer;
    const auto limit = static_cast<std::uint64_t>(self->options.getInt("rpc-max-request-size"));
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8192);
        parser.body_limit(limit);
        stream.expires_after(requestDeadline);
        boost::system::error_code ec;
        client->idle = true;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        client->idle = false;
        if (ec == http::error::body_limit) {
            co_await rejectTooLarge(stream);
            break;
        }
        if (ec || self->stopping) break;
        Request request = parser.release();
        if (websocket::is_upgrade(request) && self->admits(request)) {
            stream.expires_never();
            co_await serveSocket(self, client, stream.release_socket(), std::move(request));
            co_return;
        }
        Response response = co_await handleHttp(self, request);
        stream.expires_after(requestDeadline);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        if (ec || !response.keep_alive()) break;
    }
    stream.close();
}

awaitable<void> Server::State::rejectTooLarge(beast::tcp_stream& stream) {
    Response response{http::status::payload_too_large, 11};
    response.set(http::field::connection, "close");
    response.body() = "Request too large; see --rpc-max-request-size.";
    response.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Closing with unread data would reset the connection and could destroy
    // the response before the client has read it.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(5s);
    std::vector<char> sink(65536);
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
}

void Server::State::addHeaders(Response& response) const {
    response.set(http::field::server, "tovrell");
    if (options.getBool("rpc-allow-origin-all")) response.set(http::field::access_control_allow_origin, "*");
}

// A web page of another site must not drive the service through its
// visitor's browser, and while only loopback listens, a Host that is no
// loopback name means a DNS name that was rebound onto this machine.
// Browsers send no Origin when a page loads the GET form as a script or
// image, but they do name such a request "cross-site" or "same-site".
bool Server::State::admits(const Request& request) const {
    std::string_view host = field(request, http::field::host);
    if (loopbackOnly && !host.empty() && !isLoopbackName(host)) return false;
    if (options.getBool("rpc-allow-origin-all")) return true;
    std::string_view site = view(request["Sec-Fetch-Site"]);
    if (iequals(site, "cross-site") || iequals(site, "same-site")) return false;
    std::string_view origin = field(request, http::field::origin);
    return origin.empty() || iequals(origin, fmt::format("http://{}", host));
}

// Any local program, and a download sent here by a server, can make a GET
// that carries neither Origin nor Sec-Fetch-Site. Without a secret such a
// request may only read; a "system.multicall" is judged by its entries.
std::string Server::State::refuseOverGet(const std::string& text) const {
    if (!options.get("rpc-secret").empty()) return {};
    auto request = parseJson(text);
    if (!request || !request->is_object()) return {};
    auto nameOf = [](const Json& value) -> std::string {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    const std::string method = request->contains("method") ? nameOf((*request)["method"]) : "";
    std::vector<std::string> names{method};
    if (method == "system.multicall" && request->contains("params")) {
        const Json& params = (*request)["params"];
        // The dispatcher takes a leading token out before it reads the calls.
        std::size_t first = 0;
        if (params.is_array() && !params.empty() && params[0].is_string() &&
            params[0].get<std::string>().starts_with("token:"))
            first = 1;
        if (params.is_array() && params.size() > first && params[first].is_array())
            for (const auto& entry : params[first])
                if (entry.is_object() && entry.contains("methodName"))
                    names.push_back(nameOf(entry["methodName"]));
    }
    for (const auto& name : names) {
        if (name.empty() || name == "system.multicall" || changesNothing(name)) continue;
        log::info("RPC: refused {} over GET without --rpc-secret", printable(name));
        Json id = request->contains("id") ? (*request)["id"] : Json();
        return toJsonText(errorResponse(
            id, 1,
            fmt::format("{} cannot be called over GET without --rpc-secret; use POST or WebSocket", name)));
    }
    return {};
}

awaitable<Response> Server::State::handleHttp(std::shared_ptr<State> self, const Request& request) {
    Response response{http::status::ok, request.version()};
    self->addHeaders(response);
    response.keep_alive(request.keep_alive());

    const std::string_view target = view(request.target());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = request.method();
    if (!self->admits(request)) {
        response.result(http::status::forbidden);
    } else if ((path == "/jsonrpc" || path == "/rpc") && method == http::verb::options) {
        response.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
        response.set(http::field::access_control_allow_headers,
                     request[http::field::access_control_request_headers]);
        response.set(http::field::access_control_max_age, "1728000");
    } else if (path == "/jsonrpc" && (method == http::verb::post || method == http::verb::get)) {
        // g++ 12 destroys a temporary of a conditional inside co_await twice.
        std::string text = method == http::verb::post ? request.body() : queryToRequest(target);
        std::string reply;
        if (method == http::verb::get) reply = self->refuseOverGet(text);
        if (reply.empty()) reply = co_await self->dispatch(std::move(text));
        // Notifications alone: JSON-RPC asks for no answer, and client libraries
        // take only 200 as a delivered call, so it is 200 with nothing in it.
        if (!reply.empty()) {
            response.body() = std::move(reply);
            response.set(http::field::content_type, "application/json-rpc");
        }
    } else if (path == "/jsonrpc") {
        response.result(http::status::method_not_allowed);
    } else if (path == "/rpc") {
        response = co_await handleXml(self, request, std::move(response));
    } else {
        response.result(http::status::not_found);
    }
    response.prepare_payload();
    co_return response;
}

awaitable<Response> Server::State::handleXml(std::shared_ptr<State> self, const Request& request,
                                             Response response) {
    if (request.method() != http::verb::post) {
        response.result(http::status::method_not_allowed);
        co_return response;
    }
    if (auto reply = co_await self->dispatchXml(request.body())) {
        response.set(http::field::content_type, "text/xml");
        response.body() = std::move(*reply);
    } else {
        response.result(http::status::bad_request);
    }
    co_return response;
}

awaitable<std::string> Server::State::dispatch(std::string text) {
    co_return co_await awaitReply(
        io, [&](std::function<void(std::string)> done) { dispatcher.handle(text, std::move(done)); });
}

awaitable<std::optional<std::string>> Server::State::dispatchXml(const std::string& text) {
    Json request;
    try {
        request = xml::decodeRequest(text);
    } catch (const std::exception& e) {
        log::info("RPC: rejected XML-RPC request: {}", e.what());
        co_return std::nullopt;
    }
    const bool multicall = request["method"] == "system.multicall";
    co_return co_await awaitReply(io, [&](std::function<void(std::string)> done) {
        dispatcher.respond(request, [multicall, done = std::move(done)](Json response) {
            done(xml::encodeResponse(response, multicall));
        });
    });
}

awaitable<void> Server::State::serveSocket(std::shared_ptr<State> self, std::shared_ptr<Client> client,
                                           tcp::socket tcpSocket, Request request) {
    auto socket = std::make_shared<Socket>(std::move(tcpSocket));
    // A session follows the downloads; making room for new clients never
    // closes it, once it has shown the secret when there is one.
    const bool needsToken = !self->options.get("rpc-secret").empty();
    if (needsToken) self->makeRoomForTokenlessSocket();
    client->idle = needsToken;
    client->tokenlessSocket = needsToken;
    client->close = [socket] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(socket->stream).socket().close(ignored);
    };
    auto& ws = socket->stream;
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = 30s;
    timeout.idle_timeout = 300s;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws.set_option(deflate);
    ws.read_message_max(static_cast<std::uint64_t>(self->options.getInt("rpc-max-request-size")));
    ws.text(true);

    boost::system::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
    if (ec || self->stopping) co_return;
    self->sockets.insert(socket);
    for (;;) {
        beast::flat_buffer message;
        co_await ws.async_read(message, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        self->dispatcher.clearTokenSeen();
        self->dispatcher.handle(beast::buffers_to_string(message.data()), [socket](std::string reply) {
            if (!reply.empty()) socket->send(std::move(reply));
        });
        if (self->dispatcher.tokenSeen()) client->idle = client->tokenlessSocket = false;
        // A client that does not read its replies gets no more of its requests
        // answered; one that stays behind is let go.
        bool stalled = false;
        while (socket->backlogged() && !stalled) {
            socket->drained.expires_after(socketStallLimit);
            co_await socket->drained.async_wait(asio::redirect_error(use_awaitable, ec));
            stalled = ec != asio::error::operation_aborted && socket->backlogged();
        }
        if (stalled) {
            log::info("RPC: closing a WebSocket session that left {} bytes of replies unread",
                      socket->queued());
            self->sockets.erase(socket);
            socket->dropQueue();
            // The close frame waits behind the write the client does not take.
            auto guard = std::make_shared<asio::steady_timer>(self->io, socketStallLimit);
            guard->async_wait([socket](boost::system::error_code waited) {
                boost::system::error_code ignored;
                if (!waited) beast::get_lowest_layer(socket->stream).socket().close(ignored);
            });
            co_await ws.async_close(websocket::close_code::policy_error,
                                    asio::redirect_error(use_awaitable, ec));
            guard->cancel();
            break;
        }
    }
    self->sockets.erase(socket);
}

bool changesNothing(std::string_view method) {
    if (method.starts_with("system.")) return method != "system.multicall";
    if (method.starts_with("quarn.")) method.remove_prefix(6);
    return method.starts_with("tell") || method.starts_with("get") || method.starts_with("list");
}

std::string queryToRequest(std::string_view target) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    // A GET is always a call: JSON-RPC has no notification over GET, and
    // someone trying it in a browser must see an answer.
    request["id"] = nullptr;
    auto question = target.find('?');
    std::string_view query = question == std::string_view::npos ? target : target.substr(question + 1);
    for (const std::string& piece : split(query, '&')) {
        auto equals = piece.find('=');
        std::string key = piece.substr(0, equals);
        std::string value =
            equals == std::string::npos ? std::string() : percentDecode(piece.substr(equals + 1));
        if (key == "id") {
            request["id"] = value;
        } else if (key == "method") {
            request["method"] = value;
        } else if (key == "params") {
            if (auto params = parseJson(base64Decode(value).value_or("")))
                request["params"] = std::move(*params);
        }
    }
    return toJsonText(request);
}

}  // namespace quarn::rpc
