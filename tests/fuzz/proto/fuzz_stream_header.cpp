// Feeds arbitrary bytes to the stream-header reader; a header that reads
// must re-encode to a frame that reads back to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvarin::proto;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto h = readStreamHeaderFrom(in);
    if (!h) {
        const auto& e = h.error();
        if (!e.is(ErrEOF) && !e.is(ErrUnexpectedEOF) && !e.is(ErrInvalidMessage) && !e.is(ErrStreamHeaderTooLarge)) {
            std::abort();
        }
        return 0;
    }
    if (size - in.size() > kFramePrefix + MaxStreamHeader) std::abort();
    auto frame = encodeStreamHeader(*h);
    if (!frame) return 0;  // invalid UTF-8 replaced by U+FFFD can grow past the limit
    std::string_view again = *frame;
    auto h2 = readStreamHeaderFrom(again);
    if (!h2 || !again.empty()) std::abort();
    // Bytes that were valid UTF-8 come back unchanged.
    auto valid = [](const std::string& s) { return encodeJSON(StreamHeader{s, "", ""}).find("\xef\xbf\xbd") == std::string::npos; };
    if (valid(h->TunnelID) && valid(h->Proto) && valid(h->RemoteAddr) && !(*h2 == *h)) std::abort();
    return 0;
}
