/*
 * Builds and parses frames made of a four-byte big-endian length and one JSON document, without
 * doing any I/O. The encoders compose the envelope or header text, check it against its size
 * limit, then prepend the length. The readers check the prefix with checkFrameLength, map
 * end-of-stream through frameReadError, and parse the body into an Envelope or a StreamHeader.
 * Errors are bare sentinels or sentinels wrapped with detail text, so `is` still finds the
 * sentinel.
 */
#include "proto/frame.h"

#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "proto/json_util.h"

namespace halvarin::proto {

namespace json = boost::json;

const base::Error ErrInvalidMessage = base::Error::sentinel("proto: invalid message");
const base::Error ErrMessageTooLarge = base::Error::sentinel("proto: control message too large");
const base::Error ErrStreamHeaderTooLarge = base::Error::sentinel("proto: stream header too large");
const base::Error ErrEOF = base::Error::sentinel("EOF");
const base::Error ErrUnexpectedEOF = base::Error::sentinel("unexpected EOF");

base::Error ioError(boost::system::error_code ec) { return base::Error::make<IOError>(ec); }

namespace {

// "<sentinel>: detail", with the sentinel reachable through `is`.
base::Error withDetail(const base::Error& sentinel, std::string_view detail) {
    // Gives text such as "proto: invalid message: empty frame" while `is` against the sentinel
    // still matches.
    return base::Error::wrap(fmt::format("{}: {}", sentinel.text(), detail), sentinel);
}

// The length goes out most significant byte first: a 300-byte payload gets the prefix 00 00 01 2C.
// Both callers bound the payload by a limit far below 2^32 first, so the cast keeps every bit.
std::string frameWithPrefix(std::string_view payload) {
    std::string frame;
    frame.reserve(kFramePrefix + payload.size());
    auto n = static_cast<std::uint32_t>(payload.size());
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += payload;
    return frame;
}

}  // namespace

base::Result<std::string> encodeMsgFrame(std::string_view type, std::optional<std::string_view> payloadJSON) {
    // Rejected before anything is built, so no frame ever carries an empty type.
    if (type.empty()) return base::fail(withDetail(ErrInvalidMessage, "empty message type"));
    // Keys in order: "type", then "payload" only when there is one. The
    // payload is JSON produced by our encoder and is embedded as it is.
    std::string env = "{\"type\":";
    // Serialising through a JSON string escapes any quote or control character in the type.
    env += json::serialize(json::string(jsonText(type)));
    if (payloadJSON) {
        env += ",\"payload\":";
        // The payload text is inserted without being parsed or checked here.
        env += *payloadJSON;
    }
    env += '}';
    // The limit covers the envelope text only, not the four prefix bytes.
    if (env.size() > MaxControlMessage) {
        return base::fail(withDetail(ErrMessageTooLarge, fmt::format("{} is {} bytes (max {})", type, env.size(),
                                                                     MaxControlMessage)));
    }
    return frameWithPrefix(env);
}

base::Result<std::string> encodeStreamHeader(const StreamHeader& h) {
    std::string body = encodeJSON(h);
    // Same rule as for control messages: the limit applies to the JSON body, not the prefix.
    if (body.size() > MaxStreamHeader) {
        return base::fail(withDetail(ErrStreamHeaderTooLarge,
                                     fmt::format("{} bytes (max {})", body.size(), MaxStreamHeader)));
    }
    return frameWithPrefix(body);
}

base::Result<std::size_t> checkFrameLength(const std::array<unsigned char, kFramePrefix>& prefix, std::size_t limit,
                                           const base::Error& tooLarge) {
    // Rebuilds the big-endian length: 00 00 40 00 gives 16384, which equals MaxStreamHeader and is
    // accepted, since only lengths above the limit fail.
    std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) |
                    std::size_t{prefix[3]};
    // A zero length is refused before the limit is looked at, whatever the limit.
    if (n == 0) return base::fail(withDetail(ErrInvalidMessage, "empty frame"));
    if (n > limit) return base::fail(withDetail(tooLarge, fmt::format("{} bytes (max {})", n, limit)));
    return n;
}

base::Error frameReadError(boost::system::error_code ec, std::size_t got, bool inPrefix) {
    // Only an end of stream with no prefix byte read is clean; a partial prefix or any shortfall
    // in the payload is unexpected. Every other code, cancellation included, becomes an IOError.
    if (ec == boost::asio::error::eof) return inPrefix && got == 0 ? ErrEOF : ErrUnexpectedEOF;
    return ioError(ec);
}

base::Result<Envelope> parseEnvelope(std::string_view body) {
    auto v = parseJSON(body);
    // The parser's own message becomes the detail after "proto: invalid message: ".
    if (!v) return base::fail(withDetail(ErrInvalidMessage, v.error().text()));
    Envelope env;
    // A top-level null is let through as an empty envelope and then fails below as a missing type.
    if (v->is_object()) {
        json::object& o = v->get_object();
        // A null "type" is treated as absent and ends up as the missing-type error.
        if (auto it = o.find("type"); it != o.end() && !it->value().is_null()) {
            if (!it->value().is_string()) {
                return base::fail(withDetail(ErrInvalidMessage, "field \"type\": expected a string"));
            }
            env.Type.assign(it->value().get_string().data(), it->value().get_string().size());
        }
        if (auto it = o.find("payload"); it != o.end()) {
            // The value is moved out of the parsed document and kept undecoded; a "payload" key
            // holding null still sets Payload, pointing at a null value.
            env.Payload = std::make_shared<const json::value>(std::move(it->value()));
        }
    } else if (!v->is_null()) {
        return base::fail(withDetail(ErrInvalidMessage, "expected an object"));
    }
    // An empty type string fails the same way as an absent one.
    if (env.Type.empty()) return base::fail(withDetail(ErrInvalidMessage, "missing message type"));
    return env;
}

namespace {

// Takes a string value that needs no decoding from the front of `in`, up to
// and including its closing quote: printable ASCII without backslash. False
// for anything else (an escape, a control character, a byte past ASCII, no
// closing quote), which the JSON parser then judges.
bool takePlainValue(std::string_view& in, std::string& out) {
    // `in` starts just after the opening quote: for `abc","proto"` the value becomes "abc" and
    // `in` is left at `,"proto"`. A quote at once gives an empty value.
    for (std::size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == '"') {
            out.assign(in.data(), i);
            in.remove_prefix(i + 1);
            return true;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
}

bool takeLiteral(std::string_view& in, std::string_view lit) {
    if (!in.starts_with(lit)) return false;
    in.remove_prefix(lit.size());
    return true;
}

}  // namespace

std::optional<StreamHeader> detail::quickStreamHeader(std::string_view body) {
    StreamHeader h;
    // Each step consumes from `body`, so the chain matches the exact bytes of the three keys in
    // order; any white space, other key order, extra key or escape fails a step and the partly
    // filled header is dropped.
    if (takeLiteral(body, "{\"tunnel_id\":\"") && takePlainValue(body, h.TunnelID) &&
        takeLiteral(body, ",\"proto\":\"") && takePlainValue(body, h.Proto) &&
        takeLiteral(body, ",\"remote_addr\":\"") && takePlainValue(body, h.RemoteAddr) && body == "}") {
        return h;
    }
    return std::nullopt;
}

base::Result<StreamHeader> parseStreamHeader(std::string_view body) {
    // Nearly every header is the one halvarin-server writes: no parser for it.
    if (auto quick = detail::quickStreamHeader(body)) return std::move(*quick);
    auto h = decodeJSON<StreamHeader>(body);
    // A fallback failure reads "proto: invalid message: stream header: " followed by the decoder's
    // text.
    if (!h) return base::fail(withDetail(ErrInvalidMessage, "stream header: " + h.error().text()));
    return h;
}

base::Result<std::string> readFrameFrom(std::string_view& in, std::size_t limit, const base::Error& tooLarge) {
    if (in.size() < kFramePrefix) {
        // Passes the bytes present as `got`, so empty input gives ErrEOF and one to three bytes
        // give ErrUnexpectedEOF, just as the stream readers report.
        auto err = frameReadError(boost::asio::error::eof, in.size(), true);
        in = {};
        return base::fail(err);
    }
    std::array<unsigned char, kFramePrefix> prefix;
    for (std::size_t i = 0; i < kFramePrefix; ++i) prefix[i] = static_cast<unsigned char>(in[i]);
    in.remove_prefix(kFramePrefix);
    auto n = checkFrameLength(prefix, limit, tooLarge);
    if (!n) return base::fail(n.error());
    // A body shorter than its prefix says is the payload case of end of stream, so it is always
    // ErrUnexpectedEOF; `in` is emptied as with a short prefix.
    if (in.size() < *n) {
        in = {};
        return base::fail(ErrUnexpectedEOF);
    }
    // The body is copied so the result does not depend on the buffer behind `in`.
    std::string body(in.substr(0, *n));
    in.remove_prefix(*n);
    return body;
}

base::Result<Envelope> readMsgFrom(std::string_view& in) {
    auto body = readFrameFrom(in, MaxControlMessage, ErrMessageTooLarge);
    if (!body) return base::fail(body.error());
    return parseEnvelope(*body);
}

base::Result<StreamHeader> readStreamHeaderFrom(std::string_view& in) {
    auto body = readFrameFrom(in, MaxStreamHeader, ErrStreamHeaderTooLarge);
    if (!body) return base::fail(body.error());
    return parseStreamHeader(*body);
}

// Without a payload key the text is empty rather than "null".
std::string Envelope::payloadText() const { return Payload ? json::serialize(*Payload) : std::string(); }

base::Error nilEnvelopeError() { return withDetail(ErrInvalidMessage, "nil envelope"); }

base::Error detail::decodePayloadError(const MsgType& type, base::Error cause) {
    // The cause is wrapped, not just quoted, so `is` still reaches the error that decoding
    // reported.
    std::string text = fmt::format("proto: decode {} payload: {}", type, cause.text());
    return base::Error::wrap(std::move(text), std::move(cause));
}

}  // namespace halvarin::proto
