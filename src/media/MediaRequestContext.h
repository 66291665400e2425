#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::media {

// Headers a browser sent to one origin ("media-request-contexts"); the media
// transport sends them with every request to that origin.
struct RequestContext {
    std::string url;
    std::map<std::string, std::string> headers;  // lower-case name to value
};

// An absolute http or https URL without user information or line breaks.
bool isHttpUrl(std::string_view text);

// Strict: any deviation rejects the whole text with Failure (invalidInput)
// "Invalid media-request-contexts". An empty text gives no contexts.
std::vector<RequestContext> parseRequestContexts(std::string_view text);

}  // namespace quarn::media
