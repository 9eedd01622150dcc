#include "base/coro.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#include "base/log.h"

namespace halvarin::base {

namespace asio = boost::asio;

namespace detail {

// Every live Signal of one execution context, so that waiters still parked
// when the context shuts down are dropped with it (as a pending timer wait
// would be): a parked handler often owns, through its coroutine, the very
// object that holds the Signal.
class SignalRegistry : public asio::execution_context::service {
public:
    static asio::execution_context::id id;  // NOLINT: Asio's service key

    explicit SignalRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(Signal* s) {
        std::lock_guard lk(mu_);
        s->prevLive_ = nullptr;
        s->nextLive_ = first_;
        if (first_) first_->prevLive_ = s;
        first_ = s;
    }

    void remove(Signal* s) {
        std::lock_guard lk(mu_);
        if (s->prevLive_) {
            s->prevLive_->nextLive_ = s->nextLive_;
        } else {
            first_ = s->nextLive_;
        }
        if (s->nextLive_) s->nextLive_->prevLive_ = s->prevLive_;
        s->prevLive_ = s->nextLive_ = nullptr;
    }

private:
    void shutdown() override {
        // The context's threads have stopped. Take every parked waiter out
        // under the lock and drop them outside it: dropping a handler ends
        // its coroutine, which may destroy other signals.
        Signal::Waiter* all = nullptr;
        {
            std::lock_guard lk(mu_);
            for (Signal* s = first_; s; s = s->nextLive_) {
                while (Signal::Waiter* w = s->head_) {
                    s->unlink(w);
                    w->next = all;
                    all = w;
                }
            }
        }
        while (all) {
            Signal::Waiter* next = all->next;
            all->finish(all, false);
            all = next;
        }
    }

    std::mutex mu_;
    Signal* first_ = nullptr;
};

asio::execution_context::id SignalRegistry::id;

}  // namespace detail

namespace {

template <class Handler>
struct ParkedWait final : Signal::Waiter {
    using Alloc = asio::recycling_allocator<ParkedWait>;

    // Emitted by whoever races the wait: the wait ends now.
    struct Cancel {
        ParkedWait* w;
        void operator()(asio::cancellation_type) {
            ParkedWait* self = std::exchange(w, nullptr);
            if (!self) return;
            self->slot = {};  // this very callable lives in the slot: leave it be
            self->owner->unlink(self);
            ParkedWait::finishWait(self, true);
        }
    };

    ParkedWait(Handler&& hd, Signal* s) : h(std::move(hd)) {
        owner = s;
        finish = &ParkedWait::finishWait;
    }

    static void finishWait(Signal::Waiter* base, bool run) {
        auto* w = static_cast<ParkedWait*>(base);
        if (w->slot.is_connected()) w->slot.clear();
        asio::io_context* io = w->io;
        Handler h(std::move(w->h));
        w->~ParkedWait();
        Alloc().deallocate(w, 1);
        if (!run) return;
        asio::post(std::move(h));  // to the waiter's own executor, never inline
        if (io) io->get_executor().on_work_finished();
    }

    Handler h;
    asio::cancellation_slot slot;
    asio::io_context* io = nullptr;
};

}  // namespace

template <class Handler>
void Signal::park(Handler h) {
    using W = ParkedWait<Handler>;
    W* w = typename W::Alloc().allocate(1);
    new (w) W(std::move(h), this);
    w->io = io_;
    w->prev = tail_;
    if (tail_) {
        tail_->next = w;
    } else {
        head_ = w;
    }
    tail_ = w;
    if (io_) io_->get_executor().on_work_started();
    auto slot = asio::get_associated_cancellation_slot(w->h);
    if (slot.is_connected()) {
        w->slot = slot;
        slot.template emplace<typename W::Cancel>(w);
    }
}

void Signal::unlink(Waiter* w) {
    if (w->prev) {
        w->prev->next = w->next;
    } else {
        head_ = w->next;
    }
    if (w->next) {
        w->next->prev = w->prev;
    } else {
        tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
}

namespace {
// The io_context behind an executor, or null.
asio::io_context* ioContextOf(const asio::any_io_executor& ex) {
    using IoEx = asio::io_context::executor_type;
    if (const auto* e = ex.target<IoEx>()) return &e->context();
    if (const auto* s = ex.target<asio::strand<IoEx>>()) return &s->get_inner_executor().context();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return ioContextOf(s->get_inner_executor());
    return nullptr;
}
}  // namespace

bool runsOnOneThread(const asio::any_io_executor& ex) {
    const auto* e = ex.target<asio::io_context::executor_type>();
    // io_context keeps its hint in its scheduler; Asio offers no public query.
    return e && asio::use_service<asio::detail::scheduler>(e->context()).concurrency_hint() == 1;
}

Signal::Signal(const asio::any_io_executor& ex)
    : registry_(&asio::use_service<detail::SignalRegistry>(
          asio::query(ex, asio::execution::context_as<asio::execution_context&>))),
      io_(ioContextOf(ex)) {
    registry_->add(this);
}

Signal::Signal(Signal&& o) noexcept : registry_(o.registry_), io_(o.io_), head_(o.head_), tail_(o.tail_) {
    o.head_ = o.tail_ = nullptr;
    for (Waiter* w = head_; w; w = w->next) w->owner = this;
    registry_->add(this);
}

Signal::~Signal() {
    notify();
    registry_->remove(this);
}

void Signal::notify() {
    // Handlers are posted, never run here, so nobody parks again meanwhile.
    Waiter* w = std::exchange(head_, nullptr);
    tail_ = nullptr;
    while (w) {
        Waiter* next = w->next;
        w->finish(w, true);
        w = next;
    }
}

asio::awaitable<void> Signal::wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>([this](auto h) { park(std::move(h)); },
                                                                       asio::use_awaitable);
}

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
void reportLost(const std::string& failure, const std::exception_ptr& reportErr) noexcept {
    try {
        Logger(fileSink(stderr), LogFormat::Text, Level::Error)
            .error("task failed and reporting it failed too", {{"err", failure}, {"report_err", exceptionText(reportErr)}});
    } catch (...) {
        // Nowhere left to say it.
    }
}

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
