#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarn::http {

// Where the URL of a request came from. It decides which addresses the
// request may reach.
enum class UrlSource {
    // Given by the user: the command line, an input file, a local Metalink or
    // torrent file, an RPC call.
    User,
    // Named by a document (a redirect, a Metalink, a manifest) that was served
    // from a loopback, link-local or private address.
    LocalDocument,
    // Named by a document served from any other address.
    RemoteDocument,
};

// The kinds of address the rules tell apart. Unspecified covers 0.0.0.0/8 and
// "::", which reach this host.
enum class AddressKind { Public, Loopback, Unspecified, LinkLocal, Private };

// An address in the form the rules read it: IPv4-mapped IPv6 addresses are
// taken as the IPv4 address they carry.
struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6; 0 when the address is none of them
    unsigned char bytes[16] = {};
    std::uint16_t port = 0;

    bool operator==(const IpAddress& other) const;
    std::string text() const;  // "1.2.3.4:80", "[::1]:80"
};

std::optional<IpAddress> ipAddress(const sockaddr* address, socklen_t length);
// A numeric address text ("127.0.0.1", "::1", "[::1]"), with a port.
std::optional<IpAddress> ipAddress(const std::string& text, std::uint16_t port);
AddressKind addressKind(const IpAddress& address);
// Loopback, unspecified, link-local and private addresses.
bool isLocalAddress(const IpAddress& address);

// The ports the program's own RPC listener is open on. Thread-safe; a port
// added twice (two listeners) stays until it is removed twice.
void addRpcListenPort(std::uint16_t port);
void removeRpcListenPort(std::uint16_t port);
std::multiset<std::uint16_t> rpcListenPorts();

// The addresses of this host's interfaces (getifaddrs), ports 0.
std::vector<IpAddress> hostAddresses();

// The decision: why `address` may not be connected to for a URL from
// `source`, or nothing when it may. Never the RPC listener (a port in
// `rpcPorts` on a loopback or unspecified address or on one of `ownAddresses`);
// a URL from a remote document never reaches a local address, nor any of
// `ownAddresses` (this host's interfaces answer like loopback). The caller
// passes hostAddresses() whenever a public address is judged at an RPC port
// or for a remote document.
std::optional<std::string> refusal(const IpAddress& address, UrlSource source,
                                   const std::multiset<std::uint16_t>& rpcPorts,
                                   const std::vector<IpAddress>& ownAddresses);

// The address a URL host names by itself: any numeric spelling the resolver
// takes ("127.1", "0x7f000001", "2130706433", "[::ffff:7f00:1]"), or
// "localhost" and its subdomains as 127.0.0.1.
std::optional<IpAddress> literalAddress(const std::string& host, std::uint16_t port);

// The addresses a URL host stands for without asking DNS: its literal
// address, the entries of `hostsFile` for the name, and this host's own
// addresses for its own name. Empty for any other name.
std::vector<IpAddress> knownAddresses(const std::string& host, std::uint16_t port,
                                      const std::string& hostsFile = "/etc/hosts");

// For a URL that another library connects to on its own (trackers and web
// seeds in libtorrent): why it may not be used, judged by what its host is
// known to stand for, or nothing when it may. A URL that cannot be read is
// refused: it cannot be judged.
std::optional<std::string> urlRefusal(const std::string& url, UrlSource source,
                                      const std::string& hostsFile = "/etc/hosts");

// Guards the connections of one libcurl easy handle.
//
//   AddressGuard guard(UrlSource::RemoteDocument);
//   guard.install(handle);        // after configureHandle, before the transfer
//   ... run the transfer ...
//   if (!guard.refused().empty()) fail with guard.refused()
//
// install() sets CURLOPT_PREREQFUNCTION, which libcurl calls on the
// connection actually made (also a reused one) before each request, redirects
// included; a refusal aborts the transfer (CURLE_ABORTED_BY_CALLBACK) and is
// logged with the redacted URL. A hop after a redirect is judged as a URL from
// a document served by the previous hop's address. An owner that opens the
// sockets itself (CURLOPT_OPENSOCKETFUNCTION) also calls admit() there, so
// that a refused address is not even connected to.
//
// Through a proxy the connection goes to the proxy, chosen by the user, and
// the proxy reaches the URL's host: such a hop is judged, and counts as local
// or remote, by what its URL's host is known to stand for (knownAddresses: an
// address literal, "localhost", a name in /etc/hosts, this host's name); any
// other name counts as remote. A connection to one of this host's own
// addresses counts as local, through a proxy or not. A connection counts as
// going through the proxy when it goes to the proxy's port (and address, when
// the proxy is given by one): the proxy set on the handle (setProxy), else
// the one libcurl takes from the environment for the URL's scheme.
//
// The guard must outlive the handle's transfers (or be installed anew). One
// guard belongs to one handle and is used on the thread that drives it; any
// number of guards may run on different threads at once.
class AddressGuard {
public:
    explicit AddressGuard(UrlSource source = UrlSource::User) : source_(source) {}
    AddressGuard(const AddressGuard&) = delete;
    AddressGuard& operator=(const AddressGuard&) = delete;

    // Starts afresh for a new transfer with URLs from `source`.
    void reset(UrlSource source);
    void install(CURL* handle);
    // The proxy given to the handle (CURLOPT_PROXY); empty when none was.
    void setProxy(std::string proxy) { proxy_ = std::move(proxy); }

    // For an open-socket callback: false (and the refusal recorded and
    // logged) when the address may not be connected to.
    bool admit(const sockaddr* address, socklen_t length);

    // The refusal that stopped the transfer; empty when none did.
    const std::string& refused() const { return refused_; }
    // Where the URL of the last request came from, redirects counted.
    UrlSource currentSource() const;
    // The last request went to a public address (a document it served is remote).
    bool reachedPublic() const { return reachedPublic_; }

    // The pre-request callback install() sets, for an owner that sets one
    // of its own instead and calls this from it with the guard as `guard`.
    static int onPrerequest(void* guard, char* primaryIp, char* localIp, int primaryPort,
                            int localPort) noexcept;

private:
    bool check(const IpAddress& address, bool connected);
    bool throughProxy(const IpAddress& address, const std::string& scheme) const;
    long redirects() const;

    UrlSource source_;
    CURL* handle_ = nullptr;
    std::string proxy_;
    std::string refused_;
    // Whether each hop of the current transfer went to a local address.
    std::vector<bool> hopLocal_;
    bool reachedPublic_ = false;
};

}  // namespace quarn::http
