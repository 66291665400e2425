#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace quarn::test {

// Two ends of one TCP connection over 127.0.0.1: the first connected out, the
// second accepted.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(boost::asio::io_context& io);

// The outcome of a coroutine spawned on a test's event loop; `done()` turns
// true when it returned or threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    bool done() const { return finished; }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
    bool finished = false;
    bool done() const { return finished; }
};

template <typename T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto outcome = std::make_shared<Outcome<T>>();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr e) {
            outcome->error = e;
            outcome->finished = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr e, T value) {
            outcome->error = e;
            if (!e) outcome->value = std::move(value);
            outcome->finished = true;
        });
    }
    return outcome;
}

}  // namespace quarn::test
