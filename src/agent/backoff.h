#pragma once
// Reconnect and retry waits: jitter and the rule that turns a failed
// session's error and the back-off stage into the next wait.

#include "base/duration.h"
#include "base/error.h"

namespace halvarin::agent {

/// d scaled by a random factor in [0.8, 1.2) (53 random bits), truncated to
/// whole nanoseconds; zero for d <= 0. Safe from any thread.
base::Duration jitter(base::Duration d);

/// A uniform random duration in [0, max]; zero for max <= 0. Safe from any thread.
base::Duration uniformUpTo(base::Duration max);

/// The wait before the next session and the cap of this round's doubling.
struct backoffWait {
    base::Duration wait{0};
    base::Duration cap{0};
};

/// Applies a failed session's retry hint (if its error carries one) to the
/// jittered back-off delay.
backoffWait planBackoff(base::Duration delay, const base::Error& err, base::Duration maxBackoff);

}  // namespace halvarin::agent
