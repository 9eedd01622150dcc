#pragma once
// Builds raw multiplexer frames for the tests that play the peer byte by byte.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mux/frame.h"

namespace halvarin::mux::testutil {

/// One frame: the 12-byte header for (t, flags, id, len) followed by body.
inline std::vector<std::uint8_t> frame(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
                                       const std::vector<std::uint8_t>& body = {}) {
    auto hb = encodeHeader(t, flags, id, len);
    // Sized once: g++ 12 reports a false -Warray-bounds for an insert after the 12-byte header.
    std::vector<std::uint8_t> out(hb.size() + body.size());
    std::copy(hb.begin(), hb.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(hb.size()));
    return out;
}

}  // namespace halvarin::mux::testutil
