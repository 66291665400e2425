#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Options.h"
#include "http/Client.h"
#include "http/Transfer.h"

namespace quarn::test {

using http::Client;
using http::Transfer;

// A transfer that keeps what it receives; hooks let a test act inside callbacks.
class Fetch : public Transfer {
public:
    using Transfer::Transfer;

    std::size_t onData(const char* data, std::size_t length) override {
        ++blocks;
        if (onBlock) {
            std::size_t answer = onBlock(length);
            if (answer != length) return answer;
        }
        body.append(data, length);
        return length;
    }
    void onHeader(std::string_view line) override { headers.emplace_back(line); }
    void onDone(CURLcode code) override {
        result = code;
        ++doneCalls;
    }

    std::function<std::size_t(std::size_t)> onBlock;
    std::string body;
    std::vector<std::string> headers;
    int blocks = 0;
    int doneCalls = 0;
    std::optional<CURLcode> result;
};

// Runs the loop until `done` holds, with a generous bound; returns `done()`.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Runs one transfer of `url`, given by the user as `origin` (default: `url`
// itself), to its end.
inline std::shared_ptr<Fetch> fetchToEnd(boost::asio::io_context& io, Client& client, const Options& options,
                                         const std::string& url, const std::string& origin = {}) {
    auto t = std::make_shared<Fetch>(client);
    client.configure(*t, options, url, origin.empty() ? url : origin);
    t->start();
    EXPECT_TRUE(runUntil(io, [&] { return t->result.has_value(); }));
    return t;
}

}  // namespace quarn::test
