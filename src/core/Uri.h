#pragma once

// URL helpers over libcurl's URL interface, and the decoder of "thunder://"
// links. Stateless: safe on any thread.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct Uri {
    std::string scheme;    // lower-cased
    std::string user;      // as written, still percent-encoded
    std::string password;  // as written
    std::string host;
    std::string port;   // the scheme's default when the URL names none; empty when neither is known
    std::string path;   // as written, still percent-encoded
    std::string query;  // without the "?"
};

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Empty when the text has no scheme or libcurl rejects it. Unknown schemes are
// accepted, and characters a URL may not hold are percent-encoded.
UrlHandle openUrl(std::string_view text);
// Empty when the part is absent or libcurl fails.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned int flags);
std::optional<Uri> parseUri(std::string_view text);
// Same scheme, host (letter case aside) and port, with default ports filled in.
bool sameOrigin(std::string_view a, std::string_view b);
// Without user, password and query, fit for logs; unchanged when it does not parse.
std::string redactUri(std::string_view text);
// A "filename" query parameter, else the last path segment; sanitised, may be empty.
std::string fileNameFromUri(std::string_view text);
// "scheme://...", as a person writes a URL; says nothing of whether it parses.
bool looksLikeUrl(std::string_view text);
bool isThunderLink(std::string_view text);
std::optional<std::string> decodeThunderLink(std::string_view text);

}  // namespace quarn
