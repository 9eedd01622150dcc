#include "server/http_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/text.h"
#include "proto/resume_proof.h"
#include "server/credentials.h"

namespace halvarin::server {

namespace http = boost::beast::http;
using beast_sv = boost::beast::string_view;

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailers = 64 * 1024;
// Above what the agent passes on (1 MiB), so that every answer it sends can be followed.
constexpr std::size_t kMaxResponseHead = 2 * 1024 * 1024;

bool isHex(char c, unsigned& v) {
    if (c >= '0' && c <= '9') {
        v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        v = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        v = static_cast<unsigned>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Standard Base64 (the Basic scheme's alphabet), padding required as sent by browsers.
std::optional<std::string> decodeBase64Std(std::string_view s) {
    std::string t(s);
    while (!t.empty() && t.back() == '=') t.pop_back();
    for (char& c : t) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        } else if (c == '-' || c == '_') {
            return std::nullopt;
        }
    }
    auto raw = proto::decodeBase64URL(t);
    if (!raw) return std::nullopt;
    return std::string(raw->begin(), raw->end());
}

bool sameName(std::string_view a, std::string_view lower);

// Field names are tokens (both readers take no other), so the quick
// comparison serves for them.
bool isHostField(std::string_view name) { return name.size() == 4 && sameName(name, "host"); }

bool isForwardedField(std::string_view name) {
    return name.size() >= 15 && (name[0] == 'X' || name[0] == 'x') &&
           (sameName(name, "x-forwarded-for") || sameName(name, "x-forwarded-host") ||
            sameName(name, "x-forwarded-proto"));
}

// Beast's parser without a message, for a head only: what follows it is
// never given to the parser.
template <bool isRequest>
class BeastHead : public http::basic_parser<isRequest> {
private:
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast_sv b, boost::system::error_code&) override { return b.size(); }
    void on_chunk_header_impl(std::uint64_t, beast_sv, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast_sv b, boost::system::error_code&) override {
        return b.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// The request line and fields land in a RequestHead as views into its own
// copy of the bytes.
class RequestHeadReader : public BeastHead<true> {
public:
    explicit RequestHeadReader(RequestHead& h) : h_(h) {}
    http::verb verb = http::verb::unknown;
    int hosts = 0;
    bool hasTE = false;

private:
    std::string_view keep(std::string_view v) {
        const char* base = h_.raw.data();
        if (v.data() >= base && v.data() + v.size() <= base + h_.raw.size()) return v;
        // A folded value was joined outside the input: it needs storage of its own.
        return h_.unfolded.emplace_front(v);
    }
    void on_request_impl(http::verb m, beast_sv method, beast_sv target, int version,
                         boost::system::error_code&) override {
        verb = m;
        h_.method = keep(method);
        h_.target = keep(target);
        h_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast_sv, int, boost::system::error_code&) override {}
    void on_field_impl(http::field f, beast_sv name, beast_sv value,
                       boost::system::error_code&) override {
        h_.fields.emplace_back(keep(name), keep(value));
        if (f == http::field::transfer_encoding) hasTE = true;
        if (f == http::field::host) ++hosts;
    }

    RequestHead& h_;
};

// The same for a response head: only the status line and the framing matter.
class ResponseHeadReader : public BeastHead<false> {
public:
    unsigned status = 0;

private:
    void on_request_impl(http::verb, beast_sv, beast_sv, int, boost::system::error_code&) override {}
    void on_response_impl(int code, beast_sv, int, boost::system::error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field, beast_sv, beast_sv, boost::system::error_code&) override {}
};

// What a head's fields say about its message, as Beast's parser reads them.
struct Framing {
    unsigned status = 0;  ///< responses
    int hosts = 0;
    bool hasTE = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool keepAlive = false;
    // Connection tokens
    bool closeToken = false;
    bool keepAliveToken = false;
    bool upgrade = false;
};

// Token characters (field names, methods, Connection tokens).
constexpr auto kTokenChar = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Visible ASCII, space and tab: what a plain field value or reason phrase is made of.
constexpr auto kPlainChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    t['\t'] = true;
    return t;
}();

bool tokenChar(char c) { return kTokenChar[static_cast<unsigned char>(c)]; }
bool plainChar(char c) { return kPlainChar[static_cast<unsigned char>(c)]; }
// The first letter of a field name, in lower case.
char lowerFirst(std::string_view name) { return static_cast<char>(name[0] | 0x20); }
// Where the run of plain characters that begins at `i` ends: eight bytes at
// a time while none of them is a control byte, DEL or beyond ASCII.
std::size_t plainRun(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Some byte below 0x20, or some byte above 0x7e. Borrows and carries
        // only move towards later bytes, so the first byte flagged is one.
        std::uint64_t odd = (((w - kOnes * 0x20) & ~w) | ((w + kOnes) | w)) & kHighs;
        if (odd) {
            if constexpr (std::endian::native == std::endian::little) {
                i += static_cast<std::size_t>(std::countr_zero(odd)) / 8;
            }
            break;
        }
    }
    // From the first byte that is not plain ASCII (a tab is still plain).
    while (i < s.size() && plainChar(s[i])) ++i;
    return i;
}
// A token (or a value of visible ASCII) equals `lower`, a name in lower-case
// letters, digits and '-', ignoring case. Setting bit 0x20 maps only a
// letter's two cases onto the same byte among such characters (a CR, the
// only other byte that becomes '-', is no part of either).
bool sameName(std::string_view a, std::string_view lower) {
    std::size_t n = a.size();
    if (n != lower.size()) return false;
    if (n >= 8) {
        constexpr std::uint64_t kCase = 0x2020202020202020ULL;
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, lower.data() + i, 8);
            if ((x | kCase) != y) return false;
        }
        std::memcpy(&x, a.data() + n - 8, 8);
        std::memcpy(&y, lower.data() + n - 8, 8);
        return (x | kCase) == y;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
    }
    return true;
}
bool allToken(std::string_view v) { return !v.empty() && std::all_of(v.begin(), v.end(), tokenChar); }

// The plain reader: heads in their plainest form, which is nearly every head,
// read in one pass at a fraction of the cost of Beast's parser. Lines end in
// CRLF, nothing is folded, names are tokens and values visible ASCII; of the
// fields that frame a message, a single Content-Length of digits, a single
// Transfer-Encoding of "chunked" and Connection fields of one token each.
// Whatever it does not take (false) is left to Beast's parser, which reads
// every form and gives the same result for the heads the plain reader takes.

// Notes a field the framing depends on; false when its form is not plain.
bool notePlainField(std::string_view name, std::string_view value, Framing& f) {
    // Sorted by length and first letter before any name is compared.
    switch (name.size()) {
        case 4:
            if (lowerFirst(name) == 'h' && sameName(name, "host")) ++f.hosts;
            return true;
        case 7:
            return lowerFirst(name) != 'u' || !sameName(name, "upgrade");
        case 10:
        case 16:
            if (lowerFirst(name) == 'c' ? !sameName(name, "connection")
                                        : lowerFirst(name) != 'p' || !sameName(name, "proxy-connection")) {
                return true;
            }
            if (!allToken(value)) return false;
            f.closeToken |= sameName(value, "close");
            f.keepAliveToken |= sameName(value, "keep-alive");
            f.upgrade |= sameName(value, "upgrade");
            return true;
        case 14: {
            if (lowerFirst(name) != 'c' || !sameName(name, "content-length")) return true;
            if (f.length || f.hasTE || value.empty() || value.size() > 18) return false;
            std::uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            f.length = n;
            return true;
        }
        case 17:
            if (lowerFirst(name) != 't' || !sameName(name, "transfer-encoding")) return true;
            if (f.length || f.hasTE || !sameName(value, "chunked")) return false;
            f.hasTE = f.chunked = true;
            return true;
        default:
            return true;
    }
}

// The fields of a plain head: `s` runs from the first field line through the
// empty line that ends the head. Calls onField for each field.
template <class OnField>
bool readPlainFields(std::string_view s, Framing& f, OnField&& onField) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    // A plain head ends in CRLF, which also stops every scan for a name below.
    if (n < 2 || s[n - 2] != '\r' || s[n - 1] != '\n') return false;
    for (;;) {
        if (n - i < 2) return false;
        if (s[i] == '\r') return s[i + 1] == '\n' && i + 2 == n;
        std::size_t nameStart = i;
        while (tokenChar(s[i])) ++i;
        if (i == nameStart || i == n || s[i] != ':') return false;  // also a folded line
        std::string_view name = s.substr(nameStart, i - nameStart);
        ++i;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t valueStart = i;
        i = plainRun(s, i);
        if (n - i < 2 || s[i] != '\r' || s[i + 1] != '\n') return false;
        std::size_t valueEnd = i;
        while (valueEnd > valueStart && (s[valueEnd - 1] == ' ' || s[valueEnd - 1] == '\t')) --valueEnd;
        i += 2;
        std::string_view value = s.substr(valueStart, valueEnd - valueStart);
        if (!notePlainField(name, value, f)) return false;
        onField(name, value);
    }
}

// "HTTP/1.0" or "HTTP/1.1" at the front of `s`: 10 or 11, else 0.
unsigned plainVersion(std::string_view s) {
    if (s.size() < 8 || s.substr(0, 7) != "HTTP/1.") return 0;
    return s[7] == '1' ? 11 : s[7] == '0' ? 10 : 0;
}

// A plain request head (the whole head, blank line included) into `h`, whose
// raw copy it is.
bool readPlainRequest(RequestHead& h, Framing& f) {
    std::string_view s = h.raw;
    std::size_t i = 0;
    while (i < s.size() && tokenChar(s[i])) ++i;
    if (i == 0 || i == s.size() || s[i] != ' ') return false;
    h.method = s.substr(0, i);
    std::size_t t = ++i;
    while (i < s.size() && s[i] > 0x20 && s[i] < 0x7f) ++i;
    if (i == t || i == s.size() || s[i] != ' ') return false;
    h.target = s.substr(t, i - t);
    ++i;
    h.version = plainVersion(s.substr(i));
    if (!h.version || s.substr(i + 8, 2) != "\r\n") return false;
    bool ok = readPlainFields(s.substr(i + 10), f,
                              [&](std::string_view name, std::string_view value) { h.fields.emplace_back(name, value); });
    // HTTP/1.0 keeps the connection only when asked to, HTTP/1.1 unless told to close.
    f.keepAlive = h.version == 11 ? !f.closeToken : f.keepAliveToken;
    return ok;
}

// A plain response head: only the status and the framing are read.
bool readPlainResponse(std::string_view s, Framing& f) {
    if (!plainVersion(s) || s.size() < 13 || s[8] != ' ' || s[12] != ' ') return false;
    for (std::size_t i = 9; i < 12; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        f.status = f.status * 10 + static_cast<unsigned>(s[i] - '0');
    }
    std::size_t i = plainRun(s, 13);
    if (s.size() - i < 2 || s[i] != '\r' || s[i + 1] != '\n') return false;
    return readPlainFields(s.substr(i + 2), f, [](std::string_view, std::string_view) {});
}

}  // namespace

void RequestHead::moveTo(RequestHead& to) {
    const char* base = raw.data();
    const std::size_t size = raw.size();
    to.raw.swap(raw);
    to.unfolded.swap(unfolded);
    to.fields.swap(fields);
    // Views into the head's bytes follow them (a string's bytes may move with it);
    // views into unfolded values stay where the list's nodes are.
    auto follow = [&](std::string_view v) {
        auto at = reinterpret_cast<std::uintptr_t>(v.data());
        auto from = reinterpret_cast<std::uintptr_t>(base);
        if (v.data() == nullptr || at < from || at + v.size() > from + size) return v;
        return std::string_view(to.raw.data() + (at - from), v.size());
    };
    to.method = follow(method);
    to.target = follow(target);
    for (auto& [n, v] : to.fields) {
        n = follow(n);
        v = follow(v);
    }
    to.version = version;
    to.chunked = chunked;
    to.contentLength = contentLength;
    to.upgrade = upgrade;
    to.keepAlive = keepAlive;
    method = target = {};
    fields.clear();
    unfolded.clear();
    raw.clear();
}

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (base::equalFold(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string_view> targetAuthority(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && base::equalFold(target.substr(0, scheme.size()), scheme)) {
            std::string_view rest = target.substr(scheme.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    }
    return std::nullopt;
}

std::string_view RequestHead::hostValue() const {
    // An absolute-form target names the host itself, and it wins over Host.
    if (auto a = targetAuthority(target)) return *a;
    for (const auto& [n, v] : fields) {
        if (isHostField(n)) return v;
    }
    return {};
}

HeadParse parseRequestHead(std::string_view in, std::size_t limit, RequestHead& out, std::size_t& used,
                           std::string* why, HeadReader reader) {
    auto refuse = [why](HeadParse r, std::string text) {
        if (why) *why = std::move(text);
        return r;
    };
    auto end = in.find(kEndOfHead);
    // Lines end in CRLF here. A bare LF would leave the head without an end
    // the parser knows (or make it end where another reader sees none), so
    // it is refused as soon as it arrives.
    std::string_view seen = in.substr(0, end == std::string_view::npos ? std::min(in.size(), limit + 1) : end);
    for (auto lf = seen.find('\n'); lf != std::string_view::npos; lf = seen.find('\n', lf + 1)) {
        if (lf == 0 || seen[lf - 1] != '\r') return refuse(HeadParse::Bad, "bare LF in request head");
    }
    if (end == std::string_view::npos) {
        if (in.size() > limit) return refuse(HeadParse::TooLarge, "request head larger than " + std::to_string(limit) + " bytes");
        return HeadParse::NeedMore;
    }
    used = end + kEndOfHead.size();
    if (used > limit) return refuse(HeadParse::TooLarge, "request head larger than " + std::to_string(limit) + " bytes");

    out.raw.assign(in.data(), used);
    out.fields.clear();
    if (out.fields.capacity() == 0) out.fields.reserve(16);  // one allocation for a head's fields
    out.unfolded.clear();
    Framing f;
    bool isConnect = false;
    if (reader == HeadReader::Full || !readPlainRequest(out, f)) {
        if (reader == HeadReader::Plain) return refuse(HeadParse::Unsupported, "not a plain request head");
        out.fields.clear();
        RequestHeadReader p(out);
        p.header_limit(static_cast<std::uint32_t>(limit));
        // Only the head is parsed here: bodies of any length pass through unread.
        p.body_limit(boost::none);
        p.eager(false);
        boost::system::error_code ec;
        std::size_t n = p.put(boost::asio::buffer(out.raw.data(), used), ec);
        if (ec) return refuse(HeadParse::Bad, "malformed request head: " + ec.message());
        if (!p.is_header_done() || n != used) return refuse(HeadParse::Bad, "malformed request head");
        f.hosts = p.hosts;
        f.hasTE = p.hasTE;
        f.chunked = p.chunked();
        if (auto len = p.content_length()) f.length = *len;
        f.upgrade = p.upgrade();
        f.keepAlive = p.keep_alive();
        isConnect = p.verb == http::verb::connect;
    } else {
        isConnect = out.method == "CONNECT";
    }

    if (out.version != 10 && out.version != 11) {
        return refuse(HeadParse::Unsupported, "unsupported HTTP version " + std::to_string(out.version / 10) + "." +
                                                  std::to_string(out.version % 10));
    }
    if (f.hosts > 1) return refuse(HeadParse::Bad, "more than one Host header");
    if (f.hosts == 0 && out.version == 11) return refuse(HeadParse::Bad, "missing Host header");
    if (auto a = targetAuthority(out.target)) {
        if (a->empty()) return refuse(HeadParse::Bad, "request target without a host");
        if (a->find('@') != std::string_view::npos) return refuse(HeadParse::Bad, "user information in request target");
    }
    out.chunked = f.chunked;
    if (f.hasTE && !out.chunked) return refuse(HeadParse::Unsupported, "unsupported transfer coding");
    if (out.chunked && out.version == 10) return refuse(HeadParse::Bad, "chunked body in an HTTP/1.0 request");
    out.contentLength = f.length.value_or(0);
    out.upgrade = f.upgrade || isConnect;
    out.keepAlive = f.keepAlive;
    if (out.target.empty()) return refuse(HeadParse::Bad, "empty request target");
    return HeadParse::Done;
}

std::string forwardedHead(const RequestHead& h, std::string_view clientIP, std::string_view hostValue,
                          std::string_view proto) {
    std::string out;
    appendForwardedHead(out, h, clientIP, hostValue, proto);
    return out;
}

void appendForwardedHead(std::string& out, const RequestHead& h, std::string_view clientIP,
                         std::string_view hostValue, std::string_view proto) {
    out.reserve(out.size() + h.raw.size() + 128 + clientIP.size() + 2 * hostValue.size());
    out.append(h.method).append(" ").append(h.target).append(h.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    // The host the request was routed by is the one it carries on: an
    // absolute-form target's authority replaces a Host that differs.
    bool hostDone = false;
    auto appendHost = [&] {
        if (!hostDone && !hostValue.empty()) out.append("Host: ").append(hostValue).append("\r\n");
        hostDone = true;
    };
    if (std::none_of(h.fields.begin(), h.fields.end(), [](const auto& f) { return isHostField(f.first); })) appendHost();
    for (const auto& [n, v] : h.fields) {
        if (isForwardedField(n)) continue;
        if (isHostField(n)) {
            appendHost();
            continue;
        }
        out.append(n).append(": ").append(v).append("\r\n");
    }
    // The public edge is where the client's address is known for certain, so
    // whatever the client claimed in these fields is replaced, not extended.
    out.append("X-Forwarded-For: ").append(clientIP).append("\r\n");
    out.append("X-Forwarded-Host: ").append(hostValue).append("\r\n");
    out.append("X-Forwarded-Proto: ").append(proto).append("\r\n\r\n");
}

bool basicAuthAccepted(const RequestHead& h, const std::vector<std::string>& pairs) {
    auto v = h.field("Authorization");
    if (!v) return false;
    std::string_view s = base::trimSpace(*v);
    if (s.size() < 6 || !base::equalFold(s.substr(0, 6), "basic ")) return false;
    auto decoded = decodeBase64Std(base::trimSpace(s.substr(6)));
    if (!decoded) return false;
    bool ok = false;
    for (const auto& p : pairs) ok |= secretEqual(p, *decoded);
    return ok;
}

std::size_t ChunkedScanner::scan(std::string_view in) {
    std::size_t i = 0;
    auto fail = [&] {
        state_ = State::Error;
        return i;
    };
    while (i < in.size()) {
        char c = in[i];
        switch (state_) {
            case State::Size: {
                unsigned v = 0;
                if (isHex(c, v)) {
                    if (++digits_ > 15) return fail();  // beyond any real chunk; guards the shift
                    size_ = size_ << 4 | v;
                    ++i;
                } else if (digits_ == 0) {
                    return fail();
                } else if (c == '\r') {
                    state_ = State::SizeLF;
                    ++i;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::Ext;
                    lineBytes_ = 0;
                    ++i;
                } else {
                    return fail();
                }
                break;
            }
            case State::Ext:
                if (c == '\r') {
                    state_ = State::SizeLF;
                } else if (c == '\n' || ++lineBytes_ > kMaxChunkLine) {
                    return fail();
                }
                ++i;
                break;
            case State::SizeLF:
                if (c != '\n') return fail();
                ++i;
                if (size_ == 0) {
                    state_ = State::TrailerStart;
                } else {
                    state_ = State::Data;
                }
                break;
            case State::Data: {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
                i += take;
                size_ -= take;
                if (size_ == 0) state_ = State::DataCR;
                break;
            }
            case State::DataCR:
                if (c != '\r') return fail();
                state_ = State::DataLF;
                ++i;
                break;
            case State::DataLF:
                if (c != '\n') return fail();
                state_ = State::Size;
                size_ = 0;
                digits_ = 0;
                ++i;
                break;
            case State::TrailerStart:
                // Either the empty line that ends the body or a trailer field.
                if (c == '\r') {
                    state_ = State::FinalLF;
                } else {
                    state_ = State::Trailer;
                }
                ++i;
                if (++trailerBytes_ > kMaxTrailers) return fail();
                break;
            case State::Trailer:
                if (c == '\r') {
                    state_ = State::TrailerLF;
                } else if (c == '\n') {
                    return fail();
                }
                ++i;
                if (++trailerBytes_ > kMaxTrailers) return fail();
                break;
            case State::TrailerLF:
                if (c != '\n') return fail();
                state_ = State::TrailerStart;
                ++i;
                break;
            case State::FinalLF:
                if (c != '\n') return fail();
                state_ = State::Done;
                return i + 1;
            case State::Done:
            case State::Error:
                return i;
        }
    }
    return i;
}

RequestFramer::Step RequestFramer::next(std::string_view in) {
    switch (state_) {
        case State::Raw:
            return {in.empty() ? Kind::NeedMore : Kind::Raw, in.size(), 0};
        case State::AwaitSwitch:
            return {Kind::Paused, 0, 0};
        case State::Length: {
            if (in.empty()) return {Kind::NeedMore, 0, 0};
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
            left_ -= n;
            if (left_ == 0) endOfMessage();
            return {Kind::Body, n, 0};
        }
        case State::Chunked: {
            if (in.empty()) return {Kind::NeedMore, 0, 0};
            std::size_t n = chunks_.scan(in);
            if (chunks_.failed()) {
                error_ = "malformed chunked request body";
                return {Kind::Error, 0, 400};
            }
            if (chunks_.done()) endOfMessage();
            return {Kind::Body, n, 0};
        }
        case State::Head:
            break;
    }
    std::size_t used = 0;
    switch (parseRequestHead(in, headLimit_, head_, used, &error_)) {
        case HeadParse::NeedMore:
            return {Kind::NeedMore, 0, 0};
        case HeadParse::TooLarge:
            return {Kind::Error, 0, 431};
        case HeadParse::Bad:
            return {Kind::Error, 0, 400};
        case HeadParse::Unsupported:
            return {Kind::Error, 0, 501};
        case HeadParse::Done:
            break;
    }
    return headRead(used);
}

RequestFramer::Step RequestFramer::adopt(RequestHead& parsed, std::size_t used) {
    parsed.moveTo(head_);
    return headRead(used);
}

RequestFramer::Step RequestFramer::headRead(std::size_t used) {
    if (head_.chunked) {
        state_ = State::Chunked;
        chunks_ = ChunkedScanner();
    } else if (head_.contentLength > 0) {
        state_ = State::Length;
        left_ = head_.contentLength;
    } else {
        endOfMessage();
    }
    return {Kind::Head, used, 0};
}

void RequestFramer::endOfMessage() { state_ = head_.upgrade ? State::AwaitSwitch : State::Head; }

void RequestFramer::switched(bool yes) {
    if (state_ == State::AwaitSwitch) state_ = yes ? State::Raw : State::Head;
}

void ResponseTracker::expect(std::string_view method, bool upgrade) {
    Expect e;
    e.head = method == "HEAD";
    e.connect = method == "CONNECT";
    e.upgrade = upgrade && !e.connect;
    pending_.push_back(e);
}

void ResponseTracker::finishResponse() {
    if (!pending_.empty()) pending_.pop_front();
    state_ = State::Head;
}

void ResponseTracker::headDone(unsigned status, bool chunked, std::optional<std::uint64_t> length) {
    if (pending_.empty()) {
        state_ = State::Lost;
        return;
    }
    const Expect& e = pending_.front();
    if (status == 101) {
        if (e.upgrade) {
            pending_.clear();
            state_ = State::Raw;
        } else {
            state_ = State::Lost;
        }
        return;
    }
    if (status >= 100 && status < 200) return;  // informational: the final answer follows
    if (e.connect && status >= 200 && status < 300) {
        pending_.clear();
        state_ = State::Raw;
        return;
    }
    if (e.upgrade || e.connect) upgradeRefused_ = true;
    if (e.head || status == 204 || status == 304) {
        finishResponse();
    } else if (chunked) {
        state_ = State::Chunked;
        chunks_ = ChunkedScanner();
    } else if (length) {
        left_ = *length;
        if (left_ == 0) {
            finishResponse();
        } else {
            state_ = State::Length;
        }
    } else {
        // The body runs until the connection closes: nothing after it can be placed.
        state_ = State::UntilClose;
    }
}

std::optional<ResponseFraming> readResponseHead(std::string_view head, HeadReader reader) {
    Framing f;
    if (reader != HeadReader::Full && readPlainResponse(head, f)) return ResponseFraming{f.status, f.chunked, f.length};
    if (reader == HeadReader::Plain) return std::nullopt;
    ResponseHeadReader p;
    p.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
    p.body_limit(boost::none);
    p.eager(false);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !p.is_header_done()) return std::nullopt;
    auto len = p.content_length();
    return ResponseFraming{p.status, p.chunked(), len ? std::optional<std::uint64_t>(*len) : std::nullopt};
}

bool ResponseTracker::readHead(std::string_view head) {
    auto f = readResponseHead(head);
    if (!f) {
        state_ = State::Lost;
        return false;
    }
    headDone(f->status, f->chunked, f->length);
    return true;
}

void ResponseTracker::observe(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
            case State::Raw:
            case State::Lost:
            case State::UntilClose:
                if (state_ == State::UntilClose) state_ = State::Lost;
                return;
            case State::Length: {
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
                left_ -= n;
                data.remove_prefix(n);
                if (left_ == 0) finishResponse();
                break;
            }
            case State::Chunked: {
                std::size_t n = chunks_.scan(data);
                if (chunks_.failed()) {
                    state_ = State::Lost;
                    return;
                }
                data.remove_prefix(n);
                if (chunks_.done()) finishResponse();
                break;
            }
            case State::Head: {
                if (headBuf_.empty()) {
                    // The common case: the whole head in one piece, read where it lies.
                    auto end = data.find(kEndOfHead);
                    if (end != std::string_view::npos && end + kEndOfHead.size() <= kMaxResponseHead) {
                        std::size_t headLen = end + kEndOfHead.size();
                        if (!readHead(data.substr(0, headLen))) return;
                        data.remove_prefix(headLen);
                        break;
                    }
                }
                // Keep only the head's bytes; look for its end across the old and new bytes.
                std::size_t before = headBuf_.size();
                std::size_t from = before >= 3 ? before - 3 : 0;
                headBuf_.append(data.substr(0, std::min(data.size(), kMaxResponseHead + 4 - before)));
                auto end = headBuf_.find(kEndOfHead, from);
                if (end == std::string::npos) {
                    if (headBuf_.size() > kMaxResponseHead) state_ = State::Lost;
                    data.remove_prefix(headBuf_.size() - before);
                    break;
                }
                std::size_t headLen = end + kEndOfHead.size();
                data.remove_prefix(headLen - before);
                bool ok = readHead(std::string_view(headBuf_).substr(0, headLen));
                headBuf_.clear();
                if (!ok) return;
                break;
            }
        }
    }
}

}  // namespace halvarin::server
