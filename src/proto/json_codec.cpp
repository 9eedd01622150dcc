// JSON form of the records. One field list per record drives both the
// encoder and the decoder, so keys, order and omission rules cannot drift.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "base/text.h"
#include "proto/json_util.h"
#include "proto/messages.h"

namespace halvarin::proto {

namespace json = boost::json;

namespace {

// Only the encoder looks at this; the decoder reads every listed key the same way.
enum class Omit { Never, WhenEmpty };
constexpr Omit kAlways = Omit::Never;
constexpr Omit kOmitEmpty = Omit::WhenEmpty;

// Each fields overload is the single key list for one record: the encoder and the decoder both
// walk it, and its order is the key order of the encoded object.
template <class V> void fields(PlanLimits& r, V& v) {
    v("max_tunnels", r.MaxTunnels, kAlways);
    v("max_tcp_tunnels", r.MaxTCPTunnels, kAlways);
    v("max_reserved_subdomains", r.MaxReservedSubdomains, kAlways);
    v("max_custom_domains", r.MaxCustomDomains, kAlways);
    v("bandwidth_monthly_bytes", r.BandwidthMonthlyBytes, kAlways);
    v("bandwidth_rate_bps", r.BandwidthRateBps, kAlways);
    v("requests_per_minute", r.RequestsPerMinute, kAlways);
}

// The limits record is written as a nested object, and the decoder's error paths go through it as
// "limits.<key>".
template <class V> void fields(AccountInfo& r, V& v) {
    v("email", r.Email, kAlways);
    v("name", r.Name, kAlways);
    v("plan", r.Plan, kAlways);
    v("plan_slug", r.PlanSlug, kAlways);
    v("limits", r.Limits, kAlways);
}

// These two keys are left out when isEmpty holds for their type; every other key is always
// written, zero values included.
template <class V> void fields(Auth& r, V& v) {
    v("token", r.Token, kAlways);
    v("client_version", r.ClientVersion, kAlways);
    v("protocol_version", r.ProtocolVersion, kAlways);
    v("os", r.OS, kAlways);
    v("arch", r.Arch, kAlways);
    v("proof", r.Proof, kOmitEmpty);
    v("proof_time", r.ProofTime, kOmitEmpty);
}

// The account key is always written, and since isEmpty never holds for a record, kOmitEmpty would
// not drop it either.
template <class V> void fields(AuthResp& r, V& v) {
    v("ok", r.OK, kAlways);
    v("error", r.Error, kOmitEmpty);
    v("error_code", r.ErrorCode, kOmitEmpty);
    v("session_id", r.SessionID, kOmitEmpty);
    v("account", r.Account, kAlways);
    v("server_version", r.ServerVersion, kAlways);
}

// The four keys before subdomain are written even when empty; the rest are dropped when isEmpty
// holds.
template <class V> void fields(TunnelReq& r, V& v) {
    v("req_id", r.ReqID, kAlways);
    v("name", r.Name, kAlways);
    v("proto", r.Proto, kAlways);
    v("local_addr", r.LocalAddr, kAlways);
    v("subdomain", r.Subdomain, kOmitEmpty);
    v("hostname", r.Hostname, kOmitEmpty);
    v("remote_port", r.RemotePort, kOmitEmpty);
    v("reclaim_hostname", r.ReclaimHostname, kOmitEmpty);
    v("reclaim_port", r.ReclaimPort, kOmitEmpty);
    v("basic_auth", r.BasicAuth, kOmitEmpty);
}

// Only req_id is always written, so a reply with every other field empty encodes as just that one
// key.
template <class V> void fields(TunnelResp& r, V& v) {
    v("req_id", r.ReqID, kAlways);
    v("tunnel_id", r.TunnelID, kOmitEmpty);
    v("public_url", r.PublicURL, kOmitEmpty);
    v("hostname", r.Hostname, kOmitEmpty);
    v("remote_port", r.RemotePort, kOmitEmpty);
    v("error", r.Error, kOmitEmpty);
    v("error_code", r.ErrorCode, kOmitEmpty);
}

// Both keys are written even when empty.
template <class V> void fields(TunnelClosed& r, V& v) {
    v("tunnel_id", r.TunnelID, kAlways);
    v("reason", r.Reason, kAlways);
}

template <class V> void fields(Notice& r, V& v) {
    v("level", r.Level, kAlways);
    v("code", r.Code, kAlways);
    v("message", r.Message, kAlways);
}

// This key order is the one quickStreamHeader in frame.cpp expects when it reads a header
// directly.
template <class V> void fields(StreamHeader& r, V& v) {
    v("tunnel_id", r.TunnelID, kAlways);
    v("proto", r.Proto, kAlways);
    v("remote_addr", r.RemoteAddr, kAlways);
}

template <class V> void fields(BrokerTunnel& r, V& v) {
    v("name", r.Name, kAlways);
    v("proto", r.Proto, kAlways);
    v("subdomain", r.Subdomain, kOmitEmpty);
    v("hostname", r.Hostname, kOmitEmpty);
    v("remote_port", r.RemotePort, kOmitEmpty);
    v("reclaim_hostname", r.ReclaimHostname, kOmitEmpty);
    v("reclaim_port", r.ReclaimPort, kOmitEmpty);
}

template <class V> void fields(BrokerRequest& r, V& v) {
    v("protocol_version", r.ProtocolVersion, kAlways);
    v("client_version", r.ClientVersion, kAlways);
    v("os", r.OS, kAlways);
    v("arch", r.Arch, kAlways);
    // The tunnel list is written even when empty, as [], with each element encoded through the
    // BrokerTunnel list.
    v("tunnels", r.Tunnels, kAlways);
    v("last_server_id", r.LastServerID, kOmitEmpty);
    v("client_key", r.ClientKey, kOmitEmpty);
}

template <class V> void fields(BrokerResponse& r, V& v) {
    v("url", r.URL, kAlways);
    v("ticket", r.Ticket, kAlways);
    v("expires_at", r.ExpiresAt, kOmitEmpty);
    v("resume", r.Resume, kOmitEmpty);
    v("resume_expires_at", r.ResumeExpiresAt, kOmitEmpty);
    v("server_id", r.ServerID, kAlways);
    v("server_name", r.ServerName, kAlways);
    v("region", r.Region, kAlways);
    v("tunnel_domain", r.TunnelDomain, kAlways);
    v("account", r.Account, kAlways);
}

// The nested record inside a broker error; its decode paths read "error.code" and "error.message".
template <class V> void fields(BrokerError::Detail& r, V& v) {
    v("code", r.Code, kAlways);
    v("message", r.Message, kAlways);
}

template <class V> void fields(BrokerError& r, V& v) { v("error", r.Error, kAlways); }

// Picks out std::vector so a list field is written as a JSON array and read back element by
// element.
template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type {};

// ---- encoding ---------------------------------------------------------------

template <class T> json::value encodeValue(const T& v);

struct Encoder {
    // The object being filled; each visited key is added to it in list order.
    json::object& obj;

    template <class T>
    void operator()(std::string_view key, const T& v, Omit omit) {
        // Omission is decided per value, so a field marked kOmitEmpty is still written once it
        // holds anything.
        if (omit == Omit::WhenEmpty && isEmpty(v)) return;
        obj.emplace(key, encodeValue(v));
    }

    template <class T>
    static bool isEmpty(const T& v) {
        // Strings and vectors are empty when they have no elements, an optional time when unset,
        // numbers and bools when equal to zero or false; records are never empty.
        if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) return v.empty();
        else if constexpr (std::is_same_v<T, std::optional<Time>>) return !v.has_value();
        else if constexpr (std::is_arithmetic_v<T>) return v == T{};
        else return false;
    }
};

template <class T>
json::value encodeValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json::string(jsonText(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return json::value(v);
    } else if constexpr (std::is_integral_v<T>) {
        // Every other integer type is written through a signed 64-bit value.
        return json::value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
        return json::string(formatRFC3339(*v));
    } else if constexpr (IsVector<T>::value) {
        json::array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(encodeValue(e));
        return a;
    } else {
        json::object o;
        Encoder enc{o};
        // One fields overload serves both directions and takes non-const references, so the const
        // is cast away here.
        fields(const_cast<T&>(v), enc);  // the encoder only reads
        return o;
    }
}

// ---- decoding ---------------------------------------------------------------

std::string_view kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "a number";
        case json::kind::string: return "a string";
        case json::kind::array: return "an array";
        case json::kind::object: return "an object";
    }
    return "a value";
}

// Errors name the field by its path, such as "account.limits.max_tunnels".
base::Error typeError(const std::string& path, std::string_view want, const json::value& got) {
    // An empty path means the top-level value, which has no field name to report.
    if (path.empty()) return base::Error::msg(fmt::format("expected {}, got {}", want, kindName(got)));
    return base::Error::msg(fmt::format("field \"{}\": expected {}, got {}", path, want, kindName(got)));
}

template <class T>
base::Error decodeInto(const json::value& v, T& out, const std::string& path);

struct Decoder {
    // `prefix` is the path of the object being read; `err` keeps the first failure, and every
    // later field is then skipped.
    const json::object& obj;
    const std::string& prefix;
    base::Error err;

    template <class T>
    void operator()(std::string_view key, T& field, Omit) {
        if (err) return;
        // Only listed keys are looked up, so unknown keys in the input are ignored.
        auto it = obj.find(key);
        // Absent and null both leave the field at zero.
        if (it == obj.end() || it->value().is_null()) return;
        // Nesting builds dotted paths such as "account.limits.max_tunnels".
        std::string path = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
        err = decodeInto(it->value(), field, path);
    }
};

template <class T>
base::Error decodeInteger(const json::value& v, T& out, const std::string& path) {
    std::int64_t n;
    // Only the signed 64-bit kind is accepted: the parser stores larger non-negative numbers as
    // unsigned 64-bit, reported as out of range, and any number with a fraction or exponent, even
    // 1.0, is refused as not an integer.
    if (v.is_int64()) {
        n = v.get_int64();
    } else if (v.is_uint64()) {
        return base::Error::msg(fmt::format("field \"{}\": number {} out of range", path, v.get_uint64()));
    } else {
        return typeError(path, "an integer", v);
    }
    // Range is then checked against the field's own type: for a std::uint16_t field, 70000 and -1
    // are both out of range.
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
        return base::Error::msg(fmt::format("field \"{}\": number {} out of range", path, n));
    }
    out = static_cast<T>(n);
    return {};
}

template <class T>
base::Error decodeInto(const json::value& v, T& out, const std::string& path) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return typeError(path, "a string", v);
        out.assign(v.get_string().data(), v.get_string().size());
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool()) return typeError(path, "a boolean", v);
        out = v.get_bool();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return decodeInteger(v, out, path);
    } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
        if (!v.is_string()) return typeError(path, "an RFC 3339 time", v);
        auto t = parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
        if (!t) return base::Error::msg(fmt::format("field \"{}\": invalid RFC 3339 time", path));
        out = *t;
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) return typeError(path, "an array", v);
        const auto& a = v.get_array();
        // The array replaces any earlier contents; null elements stay default-constructed, and
        // element errors name the index, as in "tunnels[2].name".
        out.clear();
        out.resize(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].is_null()) continue;
            if (auto err = decodeInto(a[i], out[i], fmt::format("{}[{}]", path, i))) return err;
        }
        return {};
    } else {
        if (!v.is_object()) return typeError(path, "an object", v);
        // The record's own path becomes the prefix for its fields, and the first field error is
        // returned.
        Decoder dec{v.get_object(), path, {}};
        fields(out, dec);
        return dec.err;
    }
}

}  // namespace

template <class T>
std::string encodeJSON(const T& rec) {
    return json::serialize(encodeValue(rec));
}

template <class T>
base::Result<T> detail::decodeValue(const json::value* v) {
    T rec{};
    if (v == nullptr || v->is_null()) return rec;
    if (auto err = decodeInto(*v, rec, std::string())) return base::fail(std::move(err));
    return rec;
}

template <class T>
base::Result<T> decodeJSON(std::string_view text) {
    auto v = parseJSON(text);
    // Parse errors are passed on as they came, without a field path.
    if (!v) return base::fail(v.error());
    return detail::decodeValue<T>(&*v);
}

// Explicit instantiations, so the templates defined here can be called from other files; only the
// records listed below get them.
#define HV_PROTO_RECORD(T)                                                    \
    template std::string encodeJSON<T>(const T&);                             \
    template base::Result<T> decodeJSON<T>(std::string_view);                 \
    template base::Result<T> detail::decodeValue<T>(const json::value*);

HV_PROTO_RECORD(Auth)
HV_PROTO_RECORD(AuthResp)
HV_PROTO_RECORD(AccountInfo)
HV_PROTO_RECORD(PlanLimits)
HV_PROTO_RECORD(TunnelReq)
HV_PROTO_RECORD(TunnelResp)
HV_PROTO_RECORD(TunnelClosed)
HV_PROTO_RECORD(Notice)
HV_PROTO_RECORD(StreamHeader)
HV_PROTO_RECORD(BrokerTunnel)
HV_PROTO_RECORD(BrokerRequest)
HV_PROTO_RECORD(BrokerResponse)
HV_PROTO_RECORD(BrokerError)

#undef HV_PROTO_RECORD

}  // namespace halvarin::proto
