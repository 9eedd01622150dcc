#pragma once
// Route patterns: "[METHOD ]/path/{name}/{rest...}" to handlers, with 404
// and 405 answers for what matches nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/handler.h"

namespace halvarin::httpd {

/// A route table. Patterns are an optional method and a space, then a path
/// of "/"-separated segments: a literal, "{name}" for one segment, or, last,
/// "{name...}" for the rest of the path. A path ending in "/" matches every
/// path below it; "{$}" at the end matches only the path as written. The most
/// specific pattern wins (literal segments over wildcards, a method over
/// none). A GET route also answers HEAD. Wildcard values are percent-decoded
/// and available through Request::pathValue. Build it before serving; it is
/// read-only afterwards and safe to share.
class Router {
public:
    Router();
    /// Adds a route; an invalid pattern or a duplicate throws std::invalid_argument.
    void handle(std::string_view pattern, Handler h);
    /// Routes one request: the matching handler, or 404 "404 page not found",
    /// or 405 with an "Allow" field when only the method is wrong.
    asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;
    /// A Handler that serves through this table (sharing it).
    Handler handler() const;

    struct Route;

private:
    std::shared_ptr<std::vector<Route>> routes_;
};

/// Writes a plain-text error answer the way the standard library does:
/// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
/// the status, and text followed by a line feed.
asio::awaitable<void> writeTextError(ResponseWriter& w, std::string_view text, int status);

/// Percent-decodes s; invalid escapes are kept as they are.
std::string unescapePath(std::string_view s);

}  // namespace halvarin::httpd
