/*
 * Judges whether a connection that failed was turned away by its server and, from the server's
 * other connections, whether that refusal is a per-client cap or part of a restart.
 */
#include "http/RefusalRule.h"

namespace quarn::http {

bool looksRefused(CURLcode result, int status, const std::string& text) {
    switch (result) {
        case CURLE_HTTP_RETURNED_ERROR:
            return status == 429 || status == 503;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_COULDNT_CONNECT:
            return true;
        default:
            return text.find("Failed getting banner") != std::string::npos;
    }
}

// Example: a cut 1.5 s ago (1'500'000'000 ns) falls inside the 2 s window; a `sinceCut` of -1
// means no cut, which is never a restart.
bool restarting(const RefusalContext& context) {
    return context.sinceCut >= 0 && context.sinceCut <= kRestartWindow;
}

bool refusalIsCap(const RefusalContext& context) {
    return context.serving > 0 && !restarting(context);
}

}  // namespace quarn::http
