#include "core/Uri.h"

#include "core/Path.h"
#include "core/Text.h"

namespace quarn {

UrlHandle openUrl(std::string_view text) {
    UrlHandle handle(curl_url());
    if (!handle) return {};
    std::string owned(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
        return {};
    }
    return handle;
}

std::string urlPart(CURLU* handle, CURLUPart part, unsigned int flags) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
        curl_free(value);
        return {};
    }
    std::string text(value);
    curl_free(value);
    return text;
}

std::optional<Uri> parseUri(std::string_view text) {
    auto handle = openUrl(text);
    if (!handle) return std::nullopt;
    Uri uri;
    uri.scheme = toLower(urlPart(handle.get(), CURLUPART_SCHEME, 0));
    uri.user = urlPart(handle.get(), CURLUPART_USER, 0);
    uri.password = urlPart(handle.get(), CURLUPART_PASSWORD, 0);
    uri.host = urlPart(handle.get(), CURLUPART_HOST, 0);
    uri.port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    uri.path = urlPart(handle.get(), CURLUPART_PATH, 0);
    uri.query = urlPart(handle.get(), CURLUPART_QUERY, 0);
    return uri;
}

bool sameOrigin(std::string_view a, std::string_view b) {
    auto first = parseUri(a);
    auto second = parseUri(b);
    return first && second && first->scheme == second->scheme && iequals(first->host, second->host) &&
           first->port == second->port;
}

namespace {

// A text the URL parser refuses may still carry credentials in its
// authority ("scheme://user:password@host"); they go, and so does the query.
std::string redactUnparsed(std::string_view text) {
    auto scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    std::size_t hostStart = scheme + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", hostStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
    auto at = text.substr(hostStart, authorityEnd - hostStart).rfind('@');
    std::string out(text.substr(0, hostStart));
    out += text.substr(at == std::string_view::npos ? hostStart : hostStart + at + 1);
    auto fragment = out.find('#', hostStart);
    auto query = out.find('?', hostStart);
    if (query != std::string::npos && (fragment == std::string::npos || query < fragment))
        out.erase(query, fragment == std::string::npos ? std::string::npos : fragment - query);
    return out;
}

}  // namespace

std::string redactUri(std::string_view text) {
    auto handle = openUrl(text);
    if (!handle) return redactUnparsed(text);
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    return urlPart(handle.get(), CURLUPART_URL, 0);
}

std::string fileNameFromUri(std::string_view text) {
    auto uri = parseUri(text);
    if (!uri) return {};
    for (const auto& piece : split(uri->query, '&')) {
        auto equals = piece.find('=');
        if (equals == std::string::npos) continue;
        if (percentDecode(std::string_view(piece).substr(0, equals)) != "filename") continue;
        std::string name = sanitizeFileName(percentDecode(replaceAll(piece.substr(equals + 1), "+", " ")));
        if (!name.empty()) return name;
    }
    auto slash = uri->path.rfind('/');
    std::string segment = slash == std::string::npos ? uri->path : uri->path.substr(slash + 1);
    std::string decoded = percentDecode(segment);
    return sanitizeFileName(isValidUtf8(decoded) ? decoded : segment);
}

bool looksLikeUrl(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return false;
    const std::string_view scheme = text.substr(0, separator);
    auto isAsciiAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAsciiAlpha(scheme.front())) return false;
    for (char c : scheme)
        if (!isAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool isThunderLink(std::string_view text) {
    return istartsWith(trim(text), "thunder://");
}

std::optional<std::string> decodeThunderLink(std::string_view text) {
    if (!isThunderLink(text)) return std::nullopt;
    std::string body(trim(text).substr(10));
    if (body.find('%') != std::string::npos) body = percentDecode(body);
    while (!body.empty() && body.back() == '/') body.pop_back();
    auto decoded = base64Decode(body);
    if (!decoded || decoded->size() <= 4 || !decoded->starts_with("AA") || !decoded->ends_with("ZZ")) {
        return std::nullopt;
    }
    std::string_view inner = trim(std::string_view(*decoded).substr(2, decoded->size() - 4));
    std::string url;
    for (char c : inner) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x21 && b <= 0x7E) {
            url += c;
        } else {
            url += '%';
            url += "0123456789ABCDEF"[b >> 4];
            url += "0123456789ABCDEF"[b & 0x0F];
        }
    }
    if (url.empty()) return std::nullopt;
    return url;
}

}  // namespace quarn
