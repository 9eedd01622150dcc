// Feeds arbitrary text to the name rules. A normalised host name must be
// short, lower-case ASCII (or an IP address) and normalise to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "names/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvarin::names;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto name = NormalizeHostname(text);
    if (name) {
        if (name->empty() || name->size() > 253) std::abort();
        for (char c : *name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
            if (!ok) std::abort();
        }
        auto again = NormalizeHostname(*name);
        if (!again || *again != *name) std::abort();
    } else {
        if (!name.error().is(ErrInvalidHostname)) std::abort();
        if (name.error().text().find(quoteTrunc(text)) == std::string::npos &&
            name.error().text().rfind("hostname must", 0) != 0) {
            std::abort();
        }
    }

    auto err = ValidateSubdomain(text);
    if (!err) {
        if (text.size() < 3 || text.size() > 63 || IsReservedLabel(text)) std::abort();
        if (checkHostLabel(text)) std::abort();  // an accepted subdomain is a valid host label
    } else if (!err.is(ErrInvalidSubdomain) && !err.is(ErrReservedSubdomain)) {
        std::abort();
    }
    std::string q = quoteTrunc(text);
    if (q.size() < 2 || q.front() != '"') std::abort();
    return 0;
}
