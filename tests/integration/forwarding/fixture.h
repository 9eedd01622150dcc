#pragma once
// Forwarding end to end: halvarin-server and the agent in-process (the
// session suite's harness), local apps on their own loop, and real clients
// (curl, raw sockets) on the public side.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/session/harness.h"
#include "support/http.h"

namespace halvarin::agent::fwdtest {

using namespace std::chrono_literals;
using sessiontest::Harness;
using sessiontest::tunnelSpec;
namespace asio = boost::asio;
using asio::ip::tcp;

/// Lower-case hex SHA-256 of data.
inline std::string sha256Hex(std::string_view data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

/// An incremental SHA-256.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < n; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

/// Deterministic bytes: block i of a stream (each block kBlock bytes).
inline constexpr std::size_t kBlock = 64 * 1024;
inline void fillBlock(std::string& b, std::size_t index) {
    b.resize(kBlock);
    std::uint32_t x = static_cast<std::uint32_t>(index) * 2654435761u + 1;
    for (std::size_t i = 0; i < kBlock; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<char>(x);
    }
}
/// SHA-256 of the first n blocks.
inline std::string blocksSha(std::size_t n) {
    Sha256 h;
    std::string b;
    for (std::size_t i = 0; i < n; ++i) {
        fillBlock(b, i);
        h.add(b.data(), b.size());
    }
    return h.hex();
}

/// Writes data to a file in a fresh temporary directory; the file's path.
inline std::string tempFile(std::string_view data) {
    std::string path = halvarin::testsupport::tempDir() + "/data";
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

/// Removes a file made by tempFile, and its directory.
inline void removeTempFile(const std::string& path) {
    std::remove(path.c_str());
    std::remove(path.substr(0, path.rfind('/')).c_str());
}

/// What curl saw.
struct CurlResult {
    int status = 0;
    std::string headers;  ///< every response head, as received
    std::string body;
    /// The value of a header of the last response (case-insensitive name), or "".
    std::string header(const std::string& name) const {
        std::string lowerName;
        for (char c : name) lowerName += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string found;
        std::size_t pos = 0;
        while (pos < headers.size()) {
            auto end = headers.find("\r\n", pos);
            if (end == std::string::npos) end = headers.size();
            std::string line = headers.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string n;
                for (char c : line.substr(0, colon)) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (n == lowerName) {
                    std::string v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    found = v;
                }
            }
            pos = end + 2;
        }
        return found;
    }
};

/// A public tunnel address: "NAME.localhost:PORT".
struct PublicAddr {
    std::string hostport;  ///< host:port as in the public URL
    std::string host;
    unsigned short port = 0;
    std::string url(const std::string& path = "/") const { return "http://" + hostport + path; }
};

inline PublicAddr parsePublicURL(const std::string& url) {
    PublicAddr a;
    auto s = url.find("://");
    a.hostport = url.substr(s == std::string::npos ? 0 : s + 3);
    if (auto slash = a.hostport.find('/'); slash != std::string::npos) a.hostport.resize(slash);
    auto colon = a.hostport.rfind(':');
    a.host = a.hostport.substr(0, colon);
    a.port = static_cast<unsigned short>(std::stoi(a.hostport.substr(colon + 1)));
    return a;
}

/// Runs curl against a public address (its name resolved to loopback); extra
/// holds further arguments, already quoted for the shell.
inline CurlResult curl(const PublicAddr& a, const std::string& path, const std::string& extra = {}) {
    static std::atomic<int> seq{0};
    std::string dir = halvarin::testsupport::tempDir();
    std::string hdr = dir + "/h", body = dir + "/b";
    std::string cmd = "curl -sS --max-time 120 -o " + body + " -D " + hdr + " -w '%{http_code}' --resolve " + a.host +
                      ":" + std::to_string(a.port) + ":127.0.0.1 " + extra + " '" + a.url(path) + "' 2>&1";
    ++seq;
    CurlResult r;
    std::string out = halvarin::testsupport::shell(cmd);
    try {
        r.status = std::stoi(out.substr(out.size() >= 3 ? out.size() - 3 : 0));
    } catch (...) {
        r.status = -1;
    }
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    r.headers = slurp(hdr);
    r.body = slurp(body);
    std::remove(hdr.c_str());
    std::remove(body.c_str());
    std::remove(dir.c_str());
    return r;
}

/// The agent against an in-process halvarin-server, with its tunnels' public addresses.
class Tunnels {
public:
    explicit Tunnels(server::Options so = {}) : h_(withServerLog(std::move(so), serverLog_)) {}

    /// Starts the agent with specs and waits until every tunnel is up.
    void start(std::vector<TunnelSpec> specs, std::function<void(Options&)> tweak = nullptr) {
        std::size_t n = specs.size();
        Options o = h_.options(std::move(specs));
        if (tweak) tweak(o);
        h_.start(std::move(o));
        ASSERT_TRUE(h_.waitCount(EventType::TunnelUp, n)) << "tunnels did not come up";
        for (const auto& ev : h_.events()) {
            if (ev.Type == EventType::TunnelUp && ev.Tunnel) urls_[ev.Tunnel->Name] = ev.Tunnel->PublicURL;
        }
    }
    PublicAddr http(const std::string& name) { return parsePublicURL(urls_.at(name)); }
    /// The loopback port of a TCP tunnel.
    unsigned short tcpPort(const std::string& name) { return parsePublicURL(urls_.at(name)).port; }

    /// The "request" events so far.
    std::vector<RequestLog> requests() {
        std::vector<RequestLog> out;
        for (const auto& ev : h_.events()) {
            if (ev.Type == EventType::Request && ev.Request) out.push_back(*ev.Request);
        }
        return out;
    }
    /// Waits until n "request" events have arrived.
    bool waitRequests(std::size_t n, base::Duration limit = 20s) { return h_.waitCount(EventType::Request, n, State::Connecting, limit); }
    /// Waits until no forwarded connection is open.
    bool waitConnsClosed(base::Duration limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (h_.agent().Status().ConnsOpen == 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    /// Waits until the log has a line with msg.
    bool waitLog(const std::string& msg, base::Duration limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!h_.log().withMsg(msg).empty()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    Harness& h() { return h_; }
    Agent& agent() { return h_.agent(); }
    /// What halvarin-server logged (at debug level and above).
    testsupport::CapturedLog& serverLog() { return serverLog_; }

private:
    static server::Options withServerLog(server::Options so, testsupport::CapturedLog& log) {
        if (!so.logger.enabled(base::Level::Error)) so.logger = log.logger();
        return so;
    }

    testsupport::CapturedLog serverLog_;
    Harness h_;
    std::map<std::string, std::string> urls_;
};

/// A spec with a fixed subdomain, so the public host is NAME.localhost.
inline TunnelSpec named(std::string proto, std::string local, std::string name) {
    TunnelSpec s = tunnelSpec(std::move(proto), std::move(local), name);
    if (s.Proto == "http") s.Subdomain = name;
    return s;
}

/// A loopback port with nothing listening on it.
inline unsigned short closedPort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

/// Wakes a thread blocked in acc's accept with one last connection.
inline void wakeAccept(const tcp::acceptor& acc) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(acc.local_endpoint(), ec);
}

/// A blocking client socket to 127.0.0.1:port whose reads give up after 20 s.
inline tcp::socket connectLoopback(asio::io_context& io, unsigned short port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    s.set_option(tcp::no_delay(true));
    timeval tv{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

/// What one side of a connection received, and how it ended.
struct Received {
    std::size_t bytes = 0;
    std::string sha;
    boost::system::error_code end;
};

/// Reads until the connection ends, hashing what arrives.
inline Received receiveStream(tcp::socket& s) {
    Received r;
    Sha256 h;
    char buf[65536];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        h.add(buf, n);
        r.bytes += n;
        if (ec) {
            r.end = ec;
            break;
        }
    }
    r.sha = h.hex();
    return r;
}
/// Reads until the peer ends the connection; what arrived and how it ended.
inline std::pair<std::string, boost::system::error_code> readToEnd(tcp::socket& s) {
    std::string out;
    char buf[65536];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return {out, ec};
    }
}

}  // namespace halvarin::agent::fwdtest
