/*
 * Matches request paths against registered method-and-path patterns and dispatches to the handler
 * of the most specific match. Registration parses each pattern into literal, wildcard and rest
 * segments, rejects duplicates, and re-sorts the shared route list so that serve can take the
 * first route whose path and method both match. When paths match but no method does, it answers
 * 405 with an Allow list; when nothing matches, it answers 404.
 */
#include "httpd/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace halvarin::httpd {

struct Router::Route {
    enum class Kind { Literal, Wild, Rest };
    struct Seg {
        Kind kind;
        std::string text;  // literal text or wildcard name
    };
    std::string method;    // empty: any
    std::vector<Seg> segs;
    bool prefix = false;   // trailing "/": matches everything below
    std::string pattern;
    Handler h;
};

namespace {

// A trailing slash yields a final empty segment: "/a/b" gives {"a","b"} and "/a/" gives {"a",""}.
// Both "/" and "" give no segments at all.
std::vector<std::string_view> splitPath(std::string_view p) {
    std::vector<std::string_view> out;
    if (p == "/" || p.empty()) return out;
    if (p.front() == '/') p.remove_prefix(1);
    while (true) {
        auto s = p.find('/');
        out.push_back(p.substr(0, s));
        if (s == std::string_view::npos) break;
        p.remove_prefix(s + 1);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Matches r's path segments against route; fills values on success.
bool matchPath(const Router::Route& route, const std::vector<std::string_view>& path,
               std::vector<std::pair<std::string, std::string>>& values) {
    // Cleared on every call, because serve reuses one vector across all routes it tries.
    values.clear();
    std::size_t i = 0;
    for (const auto& seg : route.segs) {
        // The rest segment takes every remaining segment, possibly none, joined with '/'. It is
        // decoded only after joining, so an escaped slash such as "%2F" becomes a '/' in the
        // value.
        if (seg.kind == Router::Route::Kind::Rest) {
            std::string rest;
            for (std::size_t j = i; j < path.size(); ++j) {
                if (j > i) rest.push_back('/');
                rest.append(path[j]);
            }
            values.emplace_back(seg.text, unescapePath(rest));
            return true;
        }
        if (i >= path.size()) return false;
        std::string decoded = unescapePath(path[i]);
        if (seg.kind == Router::Route::Kind::Literal) {
            if (decoded != seg.text) return false;
        } else {
            // A wildcard never binds an empty segment, so "/a/{id}" does not match "/a/".
            if (decoded.empty()) return false;
            values.emplace_back(seg.text, std::move(decoded));
        }
        ++i;
    }
    // "/a/" matches "/a/" and everything below it, but not "/a".
    if (route.prefix) return path.size() > i || route.segs.empty();
    return i == path.size();
}

// Orders routes from most to least specific.
bool moreSpecific(const Router::Route& a, const Router::Route& b) {
    std::size_t n = std::min(a.segs.size(), b.segs.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Kind order Literal < Wild < Rest puts a literal ahead of a wildcard at the first
        // position where the two routes differ.
        if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind < b.segs[i].kind;
    }
    if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
    if (a.prefix != b.prefix) return !a.prefix;
    // If all else is equal, a route naming a method sorts before one that accepts any method.
    return !a.method.empty() && b.method.empty();
}

bool methodMatches(const std::string& routeMethod, std::string_view m) {
    // A GET route also answers HEAD.
    return routeMethod.empty() || routeMethod == m || (routeMethod == "GET" && m == "HEAD");
}

}  // namespace

std::string unescapePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the '%'. A '%' not followed by two hex digits is
        // copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

Router::Router() : routes_(std::make_shared<std::vector<Route>>()) {}

void Router::handle(std::string_view pattern, Handler h) {
    Route r;
    r.pattern = std::string(pattern);
    r.h = std::move(h);
    // The method is the text before the first space; any further spaces before the path are
    // skipped.
    auto sp = pattern.find(' ');
    std::string_view path = pattern;
    if (sp != std::string_view::npos) {
        r.method = std::string(pattern.substr(0, sp));
        path = pattern.substr(sp + 1);
        while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    }
    if (path.empty() || path.front() != '/') throw std::invalid_argument("httpd: bad route pattern " + r.pattern);
    auto parts = splitPath(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto p = parts[i];
        bool last = i + 1 == parts.size();
        if (last && p.empty()) {
            // "/" alone or "/a/": everything below.
            r.prefix = true;
            break;
        }
        if (last && p == "{$}") {
            // "/{$}" adds no segment and so matches only "/". "/a/{$}" adds an empty literal,
            // which matches the trailing empty segment of "/a/" but nothing below it.
            if (i > 0) r.segs.push_back({Route::Kind::Literal, std::string()});  // "/a/{$}" is "/a/" only
            break;
        }
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            auto name = p.substr(1, p.size() - 2);
            // A bare "{...}" has a name of only three characters and falls through to the plain
            // wildcard branch.
            if (name.size() > 3 && name.ends_with("...")) {
                if (!last) throw std::invalid_argument("httpd: {name...} must end the pattern " + r.pattern);
                r.segs.push_back({Route::Kind::Rest, std::string(name.substr(0, name.size() - 3))});
            } else {
                if (name.empty()) throw std::invalid_argument("httpd: empty wildcard in " + r.pattern);
                r.segs.push_back({Route::Kind::Wild, std::string(name)});
            }
            continue;
        }
        r.segs.push_back({Route::Kind::Literal, unescapePath(p)});
    }
    // Two patterns conflict when they have the same method, the same prefix flag and the same
    // segment kinds and literal texts. Wildcard names are ignored, so "/{a}" and "/{b}" conflict,
    // while "GET /x" and "/x" do not.
    for (const auto& other : *routes_) {
        if (other.method == r.method && other.prefix == r.prefix && other.segs.size() == r.segs.size() &&
            std::equal(other.segs.begin(), other.segs.end(), r.segs.begin(), [](const auto& a, const auto& b) {
                return a.kind == b.kind && (a.kind != Route::Kind::Literal || a.text == b.text);
            }))
            throw std::invalid_argument("httpd: pattern " + r.pattern + " conflicts with " + other.pattern);
    }
    routes_->push_back(std::move(r));
    // The stable sort keeps equally specific routes in their registration order.
    std::stable_sort(routes_->begin(), routes_->end(), moreSpecific);
}

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
    auto path = splitPath(r.path());
    std::vector<std::pair<std::string, std::string>> values;
    std::set<std::string> allowed;
    const Route* pathOnly = nullptr;
    for (const auto& route : *routes_) {
        if (!matchPath(route, path, values)) continue;
        // The first route in specificity order whose path and method both match wins.
        if (methodMatches(route.method, r.method)) {
            r.pathValues = std::move(values);
            co_await route.h(w, r);
            co_return;
        }
        // An empty method always matches, so only named methods are ever collected into the Allow
        // list.
        if (!pathOnly) pathOnly = &route;
        allowed.insert(route.method);
        if (route.method == "GET") allowed.insert("HEAD");
    }
    if (!pathOnly) {
        co_await writeTextError(w, "404 page not found", 404);
        co_return;
    }
    std::string allow;
    // The std::set yields the methods sorted and without repeats. For example, a lone "GET /x"
    // route hit by a POST produces "GET, HEAD".
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    w.header().set("Allow", allow);
    co_await writeTextError(w, "Method Not Allowed", 405);
}

Handler Router::handler() const {
    Router self = *this;
    return [self](ResponseWriter& w, Request& r) -> asio::awaitable<void> { return self.serve(w, r); };
}

asio::awaitable<void> writeTextError(ResponseWriter& w, std::string_view text, int status) {
    auto& h = w.header();
    // Any Content-Length set earlier would not fit this body, so it is removed.
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(text);
    body.push_back('\n');
    co_await w.write(body);
}

}  // namespace halvarin::httpd
