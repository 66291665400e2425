#pragma once

#include <stdexcept>
#include <string>

namespace quarn::ed2k {

// Thrown for every malformed eD2k or Kad datum; the message is what callers log
// and what ends a peer session.
class ProtocolError : public std::runtime_error {
public:
    explicit ProtocolError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quarn::ed2k
