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

    // Counts a signal; how many came before it.
    int countOne() {
        std::lock_guard lk(mu);
        return count++;
    }
    // A signal after the first goes to the run's handler, when one is installed.
    void toLater(int sig) {
        std::function<void(int)> fn;
        {
            std::lock_guard lk(mu);
            fn = later;
        }
        if (fn) fn(sig);
    }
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
            if (impl->countOne() > 0) {
                impl->toLater(sig);
                continue;
            }
            // Signals that came together with the first (two sent while the
            // process was stopped, say) are already waiting: they are handed
            // on before the first one starts the shutdown, so a run that ends
            // quickly still sees them, however the threads are scheduled.
            sigset_t pending;
            while (sigpending(&pending) == 0 &&
                   (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
                int next = 0;
                if (sigwait(&impl->set, &next) != 0) break;
                impl->countOne();
                impl->toLater(next);
            }
            impl->root.cancel();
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
