#pragma once

#include <curl/curl.h>

#include <string>

namespace quarn::http {

// A TLS failure that a retry cannot mend (a refused certificate or protocol,
// a server that does not speak TLS); `text` is libcurl's error buffer.
bool isLastingTlsRefusal(CURLcode result, const std::string& text);

// What a user can do about a TLS failure whose library text does not say, as
// " (...)" to follow that text; empty for any other failure. Downloads and
// recordings give the same words.
std::string tlsHint(const std::string& text);

}  // namespace quarn::http
