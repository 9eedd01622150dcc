/*
 * Reads and checks HTTP/1 request heads and follows the framing of the byte streams on both sides
 * of a proxied connection. parseRequestHead tries the plain reader first and falls back to Beast's
 * parser on the same bytes, then applies its own checks on version, Host, target and transfer
 * coding. RequestFramer cuts a client's stream into heads and bodies, while ResponseTracker keeps
 * a queue of what each forwarded request expects and matches each response head to the oldest
 * entry. Both body framings share ChunkedScanner, which resumes across calls. appendForwardedHead
 * rebuilds a head for the tunnel, and basicAuthAccepted checks Basic credentials.
 */
#include "server/http_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "httpd/plain_head.h"
#include "proto/resume_proof.h"
#include "server/credentials.h"

namespace halvarin::server {

namespace http = boost::beast::http;
using beast_sv = boost::beast::string_view;

namespace {

using httpd::plain::Framing;
using httpd::plain::sameName;
namespace plain = httpd::plain;

constexpr std::string_view kEndOfHead = "\r\n\r\n";
// Bounds the bytes of one chunk extension, counted from the first byte after the size.
constexpr std::size_t kMaxChunkLine = 4096;
// One budget for all trailer lines of a chunked body together, not per line.
constexpr std::size_t kMaxTrailers = 64 * 1024;
// Above what the agent passes on (1 MiB), so that every answer it sends can be followed.
constexpr std::size_t kMaxResponseHead = 2 * 1024 * 1024;

// Writes the digit's value to v only on success; on false v is left as it was.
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
    // Trailing '=' are dropped and the standard alphabet is mapped onto the URL one, so
    // decodeBase64URL does the decoding; '-' and '_' are refused because they are not in the
    // standard alphabet. For example "a+/=" becomes "a-_".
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

// Field names are tokens (both readers take no other), so the quick
// comparison serves for them.
bool isHostField(std::string_view name) { return name.size() == 4 && sameName(name, "host"); }

// The length and first letter rule out most names before any of the three comparisons; 15 is the
// length of the shortest, "x-forwarded-for".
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
    // Every callback here does nothing; subclasses override only the start-line and field
    // callbacks they record.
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
    // Holds a reference: `h` must outlive the reader, and its raw copy must be filled before
    // parsing.
    explicit RequestHeadReader(RequestHead& h) : h_(h) {}
    http::verb verb = http::verb::unknown;
    // Counted so that both a duplicate and a missing Host can be refused after parsing.
    int hosts = 0;
    // Any Transfer-Encoding field, so that codings other than chunked can be refused later.
    bool hasTE = false;

private:
    // A view that already lies inside h_.raw is kept as it is; anything else is copied into a node
    // of h_.unfolded, whose address stays put while more values are added.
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
        // Beast encodes the version as major*10+minor: 11 for HTTP/1.1.
        h_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast_sv, int, boost::system::error_code&) override {}
    void on_field_impl(http::field f, beast_sv name, beast_sv value,
                       boost::system::error_code&) override {
        // Fields are kept in arrival order, duplicates included.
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

// A plain request head (the whole head, blank line included) into `h`, whose
// raw copy it is.
bool readPlainRequest(RequestHead& h, Framing& f) {
    // h.raw must already hold the head, because the method, target and fields are taken from what
    // readRequest reports for it.
    plain::RequestLine rl;
    bool ok = plain::readRequest(h.raw, rl, f,
                                 [&](std::string_view name, std::string_view value) { h.fields.emplace_back(name, value); });
    // Copied even when ok is false; the caller then clears the fields and parses again.
    h.method = rl.method;
    h.target = rl.target;
    h.version = rl.version;
    return ok;
}

// A plain response head: only the status and the framing are read.
bool readPlainResponse(std::string_view s, Framing& f) {
    unsigned version = 0;
    return plain::readResponse(s, f, version, [](std::string_view, std::string_view) {});
}

}  // namespace

// The bytes, the unfolded list and the fields move to `to`, and then every view is pointed at the
// new storage. base and size are taken before the swap because after it raw holds the other head's
// bytes.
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
        // Null views and views outside the old bytes, which are the unfolded values, are returned
        // unchanged.
        if (v.data() == nullptr || at < from || at + v.size() > from + size) return v;
        // Same offset, new buffer: a target at base+4 with length 5 becomes to.raw.data()+4,
        // length 5.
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
    // Whatever `to` held before is now in this head and is dropped here.
    method = target = {};
    fields.clear();
    unfolded.clear();
    raw.clear();
}

// Case-insensitive, and the first match wins when a name repeats.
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
    // Neither form present: an empty view, the case for HTTP/1.0 without Host.
    return {};
}

// `out` is overwritten on every call that finds the end of the head. `used` is set once the end is
// found; NeedMore leaves it alone.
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
        // An LF at offset 0 has no CR before it either.
        if (lf == 0 || seen[lf - 1] != '\r') return refuse(HeadParse::Bad, "bare LF in request head");
    }
    if (end == std::string_view::npos) {
        // With the 64 KiB limit, 65537 buffered bytes without a blank line are refused as too
        // large.
        if (in.size() > limit) return refuse(HeadParse::TooLarge, "request head larger than " + std::to_string(limit) + " bytes");
        return HeadParse::NeedMore;
    }
    used = end + kEndOfHead.size();
    // The blank line counts: an end found at offset 65534 makes used 65538, over a 65536 limit.
    if (used > limit) return refuse(HeadParse::TooLarge, "request head larger than " + std::to_string(limit) + " bytes");

    out.raw.assign(in.data(), used);
    out.fields.clear();
    // clear keeps the capacity, so a framer that parses many heads reserves only once.
    if (out.fields.capacity() == 0) out.fields.reserve(16);  // one allocation for a head's fields
    out.unfolded.clear();
    Framing f;
    bool isConnect = false;
    // The plain reader goes first unless Full is asked for; Plain mode refuses what it cannot
    // read. Otherwise the fields it may have appended before failing are cleared, and Beast reads
    // the same bytes.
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
        // With eager off the parser stops after the head, so it must have taken exactly `used`
        // bytes.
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

    // 1.0 and 1.1 only; a 2.0 line gives version 20 and the message "2.0".
    if (out.version != 10 && out.version != 11) {
        return refuse(HeadParse::Unsupported, "unsupported HTTP version " + std::to_string(out.version / 10) + "." +
                                                  std::to_string(out.version % 10));
    }
    if (f.hosts > 1) return refuse(HeadParse::Bad, "more than one Host header");
    // HTTP/1.0 may leave Host out; 1.1 may not.
    if (f.hosts == 0 && out.version == 11) return refuse(HeadParse::Bad, "missing Host header");
    if (auto a = targetAuthority(out.target)) {
        if (a->empty()) return refuse(HeadParse::Bad, "request target without a host");
        if (a->find('@') != std::string_view::npos) return refuse(HeadParse::Bad, "user information in request target");
    }
    out.chunked = f.chunked;
    // Transfer-Encoding without chunked as the result leaves no way to find the body's end.
    if (f.hasTE && !out.chunked) return refuse(HeadParse::Unsupported, "unsupported transfer coding");
    if (out.chunked && out.version == 10) return refuse(HeadParse::Bad, "chunked body in an HTTP/1.0 request");
    out.contentLength = f.length.value_or(0);
    // CONNECT counts as an upgrade, so the framer pauses after it until switched is called.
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

// The request line is rebuilt, with any version other than 10 written as HTTP/1.1. The first Host
// field is replaced by hostValue in place (later Host fields are dropped), or a Host line is put
// first when there is none. Every X-Forwarded-* field is dropped, and the three are appended last
// with the blank line. An empty hostValue writes no Host line but still an empty X-Forwarded-Host.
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

// The scheme must be "basic " in any case, followed by the credentials. Every pair is compared
// even after a match, since ok only collects results.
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

// Resumable: the state survives between calls, so a body may arrive split anywhere. It returns the
// bytes taken, stopping right after the body's last LF and leaving later bytes to the caller, or
// at the failing byte. For "5\r\nhello\r\n0\r\n\r\n" it returns 15.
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
                    // At most 15 hex digits keeps size_ below 2^60, so the next shift never loses
                    // bits; leading zeros count.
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
                // Takes what is there of the chunk; the rest may come in later calls.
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
                // The final LF is part of the body.
                return i + 1;
            case State::Done:
            // A finished or failed scanner takes nothing more.
            case State::Error:
                return i;
        }
    }
    return i;
}

// One step per call: the kind, the bytes to consume and, for errors, the status to answer. The
// caller must drop `used` bytes from its input and call again. Raw passes everything through, and
// AwaitSwitch waits for switched.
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
                // error_ holds the reason, and the status is 400.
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

// Takes over a head parsed elsewhere, views included; `parsed` is left empty.
RequestFramer::Step RequestFramer::adopt(RequestHead& parsed, std::size_t used) {
    parsed.moveTo(head_);
    return headRead(used);
}

// Chunked wins over Content-Length, and no body at all ends the message at once.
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

// After an upgrade request, whether raw bytes follow is decided by the response, through switched.
void RequestFramer::endOfMessage() { state_ = head_.upgrade ? State::AwaitSwitch : State::Head; }

void RequestFramer::switched(bool yes) {
    // Has no effect unless the framer is waiting: true passes the rest through raw, false expects
    // another head.
    if (state_ == State::AwaitSwitch) state_ = yes ? State::Raw : State::Head;
}

// One entry per forwarded request, in order, so that pipelined responses are matched oldest first.
// CONNECT is not marked as an upgrade, since a 2xx is what switches it.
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

// A head with nothing pending cannot be placed: Lost. A 101 switches to raw only when an upgrade
// was expected; other 1xx keep the entry for the final answer. A HEAD answer, 204 or 304 has no
// body whatever its length fields say.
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
    // The final answer to an upgrade or CONNECT did not switch.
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

// Plain reader first unless Full is asked for, then Beast with a 2 MiB head limit; nullopt when
// neither can read it.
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

// Follows response bytes split anywhere and loops through state changes, so one piece may hold the
// end of one response and whole others. Raw and Lost stop following; UntilClose turns into Lost
// once more bytes come.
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
                // The search starts 3 bytes back so that a blank line split across pieces is
                // found, for example old bytes ending "\r\n\r" and new ones starting "\n".
                std::size_t from = before >= 3 ? before - 3 : 0;
                // Appending stops at the limit plus the four bytes of the blank line.
                headBuf_.append(data.substr(0, std::min(data.size(), kMaxResponseHead + 4 - before)));
                auto end = headBuf_.find(kEndOfHead, from);
                if (end == std::string::npos) {
                    // Past the limit without an end, the stream cannot be followed.
                    if (headBuf_.size() > kMaxResponseHead) state_ = State::Lost;
                    data.remove_prefix(headBuf_.size() - before);
                    break;
                }
                std::size_t headLen = end + kEndOfHead.size();
                // Only the head's share of the new bytes is consumed; the body is handled in the
                // next loop turn.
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
