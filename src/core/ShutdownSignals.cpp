#include "core/ShutdownSignals.h"

#include <csignal>
#include <exception>

#include "core/Engine.h"
#include "core/Log.h"

namespace quarn {

ShutdownSignals::ShutdownSignals(Engine& engine, std::function<void()> beforeShutdown)
    : engine_(engine), signals_(engine.io(), SIGINT, SIGTERM), beforeShutdown_(std::move(beforeShutdown)) {
    await();
}

void ShutdownSignals::await() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        // Cancelled: the set is going away at exit.
        if (ec) return;
        if (received_++ == 0 && beforeShutdown_) {
            // Whatever it does, the shutdown asked for goes ahead.
            try {
                beforeShutdown_();
            } catch (const std::exception& e) {
                log::error("Unhandled error: {}", e.what());
            }
        }
        engine_.shutdown(received_ > 1);
        await();
    });
}

}  // namespace quarn
