/*
 * Test doubles for the media client. MemoryFetcher answers from in-memory maps, following one
 * redirect hop and cutting byte ranges itself, while CurlFetcher performs a real HTTP GET through
 * libcurl. Both append each call's arguments to requests before doing anything else, so tests see
 * every call in order, including calls that threw. FakeClock reports whatever time the test
 * assigns to now.
 */
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/client/ClientFetch.h"

// Fetchers for the media client's tests: one over memory, one over HTTP.
namespace quarn::test {

struct ClientRequest {
    std::string url;
    std::int64_t first = 0, last = -1;
    media::client::Resource kind = media::client::Resource::Manifest;
    int group = -1;
};

// Serves texts by URL; anything unknown is a 404. With `liveMisses`, a 404
// for a group resource is "not there yet", as the session's adaptor says it.
class MemoryFetcher : public media::client::Fetcher {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> redirects;  // url -> final url
    bool liveMisses = false;
    std::vector<ClientRequest> requests;

    media::client::Fetched fetch(const std::string& url, std::int64_t first, std::int64_t last,
                                 media::client::Resource kind, int group) override {
        requests.push_back({url, first, last, kind, group});
        std::string target = url;
        // This is a single lookup: a redirect target that is itself redirected is not followed any
        // further.
        if (auto r = redirects.find(url); r != redirects.end()) target = r->second;
        auto it = files.find(target);
        if (it == files.end()) {
            // Only calls with group >= 0 become NotYetAvailable; a call with a negative group
            // still gets a 404 FetchError.
            if (liveMisses && group >= 0) throw media::client::NotYetAvailable("404 " + url);
            throw media::client::FetchError(404, "404 " + url);
        }
        media::client::Fetched out;
        out.url = target;
        std::string body = it->second;
        // No range is applied for first 0 with last -1. For example, body "abcdef" with first 2
        // and last 4 gives count 3 and "cde", and last -1 keeps everything from first.
        if (first > 0 || last >= 0) {
            // A range starting at or past the body's end fails with 416.
            if (first >= static_cast<std::int64_t>(body.size()))
                throw media::client::FetchError(416, "416 " + url);
            std::size_t count = last < 0 ? std::string::npos : static_cast<std::size_t>(last - first + 1);
            body = body.substr(static_cast<std::size_t>(first), count);
        }
        out.body = std::move(body);
        return out;
    }
};

class FakeClock : public media::client::Clock {
public:
    explicit FakeClock(std::int64_t start = 1700000000000) : now(start) {}
    std::int64_t nowMs() const override { return now; }
    std::int64_t now;
};

// A plain HTTP GET with libcurl's easy interface: redirects followed, the
// final URL reported, HTTP errors thrown as FetchError.
class CurlFetcher : public media::client::Fetcher {
public:
    std::vector<ClientRequest> requests;

    media::client::Fetched fetch(const std::string& url, std::int64_t first, std::int64_t last,
                                 media::client::Resource kind, int group) override {
        requests.push_back({url, first, last, kind, group});
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        media::client::Fetched out;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        // Both the first request and any redirect are limited to http and https.
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        std::string range;
        if (first > 0 || last >= 0) {
            // The Range value is "first-last", or open-ended "first-" when last is negative; for
            // example, first 100 and last -1 give "100-".
            range = std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : std::string());
            curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
        }
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION,
            +[](char* data, size_t size, size_t count, void* user) -> size_t {
                static_cast<std::string*>(user)->append(data, size * count);
                return size * count;
            });
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) throw media::client::FetchError(0, curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        // Redirects were followed, so this is the final response's status, and any 4xx or 5xx
        // throws.
        if (status >= 400)
            throw media::client::FetchError(static_cast<int>(status), "HTTP " + std::to_string(status));
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        out.url = effective ? effective : url;
        return out;
    }
};

}  // namespace quarn::test
