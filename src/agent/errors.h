#pragma once
// The agent's error vocabulary shared with its callers: FatalError ends a run,
// retryHint shapes the wait before the next session, codeMessage turns a
// server error code into a user sentence.

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace halvarin::agent {

/// An error that ends Run instead of being retried.
struct FatalError final : base::ErrorRep {
    std::string Code;
    std::string Message;
    FatalError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
    std::string text() const override;
};

/// Makes a FatalError value.
base::Error fatalError(std::string code, std::string message);

/// Wraps an error and tells the supervisor how to wait before the next session.
struct retryHint final : base::ErrorRep {
    base::Error err;
    base::Duration delay{0};
    base::Duration min{0};
    base::Duration cap{0};
    retryHint(base::Error e, base::Duration d, base::Duration mn, base::Duration cp)
        : err(std::move(e)), delay(d), min(mn), cap(cp) {}
    std::string text() const override { return err.text(); }
    base::Error cause() const override { return err; }
};

/// Makes a retryHint value around err.
base::Error withRetryHint(base::Error err, base::Duration delay, base::Duration min, base::Duration cap);

/// The user message for a server error code.
std::string codeMessage(const std::string& code);

}  // namespace halvarin::agent
