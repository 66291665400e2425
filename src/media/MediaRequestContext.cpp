/*
 * Validates URLs and parses the media-request-contexts JSON, a list of per-origin header sets,
 * into RequestContext values. Each element must hold exactly a url and a headers array, and each
 * header exactly a name and a value; any failed check throws the same Failure for the whole text.
 * Header names are lower-cased before they are checked, so the token test only needs to accept
 * lower-case letters.
 */
#include "media/MediaRequestContext.h"

#include <curl/curl.h>

#include <array>

#include "core/Json.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "media/Failure.h"

namespace quarn::media {

namespace {

[[noreturn]] void rejectContexts() {
    throw Failure(invalidInput, "Invalid media-request-contexts");
}

std::string stringField(const Json& value, const char* name, std::size_t limit) {
    if (!value.is_object()) rejectContexts();
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) rejectContexts();
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > limit) rejectContexts();
    return text;
}

// Called on names already lower-cased, which is why upper-case letters are not in the accepted
// set.
bool isTokenName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) continue;
        if (std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

// Control characters other than tab, and DEL, are refused, so no value can carry a CR or LF into a
// request.
bool isFieldValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// Headers the transport itself owns: framing, connection management, ranges
// and conditional requests would break the transfer or the cache.
bool isReserved(std::string_view name) {
    static constexpr std::array<std::string_view, 10> reserved = {
        "host", "connection", "content-length", "transfer-encoding", "range", "accept-encoding", "keep-alive",
        "te",   "trailer",    "upgrade"};
    for (auto r : reserved)
        if (name == r) return true;
    return name.starts_with("proxy-") || name.starts_with("if-");
}

}  // namespace

bool isHttpUrl(std::string_view text) {
    // The view is built with length 3 so the NUL itself is searched for; the c_str copy below
    // would otherwise cut the URL short at an embedded NUL.
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
    UrlHandle handle(curl_url());
    if (!handle) return false;
    const std::string copy(text);
    // CURLU_DISALLOW_USER makes curl refuse a URL that carries user information.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const std::string value = scheme ? scheme : "";
    // Reached on success whether or not a scheme was returned.
    curl_free(scheme);
    return value == "http" || value == "https";
}

std::vector<RequestContext> parseRequestContexts(std::string_view text) {
    std::vector<RequestContext> contexts;
    if (text.empty()) return contexts;
    if (text.size() > 262144) rejectContexts();
    auto root = parseJson(text);
    // At most 8 contexts in the array.
    if (!root || !root->is_array() || root->size() > 8) rejectContexts();
    for (const auto& element : *root) {
        RequestContext context;
        context.url = stringField(element, "url", 16384);
        auto headers = element.find("headers");
        if (headers == element.end() || !isHttpUrl(context.url) || !headers->is_array() ||
            element.size() != 2 || headers->size() > 32)
            rejectContexts();
        // A context whose URL sameOrigin matches an earlier one rejects the text, so each origin
        // has one header set.
        for (const auto& earlier : contexts)
            if (sameOrigin(earlier.url, context.url)) rejectContexts();
        std::size_t sum = 0;
        for (const auto& header : *headers) {
            std::string name = toLower(stringField(header, "name", 128));
            std::string value = stringField(header, "value", 8192);
            if (header.size() != 2) rejectContexts();
            // The running sum caps the names and values of one context together, not each header
            // alone.
            sum += name.size() + value.size();
            if (sum > 16384 || !isTokenName(name) || !isFieldValue(value) || isReserved(name)) rejectContexts();
            // Two headers differing only in case collide here, because their names were lowered
            // first.
            if (!context.headers.emplace(std::move(name), std::move(value)).second) rejectContexts();
        }
        contexts.push_back(std::move(context));
    }
    return contexts;
}

}  // namespace quarn::media
