#pragma once
// The multiplexer's protocol settings (what the core needs). The defaults are
// the agent's values; tests shorten the waits, the server role may change the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvarin::mux {

/// Which end of the multiplexer we are: the client numbers its streams 1, 3, 5,
/// the server 2, 4, 6.
enum class Role { Client, Server };

/// How frames are handed to the byte stream.
enum class FrameWrites {
    /// All queued frames, headers and data, in one write (one WebSocket message) per batch.
    Coalesced,
    /// Each header in a write of its own and each frame's data in a second one.
    HeaderThenData,
};

/// Protocol settings of one multiplexer session.
struct Settings {
    /// Streams opened by the peer that may wait to be accepted; more are refused
    /// with RST. Also bounds our own opens that the peer has not acknowledged.
    std::uint32_t acceptBacklog = 512;
    /// Send a ping every keepAliveInterval; an unanswered one ends the session.
    bool enableKeepAlive = true;
    std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(20);
    /// A frame not handed to the byte stream within this time fails with
    /// "connection write timeout"; a ping not answered within it fails as a timeout.
    std::chrono::nanoseconds connectionWriteTimeout = std::chrono::seconds(15);
    /// The receive window of each stream may grow to this (at least 256 KiB).
    std::uint32_t maxStreamWindowSize = 1024 * 1024;
    /// A stream we open that the peer does not acknowledge in time ends the session; 0 disables.
    std::chrono::nanoseconds streamOpenTimeout = std::chrono::seconds(30);
    /// After our FIN the peer has this long to send its own; then RST. 0 disables.
    std::chrono::nanoseconds streamCloseTimeout = std::chrono::seconds(120);
    /// Data frames that may wait for the send task.
    std::size_t sendQueueCapacity = 64;
    /// Size of the receive task's read buffer.
    std::size_t readBufferSize = 64 * 1024;
    /// How frames are handed to the byte stream.
    FrameWrites frameWrites = FrameWrites::Coalesced;
};

}  // namespace halvarin::mux
