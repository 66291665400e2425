#pragma once

namespace quarn::test {

// A blocking TCP socket connected to 127.0.0.1:port whose reads give up after
// `readBoundSeconds`, so a silent server fails a test instead of hanging it.
// Returns the descriptor (the caller closes it), or -1 when the connection failed.
int connectLoopback(unsigned short port, int readBoundSeconds);

}  // namespace quarn::test
