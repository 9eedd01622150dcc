#pragma once
// Frames: a 4-byte big-endian length followed by one JSON document. These
// are the I/O-free pieces; proto/io.h runs them over Asio streams, and the
// *From functions run them over bytes already in memory.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/errors.h"
#include "proto/messages.h"

namespace halvarin::proto {

/// Largest control-frame payload, when writing and when reading.
inline constexpr std::size_t MaxControlMessage = 1048576;
/// Largest stream-header payload accepted when reading (and written by WriteStreamHeader).
inline constexpr std::size_t MaxStreamHeader = 16384;

/// Size of the length prefix.
inline constexpr std::size_t kFramePrefix = 4;

/// Builds the complete control frame (prefix and envelope) for a message
/// whose payload is already JSON text (nullopt: no "payload" key).
base::Result<std::string> encodeMsgFrame(std::string_view type, std::optional<std::string_view> payloadJSON);

/// Builds the control frame for a message with a payload record.
template <class T>
base::Result<std::string> encodeMsg(std::string_view type, const T& payload) {
    if (type.empty()) return encodeMsgFrame(type, std::nullopt);  // reports the empty type before encoding
    return encodeMsgFrame(type, encodeJSON(payload));
}

/// Builds the complete stream-header frame (fails over MaxStreamHeader).
base::Result<std::string> encodeStreamHeader(const StreamHeader& h);

/// Checks a frame's length prefix against a limit; returns the payload size.
/// Zero fails with ErrInvalidMessage, over the limit with tooLarge.
base::Result<std::size_t> checkFrameLength(const std::array<unsigned char, kFramePrefix>& prefix, std::size_t limit,
                                           const base::Error& tooLarge);

/// The error for a read that stopped after `got` bytes of the prefix
/// (inPrefix) or of the payload: end of stream gives ErrEOF only before the
/// first prefix byte, ErrUnexpectedEOF after; other codes give an IOError.
base::Error frameReadError(boost::system::error_code ec, std::size_t got, bool inPrefix);

/// Parses a control-frame payload into an Envelope (payload left undecoded).
base::Result<Envelope> parseEnvelope(std::string_view body);

/// Parses a stream-header frame payload. The shape halvarin-server writes
/// (its three keys in order, no white space, values with nothing to unescape)
/// is read directly; anything else goes through the JSON parser, with the
/// same results and the same errors.
base::Result<StreamHeader> parseStreamHeader(std::string_view body);

namespace detail {
/// The direct read of parseStreamHeader: the header when `body` has exactly
/// the common shape, nullopt for anything else (left to the JSON parser).
std::optional<StreamHeader> quickStreamHeader(std::string_view body);
}  // namespace detail

/// Reads one frame from the front of `in`, consuming what it reads, with the
/// same checks and end-of-stream rules as the stream readers.
base::Result<std::string> readFrameFrom(std::string_view& in, std::size_t limit, const base::Error& tooLarge);

/// ReadMsg over bytes in memory.
base::Result<Envelope> readMsgFrom(std::string_view& in);

/// ReadStreamHeader over bytes in memory.
base::Result<StreamHeader> readStreamHeaderFrom(std::string_view& in);

}  // namespace halvarin::proto
