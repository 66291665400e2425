/*
 * Decides which IP addresses an outgoing connection may reach, given where its URL came from.
 * Addresses from sockaddrs, numeric text, a hosts file or the interfaces become IpAddress values,
 * with IPv4-mapped IPv6 folded to IPv4, and addressKind classifies them. refusal applies the rules
 * against the RPC listener ports, kept in a mutex-guarded process-wide multiset, and against this
 * host's interface addresses, which are read lazily only when a public address needs them.
 * urlRefusal judges a URL once from what its host is known to stand for. AddressGuard judges each
 * libcurl connection in the pre-request callback and records whether each redirect hop went local,
 * so the next hop is judged with the matching UrlSource.
 */
#include "http/AddressGuard.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/Log.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn::http {

namespace {

// Guards portRegistry; every function that reads or changes the multiset holds it.
std::mutex portsMutex;
// A function-local static, built on first use, so its construction does not depend on static
// initialisation order across files.
std::multiset<std::uint16_t>& portRegistry() {
    static std::multiset<std::uint16_t> ports;
    return ports;
}

bool inV4(const IpAddress& a, std::uint8_t b0, int bits, std::uint8_t b1 = 0) {
    std::uint32_t value = (std::uint32_t(a.bytes[0]) << 24) | (std::uint32_t(a.bytes[1]) << 16) |
                          (std::uint32_t(a.bytes[2]) << 8) | a.bytes[3];
    std::uint32_t network = (std::uint32_t(b0) << 24) | (std::uint32_t(b1) << 16);
    // Shifting a 32-bit value by 32 is undefined, so a zero-bit prefix gets its zero mask
    // explicitly.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (value & mask) == (network & mask);
}

// IPv4-mapped IPv6 addresses reach the IPv4 host they carry.
void unmap(IpAddress& a) {
    // The ::ffff:0:0/96 prefix; e.g. ::ffff:7f00:1 becomes 127.0.0.1.
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family != AF_INET6 || std::memcmp(a.bytes, prefix, sizeof prefix) != 0) return;
    unsigned char v4[4];
    std::memcpy(v4, a.bytes + 12, 4);
    // The tail is cleared so the result matches an IPv4 address parsed from text, whose trailing
    // bytes stay zero.
    std::memset(a.bytes, 0, sizeof a.bytes);
    std::memcpy(a.bytes, v4, 4);
    a.family = AF_INET;
}

// Compares family and address only, never the port; for IPv4 only the first 4 bytes count.
bool sameHost(const IpAddress& a, const IpAddress& b) {
    if (a.family != b.family) return false;
    return std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

// Yields 0 when the port text does not parse as a non-negative number or exceeds 65535.
std::uint16_t portOf(const Uri& uri) {
    auto port = parseNonNegative(uri.port);
    return port && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

// A host name as resolvers compare it: no letter case, no trailing dot.
std::string plainName(std::string host) {
    host = toLower(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Collects the address of each line whose aliases include `name`, which the caller has already
// passed through plainName. Text after '#' is dropped, an address counts once per line even if the
// name repeats, and a non-numeric address is skipped. A file that cannot be opened yields an empty
// list, since the first getline fails.
std::vector<IpAddress> hostsFileAddresses(const std::string& path, const std::string& name,
                                          std::uint16_t port) {
    std::vector<IpAddress> found;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address;
        if (!(words >> address)) continue;
        std::string alias;
        while (words >> alias) {
            if (plainName(alias) != name) continue;
            if (auto ip = ipAddress(address, port)) found.push_back(*ip);
            break;
        }
    }
    return found;
}

// The proxy libcurl takes from the environment for a URL of `scheme`.
std::string environmentProxy(const std::string& scheme) {
    // An unset variable and an empty one both give an empty string, so either falls through to the
    // next name.
    auto variable = [](const std::string& name) -> std::string {
        const char* value = std::getenv(name.c_str());
        return value ? value : "";
    };
    // Order of lookup: e.g. for https, https_proxy, then HTTPS_PROXY, then all_proxy, then
    // ALL_PROXY.
    std::string proxy = variable(scheme + "_proxy");
    // Only the lower-case name for HTTP: a CGI program gets HTTP_PROXY from a request header.
    if (proxy.empty() && scheme != "http") {
        std::string upper = scheme;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        proxy = variable(upper + "_PROXY");
    }
    if (proxy.empty()) proxy = variable("all_proxy");
    if (proxy.empty()) proxy = variable("ALL_PROXY");
    return proxy;
}

}  // namespace

// Equal only when host and port both match, unlike sameHost.
bool IpAddress::operator==(const IpAddress& other) const {
    return sameHost(*this, other) && port == other.port;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is printed as IPv6.
    inet_ntop(family == AF_INET ? AF_INET : AF_INET6, bytes, buffer, sizeof buffer);
    // IPv6 is bracketed so the port's colon cannot be read as part of the address, as in [::1]:80.
    return family == AF_INET ? fmt::format("{}:{}", buffer, port) : fmt::format("[{}]:{}", buffer, port);
}

// The length checks keep the casts from reading past a shorter sockaddr; other families, such as a
// local socket, give nullopt.
std::optional<IpAddress> ipAddress(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    IpAddress result;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        result.family = AF_INET;
        std::memcpy(result.bytes, &v4->sin_addr, 4);
        result.port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        result.family = AF_INET6;
        std::memcpy(result.bytes, &v6->sin6_addr, 16);
        result.port = ntohs(v6->sin6_port);
    } else {
        return std::nullopt;
    }
    // A mapped IPv6 peer then compares and classifies as the IPv4 host it reaches.
    unmap(result);
    return result;
}

std::optional<IpAddress> ipAddress(const std::string& text, std::uint16_t port) {
    std::string host = text;
    // Brackets are stripped as in a URL host, and a zone index such as "%eth0" is cut off because
    // inet_pton does not take one.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto percent = host.find('%'); percent != std::string::npos) host.erase(percent);
    IpAddress result;
    result.port = port;
    // IPv4 is tried first; inet_pton takes only dotted quads there, so short forms like "127.1"
    // fail and are left to literalAddress.
    if (inet_pton(AF_INET, host.c_str(), result.bytes) == 1) {
        result.family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), result.bytes) == 1) {
        result.family = AF_INET6;
        unmap(result);
    } else {
        return std::nullopt;
    }
    return result;
}

// IPv4: 0/8 unspecified, 127/8 loopback, 169.254/16 link-local, 10/8, 172.16/12 and 192.168/16
// private; every other IPv4 address is Public, as is an address of unknown family.
AddressKind addressKind(const IpAddress& a) {
    if (a.family == AF_INET) {
        if (inV4(a, 0, 8)) return AddressKind::Unspecified;
        if (inV4(a, 127, 8)) return AddressKind::Loopback;
        if (inV4(a, 169, 16, 254)) return AddressKind::LinkLocal;
        if (inV4(a, 10, 8) || inV4(a, 172, 12, 16) || inV4(a, 192, 16, 168)) return AddressKind::Private;
        return AddressKind::Public;
    }
    if (a.family != AF_INET6) return AddressKind::Public;
    static const unsigned char zero[16] = {};
    // "::" is all zero, "::1" is fifteen zero bytes and a 1, and fe80::/10 is link-local.
    if (std::memcmp(a.bytes, zero, 16) == 0) return AddressKind::Unspecified;
    if (std::memcmp(a.bytes, zero, 15) == 0 && a.bytes[15] == 1) return AddressKind::Loopback;
    if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
    // Unique-local fc00::/7, and the retired site-local fec0::/10.
    if ((a.bytes[0] & 0xfe) == 0xfc || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0xc0))
        return AddressKind::Private;
    return AddressKind::Public;
}

bool isLocalAddress(const IpAddress& address) {
    return addressKind(address) != AddressKind::Public;
}

// A multiset, so two listeners on one port each hold their own entry.
void addRpcListenPort(std::uint16_t port) {
    std::lock_guard lock(portsMutex);
    portRegistry().insert(port);
}

void removeRpcListenPort(std::uint16_t port) {
    std::lock_guard lock(portsMutex);
    auto& ports = portRegistry();
    // Erasing through the iterator removes one entry, not every copy; a port not registered is
    // ignored.
    if (auto it = ports.find(port); it != ports.end()) ports.erase(it);
}

// Returns a copy, so callers read it without holding the lock.
std::multiset<std::uint16_t> rpcListenPorts() {
    std::lock_guard lock(portsMutex);
    return portRegistry();
}

// Empty when getifaddrs fails. ifaddrs carries no address length, so it is chosen from the family;
// entries of other families are dropped by ipAddress.
std::vector<IpAddress> hostAddresses() {
    std::vector<IpAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        socklen_t length =
            entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (auto address = ipAddress(entry->ifa_addr, length)) {
            // Interface addresses are compared as hosts, so the port is cleared.
            address->port = 0;
            result.push_back(*address);
        }
    }
    freeifaddrs(list);
    return result;
}

namespace {

// Whether judging `address` needs this host's interface addresses, which are
// read only then.
bool needsHostAddresses(const IpAddress& address, UrlSource source,
                        const std::multiset<std::uint16_t>& rpcPorts) {
    // Loopback and unspecified addresses are judged by kind alone; only a public address can be
    // one of this host's that isThisHost would miss, and that matters only for a remote document
    // or at an RPC port.
    return addressKind(address) == AddressKind::Public &&
           (source == UrlSource::RemoteDocument || rpcPorts.count(address.port));
}

// Loopback and unspecified addresses reach this host by kind; any other address only when it
// equals one in ownAddresses.
bool isThisHost(const IpAddress& address, const std::vector<IpAddress>& ownAddresses) {
    const AddressKind kind = addressKind(address);
    return kind == AddressKind::Loopback || kind == AddressKind::Unspecified ||
           std::any_of(ownAddresses.begin(), ownAddresses.end(),
                       [&](const IpAddress& o) { return sameHost(o, address); });
}

}  // namespace

std::optional<std::string> refusal(const IpAddress& address, UrlSource source,
                                   const std::multiset<std::uint16_t>& rpcPorts,
                                   const std::vector<IpAddress>& ownAddresses) {
    // The RPC rule holds for every source, User included.
    if (rpcPorts.count(address.port) && isThisHost(address, ownAddresses))
        return fmt::format("{} is this program's own RPC listener", address.text());
    // This host's public addresses reach the services bound to every interface,
    // as loopback does.
    if (source == UrlSource::RemoteDocument && (isLocalAddress(address) || isThisHost(address, ownAddresses)))
        return fmt::format("{} is a local address, and a remote document may not lead there", address.text());
    return std::nullopt;
}

std::optional<IpAddress> literalAddress(const std::string& text, std::uint16_t port) {
    if (auto address = ipAddress(text, port)) return address;
    std::string host = plainName(text);
    if (host == "localhost" || host.ends_with(".localhost")) return ipAddress("127.0.0.1", port);
    // The shorter and other-base forms of IPv4 that inet_aton, and so the resolver, takes.
    if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos)
        return std::nullopt;
    // inet_aton returns 0 on failure and stores the address in network order, which is copied byte
    // for byte.
    in_addr v4{};
    if (inet_aton(host.c_str(), &v4) == 0) return std::nullopt;
    IpAddress result;
    result.family = AF_INET;
    result.port = port;
    std::memcpy(result.bytes, &v4, 4);
    return result;
}

// A literal ends the lookup, since it stands for that address only. For a name, the hosts-file
// entries come first, then every interface address if the name is this host's own; any other name
// gives an empty list.
std::vector<IpAddress> knownAddresses(const std::string& host, std::uint16_t port,
                                      const std::string& hostsFile) {
    if (auto literal = literalAddress(host, port)) return {*literal};
    const std::string name = plainName(host);
    std::vector<IpAddress> found = hostsFileAddresses(hostsFile, name, port);
    // One byte is held back so the name stays terminated even if gethostname truncates it.
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) == 0 && plainName(own) == name) {
        for (IpAddress address : hostAddresses()) {
            address.port = port;
            found.push_back(address);
        }
    }
    return found;
}

std::optional<std::string> urlRefusal(const std::string& url, UrlSource source,
                                      const std::string& hostsFile) {
    // A URL without a host cannot be judged either, so it is refused like an unparseable one.
    auto uri = parseUri(url);
    if (!uri || uri->host.empty()) return "it cannot be read as a URL";
    const auto ports = rpcListenPorts();
    const std::uint16_t port = portOf(*uri);
    std::vector<IpAddress> own;
    bool ownRead = false;
    // A host with no known addresses is let through; the first refused address ends the loop.
    for (const IpAddress& address : knownAddresses(uri->host, port, hostsFile)) {
        // Interface addresses are read at most once per call, and only when a public address needs
        // them.
        if (!ownRead && needsHostAddresses(address, source, ports)) {
            own = hostAddresses();
            ownRead = true;
        }
        if (auto reason = refusal(address, source, ports, own)) return reason;
    }
    return std::nullopt;
}

// Clears the per-transfer state so hop indices start over; the handle and its installed callback
// stay.
void AddressGuard::reset(UrlSource source) {
    source_ = source;
    proxy_.clear();
    refused_.clear();
    hopLocal_.clear();
    reachedPublic_ = false;
}

// `this` becomes the callback data, so the guard must stay at this address while the handle runs.
void AddressGuard::install(CURL* handle) {
    handle_ = handle;
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &AddressGuard::onPrerequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
}

// 0 before install(), or when the query leaves count untouched.
long AddressGuard::redirects() const {
    long count = 0;
    if (handle_) curl_easy_getinfo(handle_, CURLINFO_REDIRECT_COUNT, &count);
    return count;
}

UrlSource AddressGuard::currentSource() const {
    const long hop = redirects();
    if (hop <= 0) return source_;
    const auto previous = static_cast<std::size_t>(hop - 1);
    // A hop not seen (it cannot happen: every hop passes the guard) counts as remote.
    if (previous >= hopLocal_.size()) return UrlSource::RemoteDocument;
    return hopLocal_[previous] ? UrlSource::LocalDocument : UrlSource::RemoteDocument;
}

// Addresses of other families are let through. connected is false, so no hop is recorded before
// the connection exists.
bool AddressGuard::admit(const sockaddr* address, socklen_t length) {
    auto ip = ipAddress(address, length);
    if (!ip) return true;
    return check(*ip, false);
}

bool AddressGuard::throughProxy(const IpAddress& address, const std::string& scheme) const {
    std::string proxy = proxy_.empty() ? environmentProxy(scheme) : proxy_;
    if (proxy.empty()) return false;
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto handle = openUrl(proxy);
    if (!handle) return false;
    std::uint16_t port = istartsWith(proxy, "https://") ? 443 : 1080;
    if (auto given = parseNonNegative(urlPart(handle.get(), CURLUPART_PORT, 0)); given && *given <= 65535)
        port = static_cast<std::uint16_t>(*given);
    // The port must match first; a proxy named by host name then matches on the port alone.
    if (address.port != port) return false;
    auto host = literalAddress(urlPart(handle.get(), CURLUPART_HOST, 0), port);
    // A proxy given by name may be at any address; "localhost" may be 127.0.0.1 or ::1.
    if (!host) return true;
    // A loopback proxy matches any loopback address, so "localhost" connected over ::1 still
    // counts as the proxy.
    if (addressKind(*host) == AddressKind::Loopback) return addressKind(address) == AddressKind::Loopback;
    return sameHost(*host, address);
}

// Judges the address connected to under the current hop's source, and also each address the URL's
// host names under that source. The first refusal is recorded in refused_ and logged. Only when
// `connected` is set is the hop's locality recorded.
bool AddressGuard::check(const IpAddress& address, bool connected) {
    const UrlSource source = currentSource();
    auto ports = rpcListenPorts();
    const char* url = nullptr;
    // The effective URL is the current hop's, redirects applied. When there is no handle, or the
    // URL does not parse, proxied is false and only the address is judged.
    if (handle_) curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    const std::string target = url ? url : "";
    auto uri = parseUri(target);
    const bool proxied = uri && throughProxy(address, uri->scheme);
    // What the URL's host is known to stand for: where a proxy takes the
    // request. Without a proxy the address connected to is the one that
    // counts, and a literal in the URL is that address anyway.
    std::vector<IpAddress> named;
    if (uri && proxied) {
        // Through a proxy the host's hosts-file and own-name addresses also count, read from the
        // default hosts file.
        named = knownAddresses(uri->host, portOf(*uri));
    } else if (uri) {
        if (auto literal = literalAddress(uri->host, portOf(*uri))) named.push_back(*literal);
    }

    std::vector<IpAddress> own;
    bool ownRead = false;
    // isOwn and judge share one lazily read list of interface addresses.
    auto isOwn = [&](const IpAddress& a) {
        if (!ownRead && addressKind(a) == AddressKind::Public) {
            own = hostAddresses();
            ownRead = true;
        }
        return isThisHost(a, own);
    };
    std::optional<std::string> reason;
    auto judge = [&](const IpAddress& a, UrlSource from) {
        if (!ownRead && needsHostAddresses(a, from, ports)) {
            own = hostAddresses();
            ownRead = true;
        }
        if (!reason) reason = refusal(a, from, ports, own);
    };
    // The user chose the proxy: only the RPC listener is out of bounds there.
    judge(address, proxied ? UrlSource::User : source);
    // Named addresses are judged by the hop's own source, even when the connection itself went to
    // the proxy.
    for (const IpAddress& a : named) judge(a, source);
    if (reason) {
        refused_ = "Refused to connect: " + *reason;
        log::warn("Not requesting {}: {}", redactUri(target), *reason);
        return false;
    }
    if (connected) {
        // Another address of the same name may have been refused before this one was taken.
        refused_.clear();
        // Through a proxy, locality comes from the named addresses, so an unknown name, with
        // nothing in named, counts as remote.
        const bool local =
            proxied ? std::any_of(named.begin(), named.end(),
                                  [&](const IpAddress& a) { return isLocalAddress(a) || isOwn(a); })
                    : isLocalAddress(address) || isOwn(address);
        // Indexed by redirect count so the next hop's currentSource can look back; a hop judged
        // again overwrites its entry.
        const long hop = std::max(0L, redirects());
        if (hopLocal_.size() <= static_cast<std::size_t>(hop))
            hopLocal_.resize(static_cast<std::size_t>(hop) + 1);
        hopLocal_[static_cast<std::size_t>(hop)] = local;
        reachedPublic_ = !local;
    }
    return true;
}

// Builds an IpAddress from libcurl's primary IP text and port. Any exception becomes an abort, so
// none crosses into libcurl's C code.
int AddressGuard::onPrerequest(void* guard, char* primaryIp, char*, int primaryPort, int) noexcept {
    try {
        auto* self = static_cast<AddressGuard*>(guard);
        auto address = ipAddress(primaryIp ? primaryIp : "", static_cast<std::uint16_t>(primaryPort));
        // A connection that is no IP connection (a local socket path) has no address to judge.
        if (!address) return CURL_PREREQFUNC_OK;
        return self->check(*address, true) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    } catch (...) {
        return CURL_PREREQFUNC_ABORT;
    }
}

}  // namespace quarn::http
