#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace halvarin::cli {

struct SignalWatcher::Impl {
    base::Context root;
    sigset_t set{};
    sigset_t old{};
    std::mutex mu;
    std::function<void(int)> later;
    int count = 0;
};

SignalWatcher::SignalWatcher(base::Context root) : impl_(new Impl) {
    impl_->root = std::move(root);
    sigemptyset(&impl_->set);
    sigaddset(&impl_->set, SIGINT);
    sigaddset(&impl_->set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
    // The watcher thread lives until the process exits: it never holds a
    // resource that needs releasing, and joining it would need a signal.
    std::thread([impl = impl_] {
        for (;;) {
            int sig = 0;
            if (sigwait(&impl->set, &sig) != 0) continue;
            std::function<void(int)> fn;
            {
                std::lock_guard lk(impl->mu);
                if (impl->count++ == 0) {
                    fn = nullptr;
                } else {
                    fn = impl->later;
                }
            }
            if (impl->count == 1) {
                impl->root.cancel();
            } else if (fn) {
                fn(sig);
            }
        }
    }).detach();
}

SignalWatcher::~SignalWatcher() {
    // The thread keeps using impl_; it is released with the process.
    pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

void SignalWatcher::onLaterSignal(std::function<void(int)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->later = std::move(fn);
}

}  // namespace halvarin::cli
