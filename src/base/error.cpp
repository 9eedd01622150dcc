/*
 * Holds the two stock error records, a bare message and a message with a cause, and the chain walk
 * behind is. A wrapped error stores its text whole and keeps the cause reachable through unwrap.
 */
#include "base/error.h"

namespace halvarin::base {

namespace {

class MessageRep final : public ErrorRep {
public:
    explicit MessageRep(std::string text) : text_(std::move(text)) {}
    std::string text() const override { return text_; }

private:
    std::string text_;
};

class WrapRep final : public ErrorRep {
public:
    WrapRep(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string text() const override { return text_; }
    Error cause() const override { return cause_; }

private:
    std::string text_;
    Error cause_;
};

}  // namespace

Error ErrorRep::cause() const { return Error(); }

Error Error::msg(std::string text) { return make<MessageRep>(std::move(text)); }

Error Error::wrap(std::string text, Error cause) { return make<WrapRep>(std::move(text), std::move(cause)); }

// The text is prefix, ": " and the cause's full text, e.g. "open" over "no such file" gives "open:
// no such file".
Error Error::wrapPrefix(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.text();
    return wrap(std::move(text), std::move(cause));
}

// Compares record pointers, not texts, so two errors made from the same text never match; an empty
// target matches only an empty error.
bool Error::is(const Error& target) const {
    if (!target) return !*this;
    for (Error e = *this; e; e = e.unwrap()) {
        if (e.rep_ == target.rep_) return true;
    }
    return false;
}

}  // namespace halvarin::base
