#include "base/coro.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvarin::base {

namespace asio = boost::asio;

Signal::Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Signal::notify() { timer_.cancel(); }

asio::awaitable<void> Signal::wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

std::string exceptionText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace detail {
asio::awaitable<std::exception_ptr> captured(asio::awaitable<void> op) {
    try {
        co_await std::move(op);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}
}  // namespace detail

asio::awaitable<bool> untilDone(Context ctx, asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    if (ctx.done()) co_return false;
    auto r = co_await (detail::captured(std::move(op)) || ctx.wait());
    if (r.index() != 0) co_return false;
    if (auto e = std::get<0>(r)) std::rethrow_exception(e);
    co_return true;
}

}  // namespace halvarin::base
