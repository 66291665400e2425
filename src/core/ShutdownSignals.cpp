#include "core/ShutdownSignals.h"

#include <csignal>

#include "core/Engine.h"

namespace quarn {

ShutdownSignals::ShutdownSignals(Engine& engine) : engine_(engine), signals_(engine.io(), SIGINT, SIGTERM) {
    await();
}

void ShutdownSignals::await() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        // Cancelled: the set is going away at exit.
        if (ec) return;
        engine_.shutdown(received_++ > 0);
        await();
    });
}

}  // namespace quarn
