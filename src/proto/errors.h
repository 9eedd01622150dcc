#pragma once
// Error values of the proto module.

#include <boost/system/error_code.hpp>

#include <string>

#include "base/error.h"

namespace halvarin::proto {

/// "proto: invalid message": a frame or payload that breaks the protocol.
extern const base::Error ErrInvalidMessage;
/// "proto: control message too large": over MaxControlMessage, reading or writing.
extern const base::Error ErrMessageTooLarge;
/// "proto: stream header too large": a stream header over MaxStreamHeader.
extern const base::Error ErrStreamHeaderTooLarge;

/// "EOF": the stream ended cleanly before a frame began.
extern const base::Error ErrEOF;
/// "unexpected EOF": the stream ended inside a frame.
extern const base::Error ErrUnexpectedEOF;

/// A read or write error of the underlying stream, passed on as it came.
/// Its text is the error code's message (operation_aborted: "Operation canceled").
struct IOError final : base::ErrorRep {
    boost::system::error_code ec;
    explicit IOError(boost::system::error_code e) : ec(e) {}
    std::string text() const override { return ec.message(); }
};

/// Makes an IOError value.
base::Error ioError(boost::system::error_code ec);

}  // namespace halvarin::proto
