/*
 * Runs a blocking HTTP/1.1 server on a loopback port that records each request head byte for byte
 * and reads its body by Content-Length or chunked framing, hashing the decoded bytes and keeping
 * the first 64 KiB of the raw body. An accept thread starts one thread per connection. Each
 * connection thread appends a shared Received record as soon as a head is complete, fills in the
 * body results when the body ends, and marks its records ended when the connection closes.
 * received, clear and waitEnded read that shared list under mu_, and the destructor shuts every
 * socket down so that all threads can be joined.
 */
#include "raw_local.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "integration/forwarding/fixture.h"

namespace halvarin::exacttest {

namespace asio = boost::asio;
using asio::ip::tcp;
using agent::fwdtest::Sha256;
using halvarin::testsupport::lowerASCII;
using halvarin::testsupport::trimBlanks;

// How much of each body is kept as it arrived.
constexpr std::size_t kWireKept = 64 * 1024;

// Skips the request line, then takes one CRLF-terminated field per step until the blank line;
// names compare lower-cased and values are trimmed. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" it
// takes "Host: a" and stops at the empty line at offset 25. Lines without a colon are skipped.
std::vector<std::string> Received::fields(const std::string& name) const {
    std::vector<std::string> out;
    std::string want = lowerASCII(name);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        std::string line = head.substr(start, end - start);
        auto colon = line.find(':');
        if (colon != std::string::npos && lowerASCII(line.substr(0, colon)) == want) out.push_back(trimBlanks(line.substr(colon + 1)));
        pos = end;
    }
    return out;
}

// Port 0 lets the system choose; port_ is read once, so addr() needs no lock.
RawLocal::RawLocal(Responder r)
    : respond_(std::move(r)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

RawLocal::~RawLocal() {
    {
        std::lock_guard lk(mu_);
        // acceptLoop reads this under mu_ after every accept, so once woken it returns instead of
        // starting another connection thread.
        stopping_ = true;
        // Shutting the sockets down wakes the threads blocked on them.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (auto& c : conns_) ::shutdown(c->native_handle(), SHUT_RDWR);
    }
    // Joined outside the lock because the exiting threads take mu_ themselves.
    acceptor_thread_.join();
    for (auto& t : threads_) t.join();
}

void RawLocal::acceptLoop() {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // A failed accept is retried unless stopping; the socket is kept in conns_ so the
        // destructor can shut it down.
        if (ec) continue;
        conns_.push_back(s);
        threads_.emplace_back([this, s] { serve(s); });
    }
}

std::vector<Received> RawLocal::received() {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& r : received_) out.push_back(*r);
    return out;
}

void RawLocal::clear() {
    std::lock_guard lk(mu_);
    received_.clear();
}

// Polls every 5 ms; i indexes received_, so it counts from the last clear().
bool RawLocal::waitEnded(std::size_t i, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lk(mu_);
            if (i < received_.size() && received_[i]->ended) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void RawLocal::serve(std::shared_ptr<tcp::socket> s) {
    std::string buf;
    std::vector<std::shared_ptr<Received>> mine;
    // Any read error, end of stream included, yields 0 bytes and false.
    auto more = [&] {
        char tmp[65536];
        boost::system::error_code ec;
        std::size_t n = s->read_some(asio::buffer(tmp), ec);
        buf.append(tmp, n);
        return n > 0;
    };
    // Reads up to and including the next CRLF; false when the connection ended first.
    auto line = [&](std::string& out) {
        std::size_t end;
        while ((end = buf.find("\r\n")) == std::string::npos) {
            if (!more()) return false;
        }
        out = buf.substr(0, end + 2);
        buf.erase(0, end + 2);
        return true;
    };

    for (bool open = true; open;) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && open) open = more();
        if (end == std::string::npos) break;
        auto rec = std::make_shared<Received>();
        rec->head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        {
            std::lock_guard lk(mu_);
            received_.push_back(rec);
            mine.push_back(rec);
        }

        bool chunked = false;
        std::uint64_t length = 0;
        // Chunked framing takes precedence over Content-Length; with neither field the body is
        // empty and complete at once.
        for (const auto& v : rec->fields("Transfer-Encoding")) chunked |= lowerASCII(v).find("chunked") != std::string::npos;
        if (auto cl = rec->fields("Content-Length"); !cl.empty()) length = std::stoull(cl.front());

        Sha256 digest;
        std::uint64_t size = 0;
        std::string wire;
        // Appends only what still fits in kWireKept: with 65530 bytes kept, a 10-byte piece adds
        // 6.
        auto keep = [&](std::string_view b) { wire.append(b.substr(0, std::min(b.size(), kWireKept - std::min(kWireKept, wire.size())))); };
        bool complete = false;
        if (chunked) {
            for (;;) {
                std::string sizeLine;
                if (!line(sizeLine)) break;
                keep(sizeLine);
                std::uint64_t n = 0;
                try {
                    // Base 16, stopping at the first non-hex character, so "5\r\n" gives 5; a line
                    // with no hex digits throws and leaves the body incomplete.
                    n = std::stoull(sizeLine, nullptr, 16);
                } catch (...) {
                    break;
                }
                // The last chunk: trailer lines are read until the empty line, which makes the
                // body complete.
                if (n == 0) {
                    std::string t;
                    while (line(t)) {
                        keep(t);
                        if (t == "\r\n") {
                            complete = true;
                            break;
                        }
                    }
                    break;
                }
                bool whole = true;
                // Waits for the data plus its CRLF; only the data goes into the hash and size,
                // while the framing is kept in wire.
                while (buf.size() < n + 2 && (whole = more())) {
                }
                if (!whole) break;
                digest.add(buf.data(), n);
                size += n;
                keep(std::string_view(buf).substr(0, n + 2));
                buf.erase(0, n + 2);
            }
        } else {
            std::uint64_t left = length;
            while (left > 0) {
                // Stops early only when the connection ends, and complete then stays false.
                if (buf.empty() && !more()) break;
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                digest.add(buf.data(), n);
                keep(std::string_view(buf).substr(0, n));
                buf.erase(0, n);
                size += n;
                left -= n;
            }
            complete = left == 0;
        }
        {
            std::lock_guard lk(mu_);
            rec->bodySize = size;
            rec->bodySha = digest.hex();
            rec->bodyWire = std::move(wire);
            rec->complete = complete;
        }
        // An incomplete body gets no answer, and the connection is shut down.
        if (!complete) break;
        std::string answer = respond_(*rec);
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(answer), ec);
        if (ec) break;
        // Any Connection: close value ends the loop after the answer; otherwise the next request
        // on the connection is read.
        for (const auto& v : rec->fields("Connection")) open &= lowerASCII(v) != "close";
    }
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lk(mu_);
    // Every request of this connection becomes ended, which waitEnded looks for.
    for (auto& r : mine) r->ended = true;
}

// The fixed lines take 62 bytes, and each Set-Cookie line is one byte shorter than room. For size
// 8192: two 3999-byte lines, a 127-byte line, then, with one byte of room left, an 18-byte line,
// so the fields end at 8205 bytes before the blank line.
std::string bigHeadResponse(std::size_t size, std::vector<std::string>& cookies) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n";
    for (std::size_t i = 0; head.size() + 4 < size; ++i) {
        std::string name = "c" + std::to_string(i);
        std::size_t room = std::min<std::size_t>(4000, size - head.size() - 4);
        std::size_t valueLen = room > name.size() + 16 ? room - name.size() - 16 : 1;
        std::string value = name + "=";
        // The letters start one step further into the alphabet for each cookie, so the values
        // differ.
        for (std::size_t k = 0; k < valueLen; ++k) value += static_cast<char>('a' + (i + k) % 26);
        cookies.push_back(value);
        head += "Set-Cookie: " + value + "\r\n";
    }
    return head + "\r\nok";
}

}  // namespace halvarin::exacttest
