#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace quarn::test {

// Runs the event loop on the calling thread until `condition` holds or the
// (generous) bound has passed, for completions that worker threads post.
bool runLoopUntil(boost::asio::io_context& loop, const std::function<bool()>& condition,
                  std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace quarn::test
