/*
 * Decides whether a URL is reached through an HTTP proxy and which one, and carries out the
 * proxy's CONNECT exchange; it also holds the module's network error and URL helpers. proxyFor
 * parses the target URL, picks the HTTPS or HTTP proxy value and the default port from its scheme,
 * and hands off to proxyForHost. proxyForHost skips the proxy for loopback names and for hosts
 * that NO_PROXY matches before it parses the proxy value. proxyConnect then writes the CONNECT
 * request on a socket that is already connected and reads the proxy's answer header, accepting
 * status 200 only.
 */
#include "wsock/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/hostport.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "wsock/detail.h"

namespace halvarin::wsock {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::fail;

std::string netErrorText(const boost::system::error_code& ec) {
    std::string s = ec.message();
    // strerror and Beast texts start with a capital; our messages are
    // lower-case fragments. Acronyms ("SSL ...") stay as they are.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

namespace detail {

std::optional<asio::ip::address> parseIP(std::string_view s) {
    // Zoned addresses such as "fe80::1%eth0" are refused outright.
    if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    }
    return a;
}

}  // namespace detail

namespace {

using detail::parseIP;

std::string envAny(const char* upper, const char* lower) {
    // The upper-case name wins. A variable set to an empty string counts as unset, so the
    // lower-case one is tried next.
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

}  // namespace

namespace detail {

Result<boost::urls::url> parseStrictURL(std::string_view s) {
    auto r = boost::urls::parse_uri(s);
    if (!r) return fail(r.error().message());
    boost::urls::url u = *r;
    if (u.has_authority()) {
        if (base::misreadPort(s, u)) return fail("invalid port or path after host");
        // An empty port passes here and is left to callers, which fall back to the scheme's
        // default.
        if (u.has_port() && !u.port().empty() && !base::parsePort(u.port())) {
            return fail(fmt::format("invalid port {}", base::quote(u.port())));
        }
    }
    return u;
}

std::string hostOf(const boost::urls::url_view_base& u) {
    if (u.host_type() == boost::urls::host_type::ipv6) return std::string(u.host_address());
    return std::string(u.host());
}

}  // namespace detail

namespace {

using detail::hostOf;
using detail::parseStrictURL;

Result<ProxyURL> parseProxy(std::string_view value) {
    auto u = parseStrictURL(value);
    if (!u || u->scheme().empty() || !u->has_authority() || u->host().empty()) {
        // "proxy:3128" and "10.0.0.1:3128" are meant as http proxies.
        Result<boost::urls::url> retry = fail("not retried");
        if (value.find("://") == std::string_view::npos) retry = parseStrictURL("http://" + std::string(value));
        if (retry && !retry->host().empty()) {
            u = std::move(retry);
        } else if (!u) {
            return fail(fmt::format("invalid proxy address {}: {}", base::quote(value), u.error().text()));
        } else {
            return fail(fmt::format("invalid proxy address {}: missing host", base::quote(value)));
        }
    }
    ProxyURL p;
    p.scheme = base::toLower(u->scheme());
    // Only plain http proxies are accepted. An https or other scheme is an error, not skipped.
    if (p.scheme != "http") {
        return fail(fmt::format("invalid proxy address {}: proxy scheme {} is not supported", base::quote(value),
                                base::quote(p.scheme)));
    }
    p.host = hostOf(*u);
    p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
    // hasUserinfo is set even for "user@" with an empty password, so basicAuth still sends
    // credentials.
    if (u->has_userinfo()) {
        p.hasUserinfo = true;
        p.user = u->user();
        p.password = u->password();
    }
    return p;
}

struct Cidr {
    asio::ip::address net;
    unsigned bits;
};

// Compares the leading bits byte by byte. For /20, two bytes are compared whole and the third
// under mask 0xF0 (take 4: 0xFF << 4 is 0xFF0, and 0xFF0 & 0xFF is 0xF0). A /0 prefix matches any
// address of the same family; different families never match.
bool prefixMatch(const asio::ip::address& a, const Cidr& c) {
    if (a.is_v4() != c.net.is_v4()) return false;
    std::vector<unsigned char> x, y;
    if (a.is_v4()) {
        auto p = a.to_v4().to_bytes(), q = c.net.to_v4().to_bytes();
        x.assign(p.begin(), p.end());
        y.assign(q.begin(), q.end());
    } else {
        auto p = a.to_v6().to_bytes(), q = c.net.to_v6().to_bytes();
        x.assign(p.begin(), p.end());
        y.assign(q.begin(), q.end());
    }
    unsigned bits = c.bits;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
        if ((x[i] & mask) != (y[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

std::optional<Cidr> parseCidr(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parseIP(s.substr(0, slash));
    auto bitsText = s.substr(slash + 1);
    // The prefix length has at most three decimal digits, so it cannot overflow before the range
    // check.
    if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
    unsigned bits = 0;
    for (char ch : bitsText) {
        if (ch < '0' || ch > '9') return std::nullopt;
        bits = bits * 10 + static_cast<unsigned>(ch - '0');
    }
    // An IPv4-mapped network ("::ffff:10.0.0.0/104") was turned into IPv4 by parseIP.
    bool mapped = ip->is_v4() && s.substr(0, slash).find(':') != std::string_view::npos;
    // In a mapped network, the first 96 bits are the ::ffff: prefix, so /104 becomes the IPv4 /8.
    // Below 96, the prefix has no IPv4 form and the entry is rejected.
    if (mapped) {
        if (bits < 96) return std::nullopt;
        bits -= 96;
    }
    // A rejected entry is not dropped: excluded() then tries it as a host entry.
    if (bits > (ip->is_v4() ? 32u : 128u)) return std::nullopt;
    return Cidr{*ip, bits};
}

// The host and port of a NO_PROXY entry: "host:port", "[v6]:port", or a
// host alone ("host", "[v6]", a bare IPv6 address) with no port.
base::HostPort noProxyEntry(std::string_view entry) {
    if (auto hp = base::splitHostPort(entry)) return std::move(*hp);
    // Brackets are stripped so that "[::1]" compares as the address ::1.
    if (entry.starts_with('[') && entry.ends_with(']')) return {std::string(entry.substr(1, entry.size() - 2)), {}};
    return {std::string(entry), {}};
}

// True when NO_PROXY excludes host:port from proxying.
bool excluded(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
    // Both the host and each entry are trimmed and lower-cased, so "Example.COM" matches the entry
    // " example.com ".
    std::string host = base::toLower(base::trimSpace(hostIn));
    auto hostIP = parseIP(host);
    for (const auto& raw : base::split(noProxy, ",")) {
        std::string entry = base::toLower(base::trimSpace(raw));
        if (entry.empty()) continue;
        // A "*" entry anywhere sends every host direct.
        if (entry == "*") return true;
        if (auto c = parseCidr(entry)) {
            // A CIDR entry applies only to hosts given as IP literals; names are not resolved.
            if (hostIP && prefixMatch(*hostIP, *c)) return true;
            continue;
        }
        auto [ehost, eport] = noProxyEntry(entry);
        if (ehost.empty()) continue;
        if (auto ip = parseIP(ehost)) {
            // An IP entry needs an exact address match, plus the port when the entry names one.
            if (hostIP && *hostIP == *ip && (eport.empty() || eport == port)) return true;
            continue;
        }
        std::string domain(ehost);
        // "*.example.com" and ".example.com" both become ".example.com" and match subdomains only.
        // "example.com" becomes ".example.com" with matchHost set, so it matches example.com
        // itself and api.example.com, but never badexample.com.
        if (domain.starts_with("*.")) domain.erase(0, 1);
        bool matchHost = false;
        if (domain.front() != '.') {
            matchHost = true;
            domain.insert(0, 1, '.');
        }
        bool hit = host.ends_with(domain) || (matchHost && host == std::string_view(domain).substr(1));
        if (hit && (eport.empty() || eport == port)) return true;
    }
    return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
    // The values are read at the time of the call; later changes to the environment leave this
    // ProxyEnv unchanged.
    ProxyEnv e;
    e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
    e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
    e.noProxy = envAny("NO_PROXY", "no_proxy");
    return e;
}

std::string ProxyURL::authority() const {
    // A colon can only come from an IPv6 host, which needs brackets: host ::1 and port 3128 give
    // "[::1]:3128".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::string ProxyURL::basicAuth() const {
    if (!hasUserinfo) return {};
    std::string plain = user + ":" + password;
    // Base64 writes 4 bytes for each started 3-byte group, plus the terminating NUL that
    // EVP_EncodeBlock adds. "u:p" needs 4 + 1, and the resize drops the NUL.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

Result<std::optional<ProxyURL>> proxyForHost(const ProxyEnv& env, bool https, std::string_view host,
                                             std::string_view port) {
    // The target's scheme picks the variable, so wss and https use HTTPS_PROXY.
    const std::string& value = https ? env.httpsProxy : env.httpProxy;
    if (value.empty()) return std::optional<ProxyURL>();
    // Names under .localhost are this machine too; a proxy elsewhere could
    // not reach them, so they never go through one.
    if (base::isLoopbackHost(host, base::LocalhostNames::withSubdomains)) return std::optional<ProxyURL>();
    // NO_PROXY is checked before the proxy value is parsed, so an invalid proxy setting is an
    // error only for hosts that would use it.
    if (excluded(env.noProxy, host, port)) return std::optional<ProxyURL>();
    auto p = parseProxy(value);
    if (!p) return fail(p.error());
    return std::optional<ProxyURL>(std::move(*p));
}

Result<std::optional<ProxyURL>> proxyFor(const ProxyEnv& env, std::string_view url) {
    auto u = parseStrictURL(url);
    if (!u) return fail(u.error());
    std::string scheme = base::toLower(u->scheme());
    bool https;
    if (scheme == "https" || scheme == "wss") {
        https = true;
    } else if (scheme == "http" || scheme == "ws") {
        https = false;
    } else {
        return fail(fmt::format("unsupported URL scheme {}", base::quote(u->scheme())));
    }
    if (!u->has_authority() || u->host().empty()) return fail("missing host in URL");
    std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (https ? "443" : "80");
    return proxyForHost(env, https, hostOf(*u), port);
}

asio::awaitable<Result<void>> proxyConnect(asio::ip::tcp::socket& sock, const ProxyURL& proxy,
                                           std::string_view authority, std::string_view userAgent) {
    // Host repeats the CONNECT authority, such as "CONNECT example.com:443 HTTP/1.1" followed by
    // "Host: example.com:443".
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!userAgent.empty()) req += fmt::format("User-Agent: {}\r\n", userAgent);
    if (auto auth = proxy.basicAuth(); !auth.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", auth);
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail("proxyconnect: " + detail::netErrorText(wec));

    // The proxy sends nothing after its answer until we speak, so reading in
    // chunks cannot swallow bytes of the tunnel.
    constexpr std::size_t kMaxHeader = 16 * 1024;
    std::string buf;
    std::size_t end;
    for (;;) {
        end = buf.find("\r\n\r\n");
        if (end != std::string::npos) break;
        // The size check runs before each read, so the buffer can reach kMaxHeader plus one
        // 2048-byte chunk before the answer is rejected.
        if (buf.size() > kMaxHeader) co_return fail("proxyconnect: proxy answer header too long");
        std::array<char, 2048> chunk;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return fail("proxyconnect: proxy closed the connection without answering");
        if (ec) co_return fail("proxyconnect: " + detail::netErrorText(ec));
        buf.append(chunk.data(), n);
    }
    // Bytes past the blank line would be tunnel data that this buffer would discard, so the answer
    // is rejected instead.
    if (end + 4 != buf.size()) co_return fail("proxyconnect: unexpected data after the proxy's answer");
    std::string_view line(buf.data(), buf.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    auto sp = line.find(' ');
    // The status line must start with an HTTP/1.x version and have a space followed by at least
    // three characters.
    if (!line.starts_with("HTTP/1.") || sp == std::string_view::npos || line.size() < sp + 4) {
        co_return fail(fmt::format("proxyconnect: malformed proxy answer {}", base::quote(line.substr(0, 80))));
    }
    std::string_view status = line.substr(sp + 1);
    std::string_view code = status.substr(0, 3);
    bool threeDigits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The code must be three digits followed by the end of the line or a space: "HTTP/1.1 200" and
    // "HTTP/1.1 200 OK" pass, "HTTP/1.1 2000" does not.
    if (!threeDigits || (status.size() > 3 && status[3] != ' ')) {
        co_return fail(fmt::format("proxyconnect: malformed proxy answer {}", base::quote(line.substr(0, 80))));
    }
    // Every code other than 200 fails, other 2xx codes included. The message carries at most 80
    // characters of the status, such as "proxy answered 407 Proxy Authentication Required".
    if (code != "200") co_return fail(fmt::format("proxyconnect: proxy answered {}", status.substr(0, 80)));
    co_return Result<void>();
}

}  // namespace halvarin::wsock
