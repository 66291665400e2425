#pragma once

#include <chrono>
#include <functional>

namespace quarn::test {

// Polls `condition` until it holds or the (generous) bound has passed; tests
// wait on events this way instead of sleeping for a fixed time.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace quarn::test
