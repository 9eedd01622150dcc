// Sharing captured traffic: the secret-header rule with its mask, and the
// HAR 1.2 export of the store.

#include <boost/json.hpp>

#include <algorithm>

#include "inspect/internal.h"
#include "version/version.h"

namespace halvarin::inspect {

using httpd::Request;
using httpd::ResponseWriter;

namespace json = boost::json;

// ---- secret headers

const std::vector<std::string>& defaultSecretHeaders() {
    static const std::vector<std::string> names{"authorization", "proxy-authorization", "cookie", "set-cookie"};
    return names;
}

const std::vector<std::string>& secretSuffixes() {
    static const std::vector<std::string> s{"-token", "-api-key", "-secret"};
    return s;
}

// Names are trimmed and lowercased, then matched exactly against the defaults and the extra names,
// or by suffix. A name must be longer than the suffix, so 'x-api-key' is secret but '-api-key'
// alone is not.
bool secretRule::secret(std::string_view name) const {
    auto n = lowerASCII(trimBlank(name));
    if (std::find(defaultSecretHeaders().begin(), defaultSecretHeaders().end(), n) != defaultSecretHeaders().end())
        return true;
    if (std::find(extra.begin(), extra.end(), n) != extra.end()) return true;
    for (const auto& s : secretSuffixes()) {
        if (n.size() > s.size() && n.ends_with(s)) return true;
    }
    return false;
}

std::string secretRule::mask(std::string_view value) {
    // Only the length survives: a 12-byte value shows as eight bullets followed by '(12 bytes)'.
    return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 (" + std::to_string(value.size()) + " bytes)";
}

void Inspector::SetSecretHeaders(const std::vector<std::string>& names) {
    // Names are trimmed and lowercased, empty ones are dropped and duplicates are kept once; the
    // list then replaces the previous extras under the lock.
    std::vector<std::string> extra;
    for (const auto& n : names) {
        auto v = lowerASCII(trimBlank(n));
        if (!v.empty() && std::find(extra.begin(), extra.end(), v) == extra.end()) extra.push_back(std::move(v));
    }
    std::lock_guard lk(impl_->mu);
    impl_->secrets.extra = std::move(extra);
}

// ---- query strings

namespace {

// Returns -1 for a non-hex character, which unescapeQuery uses to leave a broken escape as
// written.
int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding with "+" as a blank; a broken escape stays as written.
std::string unescapeQuery(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
        char c = s[k];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && k + 2 < s.size() && hexVal(s[k + 1]) >= 0 &&
                   hexVal(s[k + 2]) >= 0) {
            out.push_back(static_cast<char>(hexVal(s[k + 1]) * 16 + hexVal(s[k + 2])));
            k += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Pairs keep their order and any duplicates. Empty parts are skipped and only the first '='
// splits, so 'a=1&&b&c=x=y' gives (a,1), (b,'') and (c,'x=y').
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        auto part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) out.emplace_back(unescapeQuery(part), "");
        else out.emplace_back(unescapeQuery(part.substr(0, eq)), unescapeQuery(part.substr(eq + 1)));
    }
    return out;
}

// ---- the page's filter, for exports of what the page shows

bool filterMatches(const Summary& s, std::string_view filter) {
    // Every filter word must appear somewhere in this lowercased text, and the words 'replay',
    // 'websocket' or 'error' are added as tags only when they apply.
    std::string hay = s.Method + " " + s.URL + " " + (s.Status ? std::to_string(s.Status) : std::string()) + " " +
                      s.StatusText + " " + s.Host + " " + s.Tunnel + " " + s.RemoteAddr;
    hay = lowerASCII(hay);
    if (!s.ReplayOf.empty()) hay += " replay";
    if (s.Upgraded) hay += " websocket ws upgrade";
    if (!s.Error.empty()) hay += " error";
    auto f = lowerASCII(filter);
    std::string_view rest(f);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty()) {
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !blank(rest[n])) ++n;
        auto tok = rest.substr(0, n);
        rest.remove_prefix(n);
        if (tok.empty()) continue;
        // '1xx' to '5xx' match by the first digit of the status, and an entry with no status fails
        // them; '6xx' and other words are plain substring searches. Example: 'post 5xx' keeps a
        // POST answered with 503.
        if (tok.size() == 3 && tok[0] >= '1' && tok[0] <= '5' && tok.substr(1) == "xx") {
            if (!s.Status || std::to_string(s.Status)[0] != tok[0]) return false;
        } else if (hay.find(tok) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// ---- HAR records

namespace {

json::array harHeaders(const httpd::Header& h, const secretRule& rule, bool reveal, const std::string* hostValue) {
    json::array a;
    // The host is listed first as a Host field, and secret values are masked unless reveal is set.
    if (hostValue && !hostValue->empty()) a.push_back(json::object{{"name", "Host"}, {"value", *hostValue}});
    for (auto f : h) {
        std::string v(f.value);
        if (!reveal && rule.secret(f.name)) v = secretRule::mask(f.value);
        a.push_back(json::object{{"name", std::string(f.name)}, {"value", v}});
    }
    return a;
}

std::string_view trimmed(std::string_view s) { return trimBlank(s); }

// Request cookies from every Cookie field.
json::array harRequestCookies(const httpd::Header& h, bool reveal) {
    json::array a;
    // Every cookie value is masked unless reveal is set, whatever the secret rule says; 'a=1; b'
    // gives a with value 1 and b with an empty value.
    h.forEach("Cookie", [&](std::string_view v) {
        while (!v.empty()) {
            auto semi = v.find(';');
            auto pair = trimmed(v.substr(0, semi));
            v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
            if (pair.empty()) continue;
            auto eq = pair.find('=');
            auto name = trimmed(pair.substr(0, eq));
            auto value = eq == std::string_view::npos ? std::string_view{} : trimmed(pair.substr(eq + 1));
            a.push_back(json::object{{"name", std::string(name)},
                                     {"value", reveal ? std::string(value) : secretRule::mask(value)}});
        }
    });
    return a;
}

// Response cookies, one per Set-Cookie field (name and value only).
json::array harResponseCookies(const httpd::Header& h, bool reveal) {
    json::array a;
    h.forEach("Set-Cookie", [&](std::string_view v) {
        // Only the leading name=value before the first ';' is kept, and a field with no '=' there
        // is skipped.
        auto first = v.substr(0, v.find(';'));
        auto eq = first.find('=');
        if (eq == std::string_view::npos) return;
        auto value = trimmed(first.substr(eq + 1));
        a.push_back(json::object{{"name", std::string(trimmed(first.substr(0, eq)))},
                                 {"value", reveal ? std::string(value) : secretRule::mask(value)}});
    });
    return a;
}

std::string truncationNote(const capturedBody& b) {
    return "truncated: only the first " + std::to_string(b.data.size()) + " of " + std::to_string(b.size) +
           " bytes were captured";
}

// The body as HAR text: as is when it is UTF-8 text, else base64.
void putBodyText(json::object& o, std::string_view data) {
    // textual() decides whether the body can go in as text; otherwise it is base64 and marked so.
    if (auto t = textual(data, false)) {
        o["text"] = std::string(*t);
    } else {
        o["text"] = encodeBase64(data);
        o["encoding"] = "base64";
    }
}

json::object harContent(const capturedBody& b, const httpd::Header& h, std::int64_t limit, bool upgraded) {
    json::object c;
    std::vector<std::string> notes;
    std::string data = b.data;
    auto enc = lowerASCII(trimBlank(h.get("Content-Encoding")));
    bool decoded = false;
    // Gzip is undone with its output capped at eight times the limit, and at least 8 bytes; a
    // failed or capped decode leaves the body as sent, with a note. compression is the decoded
    // size minus the sent size, so 300 bytes inflating to 1200 give 900.
    if ((enc == "gzip" || enc == "x-gzip") && !data.empty()) {
        auto g = gunzipBounded(data, std::max<std::int64_t>(limit, 1) * 8);
        if (g.err.empty() && !g.capped) {
            c["compression"] = static_cast<std::int64_t>(g.out.size()) - static_cast<std::int64_t>(data.size());
            data = std::move(g.out);
            decoded = true;
        } else {
            notes.push_back("left as sent (content-encoding " + std::string(h.get("Content-Encoding")) +
                            "): it could not be decoded whole");
        }
    } else if (!enc.empty() && enc != "identity" && !data.empty()) {
        notes.push_back("left as sent (content-encoding " + std::string(h.get("Content-Encoding")) + ")");
    }
    // The decoded size is reported only for a whole body; a truncated one keeps the size that was
    // sent.
    c["size"] = decoded && !b.truncated ? static_cast<std::int64_t>(data.size()) : b.size;
    c["mimeType"] = std::string(h.get("Content-Type"));
    if (!data.empty()) putBodyText(c, data);
    if (b.truncated) notes.push_back(truncationNote(b));
    if (upgraded) notes.push_back("WebSocket connection: frames are not captured");
    if (!notes.empty()) {
        std::string s;
        for (const auto& n : notes) s += (s.empty() ? "" : "; ") + n;
        c["comment"] = s;
    }
    return c;
}

json::object harEntry(const detailSource& x, const secretRule& rule, bool reveal, std::int64_t limit) {
    const auto& s = x.summary;
    std::string httpVersion = x.proto.empty() ? "HTTP/1.1" : x.proto;
    json::object req;
    req["method"] = s.Method;
    // The URL is rebuilt from scheme, host and path, with http as the default scheme, unless the
    // recorded URL is already absolute.
    std::string url = (s.Scheme.empty() ? "http" : s.Scheme) + "://" + s.Host + s.URL;
    if (s.URL.find("://") != std::string::npos) url = s.URL;
    req["url"] = url;
    req["httpVersion"] = httpVersion;
    req["cookies"] = harRequestCookies(x.reqHeader, reveal);
    req["headers"] = harHeaders(x.reqHeader, rule, reveal, &s.Host);
    json::array qs;
    auto q = s.URL.find('?');
    if (q != std::string::npos) {
        // The query string runs from after '?' up to a '#' if there is one, so '/a?x=1#f' yields
        // x=1.
        auto frag = s.URL.find('#', q);
        auto raw = std::string_view(s.URL).substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
        for (auto& [k, v] : parseQuery(raw)) qs.push_back(json::object{{"name", k}, {"value", v}});
    }
    req["queryString"] = std::move(qs);
    req["headersSize"] = -1;
    req["bodySize"] = x.reqBody.size;
    // postData appears when a body was declared or any bytes were captured, with notes for base64,
    // truncation or a short body.
    if (x.reqBody.size > 0 || !x.reqBody.data.empty()) {
        json::object pd;
        pd["mimeType"] = std::string(x.reqHeader.get("Content-Type"));
        putBodyText(pd, x.reqBody.data);
        std::vector<std::string> notes;
        if (pd.contains("encoding")) notes.push_back("binary body in base64");
        if (x.reqBody.truncated) notes.push_back(truncationNote(x.reqBody));
        else if (x.reqIncomplete) notes.push_back("not fully received");
        if (!notes.empty()) {
            std::string c;
            for (const auto& n : notes) c += (c.empty() ? "" : "; ") + n;
            pd["comment"] = c;
        }
        req["postData"] = std::move(pd);
    }

    json::object resp;
    resp["status"] = s.Status;
    resp["statusText"] = s.StatusText;
    resp["httpVersion"] = httpVersion;
    resp["cookies"] = harResponseCookies(x.respHeader, reveal);
    resp["headers"] = harHeaders(x.respHeader, rule, reveal, nullptr);
    resp["content"] = harContent(x.respBody, x.respHeader, limit, s.Upgraded);
    resp["redirectURL"] = std::string(x.respHeader.get("Location"));
    resp["headersSize"] = -1;
    resp["bodySize"] = x.respBody.size;

    json::object e;
    e["startedDateTime"] = formatTime(s.Time);
    e["time"] = s.DurationMS;
    e["request"] = std::move(req);
    e["response"] = std::move(resp);
    e["cache"] = json::object{};
    // Only the total duration is known, so all of it goes to wait and the unknown phases are -1.
    e["timings"] = json::object{{"blocked", -1}, {"dns", -1},   {"connect", -1}, {"ssl", -1},
                                {"send", 0},     {"wait", s.DurationMS}, {"receive", 0}};
    if (!s.RemoteAddr.empty()) e["_remoteAddress"] = s.RemoteAddr;
    e["_id"] = s.ID;
    e["_tunnel"] = s.Tunnel;
    std::vector<std::string> notes;
    if (s.Upgraded) {
        e["_resourceType"] = "websocket";
        e["_webSocketMessages"] = json::array{};
        notes.push_back(s.Open ? "WebSocket connection (still open)" : "WebSocket connection");
    } else if (s.Hijacked) {
        notes.push_back("connection taken over by the handler; raw bytes not captured");
    } else if (s.Open) {
        notes.push_back("still open when exported");
    }
    if (!s.ReplayOf.empty()) {
        e["_replayOf"] = s.ReplayOf;
        notes.push_back("replay of " + s.ReplayOf);
    }
    if (!s.Error.empty()) notes.push_back("error: " + s.Error);
    if (!notes.empty()) {
        std::string c;
        for (const auto& n : notes) c += (c.empty() ? "" : "; ") + n;
        e["comment"] = c;
    }
    return e;
}

}  // namespace

asio::awaitable<void> handleHAR(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request& r) {
    std::string filter;
    std::vector<std::string> ids;
    bool haveIDs = false;
    bool reveal = false;
    // ids is a comma list, and naming it, even empty, limits the export to those IDs. secrets must
    // be 'include' or 'mask'; anything else ends the request with 400.
    for (auto& [k, v] : parseQuery(r.rawQuery())) {
        if (k == "filter") {
            filter = v;
        } else if (k == "ids") {
            haveIDs = true;
            std::string_view rest(v);
            while (!rest.empty()) {
                auto c = rest.find(',');
                auto id = trimBlank(rest.substr(0, c));
                if (!id.empty()) ids.emplace_back(id);
                rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
            }
        } else if (k == "secrets") {
            if (v != "include" && v != "mask")
                co_return co_await writeError(w, 400, "secrets must be \"include\" or \"mask\"");
            reveal = v == "include";
        }
    }
    std::vector<detailSource> items;
    secretRule rule;
    {
        // The rule and the entries are copied under the lock; filtering and JSON building then run
        // without it.
        std::lock_guard lk(i->mu);
        rule = i->secrets;
        // Oldest first, as a HAR log reads.
        auto list = i->listLocked();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const auto& e = **it;
            if (haveIDs && std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
            items.push_back(detailSource{i->summary(e), e.proto, e.reqHeader, e.respHeader, e.reqBody, e.respBody,
                                      e.reqIncomplete});
        }
    }
    json::array entries;
    for (const auto& x : items) {
        // An empty filter keeps every entry.
        if (!filter.empty() && !filterMatches(x.summary, filter)) continue;
        entries.push_back(harEntry(x, rule, reveal, i->maxBody));
    }
    json::object log;
    log["version"] = "1.2";
    log["creator"] = json::object{{"name", "halvarin"}, {"version", std::string(version::kVersion)}};
    log["pages"] = json::array{};
    log["entries"] = std::move(entries);
    log["comment"] = reveal ? "secret header values included" : "secret header values masked";
    jsonOut j;
    j.value(json::object{{"log", std::move(log)}});
    // Content-Disposition makes browsers save the log as a file rather than show it.
    w.header().set("Content-Disposition", "attachment; filename=\"halvarin.har\"");
    co_await writeJSON(w, 200, std::move(j.text()));
}

// Reports the default names, the extra names and the suffixes separately, along with the body
// limit, from a copy of the rule taken under the lock.
asio::awaitable<void> handleSettings(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request&) {
    secretRule rule;
    {
        std::lock_guard lk(i->mu);
        rule = i->secrets;
    }
    json::array names;
    for (const auto& n : defaultSecretHeaders()) names.emplace_back(n);
    for (const auto& n : rule.extra) names.emplace_back(n);
    json::array suffixes;
    for (const auto& s : secretSuffixes()) suffixes.emplace_back(s);
    jsonOut j;
    j.value(json::object{{"secret_headers", std::move(names)}, {"secret_suffixes", std::move(suffixes)},
                         {"max_body_bytes", i->maxBody}});
    co_await writeJSON(w, 200, std::move(j.text()));
}

}  // namespace halvarin::inspect
