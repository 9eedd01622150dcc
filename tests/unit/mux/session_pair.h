#pragma once
// A client and a server session over loopback TCP, and a bounded runner, for the session tests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "mux/session.h"
#include "mux/tcp_byte_stream.h"
#include "support/run.h"

namespace halvarin::mux::testutil {

struct SessionPair {
    Session client, server;
};

inline boost::asio::awaitable<SessionPair> tcpPair(Config cc = {}, Config sc = {}) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket c(ex);
    co_await c.async_connect(acc.local_endpoint(), asio::use_awaitable);
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    auto client = Session::start(Role::Client, std::make_unique<TcpByteStream>(std::move(c)), cc);
    auto server = Session::start(Role::Server, std::make_unique<TcpByteStream>(std::move(s)), sc);
    co_return SessionPair{std::move(*client), std::move(*server)};
}

/// Runs a test coroutine to completion on a fresh io_context (bounded, so a hang
/// fails), twice: on one made for one thread (as both programs make theirs: the
/// session runs its tasks without a strand and completes a stream's operations
/// from its tasks in the same turn) and on an ordinary one.
inline void run(std::function<boost::asio::awaitable<void>()> body) {
    using namespace std::chrono_literals;
    for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
        SCOPED_TRACE(hint == 1 ? "one-thread io_context" : "ordinary io_context");
        boost::asio::io_context io{hint};
        testsupport::runCo(io, body(), 30s);
        // Everything the sessions started must wind down on its own.
        io.restart();
        io.run_for(5s);
        EXPECT_TRUE(io.stopped()) << "work left behind";
    }
}

}  // namespace halvarin::mux::testutil
