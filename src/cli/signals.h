#pragma once
// Turns SIGINT and SIGTERM into cancellation: the first cancels the root
// context; later ones go to a handler that a run may install.

#include <functional>

#include "base/context.h"

namespace halvarin::cli {

/// Blocks SIGINT and SIGTERM in every thread and watches them on one thread of its own.
/// Create it before any other thread starts.
class SignalWatcher {
public:
    explicit SignalWatcher(base::Context root);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    /// Called (on the watcher's thread) for every signal after the first.
    void onLaterSignal(std::function<void(int)> fn);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace halvarin::cli
