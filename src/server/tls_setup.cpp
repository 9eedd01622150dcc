/*
 * Builds the TLS material the server listens with: a freshly generated self-signed P-256
 * certificate and key, PEM text read from a file, and a Boost.Asio server context built from a
 * certificate/key pair. generateSelfSigned produces PEM strings that makeServerContext can load
 * directly, so a pair from either source goes down the same path. Every failure comes back as a
 * base::fail message that names the step and carries the OpenSSL or system error text.
 */
#include "server/tls_setup.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace halvarin::server {

namespace {

// Reports only the earliest queued OpenSSL error, then empties the queue so that a later call does
// not pick up stale entries from this failure.
std::string sslError() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

std::string bioText(BIO* b) {
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so the returned length, not a terminator, bounds
    // the copy.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

bool isIP(const std::string& s) {
    // Sixteen bytes holds an IPv6 address, the larger of the two forms; the parsed bytes
    // themselves are discarded.
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Binds an OpenSSL free function at compile time so unique_ptr releases each object on every early
// return below.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

}  // namespace

base::Result<CertPair> generateSelfSigned(const std::vector<std::string>& names) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return base::fail("generate TLS key: " + sslError());
    CertPtr x(X509_new());
    if (!x) return base::fail("generate TLS certificate: " + sslError());
    // X.509 version numbers are zero-based, so 2 marks a v3 certificate, which the extensions
    // added below need.
    X509_set_version(x.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return base::fail("generate TLS certificate: " + sslError());
    // Clearing the top bit keeps the 128-bit serial positive and lets its DER encoding fit in 16
    // bytes without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    // Backdating by an hour lets a client whose clock runs up to an hour behind still accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(x.get());
    // With no names the common name falls back to a fixed label, and no subject alternative name
    // extension is added.
    std::string cn = names.empty() ? std::string("halvarin-server") : names.front();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("halvarin-server (self-signed)"), -1, -1, 0);
    // Issuer equals subject because the certificate signs itself.
    X509_set_issuer_name(x.get(), subject);

    std::string san;
    for (const auto& n : names) {
        if (n.empty()) continue;
        if (!san.empty()) san += ",";
        san += (isIP(n) ? "IP:" : "DNS:") + n;
    }
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject in the extension context, matching its
    // self-signed role.
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    auto addExt = [&](int nid, const std::string& value) -> bool {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (!ext) return false;
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        return true;
    };
    if (!san.empty() && !addExt(NID_subject_alt_name, san)) {
        return base::fail("generate TLS certificate: bad subject alternative names: " + sslError());
    }
    // A self-signed leaf that clients may also load as their trust anchor.
    addExt(NID_basic_constraints, "critical,CA:TRUE");
    addExt(NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExt(NID_ext_key_usage, "serverAuth");
    // Signing must come after every field and extension is set, since the signature covers them
    // all.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return base::fail("sign TLS certificate: " + sslError());

    CertPair out;
    BioPtr cb(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cb.get(), x.get());
    out.certPEM = bioText(cb.get());
    BioPtr kb(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPEM = bioText(kb.get());
    return out;
}

base::Result<std::string> readPEMFile(const std::string& path) {
    // Reads the whole file into memory as text, without checking that it holds PEM.
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("read " + path + ": cannot open the file");
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only an error other than reaching end of file counts as a failure.
    if (!in.good() && !in.eof()) return base::fail("read " + path + ": read error");
    return ss.str();
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(const CertPair& pair) {
    namespace ssl = boost::asio::ssl;
    // Returned as a shared_ptr so that connections can keep the context alive.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
    if (ec) return base::fail("TLS settings: " + ec.message());
    // Sets TLS 1.2 as a protocol floor on the native handle, on top of the option flags that
    // switch off the older versions.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // The certificate text may hold a chain: leaf first, then intermediates.
    ctx->use_certificate_chain(boost::asio::buffer(pair.certPEM), ec);
    if (ec) return base::fail("load TLS certificate: " + ec.message());
    ctx->use_private_key(boost::asio::buffer(pair.keyPEM), ssl::context::pem, ec);
    if (ec) return base::fail("load TLS key: " + ec.message());
    // Loading succeeds even for a mismatched key, so the pair is checked explicitly before the
    // context is handed out.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        return base::fail("the TLS key does not match the certificate");
    }
    return ctx;
}

}  // namespace halvarin::server
