#pragma once

#include <boost/asio/signal_set.hpp>
#include <functional>

namespace quarn {

class Engine;

// SIGINT and SIGTERM on the Engine's event loop: the first signal asks for an
// orderly shutdown, every later one forces it. While this object lives the
// signals no longer end the process by themselves.
class ShutdownSignals {
public:
    // `beforeShutdown` runs on the first signal, before the shutdown it asks for.
    explicit ShutdownSignals(Engine& engine, std::function<void()> beforeShutdown = {});
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

private:
    void await();

    Engine& engine_;
    boost::asio::signal_set signals_;
    std::function<void()> beforeShutdown_;
    int received_ = 0;
};

}  // namespace quarn
