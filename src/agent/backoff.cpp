/*
 * Randomised waits for reconnects: one shared 64-bit generator feeds a jitter of ±20 % and a
 * uniform pick up to a bound. planBackoff starts from the jittered delay and lets a retry hint
 * carried by the session's error replace the wait, raise it to a floor, and widen the doubling
 * cap.
 */
#include "agent/backoff.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>

#include "agent/errors.h"

namespace halvarin::agent {

namespace {

std::uint64_t random64() {
    // One generator for the process, guarded by the mutex so callers on any thread can share it.
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lk(mu);
    return rng();
}

}  // namespace

base::Duration jitter(base::Duration d) {
    if (d <= base::Duration::zero()) return base::Duration::zero();
    // The top 53 bits over 2^53 give f in [0, 1); 10s comes out between 8s and just under 12s.
    double f = static_cast<double>(random64() >> 11) * 0x1.0p-53;
    return base::Duration(static_cast<base::Duration::rep>(static_cast<double>(d.count()) * (0.8 + 0.4 * f)));
}

base::Duration uniformUpTo(base::Duration max) {
    if (max <= base::Duration::zero()) return base::Duration::zero();
    // The +1 makes max itself reachable.
    auto span = static_cast<std::uint64_t>(max.count()) + 1;
    return base::Duration(static_cast<base::Duration::rep>(random64() % span));
}

backoffWait planBackoff(base::Duration delay, const base::Error& err, base::Duration maxBackoff) {
    backoffWait out{jitter(delay), maxBackoff};
    if (const auto* h = err.as<retryHint>()) {
        // A hint delay replaces the jittered wait outright.
        if (h->delay > base::Duration::zero()) out.wait = h->delay;
        // A floor adds up to a fifth more at random: a 30s minimum over a 5s wait gives 30s to
        // 36s, so many agents do not return at once.
        if (h->min > base::Duration::zero() && out.wait < h->min) out.wait = h->min + uniformUpTo(h->min / 5);
        // The cap can only grow beyond maxBackoff, never shrink below it.
        out.cap = std::max(h->cap, maxBackoff);
    }
    return out;
}

}  // namespace halvarin::agent
