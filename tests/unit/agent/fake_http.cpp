#include "fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace halvarin::agent::testing_support {

std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Scans in insertion order, so with repeated names the first value wins; the name
        // comparison ignores case.
        if (base::equalFold(k, name)) return v;
    }
    return {};
}

FakeHTTPServer::FakeHTTPServer(Handler h) : handler_(std::move(h)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into
    // port_.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ is set, so url() and port() are usable as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
}

FakeHTTPServer::~FakeHTTPServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lk(mu_);
        // Shutting down a connection in progress makes a blocked read or send in handle return so
        // the thread can finish.
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listenFd_);
}

std::string FakeHTTPServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<FakeRequest> FakeHTTPServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeHTTPServer::setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

std::string FakeHTTPServer::answer(int status, std::string_view reason,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // Content-Length is computed from the body and Connection: close is always added, so passing
    // either in headers would send it twice.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

void FakeHTTPServer::serve() {
    // One connection at a time: the agent's broker client makes one call at a time.
    while (!stopping_) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, which ends the loop.
        if (fd < 0) break;
        {
            std::lock_guard lk(mu_);
            conns_.push_back(fd);
        }
        // fd stays listed in conns_ while handle runs so the destructor can interrupt it; each
        // connection carries one request and is then closed.
        handle(fd);
        std::lock_guard lk(mu_);
        std::erase(conns_, fd);
        ::close(fd);
    }
}

void FakeHTTPServer::handle(int fd) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    // Reads until the blank line ending the head; if the peer closes first, nothing is recorded
    // and no handler runs.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
    }
    FakeRequest req;
    std::string_view head(in.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from offset
    // 4, "/x".
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::trimSpace(h.substr(colon + 1))));
        }
        // Steps past the CRLF; on the last line e equals head.size(), so pos goes past the end and
        // the loop stops.
        pos = e + 2;
    }
    // atoll gives 0 for a missing or non-numeric header, so such a request is read as having no
    // body; bytes already read past the head start the body.
    std::size_t want = static_cast<std::size_t>(std::atoll(req.header("Content-Length").c_str()));
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < want) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    Handler h;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        // The handler is copied under the lock and called outside it, so setHandler can swap it
        // meanwhile and a slow handler does not block requests().
        h = handler_;
    }
    // An empty answer skips the send loop, and serve then closes the connection with nothing
    // written.
    std::string out = h(req);
    for (std::size_t off = 0; off < out.size();) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; a partial send
        // is continued from off.
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace halvarin::agent::testing_support
