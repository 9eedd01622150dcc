#include "agent/event_bus.h"

#include <exception>
#include <string>
#include <utility>

namespace halvarin::agent {

namespace {
// The bus whose callback this thread is running, on a delivering thread only.
thread_local void* deliveringBus = nullptr;
}  // namespace

std::shared_ptr<eventBus> newEventBus(EventCallback fn, base::Logger logger) {
    if (!fn) return nullptr;
    return std::make_shared<eventBus>(std::move(fn), std::move(logger));
}

eventBus::eventBus(EventCallback fn, base::Logger logger) : s_(std::make_shared<state>()) {
    s_->fn = std::move(fn);
    s_->logger = std::move(logger);
    thread_ = std::thread([s = s_] { deliver(s); });
}

eventBus::~eventBus() {
    close();
    // Destroyed by its own callback, or left by a released close: the
    // thread finishes on its own with the state it holds.
    bool finished;
    {
        std::lock_guard lk(s_->mu);
        finished = s_->done;
    }
    if (finished && std::this_thread::get_id() != thread_.get_id()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool eventBus::closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
}

std::int64_t eventBus::dropped() const { return s_->dropped.load(std::memory_order_relaxed); }

void eventBus::emit(Event ev) {
    std::int64_t n = 0;
    {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return;
        if (s_->ch.size() < kCapacity) {
            s_->ch.push_back(std::move(ev));
            s_->ready.notify_one();
            return;
        }
        n = s_->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (n == 1 || n % 1000 == 0) {
        s_->logger.warn("event consumer is too slow; dropping events", {{"dropped", static_cast<long long>(n)}});
    }
}

void eventBus::close() {
    std::unique_lock lk(s_->mu);
    s_->closed = true;
    s_->ready.notify_one();
    // A callback that ends the run would otherwise wait for itself.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    s_->finished.wait(lk, [this] { return s_->done || s_->released; });
}

void eventBus::releaseCloseWaiters() {
    auto* s = static_cast<state*>(deliveringBus);
    if (!s) return;
    std::lock_guard lk(s->mu);
    s->released = true;
    s->finished.notify_all();
}

void eventBus::deliver(const std::shared_ptr<state>& s) {
    deliveringBus = s.get();
    for (;;) {
        Event ev;
        {
            std::unique_lock lk(s->mu);
            s->ready.wait(lk, [&] { return s->closed || !s->ch.empty(); });
            if (s->ch.empty()) {
                // The state may die with this thread's reference, after the return.
                deliveringBus = nullptr;
                s->done = true;
                s->finished.notify_all();
                return;
            }
            ev = std::move(s->ch.front());
            s->ch.pop_front();
        }
        std::string crash;
        try {
            s->fn(ev);
            continue;
        } catch (const std::exception& e) {
            crash = e.what();
        } catch (...) {
            crash = "unknown exception";
        }
        s->logger.error("event callback panicked",
                        {{"event", std::string(eventTypeText(ev.Type))}, {"panic", crash}});
    }
}

}  // namespace halvarin::agent
