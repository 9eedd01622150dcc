#pragma once
// The TLS listener's certificate: loaded from PEM files or text, or a
// self-signed one generated at start-up.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace halvarin::server {

/// A certificate chain and its private key, PEM.
struct CertPair {
    std::string certPEM;
    std::string keyPEM;
};

/// A self-signed P-256 certificate valid for a year, for the given DNS names
/// and IP addresses (each entry is one or the other).
base::Result<CertPair> generateSelfSigned(const std::vector<std::string>& names);

/// Reads a PEM file (the error names the path).
base::Result<std::string> readPEMFile(const std::string& path);

/// A TLS 1.2+ server context holding the pair.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(const CertPair& pair);

}  // namespace halvarin::server
