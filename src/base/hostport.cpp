/*
 * Parses and builds host:port text and decides whether a host is loopback. splitHostPort takes the
 * last colon as the port separator and, for a bracketed host, checks that the bracket closes right
 * before it. joinHostPort reverses this by bracketing a host that holds a colon. isLoopbackHost
 * normalises the text before Boost.Asio parses it as an address.
 */
#include "base/hostport.h"

#include <boost/asio/ip/address.hpp>

#include "base/text.h"

namespace halvarin::base {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Text longer than five characters is refused before the loop, so v stays at most 99999 and
    // the 65535 check is the only bound needed.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool validPort(std::string_view text) {
    auto p = parsePort(text);
    return p && *p != 0;
}

Result<HostPort> splitHostPort(std::string_view hp) {
    auto addrErr = [&](std::string_view why) -> Result<HostPort> {
        if (hp.empty()) return fail(std::string(why));
        return fail("address " + std::string(hp) + ": " + std::string(why));
    };
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";
    // The last colon separates the port, so "[::1]:80" splits at the colon before 80.
    auto i = hp.rfind(':');
    if (i == std::string_view::npos) return addrErr(kMissingPort);
    std::string_view host;
    std::size_t j = 0, k = 0;
    if (hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hp.size()) return addrErr(kMissingPort);
        // The closing bracket must sit right before that colon: "[::1]x:80" reports a missing
        // port, and "[::1]:x:80" reports too many colons.
        if (end + 1 != i) return addrErr(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
    }
    // j and k skip the brackets already matched, so a bracket anywhere else is refused.
    if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
    return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out.append(":").append(port);
}

bool isLoopbackHost(std::string_view raw, LocalhostNames names) {
    std::string h = toLower(trimSpace(raw));
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.starts_with("[")) h.erase(0, 1);
    if (h.ends_with("]")) h.pop_back();
    if (h == "localhost") return true;
    if (names == LocalhostNames::withSubdomains && h.size() > 10 && h.ends_with(".localhost")) return true;
    if (h.empty() || h.find('%') != std::string::npos) return false;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(h, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return a.is_loopback();
}

std::string_view cutUTF8(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    // Backs up over continuation bytes (10xxxxxx) so the cut falls at the start of a sequence;
    // s[end] is in range because s is longer than n here.
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace halvarin::base
