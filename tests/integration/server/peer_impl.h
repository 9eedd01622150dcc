/*
 * Coroutine helpers written as templates, so they work on any stream that offers async_read_some
 * and async_write; the tests use them with both tcp::socket and mux::Stream. await checks a future
 * every 2 ms with a steady_timer instead of blocking, so the io_context on the coroutine's thread
 * keeps serving peers while the helper thread works. The read helpers treat any error, end of
 * stream included, as the end and return what they have, leaving the check to the test's
 * comparison.
 */
#pragma once
// Template parts of peer.h.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace halvarin::server::it {

template <class T>
asio::awaitable<T> await(std::future<T>& f, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + limit;
    // wait_for(0s) only asks whether the result is ready; it never blocks.
    while (f.wait_for(0s) != std::future_status::ready) {
        // The readiness check comes before the deadline check, so a result that became ready
        // during the last 2 ms sleep is still taken.
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("a helper thread did not finish");
        t.expires_after(2ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // get() rethrows any exception the helper thread raised.
    co_return f.get();
}

template <class Stream>
asio::awaitable<std::string> readUntil(Stream& s, std::string_view delim, std::string already) {
    std::string out = std::move(already);
    char buf[16384];
    // Searches the whole buffer on each pass, so a delimiter split across two reads is still
    // found. already lets a caller pass in bytes it read earlier.
    while (out.find(delim) == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // End of stream or an error returns what has arrived so far, even without the delimiter.
        if (ec) break;
        out.append(buf, n);
    }
    co_return out;
}

template <class Stream>
asio::awaitable<std::string> readAll(Stream& s, std::string already) {
    std::string out = std::move(already);
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        out.append(buf.data(), n);
    }
    co_return out;
}

template <class Stream>
asio::awaitable<std::string> readExactly(Stream& s, std::size_t n) {
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < n) {
        // Each read asks only for the bytes still missing, so nothing past n is consumed: with n =
        // 10 and 7 bytes already read, only 3 more are requested.
        auto [ec, got] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out.size())),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        out.append(buf.data(), got);
    }
    co_return out;
}

template <class Stream>
asio::awaitable<bool> writeAll(Stream& s, std::string_view data) {
    // async_write keeps writing until every byte is out or an error occurs; the count is not
    // needed.
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace halvarin::server::it
