#pragma once
// Rules for the public names a user can ask for: a subdomain label of the
// tunnel domain and a custom host name. Every function is pure and safe to
// call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::names {

/// Kind of every subdomain rejected for its form.
extern const base::Error ErrInvalidSubdomain;
/// Kind of a subdomain that users cannot claim.
extern const base::Error ErrReservedSubdomain;
/// Kind of every custom host name that cannot be used.
extern const base::Error ErrInvalidHostname;

/// A failure of ValidateSubdomain or NormalizeHostname: its text is `msg`
/// alone, and it unwraps to `kind` so callers can test the kind with `is`.
struct validationError final : base::ErrorRep {
    base::Error kind;
    std::string msg;
    validationError(base::Error k, std::string m) : kind(std::move(k)), msg(std::move(m)) {}
    std::string text() const override { return msg; }
    base::Error cause() const override { return kind; }
};

/// Checks a subdomain label exactly as given (callers lower-case first).
/// Returns no error when the label may be requested.
base::Error ValidateSubdomain(std::string_view label);

/// Turns a user-typed custom domain (port, trailing dot, upper case and
/// non-ASCII letters allowed) into the lower-case ASCII name sent to the server.
base::Result<std::string> NormalizeHostname(std::string_view text);

/// True when the label (trimmed, lower-cased) is reserved or contains the product word.
bool IsReservedLabel(std::string_view label);

/// Checks one label of an ASCII host name; the error text is a bare reason
/// such as "empty label", meant to be placed inside a NormalizeHostname message.
base::Error checkHostLabel(std::string_view label);

/// True for a label that reads as a number: all decimal digits, or "0x"/"0X" and hex digits.
bool isNumericLabel(std::string_view label);

/// The text double-quoted with escapes, cut to 80 bytes (on a character
/// boundary) and followed by "..." when longer.
std::string quoteTrunc(std::string_view text);

/// Number of distinct labels in the reserved set.
std::size_t reservedLabelCount();

}  // namespace halvarin::names
