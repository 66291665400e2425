/*
 * Runs at most one handler per 50 ms slice until the condition holds or the deadline passes.
 * restart() lets run_one_for work again after the loop stopped for lack of work.
 */
#include "support/RunLoop.h"

namespace quarn::test {

bool runLoopUntil(boost::asio::io_context& loop, const std::function<bool()>& condition,
                  std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        loop.restart();
        loop.run_one_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace quarn::test
