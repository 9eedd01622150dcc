/*
 * Keeps the raw connections of one dial under a mutex so that any thread can close them all. Once
 * closeAll has run, the set stays closed and add() closes each new connection at once.
 */
#include "wsock/conn_set.h"

namespace halvarin::wsock {

const base::Error ErrNetClosing = base::Error::sentinel("use of closed network connection");

bool ConnSet::add(std::shared_ptr<RawConn> c) {
    {
        std::lock_guard lk(mu_);
        if (!closed_) {
            conns_.push_back(std::move(c));
            return true;
        }
    }
    c->close();
    return false;
}

void ConnSet::closeAll() {
    std::vector<std::shared_ptr<RawConn>> conns;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        conns.swap(conns_);
    }
    for (auto& c : conns) c->close();
}

bool ConnSet::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

}  // namespace halvarin::wsock
