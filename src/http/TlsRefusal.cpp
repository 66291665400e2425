/*
 * Classifies TLS failures from libcurl's result code and the text of its error buffer. `tlsHint`
 * turns a known phrase in that text into a parenthesised piece of advice, and
 * `isLastingTlsRefusal` judges whether the same failure would come back on a retry. Both rest on
 * `mentions`, a plain substring search over a list of phrases.
 */
#include "http/TlsRefusal.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quarn::http {

namespace {

// True when any phrase occurs anywhere in `text`. The match is case-sensitive, and an empty list
// gives false.
bool mentions(const std::string& text, std::initializer_list<std::string_view> marks) {
    return std::any_of(marks.begin(), marks.end(),
                       [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

}  // namespace

// The checks run in this order and the first match wins, so a text naming both a self-signed
// certificate and a host mismatch gets the certificate hint.
std::string tlsHint(const std::string& text) {
    if (mentions(text, {"self-signed certificate", "self signed certificate", "unable to get local issuer"}))
        return " (to trust this server, give its certificate or its CA with --ca-certificate)";
    if (mentions(text,
                 {"no alternative certificate subject name matches", "does not match target host name"}))
        return " (the server's certificate is for another host name)";
    if (mentions(text, {"wrong version number", "packet length too long", "unknown protocol"}))
        return " (the server does not speak TLS on this port)";
    if (mentions(text, {"alert protocol version", "unsupported protocol", "no protocols available"}))
        return " (the server and --min-tls-version have no TLS version in common)";
    return {};
}

bool isLastingTlsRefusal(CURLcode result, const std::string& text) {
    // The listed certificate, CA-file, issuer and pinning codes count as lasting whatever the text
    // says. Every code not named here never does.
    switch (result) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        case CURLE_SSL_CONNECT_ERROR:
            // A handshake refused for a certificate or a protocol version, or a
            // server that answers in plain text, refuses the same on every try;
            // a connection cut midway may not.
            return mentions(
                text, {"wrong version number", "packet length too long", "unknown protocol",
                       "unsupported protocol", "no protocols available", "alert protocol version",
                       "alert handshake failure", "certificate", "alert unknown ca", "alert access denied",
                       "alert insufficient security", "no shared cipher", "version too low"});
        default:
            return false;
    }
}

}  // namespace quarn::http
