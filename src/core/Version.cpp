#include "core/Version.h"

#include <curl/curl.h>

#include <cstring>

#include "media/FfmpegLibraries.h"

namespace quarn {
namespace {

bool curlSpeaks(const curl_version_info_data& curl, const char* protocol) {
    for (const char* const* name = curl.protocols; name && *name; ++name)
        if (std::strcmp(*name, protocol) == 0) return true;
    return false;
}

}  // namespace

std::vector<std::string_view> enabledFeatures() {
    const curl_version_info_data& curl = *curl_version_info(CURLVERSION_NOW);
    std::vector<std::string_view> features = {"BitTorrent", "ED2K"};
    if (curl.features & CURL_VERSION_LIBZ) features.push_back("GZip");
    if (curlSpeaks(curl, "https")) features.push_back("HTTPS");
    // Recording needs FFmpeg's libraries, which are loaded only when present.
    if (media::librariesAvailable()) features.push_back("HLS/DASH");
    features.push_back("Message Digest");
    features.push_back("Metalink");
    if (curlSpeaks(curl, "sftp")) features.push_back("SFTP");
    return features;
}

}  // namespace quarn
