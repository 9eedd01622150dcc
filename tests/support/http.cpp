/*
 * Blocking HTTP/1.1 reading for the test clients, plus shell and temp-directory helpers. A Client
 * keeps bytes read past what a call needed in buf_, and readUntil, readLine, read and readAll all
 * consume buf_ before reading the socket. A response read this way leaves any following pipelined
 * bytes for the next call.
 */
#include "support/http.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace halvarin::testsupport {

std::string lowerASCII(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimBlanks(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

namespace {
// Splits at the first colon only, so values may contain colons. A line without one throws, and
// repeated names are all kept in the multimap.
void parseField(const std::string& line, std::multimap<std::string, std::string>& into) {
    auto c = line.find(':');
    if (c == std::string::npos) throw std::runtime_error("bad field line: " + line);
    into.emplace(lowerASCII(line.substr(0, c)), trimBlanks(line.substr(c + 1)));
}
}  // namespace

std::string Client::readLine() {
    std::string line = readUntil("\r\n");
    // readUntil returns the line with its "\r\n", so dropping two bytes leaves the bare line.
    line.resize(line.size() - 2);
    return line;
}

Response Client::read(bool headRequest) {
    Response r;
    for (;;) {
        std::string status = readLine();
        r.head = status + "\r\n";
        // In "HTTP/1.1 200 OK" the code sits at offset 9 for three characters, so a line shorter
        // than 12 cannot hold it.
        if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("bad status line: " + status);
        r.status = std::stoi(status.substr(9, 3));
        r.fields.clear();
        for (;;) {
            std::string line = readLine();
            if (line.empty()) break;
            r.head += line + "\r\n";
            parseField(line, r.fields);
        }
        // Interim 1xx responses such as 100 Continue are dropped and the next status line is read.
        // 101 is final.
        if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
        break;
    }
    // These responses never carry a body, whatever their fields say.
    if (headRequest || r.status == 204 || r.status == 304 || r.status == 101) return r;
    if (lowerASCII(r.field("transfer-encoding")) == "chunked") {
        r.chunked = true;
        for (;;) {
            std::string sizeLine = readLine();
            // The size is hex, so "1a" is 26 bytes, and stoul stops at a ';' extension. The loop
            // then needs size+2 buffered bytes, the data plus its CRLF.
            std::size_t size = std::stoul(sizeLine, nullptr, 16);
            if (size == 0) break;
            while (buf_.size() < size + 2) {
                char tmp[65536];
                auto n = sock_.read_some(asio::buffer(tmp));
                buf_.append(tmp, n);
            }
            r.body.append(buf_, 0, size);
            buf_.erase(0, size + 2);
        }
        for (;;) {
            std::string line = readLine();
            if (line.empty()) break;
            parseField(line, r.trailers);
        }
        return r;
    }
    if (r.has("content-length")) {
        std::size_t len = std::stoul(r.field("content-length"));
        // Bytes beyond len stay in buf_ for the next response.
        while (buf_.size() < len) {
            char tmp[65536];
            auto n = sock_.read_some(asio::buffer(tmp));
            buf_.append(tmp, n);
        }
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        return r;
    }
    // Without a length, the body runs until the connection ends.
    r.body = buf_ + readAll();
    buf_.clear();
    return r;
}

std::string Client::readUntil(const std::string& until) {
    if (until.empty()) return readAll();
    for (;;) {
        auto pos = buf_.find(until);
        if (pos != std::string::npos) {
            std::string out = buf_.substr(0, pos + until.size());
            buf_.erase(0, pos + until.size());
            return out;
        }
        char tmp[4096];
        boost::system::error_code ec;
        auto n = sock_.read_some(asio::buffer(tmp), ec);
        // Any error, eof included, throws with what was buffered so far.
        if (ec) throw std::runtime_error("read: " + ec.message() + " after " + buf_);
        buf_.append(tmp, n);
    }
}

std::string Client::readAll() {
    std::string out;
    std::swap(out, buf_);
    char tmp[65536];
    for (;;) {
        boost::system::error_code ec;
        auto n = sock_.read_some(asio::buffer(tmp), ec);
        // Bytes are appended before the error check, and every error, eof or not, just ends the
        // read.
        out.append(tmp, n);
        if (ec) break;
    }
    return out;
}

bool Client::closedByPeer() {
    // Buffered data means the connection still has bytes, so it is not reported as closed.
    if (!buf_.empty()) return false;
    char tmp[1];
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(tmp), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string tempDir() {
    char tmpl[] = "/tmp/httpd-test-XXXXXX";
    // mkdtemp fills in the X's inside tmpl, and the return copies it before tmpl goes away.
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    return d;
}

}  // namespace halvarin::testsupport
