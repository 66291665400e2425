#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace quarn {
class Options;
}

namespace quarn::http {

// Applies one layer of options to a libcurl easy handle, in a fixed order:
// URL, protocols and redirects, timeouts, identity and extra headers, TLS,
// interface and address family, DNS over HTTPS, credentials, netrc, proxy,
// cookies. `url` is what is requested now, `originUrl` the URI the user gave:
// credentials and credential headers go only to the latter's origin.
// `cookieStamp` (in/out) keys the browser cookie database last fed into
// `share`. Each extra request header line goes to `addHeader`, in order.
// Throws Error (code 1) "Unsupported transfer setting N" when libcurl refuses
// option number N; settings made before stay on the handle.
void configureHandle(CURL* handle, CURLSH* share, std::string& cookieStamp, const Options& options,
                     const std::string& url, const std::string& originUrl,
                     const std::function<void(const std::string&)>& addHeader);

// Refuses (Error CannotOpenFile, naming the path) the files the options name
// for transfers ("load-cookies", "ca-certificate" also without a certificate
// in it, "certificate", "private-key") when they cannot be used,
// before any transfer: libcurl would skip an unreadable cookie file without a
// word and report a missing CA file only as a TLS failure.
void checkTransferFiles(const Options& options);

// Writes every cookie `handle` knows (its share's) to the jar "save-cookies"
// names, in the Netscape cookie file format, as libcurl would at the end of
// the handle; nothing when `jar` is empty. Done here rather than by libcurl,
// which would write by path into whatever it finds there: the jar is made
// anew, private (0600) and renamed into place, and a jar named by a caller
// is judged where it is written (core/SessionFile.h). A failure is logged,
// never thrown: it runs where transfers end, destructors included.
void saveCookieJar(CURL* handle, const std::string& jar) noexcept;

// The proxy that configureHandle gives a request of `url`; empty when the
// options name none (libcurl then takes the environment's).
std::string configuredProxy(const Options& options, const std::string& url);

}  // namespace quarn::http
