#pragma once
// Self-signed certificates for the TLS tests.

#include <string>

namespace halvarin::wsock::wstest {

/// A self-signed P-256 certificate and its key, both PEM.
struct TestCert {
    std::string certPem;
    std::string keyPem;
};

/// `san` is an OpenSSL subjectAltName value such as "IP:127.0.0.1".
TestCert makeSelfSignedCert(const std::string& san);

}  // namespace halvarin::wsock::wstest
