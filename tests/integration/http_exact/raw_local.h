#pragma once
// A local web server made of raw sockets, for checking what really reaches a
// local app: it keeps the bytes of every request exactly as they arrived (the
// body as a hash and a size, so that large uploads need no memory), and
// answers with whatever bytes the test gives it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvarin::exacttest {

/// One request as the local server received it.
struct Received {
    std::string head;             ///< request line and fields, up to and including the blank line, as received
    std::uint64_t bodySize = 0;   ///< body bytes after removing the chunked framing, if any
    std::string bodySha;          ///< lower-case hex SHA-256 of those bytes
    std::string bodyWire;         ///< the body's bytes as received (framing included), first 64 KiB
    bool complete = false;        ///< the whole body arrived
    bool ended = false;           ///< the connection ended after this request started

    /// The request line ("GET /x HTTP/1.1").
    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    /// Every value of a field, case-insensitive name, in order.
    std::vector<std::string> fields(const std::string& name) const;
};

/// The local server. Each connection runs on a thread of its own.
class RawLocal {
public:
    /// Makes the raw answer to a request; called once its body is complete.
    using Responder = std::function<std::string(const Received&)>;

    explicit RawLocal(Responder r);
    ~RawLocal();
    RawLocal(const RawLocal&) = delete;
    RawLocal& operator=(const RawLocal&) = delete;

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    /// A copy of what was received so far.
    std::vector<Received> received();
    /// Forgets what was received so far.
    void clear();
    /// Waits until the request at index i has ended its connection.
    bool waitEnded(std::size_t i, std::chrono::milliseconds limit);

private:
    void acceptLoop();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> s);

    Responder respond_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::vector<std::shared_ptr<Received>> received_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> conns_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    std::thread acceptor_thread_;
};

/// A head of about `size` bytes made of Set-Cookie fields of at most 4000
/// bytes each, with Content-Length 2 and the body "ok"; `cookies` gets the
/// cookie values in order.
std::string bigHeadResponse(std::size_t size, std::vector<std::string>& cookies);

}  // namespace halvarin::exacttest
