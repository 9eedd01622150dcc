// Texts made for every public connection: its peer's address and the header
// of its data stream.

#include "server/conn_text.h"

#include "proto/frame.h"

namespace halvarin::server {

namespace asio = boost::asio;

namespace {

// Dotted-quad text, written by hand: the library's way goes through sprintf,
// which costs a few thousand instructions a connection.
void appendV4(std::string& out, const asio::ip::address_v4& a) {
    auto bytes = a.to_bytes();
    char buf[16];
    char* p = buf;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned v = bytes[i];
        if (i) *p++ = '.';
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    out.append(buf, p);
}

void appendPort(std::string& out, std::uint16_t port) {
    char buf[6];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + port % 10);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port);
    out.push_back(':');
    out.append(p, end);
}

}  // namespace

std::string addressText(const asio::ip::address& a) {
    std::string out;
    if (a.is_v4()) {
        appendV4(out, a.to_v4());
    } else if (auto v6 = a.to_v6(); v6.is_v4_mapped()) {
        appendV4(out, asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    } else {
        out = a.to_string();
    }
    return out;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) { return endpointText(ep, addressText(ep.address())); }

namespace {

bool needsBrackets(const asio::ip::address& a) { return a.is_v6() && !a.to_v6().is_v4_mapped(); }

std::size_t portDigits(std::uint16_t port) { return port >= 10000 ? 5 : port >= 1000 ? 4 : port >= 100 ? 3 : port >= 10 ? 2 : 1; }

// The length of an endpoint's text and the text itself, from its address's text.
std::size_t endpointSize(const asio::ip::tcp::endpoint& ep, std::string_view address) {
    return address.size() + (needsBrackets(ep.address()) ? 2 : 0) + 1 + portDigits(ep.port());
}
void appendEndpoint(std::string& out, const asio::ip::tcp::endpoint& ep, std::string_view address) {
    bool brackets = needsBrackets(ep.address());
    if (brackets) out += '[';
    out += address;
    if (brackets) out += ']';
    appendPort(out, ep.port());
}

}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& ep, std::string_view address) {
    std::string out;
    // Exactly: a short text stays inside the string.
    out.reserve(endpointSize(ep, address));
    appendEndpoint(out, ep, address);
    return out;
}

namespace {

// Printable ASCII that JSON carries as it is: no quote, no backslash.
bool plainJSON(std::string_view s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

namespace {

// The frame of a header whose texts need no escaping; `appendRemote` writes
// the remote_addr text of `remoteSize` bytes.
template <class AppendRemote>
std::optional<std::string> plainFrame(std::string_view tunnelID, std::string_view kind, std::size_t remoteSize,
                                      AppendRemote appendRemote) {
    constexpr std::string_view k1 = "{\"tunnel_id\":\"", k2 = "\",\"proto\":\"", k3 = "\",\"remote_addr\":\"", k4 = "\"}";
    std::size_t body = k1.size() + tunnelID.size() + k2.size() + kind.size() + k3.size() + remoteSize + k4.size();
    if (body > proto::MaxStreamHeader) return std::nullopt;
    std::string out;
    out.reserve(proto::kFramePrefix + body);
    auto n = static_cast<std::uint32_t>(body);
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out.append(k1).append(tunnelID).append(k2).append(kind).append(k3);
    appendRemote(out);
    out.append(k4);
    return out;
}

}  // namespace

std::optional<std::string> streamHeaderFrame(std::string_view tunnelID, std::string_view kind,
                                             std::string_view remoteAddr) {
    if (!plainJSON(tunnelID) || !plainJSON(kind) || !plainJSON(remoteAddr)) {
        // Anything that needs escaping goes the general way.
        auto frame = proto::encodeStreamHeader(
            proto::StreamHeader{std::string(tunnelID), std::string(kind), std::string(remoteAddr)});
        if (!frame) return std::nullopt;
        return std::move(*frame);
    }
    return plainFrame(tunnelID, kind, remoteAddr.size(), [&](std::string& out) { out.append(remoteAddr); });
}

std::optional<std::string> streamHeaderFrame(std::string_view tunnelID, std::string_view kind,
                                             const asio::ip::tcp::endpoint& remote, std::string_view address) {
    if (!plainJSON(tunnelID) || !plainJSON(kind) || !plainJSON(address)) {
        return streamHeaderFrame(tunnelID, kind, endpointText(remote, address));
    }
    return plainFrame(tunnelID, kind, endpointSize(remote, address),
                      [&](std::string& out) { appendEndpoint(out, remote, address); });
}

}  // namespace halvarin::server
