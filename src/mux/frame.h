#pragma once
// The multiplexer's wire format: a 12-byte big-endian header, four frame
// types and four flags.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvarin::mux {

/// The only protocol version; any other value ends the session.
inline constexpr std::uint8_t kProtoVersion = 0;
/// Size of every frame header.
inline constexpr std::size_t kHeaderSize = 12;
/// Both directions of every stream start with this window.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;
/// Stream ids from here on cannot be allocated.
inline constexpr std::uint32_t kMaxStreamID = 4294967294u;

/// Frame types (header byte 1).
enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

/// Header flags (a bit set).
inline constexpr std::uint16_t kFlagSYN = 0x1;
inline constexpr std::uint16_t kFlagACK = 0x2;
inline constexpr std::uint16_t kFlagFIN = 0x4;
inline constexpr std::uint16_t kFlagRST = 0x8;

/// Reason codes carried in the length field of a go away frame.
enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

/// Encoded header bytes.
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

/// One decoded header. `type` is kept raw so that invalid values can be reported.
struct FrameHeader {
    std::uint8_t version = kProtoVersion;
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t streamID = 0;
    std::uint32_t length = 0;

    /// Big-endian encoding of the five fields.
    HeaderBytes encode() const {
        return {version,
                type,
                static_cast<std::uint8_t>(flags >> 8),
                static_cast<std::uint8_t>(flags),
                static_cast<std::uint8_t>(streamID >> 24),
                static_cast<std::uint8_t>(streamID >> 16),
                static_cast<std::uint8_t>(streamID >> 8),
                static_cast<std::uint8_t>(streamID),
                static_cast<std::uint8_t>(length >> 24),
                static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length)};
    }
    /// Decodes 12 bytes; never fails (validation is the receiver's job).
    static FrameHeader decode(const std::uint8_t* p) {
        FrameHeader h;
        h.version = p[0];
        h.type = p[1];
        h.flags = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
        h.streamID = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
        h.length = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
        return h;
    }
    bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
};

/// Encodes a header from its parts.
inline HeaderBytes encodeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamID, std::uint32_t length) {
    return FrameHeader{kProtoVersion, static_cast<std::uint8_t>(type), flags, streamID, length}.encode();
}

}  // namespace halvarin::mux
