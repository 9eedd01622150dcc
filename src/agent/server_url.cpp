/*
 * Validates the agent's server URL and derives the broker endpoint from it. checkServerURL trims
 * and defaults the text and requires a ws, wss, http or https scheme, a host and no credentials.
 * It fills in the tunnel path when the path is empty or "/". brokerURLFor maps a URL with exactly
 * that path onto the broker path, using http or https.
 */
#include "agent/server_url.h"

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "agent/url_parse.h"
#include "base/text.h"
#include "version/build_info.h"

namespace halvarin::agent {

using base::Error;
using base::fail;
using base::quote;

base::Result<std::string> checkServerURL(std::string_view raw) {
    std::string text(base::trimSpace(raw));
    if (text.empty()) text = std::string(version::kDefaultServerURL);
    auto parsed = parseURL(text);
    if (!parsed) {
        return fail(Error::wrap(fmt::format("agent: invalid server URL {}: {}", quote(text), parsed.error().text()),
                                parsed.error()));
    }
    const boost::urls::url_view& u = *parsed;
    std::string scheme = base::toLower(u.scheme());
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
        return fail(fmt::format("agent: invalid server URL {}: scheme must be wss:// or ws://", quote(text)));
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        return fail(fmt::format("agent: invalid server URL {}: missing host", quote(text)));
    }
    if (u.has_userinfo()) {
        return fail(fmt::format("agent: invalid server URL {}: credentials are not allowed", quote(text)));
    }
    if (u.encoded_path().empty() || u.encoded_path() == "/") {
        boost::urls::url out(u);
        out.set_scheme(scheme);
        out.set_encoded_path(kTunnelPath);
        return std::string(out.buffer());
    }
    return text;
}

brokerEndpoint brokerURLFor(std::string_view serverURL) {
    auto parsed = parseURL(serverURL);
    if (!parsed) return {};
    const boost::urls::url_view& u = *parsed;
    // Any other path, or a query or fragment, names no broker and yields an empty url.
    if (!u.has_authority() || u.path() != kTunnelPath || !u.query().empty() || !u.fragment().empty()) return {};
    std::string scheme = base::toLower(u.scheme());
    if (scheme == "ws" || scheme == "http") {
        scheme = "http";
    } else if (scheme == "wss" || scheme == "https") {
        scheme = "https";
    } else {
        return {};
    }
    boost::urls::url out(u);
    out.set_scheme(scheme);
    out.set_encoded_path(kBrokerPath);
    out.remove_query();
    out.remove_fragment();
    return {std::string(out.buffer()), scheme == "http"};
}

}  // namespace halvarin::agent
