#include "base/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace halvarin::base {

namespace asio = boost::asio;

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State {
    std::mutex mu;
    bool done = false;
    Error err;
    Error cause;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Held by a child: its registration on the parent, and its deadline timer.
    Registration parentReg;
    std::unique_ptr<asio::steady_timer> timer;

    ~State() {
        if (timer) timer->cancel();
    }
};

Registration& Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

Registration::~Registration() { release(); }

bool Registration::release() {
    if (id_ == 0) return false;
    auto sp = std::static_pointer_cast<Context::State>(state_.lock());
    std::uint64_t id = id_;
    id_ = 0;
    state_.reset();
    if (!sp) return false;
    std::lock_guard lk(sp->mu);
    return sp->callbacks.erase(id) > 0;
}

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::child() const {
    auto st = std::make_shared<State>();
    std::weak_ptr<State> weak = st;
    st->parentReg = onCancel([weak, parent = std::weak_ptr<State>(s_)] {
        auto c = weak.lock();
        auto p = parent.lock();
        if (!c || !p) return;
        Error err, cause;
        {
            std::lock_guard lk(p->mu);
            err = p->err;
            cause = p->cause;
        }
        Context(c).cancelWith(err, cause);
    });
    return Context(st);
}

Context Context::withTimeout(const asio::any_io_executor& ex, std::chrono::nanoseconds d) const {
    Context c = child();
    auto timer = std::make_unique<asio::steady_timer>(ex, d);
    std::weak_ptr<State> weak = c.s_;
    timer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto st = weak.lock()) Context(st).cancelWith(ErrDeadlineExceeded, ErrDeadlineExceeded);
    });
    {
        std::lock_guard lk(c.s_->mu);
        c.s_->timer = std::move(timer);
    }
    return c;
}

void Context::cancel(Error cause) const {
    if (!cause) cause = ErrCanceled;
    cancelWith(ErrCanceled, cause);
}

void Context::cancelWith(Error err, Error cause) const {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
        std::lock_guard lk(s_->mu);
        if (s_->done) return;
        s_->done = true;
        s_->err = std::move(err);
        s_->cause = cause ? std::move(cause) : s_->err;
        cbs.swap(s_->callbacks);
    }
    for (auto& [id, fn] : cbs) fn();
}

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
}

Error Context::err() const {
    std::lock_guard lk(s_->mu);
    return s_->err;
}

Error Context::cause() const {
    std::lock_guard lk(s_->mu);
    return s_->cause;
}

Registration Context::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->done) {
            std::uint64_t id = s_->nextId++;
            s_->callbacks.emplace(id, std::move(fn));
            return Registration(std::weak_ptr<void>(s_), id);
        }
    }
    fn();
    return Registration();
}

asio::awaitable<void> Context::wait() const {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    Registration reg = onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!done()) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace halvarin::base
