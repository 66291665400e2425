#pragma once

#include <string>
#include <string_view>

namespace quarn::test {

// Standard alphabet with padding, as RPC clients send file contents.
std::string base64(std::string_view bytes);

}  // namespace quarn::test
