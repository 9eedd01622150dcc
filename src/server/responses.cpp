/*
 * Builds the small HTTP/1.1 answers the server writes itself, as one string each: a status line,
 * Content-Type, Content-Length, any extra fields, an optional Connection: close, a blank line,
 * then the body.
 */
#include "server/responses.h"

#include <boost/beast/http/status.hpp>

namespace halvarin::server {

std::string reasonPhrase(int status) {
    auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // Statuses Beast has no phrase for come back empty or as its "<unknown-status>" text; both
    // become "Unknown", so a line is never left without a phrase.
    if (r.empty() || r == "<unknown-status>") return "Unknown";
    return std::string(r);
}

std::string rawResponse(int status, std::string_view contentType, std::string_view body, bool close,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    out.append("Content-Type: ").append(contentType).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    for (const auto& [n, v] : extra) out.append(n).append(": ").append(v).append("\r\n");
    if (close) out.append("Connection: close\r\n");
    out.append("\r\n").append(body);
    return out;
}

std::string textResponse(int status, std::string_view body, bool close,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    // For example, textResponse(404, "", false) sends the body "404 Not Found\n", with the length
    // counted from that text.
    std::string text = body.empty() ? std::to_string(status) + " " + reasonPhrase(status) + "\n" : std::string(body);
    return rawResponse(status, "text/plain; charset=utf-8", text, close, extra);
}

}  // namespace halvarin::server
