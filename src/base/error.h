#pragma once
// Error values: a message, an optional kind and the error it wraps.
//
// An Error is cheap to copy (one shared pointer). A default-constructed Error
// means "no error"; `if (err)` is true when there is one. Kinds are found
// through any depth of wrapping: `err.is(ErrSomething)` for sentinels and
// `err.as<FatalError>()` for error records.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace halvarin::base {

class Error;

/// Base of every error record. Subclass it for errors that carry fields
/// (`FatalError`, `usageError`, ...); override `text` and, when the record
/// wraps another error, `cause`.
class ErrorRep {
public:
    virtual ~ErrorRep() = default;
    /// The full text of this error, including the wrapped error's text where
    /// the record's format includes it.
    virtual std::string text() const = 0;
    /// The wrapped error, or none.
    virtual Error cause() const;
};

/// An error value; immutable and safe to share between threads.
class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

    /// A plain error with the given text.
    static Error msg(std::string text);
    /// A sentinel: compare with `is`. Define once, e.g. `inline const Error ErrX = Error::sentinel("...")`.
    static Error sentinel(std::string text) { return msg(std::move(text)); }
    /// `text` is the complete message (usually "context: " + cause.text()); `cause` stays reachable.
    static Error wrap(std::string text, Error cause);
    /// "prefix: cause" — the common "%s: %w" shape.
    static Error wrapPrefix(std::string_view prefix, Error cause);
    /// Builds an error record in place.
    template <class T, class... Args>
    static Error make(Args&&... args) {
        return Error(std::make_shared<const T>(std::forward<Args>(args)...));
    }

    /// True when this holds an error.
    explicit operator bool() const { return rep_ != nullptr; }
    /// The error's text; empty for no error.
    std::string text() const { return rep_ ? rep_->text() : std::string(); }
    /// The wrapped error, or none.
    Error unwrap() const { return rep_ ? rep_->cause() : Error(); }
    /// True when this error or any error it wraps is `target` (identity, as for sentinels).
    bool is(const Error& target) const;
    /// The first record of type T in the chain, or nullptr.
    template <class T>
    const T* as() const {
        for (Error e = *this; e; e = e.unwrap()) {
            if (auto p = dynamic_cast<const T*>(e.rep_.get())) return p;
        }
        return nullptr;
    }
    const ErrorRep* rep() const { return rep_.get(); }
    friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

private:
    std::shared_ptr<const ErrorRep> rep_;
};

/// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error::msg(std::move(text))); }

/// The error of a Result<void>, or none.
inline Error errorOf(const Result<void>& r) { return r ? Error() : r.error(); }

}  // namespace halvarin::base
