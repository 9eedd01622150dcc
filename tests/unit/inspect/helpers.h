#pragma once
// Small helpers shared by the inspector's unit and integration tests.

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace inspecttest {

/// data compressed as one gzip member.
inline std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

/// Waits on the running loop until flag is set (a local app holding its answer).
inline boost::asio::awaitable<void> waitFor(const std::atomic<bool>& flag) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!flag) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

}  // namespace inspecttest
