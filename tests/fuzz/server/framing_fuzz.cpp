// libFuzzer target: arbitrary public-side bytes through the server's HTTP
// framing (request heads, bodies, chunked coding, upgrades) and response
// tracking, delivered in chunks of a size the input chooses. Checks that
// every step makes progress and never claims bytes it was not given.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_framing.h"
#include "server/naming.h"

using namespace halvarin::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = 1 + data[0] % 64;
    const bool switchAnswer = data[1] & 1;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

    RequestFramer f(4096);
    std::string buf;
    std::size_t fed = 0;
    const std::vector<std::string> pairs = {"alice:s3cret"};
    for (int guard = 0; guard < 1'000'000; ++guard) {
        auto st = f.next(buf);
        if (st.size > buf.size()) std::abort();
        if (st.kind == RequestFramer::Kind::NeedMore) {
            if (fed == wire.size()) break;
            std::size_t n = std::min(split, wire.size() - fed);
            buf.append(wire.substr(fed, n));
            fed += n;
            continue;
        }
        if (st.kind == RequestFramer::Kind::Error) break;
        if (st.kind == RequestFramer::Kind::Paused) {
            f.switched(switchAnswer);
            continue;
        }
        if (st.size == 0) std::abort();  // a step that consumes nothing would loop forever
        if (st.kind == RequestFramer::Kind::Head) {
            const RequestHead& h = f.head();
            // The quick reader and Beast's parser read every head alike.
            RequestHead full;
            std::size_t fullUsed = 0;
            if (parseRequestHead(buf, 4096, full, fullUsed, nullptr, HeadReader::Full) != HeadParse::Done ||
                fullUsed != st.size || full.method != h.method || full.target != h.target ||
                full.version != h.version || full.fields != h.fields || full.chunked != h.chunked ||
                full.contentLength != h.contentLength || full.upgrade != h.upgrade || full.keepAlive != h.keepAlive) {
                std::abort();
            }
            std::string host(h.hostValue());
            (void)hostOnly(host);
            (void)basicAuthAccepted(h, pairs);
            std::string out = forwardedHead(h, "127.0.0.1", host, "http");
            if (out.size() < h.method.size() + h.target.size()) std::abort();
        }
        buf.erase(0, st.size);
    }

    if (auto end = wire.find("\r\n\r\n"); end != std::string_view::npos) {
        auto head = wire.substr(0, end + 4);
        auto quick = readResponseHead(head, HeadReader::Plain);
        auto full = readResponseHead(head, HeadReader::Full);
        if (quick && (!full || quick->status != full->status || quick->chunked != full->chunked ||
                      quick->length != full->length)) {
            std::abort();
        }
    }

    ResponseTracker t;
    for (std::size_t i = 0; i < 8; ++i) t.expect(i % 3 == 0 ? "HEAD" : i % 3 == 1 ? "GET" : "CONNECT", (data[1] >> 1) & 1);
    for (std::size_t off = 0; off < wire.size(); off += split) t.observe(wire.substr(off, split));
    if (t.outstanding() > 8) std::abort();
    return 0;
}
