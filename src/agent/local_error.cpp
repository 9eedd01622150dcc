// The page a public client sees when the agent cannot reach the local web
// server (code HV-LOCAL-502), with a hint drawn from the failure, and the
// text cleaning shared by pages and logs.

#include <algorithm>
#include <array>

#include "agent/http_forward.h"
#include "agent/session.h"
#include "base/text.h"
#include "httpd/proxy.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;

namespace {

// A complete page without external resources; {{LOCAL}}, {{ERROR}},
// {{HINT}} and {{SUMMARY}} are filled in, already escaped.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Halvarin: failed to reach {{LOCAL}}</title>
<style>
:root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--fg:#1c2230;--muted:#6b7280;--code:#f1f2f5;--line:#e2e5ea;--blue:#2563eb;--red:#dc2626}
@media (prefers-color-scheme:dark){:root{--bg:#0e1117;--card:#171b23;--fg:#e6e8ec;--muted:#9aa2af;--code:#0f1319;--line:#2a303b;--blue:#60a5fa;--red:#ef4444}}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;background:var(--bg);color:var(--fg);font:16px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{width:100%;max-width:660px;background:var(--card);border:1px solid var(--line);border-radius:12px;padding:32px}
.pill{display:inline-block;padding:2px 10px;border-radius:999px;background:var(--red);color:#fff;font-size:12px;font-weight:600;letter-spacing:.04em}
h1{font-size:22px;line-height:1.3;margin:16px 0 8px;overflow-wrap:anywhere}
pre{margin:16px 0;padding:12px 14px;background:var(--code);border:1px solid var(--line);border-radius:8px;font:13px/1.5 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;white-space:pre-wrap;overflow-wrap:anywhere}
.hint{margin:16px 0 0;padding:2px 0 2px 14px;border-left:3px solid var(--blue)}
footer{margin-top:28px;color:var(--muted);font-size:13px}
</style>
</head>
<body>
<main class="card">
<span class="pill">HV-LOCAL-502</span>
<h1>Halvarin could not reach {{LOCAL}}</h1>
<p>{{SUMMARY}}</p>
<pre>{{ERROR}}</pre>
<p class="hint">{{HINT}}</p>
<footer>Served by the halvarin agent &middot; Halvarin Tunnels</footer>
</main>
</body>
</html>
)";

// Shown as the page's summary whenever answeredButUnusable is false for the error's kind.
constexpr std::string_view kNotConnected =
    "This tunnel is online, but the halvarin agent on the tunnel owner's computer could not connect to the local "
    "service it forwards to.";
// When the local service did answer, but with something that cannot be passed on.
constexpr std::string_view kNotPassedOn =
    "This tunnel is online and the local service answered, but the halvarin agent on the tunnel owner's computer "
    "could not pass its answer on.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Tests decoded code points: C0 (0 to 0x1F), DEL (0x7F) and C1 (0x80 to 0x9F); a decoded U+0085
// counts, but a lone byte 0x85 is not valid UTF-8 and is never tested.
bool isControl(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

// Walks the text one decoded UTF-8 sequence at a time and copies each one unless it is a valid
// control character; the size limit is checked per sequence, so with n = 5 the text "abcdé" (é is
// two bytes) gives "abcd", never half of é.
std::string sanitize(std::string_view text, std::size_t n) {
    // Most texts are short printable ASCII: nothing to remove, nothing to cut.
    if (text.size() <= n &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return std::string(text);
    }
    std::string out;
    // The output never grows past n bytes, so no more than that is reserved.
    out.reserve(std::min(text.size(), n));
    for (std::size_t i = 0; i < text.size();) {
        auto r = base::decodeRune(text, i);
        std::size_t len = static_cast<std::size_t>(r.len);
        // Bytes that are not UTF-8 are kept as they are; they are never control characters.
        if (!(r.valid && isControl(r.cp))) {
            // Stop before a character that would not fit whole.
            if (out.size() + len > n) break;
            out.append(text.substr(i, len));
        }
        // i moves by r.len whether the sequence was kept, removed or invalid; the break above
        // stops at the first sequence that does not fit, so no shorter one after it is appended
        // out of order.
        i += len;
    }
    return out;
}

// Escapes byte by byte; multi-byte UTF-8 passes through unchanged because none of the five special
// bytes occurs inside a sequence. For example "a<b" becomes "a&lt;b".
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string localErrorHint(std::string_view local, std::string_view scheme, bool verify, const Error& err) {
    using K = httpd::ProxyErrorKind;
    // Matching the lowercased message as well as the kind also catches failures whose kind was not
    // classified, e.g. a message containing "Connection Refused".
    const std::string text = base::toLower(err.text());
    const K kind = httpd::proxyErrorKind(err);
    const std::string l(local);
    // The checks run in order and the first match wins: a refused connection gets its hint
    // whatever the scheme or verify flag.
    if (kind == K::ConnectionRefused || contains(text, "connection refused") || contains(text, "actively refused")) {
        return "Nothing is listening on " + l + ". Start your app, or check that the port is correct.";
    }
    // The two mismatch hints depend on the target's scheme: an https target whose server does not
    // speak TLS, or an http target whose answer is malformed.
    if (scheme == "https" && (kind == K::NotTLS || contains(text, "first record does not look like a tls handshake") ||
                              contains(text, "server gave http response"))) {
        return l + " does not speak HTTPS. Use http:// in the address you pass to halvarin.";
    }
    if (scheme == "http" && (kind == K::MalformedResponse || contains(text, "malformed http response"))) {
        return l + " seems to expect HTTPS. Use https:// in the address you pass to halvarin.";
    }
    // Only given when verification is on, since the advice is to drop the flag that turns it on.
    if (verify && (kind == K::Certificate || contains(text, "x509:"))) {
        return "The certificate of " + l +
               " could not be verified. Drop --verify-upstream-tls to accept self-signed certificates.";
    }
    if (kind == K::DNS || contains(text, "no such host")) {
        return "The host name in " + l + " could not be resolved on the tunnel owner's computer.";
    }
    // isTimeout is a second test beside the kind, for timeouts the kind does not mark.
    if (kind == K::Timeout || isTimeout(err)) {
        return l + " did not respond in time. Check that the app is not stuck.";
    }
    if (kind == K::HeadTooLarge) {
        return "The response headers from " + l + " are too large to pass on. Send fewer or smaller headers, such as cookies.";
    }
    if (kind == K::Protocol) {
        return l + " answered with a response that is not valid HTTP/1.1. Check the status line and headers it sends.";
    }
    // Reached when neither the kind nor the text matched, e.g. an unclassified error with an empty
    // message.
    return "Make sure your local service is running and reachable from the computer that runs halvarin.";
}

std::string localErrorPage(std::string_view local, std::string_view scheme, bool verify, const Error& err) {
    // The same test the proxy's error handler uses to choose its log message; here it chooses the
    // summary sentence.
    const bool answered = httpd::answeredButUnusable(httpd::proxyErrorKind(err));
    // Every value except the summary is HTML-escaped; the error text is first stripped of control
    // characters and cut to 2000 bytes.
    const std::array<std::pair<std::string_view, std::string>, 4> values = {{
        {"{{LOCAL}}", htmlEscape(local)},
        {"{{ERROR}}", htmlEscape(sanitize(err.text(), 2000))},
        {"{{HINT}}", htmlEscape(localErrorHint(local, scheme, verify, err))},
        // Our own sentence, written as the page shows it.
        {"{{SUMMARY}}", std::string(answered ? kNotPassedOn : kNotConnected)},
    }};
    // One pass: what is put in is never searched again.
    std::string out;
    out.reserve(kPage.size() + 512);
    std::size_t i = 0;
    // Copies the template up to each "{{", then the value of the key found there, and resumes
    // after that key. For example a local address of "a{{HINT}}" is escaped unchanged (braces are
    // not special), but the inserted text is never searched, so it stays literal.
    while (i < kPage.size()) {
        auto at = kPage.find("{{", i);
        // No marker is left; the tail after the loop copies the rest of the template.
        if (at == std::string_view::npos) break;
        out.append(kPage.substr(i, at - i));
        bool filled = false;
        for (const auto& [key, value] : values) {
            if (kPage.substr(at, key.size()) == key) {
                out.append(value);
                i = at + key.size();
                filled = true;
                break;
            }
        }
        // An unknown "{{" is copied literally and the scan resumes two bytes later.
        if (!filled) {
            out.append("{{");
            i = at + 2;
        }
    }
    // After a key that ends the template, i equals its size and the tail is empty.
    out.append(kPage.substr(std::min(i, kPage.size())));
    return out;
}

asio::awaitable<void> writeLocalErrorPage(httpd::ResponseWriter& w, std::string local, std::string scheme, bool verify,
                                          Error err) {
    std::string page = localErrorPage(local, scheme, verify, err);
    auto& h = w.header();
    // Clearing first means nothing set before, such as another Content-Type or Content-Length,
    // reaches the client with the page.
    h.clear();
    h.set("Content-Type", "text/html; charset=utf-8");
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Halvarin-Error", "HV-LOCAL-502");
    // The page is fully built before any header goes out, so its byte size is known.
    h.set("Content-Length", std::to_string(page.size()));
    w.writeHeader(502);
    co_await w.write(page);
}

}  // namespace halvarin::agent
