// The session's data streams: accepting the streams the server opens and
// finding the route of a tunnel id. Serving a stream belongs to the data
// stream forwarding (handleStream).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/session.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> session::acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, stream] = co_await ys.async_accept(kAwait);
        if (ec) co_return;  // the multiplexer session has ended
        spawn(dataWG, handleStream(stream));
    }
}

asio::awaitable<std::shared_ptr<route>> session::lookupRoute(std::string tunnelID) {
    auto self = shared_from_this();
    if (tunnelID.empty()) co_return nullptr;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        std::shared_ptr<route> r;
        bool closingNow, anyPending;
        std::shared_ptr<oneShot> sig;
        {
            std::lock_guard lk(mu);
            if (auto it = routes.find(tunnelID); it != routes.end()) r = it->second;
            closingNow = closing;
            anyPending = !pending.empty();
            sig = changed;
        }
        if (r || !anyPending || closingNow) co_return r;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= base::Duration::zero()) co_return nullptr;
        // The session's end wakes the wait as a change would.
        base::Registration reg = ctx.onCancel([sig, e = ex] { asio::post(e, [sig] { sig->fire(); }); });
        co_await sig->wait(std::chrono::duration_cast<base::Duration>(left));
        if (ctx.done()) co_return nullptr;
    }
}

}  // namespace halvarin::agent
