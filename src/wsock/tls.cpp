/*
 * Holds one extra reference to an OpenSSL connection object and exposes keying-material export
 * plus its version and SNI name.
 */
#include "wsock/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace halvarin::wsock {

// The up-ref pairs with SSL_free in the destructor, so the object outlives its stream.
TlsState::TlsState(ssl_st* ssl) : ssl_(ssl) { SSL_up_ref(ssl_); }

TlsState::~TlsState() { SSL_free(ssl_); }

base::Result<std::vector<std::uint8_t>> TlsState::exportKeyingMaterial(
    std::string_view label, std::size_t length, std::optional<std::span<const std::uint8_t>> context) const {
    std::vector<std::uint8_t> out(length);
    const std::uint8_t* ctx = context ? context->data() : nullptr;
    std::size_t ctxLen = context ? context->size() : 0;
    ERR_clear_error();
    // A present context, even an empty span, sets the use-context flag to 1.
    int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), ctx, ctxLen,
                                        context ? 1 : 0);
    if (ok != 1) {
        unsigned long e = ERR_get_error();
        // Default text, replaced by OpenSSL's description when the queue holds a code.
        char buf[256] = "keying material export failed";
        if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
        return base::fail(std::string("tls: ") + buf);
    }
    return out;
}

std::string TlsState::version() const { return SSL_get_version(ssl_); }

std::string TlsState::serverName() const {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
}

}  // namespace halvarin::wsock
