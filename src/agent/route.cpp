/*
 * Records a route's connections under one mutex; close marks the route closed once, then stops its
 * server and aborts the connections after unlocking.
 */
#include "agent/route.h"

#include <vector>

namespace halvarin::agent {

bool route::track(const std::shared_ptr<aborter>& c) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    conns_.insert(c);
    return true;
}

void route::untrack(const std::shared_ptr<aborter>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
}

bool route::isClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

void route::close() {
    std::set<std::shared_ptr<aborter>> conns;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        // Aborts run unlocked, so an abort that calls untrack cannot deadlock on mu_.
        conns.swap(conns_);
    }
    if (srv) srv->close();
    for (const auto& c : conns) c->abort();
}

}  // namespace halvarin::agent
