/*
 * Builds an nginx whose /time returns its clock, then DASH ffmpeg using that URL.
 */
#include "support/LiveDash.h"

namespace quarn::test {

namespace {

NginxConfig timeSource() {
    NginxConfig c;
    c.locations = "location = /time { default_type text/plain; return 200 $time_iso8601; }\n";
    return c;
}

}  // namespace

// server_ is declared before ffmpeg_, so it exists when ffmpeg_ asks for its URL.
LiveDash::LiveDash(int window, int seconds)
    : server_(timeSource()),
      ffmpeg_(server_, {.format = LiveFormat::dash,
                        .window = window,
                        .seconds = seconds,
                        .timeUrl = server_.url("/time")}) {}

}  // namespace quarn::test
