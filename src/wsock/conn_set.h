#pragma once
// The raw network connections that one dial opened, so that a session can
// tear its connection down even while the layers above are blocked.

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace halvarin::wsock {

/// Text "use of closed network connection".
extern const base::Error ErrNetClosing;

/// A raw connection that can be closed from anywhere.
class RawConn {
public:
    virtual ~RawConn() = default;
    /// Closes the connection at once; pending operations on it fail. Safe from
    /// any thread and idempotent.
    virtual void close() = 0;
};

/// The set of raw connections of one dial. Every member is thread-safe;
/// connections are closed outside the set's lock.
class ConnSet {
public:
    /// Adds `c`. When the set is already closed, closes `c` at once and returns false.
    bool add(std::shared_ptr<RawConn> c);
    /// Closes every connection added so far (in the order added) and refuses later ones.
    void closeAll();
    /// True once closeAll has run.
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<RawConn>> conns_;
    bool closed_ = false;
};

}  // namespace halvarin::wsock
