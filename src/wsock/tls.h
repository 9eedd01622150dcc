#pragma once
// The TLS state of an established connection: what the resume proof needs
// (keying-material export) and a few facts for logs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssl_st;

namespace halvarin::wsock {

/// The TLS session of one connection. It holds its own reference to the
/// OpenSSL object, so it stays usable after the connection is gone. Use it on
/// the connection's executor while the connection is live.
class TlsState {
public:
    /// Takes a new reference to `ssl`.
    explicit TlsState(ssl_st* ssl);
    ~TlsState();
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;

    /// The keying-material exporter of RFC 5705 / RFC 8446 section 7.5. Without
    /// `context` no context value is used (which differs from an empty one under TLS 1.2).
    base::Result<std::vector<std::uint8_t>> exportKeyingMaterial(
        std::string_view label, std::size_t length,
        std::optional<std::span<const std::uint8_t>> context = std::nullopt) const;

    /// The protocol version text, such as "TLSv1.3".
    std::string version() const;
    /// The server name the client sent (SNI); empty when none was sent.
    std::string serverName() const;
    /// The OpenSSL object (still owned by this state).
    ssl_st* nativeHandle() const { return ssl_; }

private:
    ssl_st* ssl_;
};

}  // namespace halvarin::wsock
