#pragma once
// What every connection registers while it lives, without an allocation or a
// timer of its own: actions to run when the server stops or a tunnel closes
// (Hook in a HookList), and time limits (Timeout in a TimeoutList, one list
// and one timer per limit length for all connections). The entries live in
// their owners and leave their lists when they go. Used on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

#include "base/duration.h"

namespace halvarin::server {

namespace detail {

// A doubly linked list of entries that live elsewhere.
struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
};

class LinkList {
public:
    Link* front() const { return head_; }
    bool empty() const { return head_ == nullptr; }
    void pushBack(Link* l) {
        l->prev = tail_;
        l->next = nullptr;
        if (tail_) {
            tail_->next = l;
        } else {
            head_ = l;
        }
        tail_ = l;
    }
    void erase(Link* l) {
        (l->prev ? l->prev->next : head_) = l->next;
        (l->next ? l->next->prev : tail_) = l->prev;
        l->prev = l->next = nullptr;
    }

private:
    Link* head_ = nullptr;
    Link* tail_ = nullptr;
};

}  // namespace detail

class HookList;

/// An action kept in a HookList while its owner lives.
class Hook : private detail::Link {
public:
    Hook() = default;
    ~Hook() { remove(); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    /// Puts fn on `list` (off any list it was on before).
    void add(HookList& list, std::function<void()> fn);
    /// Takes the action off its list; nothing when it is on none.
    void remove();

private:
    friend class HookList;
    HookList* list_ = nullptr;
    std::function<void()> fn_;
};

/// Actions to run all at once, such as "close this connection".
class HookList {
public:
    HookList() = default;
    ~HookList() { detachAll(); }
    HookList(const HookList&) = delete;
    HookList& operator=(const HookList&) = delete;

    /// Runs every action once, each taken off the list before it runs (an
    /// action may remove or destroy any hook, its own included); actions
    /// added meanwhile run too.
    void runAll() {
        while (!links_.empty()) {
            Hook* h = static_cast<Hook*>(links_.front());
            auto fn = std::move(h->fn_);
            h->remove();
            if (fn) fn();
        }
    }
    /// Forgets every action without running it.
    void detachAll() {
        while (!links_.empty()) static_cast<Hook*>(links_.front())->remove();
    }
    bool empty() const { return links_.empty(); }

private:
    friend class Hook;
    detail::LinkList links_;
};

inline void Hook::add(HookList& list, std::function<void()> fn) {
    remove();
    fn_ = std::move(fn);
    list_ = &list;
    list.links_.pushBack(this);
}

inline void Hook::remove() {
    if (!list_) return;
    list_->links_.erase(this);
    list_ = nullptr;
}

class TimeoutList;

/// A time limit of one of the lengths a TimeoutList keeps: its action runs
/// when the limit passes, unless it is disarmed (or re-armed) first.
class Timeout : private detail::Link {
public:
    Timeout() = default;
    ~Timeout() { disarm(); }
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;

    /// Runs fn once `list`'s length has passed from now.
    void arm(TimeoutList& list, std::function<void()> fn);
    void disarm();
    bool armed() const { return list_ != nullptr; }

private:
    friend class TimeoutList;
    using Clock = boost::asio::steady_timer::clock_type;
    TimeoutList* list_ = nullptr;
    Clock::time_point due_{};
    std::function<void()> fn_;
};

/// The limits of one length: as each is armed for the same length from now,
/// they fall due in the order they were armed, so arming and disarming are a
/// list's push and erase, and one timer waits for the earliest. That timer
/// never has to be moved sooner: whatever is armed later is due later.
class TimeoutList {
public:
    TimeoutList(const boost::asio::any_io_executor& ex, base::Duration length)
        : timer_(ex), length_(std::chrono::duration_cast<Timeout::Clock::duration>(length)),
          alive_(std::make_shared<bool>(true)) {}
    /// Limits still armed are forgotten without running.
    ~TimeoutList() {
        *alive_ = false;
        while (!links_.empty()) static_cast<Timeout*>(links_.front())->disarm();
    }
    TimeoutList(const TimeoutList&) = delete;
    TimeoutList& operator=(const TimeoutList&) = delete;

    base::Duration length() const { return length_; }

private:
    friend class Timeout;

    void added() {
        if (!waiting_) wait();
    }
    // Waits for the earliest limit. The timer is only ever set when it is not
    // waiting, and the earliest due time only moves later.
    void wait() {
        waiting_ = true;
        timer_.expires_at(static_cast<Timeout*>(links_.front())->due_);
        timer_.async_wait([this, alive = alive_](boost::system::error_code) {
            // Nothing but the list's end cancels the wait.
            if (*alive) expired();
        });
    }
    void expired() {
        waiting_ = false;
        auto now = Timeout::Clock::now();
        while (!links_.empty()) {
            auto* t = static_cast<Timeout*>(links_.front());
            if (t->due_ > now) break;
            auto fn = std::move(t->fn_);
            t->disarm();
            // May arm or disarm any limit, this one included: re-armed, it is due later than now.
            if (fn) fn();
        }
        if (!links_.empty() && !waiting_) wait();
    }

    boost::asio::steady_timer timer_;
    Timeout::Clock::duration length_;
    std::shared_ptr<bool> alive_;
    detail::LinkList links_;
    bool waiting_ = false;
};

inline void Timeout::arm(TimeoutList& list, std::function<void()> fn) {
    disarm();
    fn_ = std::move(fn);
    due_ = Clock::now() + list.length_;
    list_ = &list;
    list.links_.pushBack(this);
    list.added();
}

inline void Timeout::disarm() {
    if (!list_) return;
    list_->links_.erase(this);
    list_ = nullptr;
}

}  // namespace halvarin::server
