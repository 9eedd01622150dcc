/*
 * Turns hostname text into one canonical form: a lower-case IPv6 address, a strict dotted IPv4
 * address, or a lower-case ASCII DNS name produced by UTS #46 IDNA. NormalizeHostname trims spaces
 * and drops an optional port and one trailing dot. It then tries the address forms before IDNA,
 * and checks the IDNA result label by label with checkHostLabel and its last label with
 * isNumericLabel. Every failure is a validation error tagged ErrInvalidHostname that shows the
 * input as quoteTrunc renders it.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hostport.h"
#include "base/text.h"
#include "names/names.h"

namespace halvarin::names {

namespace {

// Checked against the ASCII form after IDNA; the raw input is only bounded by kMaxInput.
constexpr std::size_t kMaxHostname = 253;
// Longest input worth handing to IDNA: generous room for non-ASCII text
// that still maps to a name of at most kMaxHostname bytes.
constexpr std::size_t kMaxInput = 1076;
// Per-label limit applied by checkHostLabel.
constexpr std::size_t kMaxLabel = 63;

base::Error invalid(std::string msg) {
    return base::Error::make<validationError>(ErrInvalidHostname, std::move(msg));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A port from 0 to 65535, or nothing after the colon.
bool validPort(std::string_view p) { return p.empty() || base::parsePort(p).has_value(); }

// Four decimal parts of 0-255 without leading zeros; returns the canonical text.
std::optional<std::string> strictIPv4(std::string_view s) {
    std::array<unsigned, 4> parts{};
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        unsigned v = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        parts[static_cast<std::size_t>(k)] = v;
    }
    if (i != s.size()) return std::nullopt;
    return fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
}

// An IPv6 address without zone (IPv4-mapped and embedded dotted forms
// included); returns its canonical text: lower case, longest run of two or
// more zero groups compressed, mapped addresses with a dotted tail.
std::optional<std::string> canonicalIPv6(std::string_view s) {
    // inet_pton reads z as a C string, so an embedded NUL would let it accept just the prefix
    // before it.
    if (s.empty() || s.size() > 45 || s.find('\0') != std::string_view::npos) return std::nullopt;
    std::string z(s);
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET6, z.c_str(), a.data()) != 1) return std::nullopt;

    std::array<unsigned, 8> g{};
    // Eight 16-bit groups, taken big-endian from the address bytes.
    for (std::size_t k = 0; k < 8; ++k) g[k] = (unsigned{a[2 * k]} << 8) | a[2 * k + 1];
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

    int bestStart = -1, bestLen = 0;
    // Finds the longest run of zero groups; the strict > keeps the earliest run on ties. So
    // 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    for (int k = 0; k < 8;) {
        if (g[static_cast<std::size_t>(k)] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && g[static_cast<std::size_t>(k)] == 0) ++k;
        if (k - start > bestLen) bestStart = start, bestLen = k - start;
    }
    // A single zero group is written as "0", never as "::".
    if (bestLen < 2) bestStart = -1;

    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == bestStart) {
            out += "::";
            // Together with the loop's ++k, this lands on the first group after the run. The
            // all-zero address yields just "::".
            k += bestLen - 1;
            continue;
        }
        // No separator follows "::", since out then ends in ':'.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", g[static_cast<std::size_t>(k)]);
    }
    return out;
}

const UIDNA* uts46() {
    // Built once on first use; if ICU fails, it stays nullptr and toASCII rejects every name that
    // reaches it.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                       UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                   &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// UTS #46 ToASCII. ICU always checks hyphens, which we want; the DNS length
// checks are ours to do afterwards, so those error bits are ignored.
std::optional<std::string> toASCII(std::string_view s) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Initial guess; on overflow ICU reports the needed length in n, and the buffer grows to n+1
    // for one retry.
    std::vector<char> out(s.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(n) + 1);
            continue;
        }
        // A second overflow fails here too. Any remaining error bit, such as hyphen, BiDi or
        // ContextJ violations, rejects the name.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        return std::string(out.data(), static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

// Accepts only lower-case ASCII letters, digits and hyphens, so names must be lowered first. A
// default Error means success, which callers test with an if.
base::Error checkHostLabel(std::string_view label) {
    if (label.empty()) return base::Error::msg("empty label");
    if (label.size() > kMaxLabel) return base::Error::msg(fmt::format("label longer than {} characters", kMaxLabel));
    for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) {
            return base::Error::msg(fmt::format("label {} contains invalid characters", base::quote(label)));
        }
    }
    if (label.front() == '-' || label.back() == '-') {
        return base::Error::msg(fmt::format("label {} starts or ends with a hyphen", base::quote(label)));
    }
    return {};
}

// True for all-decimal labels like "123" and for "0x" followed only by hex digits, including "0x"
// alone.
bool isNumericLabel(std::string_view label) {
    if (label.empty()) return false;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (char c : label.substr(2)) {
            if (!isHexDigit(c)) return false;
        }
        return true;
    }
    for (char c : label) {
        if (!isDigit(c)) return false;
    }
    return true;
}

base::Result<std::string> NormalizeHostname(std::string_view text) {
    // Built from the untrimmed input, so messages show exactly what was passed.
    const std::string shown = quoteTrunc(text);
    const std::string tooLong = fmt::format("hostname must be at most {} characters long", kMaxHostname);

    std::string_view s = base::trimSpace(text);
    if (s.empty()) return base::fail(invalid("hostname must not be empty"));
    // Caps the work handed to IDNA; the real length rule comes after conversion.
    if (s.size() > kMaxInput) return base::fail(invalid(tooLong));

    if (s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return base::fail(invalid(fmt::format("invalid hostname {}", shown)));
        // After ']' only ':' plus an optional port may follow: "[::1]:8080" and "[::1]:" pass,
        // while "[::1]x" fails.
        if (close + 1 < s.size() && (s[close + 1] != ':' || !validPort(s.substr(close + 2)))) {
            return base::fail(invalid(fmt::format("invalid port in {}", shown)));
        }
        auto addr = canonicalIPv6(s.substr(1, close - 1));
        if (!addr) return base::fail(invalid(fmt::format("invalid IPv6 address in {}", shown)));
        return *addr;
    }

    // One colon separates a port, as in "example.com:443". Two or more mean an unbracketed IPv6
    // address like "::1", which cannot carry a port.
    auto colon = s.find(':');
    if (colon != std::string_view::npos) {
        if (s.find(':', colon + 1) == std::string_view::npos) {
            if (!validPort(s.substr(colon + 1))) return base::fail(invalid(fmt::format("invalid port in {}", shown)));
            s = s.substr(0, colon);
        } else {
            auto addr = canonicalIPv6(s);
            if (!addr) return base::fail(invalid(fmt::format("invalid hostname {}", shown)));
            return *addr;
        }
    }

    // Only one trailing dot is dropped, so "example.com." equals "example.com", while "." ends up
    // empty and fails.
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty()) return base::fail(invalid("hostname must not be empty"));
    // Dotted IPv4 is caught before IDNA, so addresses are not run through it.
    if (auto v4 = strictIPv4(s)) return *v4;

    auto ascii = toASCII(s);
    if (!ascii) return base::fail(invalid(fmt::format("invalid hostname {}", shown)));
    std::string name = base::toLower(*ascii);
    // Full-width digits and dots map to an address only after IDNA.
    if (auto v4 = strictIPv4(name)) return *v4;
    // Measures the punycode form, which can be longer than the input.
    if (name.size() > kMaxHostname) return base::fail(invalid(tooLong));

    std::string_view rest = name;
    std::string_view last;
    // Splits on dots and checks each label. Empty labels, as in "a..b", fail here because IDNA's
    // empty-label error was ignored. last ends as the final label.
    for (;;) {
        auto dot = rest.find('.');
        last = rest.substr(0, dot);
        if (auto err = checkHostLabel(last)) {
            return base::fail(invalid(fmt::format("invalid hostname {}: {}", shown, err.text())));
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (isNumericLabel(last)) {
        return base::fail(invalid(fmt::format("invalid hostname {}: looks like a malformed IP address", shown)));
    }
    return name;
}

}  // namespace halvarin::names
