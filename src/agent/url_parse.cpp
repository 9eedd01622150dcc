/*
 * Parses text as a URI reference with Boost.URL. When the grammar rejects it, syntaxReason scans
 * the text for a readable reason, and Boost's own message is used only when no reason is found. A
 * parse that succeeds is still refused when base::misreadPort reports a port text after the host.
 */
#include "agent/url_parse.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/target.h"
#include "base/text.h"
#include "base/url_parse.h"

namespace halvarin::agent {

namespace {

// Bytes that may stand unescaped in a URL: letters, digits and the unreserved, gen-delim and
// sub-delim characters. A '%' is let through here because syntaxReason checks its escape itself.
bool isURLByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                      // unreserved
        case ':': case '/': case '?': case '#': case '[': case ']': case '@':  // gen-delims
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':            // sub-delims
        case '%':
            return true;
        default:
            return false;
    }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A readable reason for text the URL grammar rejects; the grammar itself only
// says that it stopped matching.
std::string syntaxReason(std::string_view text) {
    // A control byte anywhere in the text is reported before any other problem.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return "invalid control character in URL";
    }
    if (text.starts_with(":")) return "missing protocol scheme";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A '%' needs two hex digits after it. "%4" at the end or "%zz" fails, and the quote
            // shows up to three bytes starting at the '%'.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return fmt::format("invalid URL escape {}", base::quote(text.substr(i, 3)));
            }
            continue;
        }
        if (!isURLByte(c)) return fmt::format("invalid character {} in URL", quoteByte(c));
    }
    // Empty means no reason was found, and parseURL falls back to the grammar's message.
    return {};
}

}  // namespace

base::Result<boost::urls::url_view> parseURL(std::string_view text) {
    auto r = boost::urls::parse_uri_reference(text);
    if (!r) {
        std::string reason = syntaxReason(text);
        if (reason.empty()) reason = r.error().message();
        return base::fail(std::move(reason));
    }
    boost::urls::url_view u = *r;
    if (auto port = base::misreadPort(text, u)) {
        return base::fail(fmt::format("invalid port {} after host", base::quote(*port)));
    }
    return u;
}

}  // namespace halvarin::agent
