/*
 * Implements the steady-and-wall clock and the URL resolution declared by the client's fetch seam.
 * SystemClock measures the gap between wall-clock and steady milliseconds once, at construction,
 * so wallMs afterwards moves only with steady time. resolveUrl applies a reference on top of a
 * base with libcurl's URL API and returns the result only when its scheme is http or https. Each
 * libcurl handle and string is released through a unique_ptr deleter, so every throw path frees
 * them.
 */
#include "media/client/ClientFetch.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

namespace quarn::media::client {

SystemClock::SystemClock() {
    // Example: a wall reading of 10,000,000 ms and a steady reading of 5,000 ms give an offset of
    // 9,995,000; when the steady clock later reads 6,000, wallMs returns 10,001,000.
    wallOffsetMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    nowMs();
}

std::int64_t SystemClock::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::string resolveUrl(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // A null handle from curl_url is reported as an allocation failure.
    if (!url) throw std::bad_alloc();
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        throw ManifestError("Invalid media URL: " + base);
    // An empty reference leaves the base unchanged. CURLU_NON_SUPPORT_SCHEME lets a reference with
    // any other scheme parse, so that the scheme check below refuses it with its own message.
    if (!reference.empty() &&
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw ManifestError("Invalid media URL reference: " + reference);
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        throw ManifestError("Invalid media URL reference: " + reference);
    std::unique_ptr<char, TextFree> schemeHolder(scheme);
    std::string name = scheme;
    if (name != "http" && name != "https")
        throw ManifestError("Media manifests may reference HTTP(S) resources only");
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        throw ManifestError("Invalid media URL reference: " + reference);
    std::unique_ptr<char, TextFree> textHolder(text);
    return text;
}

}  // namespace quarn::media::client
