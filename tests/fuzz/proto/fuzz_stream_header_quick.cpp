// The direct read of a stream header against the JSON parser. The input is
// taken twice: as a header body as it is, and as the three values of a header
// in the usual layout (split at zero bytes), which sends most inputs down the
// direct path. Whatever the direct read accepts, the parser must read to the
// same header, and parseStreamHeader must give the parser's result or error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/frame.h"

namespace {

using namespace halvarin::proto;

void check(std::string_view body) {
    auto quick = detail::quickStreamHeader(body);
    auto parsed = decodeJSON<StreamHeader>(body);
    if (quick && (!parsed || !(*parsed == *quick))) std::abort();
    auto got = parseStreamHeader(body);
    if (parsed) {
        if (!got || !(*got == *parsed)) std::abort();
    } else {
        if (got || !got.error().is(ErrInvalidMessage) ||
            got.error().text() != "proto: invalid message: stream header: " + parsed.error().text()) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    check(in);
    std::string_view parts[3];
    for (auto& p : parts) {
        auto cut = in.find('\0');
        p = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    }
    std::string shaped = "{\"tunnel_id\":\"";
    shaped.append(parts[0]).append("\",\"proto\":\"").append(parts[1]).append("\",\"remote_addr\":\"");
    shaped.append(parts[2]).append("\"}");
    check(shaped);
    return 0;
}
