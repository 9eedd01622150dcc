#include "base/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <vector>

namespace halvarin::base {

namespace asio = boost::asio;

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

/// An intrusive doubly linked list in the order of insertion; the nodes
/// carry prev_/next_/linked_.
template <class Node>
struct NodeList {
    Node* head = nullptr;
    Node* tail = nullptr;

    void push(Node* n) {
        n->prev_ = tail;
        n->next_ = nullptr;
        if (tail) tail->next_ = n;
        else head = n;
        tail = n;
        n->linked_ = true;
    }
    void remove(Node* n) {
        if (n->prev_) n->prev_->next_ = n->next_;
        else head = n->next_;
        if (n->next_) n->next_->prev_ = n->prev_;
        else tail = n->prev_;
        n->prev_ = n->next_ = nullptr;
        n->linked_ = false;
    }
    /// Empties the list and gives its first node; the next_ chain stays as it was.
    Node* take() {
        tail = nullptr;
        return std::exchange(head, nullptr);
    }
};

}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
    // A child's place on its parent's list of children: part of the child, so
    // making a child costs one allocation.
    struct ChildLink {
        ChildLink* prev_ = nullptr;
        ChildLink* next_ = nullptr;
        bool linked_ = false;        // guarded by the parent's lock
        ChildLink* claimed = nullptr;  // the canceller's chain
        std::shared_ptr<State> keep;   // held by the canceller while it cancels the child
        State* owner = nullptr;
    };

    std::mutex mu;
    bool done = false;
    Error err;
    Error cause;
    NodeList<detail::CancelNode> callbacks;
    NodeList<ChildLink> children;
    // Held by a child: its parent, its place there, and its deadline timer.
    std::weak_ptr<State> parent;
    ChildLink link;
    std::unique_ptr<asio::steady_timer> timer;

    State() { link.owner = this; }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (timer) timer->cancel();
        // A parent that is still there may be cancelling: it holds its lock
        // while it looks at our link.
        if (auto p = parent.lock()) {
            std::lock_guard lk(p->mu);
            if (link.linked_) p->children.remove(&link);
        }
        // Nobody else can reach this state now: a registration's weak lock fails.
        for (detail::CancelNode* n = callbacks.head; n;) {
            detail::CancelNode* next = n->next_;
            n->linked_ = false;
            n->unref();
            n = next;
        }
    }
};

Registration& Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        node_ = std::exchange(o.node_, nullptr);
    }
    return *this;
}

Registration::~Registration() { release(); }

bool Registration::release() {
    if (!node_) return false;
    detail::CancelNode* node = std::exchange(node_, nullptr);
    auto sp = std::static_pointer_cast<Context::State>(state_.lock());
    state_.reset();
    bool removed = false;
    if (sp) {
        std::lock_guard lk(sp->mu);
        if (node->linked_) {
            sp->callbacks.remove(node);
            removed = true;
        }
    }
    // The list's reference goes with the removal; ours always.
    if (removed) node->unref();
    node->unref();
    return removed;
}

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::child() const {
    auto st = std::make_shared<State>();
    st->parent = s_;
    Error err, cause;
    {
        std::lock_guard lk(s_->mu);
        if (!s_->done) {
            s_->children.push(&st->link);
            return Context(std::move(st));
        }
        err = s_->err;
        cause = s_->cause;
    }
    Context c(std::move(st));
    c.cancelWith(std::move(err), std::move(cause));
    return c;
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
    detail::CancelNode* fns = nullptr;
    State::ChildLink* kids = nullptr;
    {
        std::lock_guard lk(s_->mu);
        if (s_->done) return;
        s_->done = true;
        s_->err = std::move(err);
        s_->cause = cause ? std::move(cause) : s_->err;
        err = s_->err;
        cause = s_->cause;
        // The callbacks leave the list with its reference; their next_ chain stays ours.
        fns = s_->callbacks.take();
        for (detail::CancelNode* n = fns; n; n = n->next_) n->linked_ = false;
        // A child is cancelled only if it is not already being destroyed (its
        // destructor then waits for this lock and finds itself unlinked).
        State::ChildLink** last = &kids;
        for (State::ChildLink* l = s_->children.take(); l;) {
            State::ChildLink* next = l->next_;
            l->linked_ = false;
            l->prev_ = l->next_ = nullptr;
            l->keep = l->owner->weak_from_this().lock();
            if (l->keep) {
                *last = l;
                last = &l->claimed;
            }
            l = next;
        }
    }
    // A callback that throws does not stop the cancellation: every other
    // callback still runs once and every child still ends (a caller relies on
    // its own callback, not on the one registered before it). The first
    // failure then goes on to whoever cancelled.
    std::exception_ptr failure;
    for (detail::CancelNode* n = fns; n;) {
        detail::CancelNode* next = n->next_;
        try {
            n->fire();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        n->unref();
        n = next;
    }
    for (State::ChildLink* l = kids; l;) {
        State::ChildLink* next = l->claimed;
        std::shared_ptr<State> child = std::move(l->keep);
        try {
            Context(std::move(child)).cancelWith(err, cause);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        l = next;
    }
    if (failure) std::rethrow_exception(failure);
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

Registration Context::attach(detail::CancelNode* node) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->done) {
            s_->callbacks.push(node);
            return Registration(std::weak_ptr<void>(s_), node);
        }
    }
    // Already cancelled: the callback runs here, and its node goes whether or not it throws.
    struct Drop {
        detail::CancelNode* n;
        ~Drop() {
            n->unref();
            n->unref();
        }
    } drop{node};
    node->fire();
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
