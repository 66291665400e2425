#include "http/ConfigureHandle.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/SessionFile.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "http/CookieImport.h"

namespace quarn::http {

namespace {

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        fail(ErrorCode::Failed, "Unsupported transfer setting {}", static_cast<int>(option));
}

void setText(CURL* handle, CURLoption option, const std::string& value) {
    set(handle, option, value.c_str());
}

void setLong(CURL* handle, CURLoption option, long value) {
    set(handle, option, value);
}

bool holdsCertificate(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (!file) return false;
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    ERR_clear_error();
    if (!entries) return false;
    bool found = false;
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i)
        if (sk_X509_INFO_value(entries, i)->x509) found = true;
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    return found;
}

std::string knownHostsPath() {
    const char* home = std::getenv("HOME");
    std::string dir = home && *home ? home : "";
    if (dir.empty())
        if (passwd* pw = getpwuid(geteuid())) dir = pw->pw_dir;
    return dir + "/.ssh/known_hosts";
}

// The key's SHA-256 as OpenSSH and "ssh-host-key-sha256" write it: base64 without padding.
std::string fingerprint(const curl_khkey& key) {
    std::string raw;
    if (key.len > 0) {
        raw.assign(key.key, key.len);
    } else if (auto decoded = base64Decode(key.key ? key.key : "")) {
        raw = *decoded;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Accepts only hosts whose key ~/.ssh/known_hosts holds; an unknown or changed
// host is refused with a message saying how to pin it. `errorBuffer` is the
// transfer's libcurl error buffer, or null.
int checkHostKey(CURL* easy, const curl_khkey*, const curl_khkey* found, curl_khmatch match,
                 void* errorBuffer) noexcept {
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    try {
        const char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        std::string host = "?";
        if (auto uri = parseUri(url ? url : "")) host = uri->host + ":" + uri->port;
        std::string message =
            fmt::format("SFTP host {} is {} {}; to trust it, set --ssh-host-key-sha256={}", host,
                        match == CURLKHMATCH_MISMATCH ? "known with another key in" : "not listed in",
                        displayPath(knownHostsPath()), found ? fingerprint(*found) : "");
        // The transfer's failure carries the message to the user; said here as well, it would be read twice.
        if (errorBuffer)
            std::snprintf(static_cast<char*>(errorBuffer), CURL_ERROR_SIZE, "%s", message.c_str());
        else
            log::error("{}", message);
    } catch (...) {
    }
    return CURLKHSTAT_REJECT;
}

// A "no-proxy" piece with a "*" inside becomes the host itself when it matches
// (libcurl only knows exact names and domain suffixes), else nothing.
std::string noProxyList(const std::string& noProxy, const std::string& host) {
    std::vector<std::string> kept;
    for (auto& piece : split(replaceAll(noProxy, ";", ","), ',')) {
        if (piece == "*" || piece.find('*') == std::string::npos) {
            kept.push_back(piece);
            continue;
        }
        std::string pattern;
        for (char c : piece) {
            if (c == '*') {
                pattern += ".*";
                continue;
            }
            if (std::string_view(".^$|()[]{}+?\\").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        try {
            if (std::regex_match(host, std::regex(pattern, std::regex::ECMAScript | std::regex::icase)))
                kept.push_back(host);
        } catch (const std::regex_error&) {
        }
    }
    return join(kept, ",");
}

// The option that names the proxy for `scheme` ("http-proxy", "all-proxy"), and its value.
std::pair<std::string, std::string> proxyOption(const Options& options, const std::string& scheme) {
    if (scheme == "http" || scheme == "https") {
        std::string proxy = options.get(scheme + "-proxy");
        if (!proxy.empty()) return {scheme + "-proxy", proxy};
    }
    return {"all-proxy", options.get("all-proxy")};
}

void configureProxy(CURL* handle, const Options& options, const std::string& scheme, bool parsed,
                    const std::string& host) {
    auto [prefix, proxy] = proxyOption(options, scheme);
    if (proxy.empty()) return;
    setText(handle, CURLOPT_PROXY, proxy);
    if (std::string user = options.get(prefix + "-user"); !user.empty()) {
        setText(handle, CURLOPT_PROXYUSERNAME, user);
        setText(handle, CURLOPT_PROXYPASSWORD, options.get(prefix + "-passwd"));
    }
    if (std::string noProxy = options.get("no-proxy"); !noProxy.empty() && parsed)
        setText(handle, CURLOPT_NOPROXY, noProxyList(noProxy, host));
}

// libcurl reads the netrc file anew for every transfer, and looks for the
// default one even when there is none. Whether the file exists is asked once
// per path: without it, libcurl is not asked to look.
bool netrcMayExist(const std::string& configured) {
    std::string path = configured;
    if (path.empty()) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return true;  // libcurl would ask the password database
        path = std::string(home) + "/.netrc";
    }
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard lock(mutex);
    auto [entry, added] = known.try_emplace(path, true);
    if (added) {
        struct stat status {};
        entry->second = ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
    }
    return entry->second;
}

void configureCookies(CURL* handle, std::string& cookieStamp, const Options& options) {
    setText(handle, CURLOPT_COOKIEFILE, "");
    if (std::string path = options.get("load-cookies"); !path.empty()) {
        if (isCookieDatabase(path)) {
            std::string key = path + "|" + cookieFileStamp(path);
            if (key != cookieStamp) {
                for (const auto& line : importCookies(path)) setText(handle, CURLOPT_COOKIELIST, line);
                cookieStamp = key;
            }
        } else {
            setText(handle, CURLOPT_COOKIEFILE, path);
        }
    }
}

}  // namespace

void saveCookieJar(CURL* handle, const std::string& jar) noexcept {
    if (jar.empty()) return;
    try {
        curl_slist* cookies = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
        // Each item is already one line of the format, tabs between the fields.
        std::string text = "# Netscape HTTP Cookie File\n\n";
        for (const curl_slist* item = cookies; item; item = item->next) text.append(item->data).append("\n");
        curl_slist_free_all(cookies);
        // Every transfer's end writes the jar: only a change is worth a write
        // (and its flush). The media worker threads write jars too.
        static std::mutex mutex;
        static std::map<std::string, std::string> written;
        std::lock_guard lock(mutex);
        if (auto it = written.find(jar); it != written.end() && it->second == text) return;
        if (!writeFileAtomic(jar, text, !isUsersOwnFile("save-cookies", jar))) {
            log::warn("Cannot write cookie file {}", printable(displayPath(jar)));
            return;
        }
        written[jar] = std::move(text);
    } catch (const std::exception& e) {
        log::warn("Cannot write cookie file {}: {}", printable(displayPath(jar)), e.what());
    }
}

void checkTransferFiles(const Options& options) {
    // Cookies are secrets: the jar is made private before the library first
    // writes it (it would keep the mode of what it finds there).
    if (std::string jar = options.get("save-cookies"); !jar.empty()) {
        int fd = -1;
        BeneathMode how;
        how.flags = O_WRONLY | O_CREAT;
        how.mode = 0600;
        how.picked = !isUsersOwnFile("save-cookies", jar);
        how.makeDirectories = false;
        if (auto ec = openGuarded(jar, how, fd))
            fail(ErrorCode::CannotCreateFile, "Cannot write cookie file {}: {}", jar, ec.message());
        ::close(fd);
    }
    if (std::string path = options.get("load-cookies"); !path.empty()) checkCookieSource(path);
    const std::pair<const char*, const char*> files[] = {
        {"ca-certificate", "CA certificate file"},
        {"certificate", "client certificate file"},
        {"private-key", "private key file"},
    };
    for (const auto& [name, what] : files) {
        const std::string path = options.get(name);
        if (path.empty()) continue;
        if (auto reason = unreadableFileReason(path, std::numeric_limits<std::int64_t>::max()))
            fail(ErrorCode::CannotOpenFile, "Cannot read {} {}: {}", what, printable(path),
                 optionFileReason(name, path, *reason));
    }
    // libcurl would only say "error setting certificate file" once a
    // transfer had started, and end it as a network problem.
    if (std::string path = options.get("ca-certificate"); !path.empty() && !holdsCertificate(path))
        fail(ErrorCode::CannotOpenFile, "Cannot use CA certificate file {}: it holds no PEM certificate",
             printable(path));
}

void configureHandle(CURL* handle, CURLSH* share, std::string& cookieStamp, const Options& options,
                     const std::string& url, const std::string& originUrl,
                     const std::function<void(const std::string&)>& addHeader) {
    std::optional<Uri> target = parseUri(url);
    const std::string scheme = target ? target->scheme : "";
    const std::string host = target ? target->host : "";
    const bool same = sameOrigin(url, originUrl);

    setText(handle, CURLOPT_URL, url);
    set(handle, CURLOPT_SHARE, share);
    setText(handle, CURLOPT_PROTOCOLS_STR, "http,https,sftp");
    // A redirect may never lead to SFTP: credentials and keys meant for the
    // user's own SFTP origin must not be offered to a host a server names.
    setText(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setLong(handle, CURLOPT_FOLLOWLOCATION, 1);
    setLong(handle, CURLOPT_MAXREDIRS, 20);
    setLong(handle, CURLOPT_FAILONERROR, 1);
    setLong(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1);
    // Each running transfer holds one such buffer (and every piece of a share
    // is a new transfer); larger ones cost memory and were no faster on loopback.
    setLong(handle, CURLOPT_BUFFERSIZE, 131072);
    setLong(handle, CURLOPT_TCP_KEEPALIVE, 1);
    set(handle, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    setLong(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.getInt("connect-timeout")));
    std::int64_t lowest = options.getInt("lowest-speed-limit");
    setLong(handle, CURLOPT_LOW_SPEED_LIMIT, lowest < 2 ? 1 : static_cast<long>(lowest));
    setLong(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.getInt("timeout")));
    setLong(handle, CURLOPT_FORBID_REUSE, options.getBool("enable-http-keep-alive") ? 0 : 1);
    setLong(handle, CURLOPT_FILETIME, 1);
    setText(handle, CURLOPT_USERAGENT, options.get("user-agent"));
    if (std::string referer = options.get("referer"); !referer.empty())
        // The user's URI may carry a user name and password: never pass them on.
        setText(handle, CURLOPT_REFERER, referer == "*" ? redactUri(originUrl) : referer);

    for (const auto& line : split(options.get("header"), '\n')) {
        if (!same && (istartsWith(line, "authorization:") || istartsWith(line, "cookie:"))) continue;
        addHeader(line);
    }
    if (options.getBool("http-no-cache")) {
        addHeader("Cache-Control: no-cache");
        addHeader("Pragma: no-cache");
    }

    const bool verify = options.getBool("check-certificate");
    setLong(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1 : 0);
    setLong(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2 : 0);
    setLong(handle, CURLOPT_PROXY_SSL_VERIFYPEER, verify ? 1 : 0);
    setLong(handle, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2 : 0);
    setLong(handle, CURLOPT_SSL_OPTIONS, CURLSSLOPT_REVOKE_BEST_EFFORT);
    setLong(handle, CURLOPT_PROXY_SSL_OPTIONS, CURLSSLOPT_REVOKE_BEST_EFFORT);
    std::string tls = options.get("min-tls-version");
    setLong(handle, CURLOPT_SSLVERSION,
            tls == "TLSv1.3"   ? CURL_SSLVERSION_TLSv1_3
            : tls == "TLSv1.2" ? CURL_SSLVERSION_TLSv1_2
                               : CURL_SSLVERSION_TLSv1_1);
    if (std::string v = options.get("ca-certificate"); !v.empty()) setText(handle, CURLOPT_CAINFO, v);
    if (std::string v = options.get("certificate"); !v.empty()) setText(handle, CURLOPT_SSLCERT, v);
    if (std::string v = options.get("private-key"); !v.empty()) setText(handle, CURLOPT_SSLKEY, v);
    if (std::string v = options.get("interface"); !v.empty()) setText(handle, CURLOPT_INTERFACE, v);
    if (options.getBool("disable-ipv6")) setLong(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (std::string v = options.get("dns-over-https"); !v.empty()) setText(handle, CURLOPT_DOH_URL, v);

    if (scheme == "sftp") {
        // SFTP credentials go to the user's own origin only, like HTTP ones.
        if (std::string user = options.get("sftp-user"); !user.empty() && same) {
            setText(handle, CURLOPT_USERNAME, user);
            setText(handle, CURLOPT_PASSWORD, options.get("sftp-passwd"));
        }
        if (std::string key = options.get("private-key"); !key.empty() && same)
            setText(handle, CURLOPT_SSH_PRIVATE_KEYFILE, key);
        if (std::string pin = options.get("ssh-host-key-sha256"); !pin.empty()) {
            setText(handle, CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, pin);
        } else {
            // Without a pinned key the server must be one the user's known_hosts trusts.
            setText(handle, CURLOPT_SSH_KNOWNHOSTS, knownHostsPath());
            set(handle, CURLOPT_SSH_KEYFUNCTION, &checkHostKey);
            set(handle, CURLOPT_SSH_KEYDATA, static_cast<void*>(nullptr));
        }
    } else if (same) {
        if (std::string user = options.get("http-user"); !user.empty()) {
            setText(handle, CURLOPT_USERNAME, user);
            setText(handle, CURLOPT_PASSWORD, options.get("http-passwd"));
        }
    }

    if (std::string v = options.get("netrc-path"); !options.getBool("no-netrc") && netrcMayExist(v)) {
        setLong(handle, CURLOPT_NETRC, CURL_NETRC_OPTIONAL);
        if (!v.empty()) setText(handle, CURLOPT_NETRC_FILE, v);
    }
    configureProxy(handle, options, scheme, target.has_value(), host);
    configureCookies(handle, cookieStamp, options);
}

std::string configuredProxy(const Options& options, const std::string& url) {
    auto target = parseUri(url);
    return proxyOption(options, target ? target->scheme : std::string()).second;
}

}  // namespace quarn::http
