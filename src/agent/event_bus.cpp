#include "agent/event_bus.h"

#include <exception>
#include <string>
#include <utility>

namespace halvarin::agent {

std::shared_ptr<eventBus> newEventBus(EventCallback fn, base::Logger logger) {
    if (!fn) return nullptr;
    return std::make_shared<eventBus>(std::move(fn), std::move(logger));
}

eventBus::eventBus(EventCallback fn, base::Logger logger)
    : fn_(std::move(fn)), logger_(std::move(logger)), thread_([this] { deliver(); }) {}

eventBus::~eventBus() { close(); }

bool eventBus::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

void eventBus::emit(Event ev) {
    std::int64_t n = 0;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        if (ch_.size() < kCapacity) {
            ch_.push_back(std::move(ev));
            ready_.notify_one();
            return;
        }
        n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (n == 1 || n % 1000 == 0) {
        logger_.warn("event consumer is too slow; dropping events", {{"dropped", static_cast<long long>(n)}});
    }
}

void eventBus::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        ready_.notify_one();
    }
    // A callback that ends the run would otherwise wait for itself.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::call_once(joinOnce_, [this] { thread_.join(); });
}

void eventBus::deliver() {
    for (;;) {
        Event ev;
        {
            std::unique_lock lk(mu_);
            ready_.wait(lk, [this] { return closed_ || !ch_.empty(); });
            if (ch_.empty()) return;
            ev = std::move(ch_.front());
            ch_.pop_front();
        }
        std::string crash;
        try {
            fn_(ev);
            continue;
        } catch (const std::exception& e) {
            crash = e.what();
        } catch (...) {
            crash = "unknown exception";
        }
        logger_.error("event callback panicked",
                      {{"event", std::string(eventTypeText(ev.Type))}, {"panic", crash}});
    }
}

}  // namespace halvarin::agent
