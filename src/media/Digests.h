#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::media {

// SHA-256 of a file's content, lower-case hexadecimal, by the core file
// digest. With `stop`, a set flag ends the pass between blocks with
// "Media digest interrupted"; a file that cannot be read throws too.
std::string contentDigest(const std::string& path, const std::atomic<bool>* stop = nullptr);
// SHA-256 of a text, lower-case hexadecimal.
std::string identityDigest(std::string_view text);
// The cache key of a resource: the digest of URL, first and last byte.
std::string cacheKey(const std::string& url, std::int64_t first, std::int64_t last);

// The stored identity of a presentation. Its text holds request headers and
// passwords, so it is keyed (HMAC-SHA-256) with a random secret kept in
// "identity.key" of the media state directory (mode 0600, made on first use):
// the stored value cannot be checked against guesses without that file.
std::string presentationIdentity(const std::string& mediaDir, std::string_view text);

}  // namespace quarn::media
