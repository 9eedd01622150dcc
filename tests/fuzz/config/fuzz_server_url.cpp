// Server URLs, host:port texts and local addresses from arbitrary bytes:
// nothing crashes, and a normalised URL normalises to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/server_url.h"
#include "config/validate.h"

using namespace halvarin::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A URL that NormalizeServerURL accepts must be accepted again and come out as the same text;
    // otherwise both forms are printed and the run aborts.
    if (auto u = NormalizeServerURL(text)) {
        auto again = NormalizeServerURL(*u);
        if (!again || *again != *u) {
            // again.error() is read only when the second normalisation failed.
            std::fprintf(stderr, "not stable: %s -> %s\n", u->c_str(), again ? again->c_str() : again.error().text().c_str());
            std::abort();
        }
        auto host = HostOf(*u);
        // When HostOf succeeds on a normalised URL, the host it returns must not be empty.
        if (host && host->empty()) std::abort();
    }
    (void)splitHostPortNumber(text);
    (void)checkLocalAddr(text, true);
    (void)checkLocalAddr(text, false);
    (void)checkWebAddr(text);
    (void)plausibleDomain(text);
    (void)normalizeKeyHost(text);
    return 0;
}
