// The capture store: the ring with its id index and memory budget, the
// records the API serves, and the live-event broker.

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "inspect/internal.h"

namespace halvarin::inspect {

// ---- text helpers

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Only spaces and tabs are stripped from either end; other white space, such as line breaks,
    // stays.
    return s;
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- capture

void capture::write(const char* p, std::size_t n) {
    // Returns before taking the lock, so an empty write changes neither the size nor the
    // truncation flag.
    if (n == 0) return;
    std::lock_guard lk(mu_);
    // size_ counts every byte offered, including bytes dropped past the cap, so it can exceed the
    // captured length. For example, with max_ 10, 8 bytes held and a 5-byte write, size_ grows by
    // 5, only 2 bytes are appended, and truncated_ is set.
    size_ += static_cast<std::int64_t>(n);
    auto have = static_cast<std::int64_t>(buf_.size());
    // A buffer already at the cap keeps nothing more and only marks the capture as truncated.
    if (have >= max_) {
        truncated_ = true;
        return;
    }
    auto room = max_ - have;
    if (static_cast<std::int64_t>(n) > room) {
        n = static_cast<std::size_t>(room);
        truncated_ = true;
    }
    auto need = buf_.size() + n;
    if (need > buf_.capacity()) {
        // Grows to the largest of double the capacity, 512 bytes and the needed size, but never
        // reserves past max_. Since n was clamped to room, need never exceeds max_.
        auto cap = std::max<std::size_t>({buf_.capacity() * 2, 512, need});
        buf_.reserve(std::min<std::size_t>(cap, static_cast<std::size_t>(max_)));
    }
    buf_.append(p, n);
}

void capture::setEOF() {
    std::lock_guard lk(mu_);
    eof_ = true;
}

capture::stateView capture::state() const {
    std::lock_guard lk(mu_);
    return {size_, truncated_, eof_};
}

capturedBody capture::take() {
    std::lock_guard lk(mu_);
    // Moves the buffer out, so later calls see whatever the moved-from string holds, while size_,
    // truncated_ and eof_ keep their values. snapshot copies instead and leaves the capture
    // intact.
    return capturedBody{std::move(buf_), size_, truncated_, eof_};
}

capturedBody capture::snapshot() const {
    std::lock_guard lk(mu_);
    return capturedBody{buf_, size_, truncated_, eof_};
}

// ---- memory estimate

namespace {

std::int64_t headerMemSize(const httpd::Header& h) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        auto f = h[i];
        // Each field costs its value length plus a fixed 16 bytes.
        n += static_cast<std::int64_t>(f.value.size()) + 16;
        bool seen = false;
        // The name is charged, with 48 extra bytes, only on its first case-insensitive occurrence,
        // so two Set-Cookie fields pay for the name once. The scan back over earlier fields makes
        // this quadratic in the number of fields.
        for (std::size_t j = 0; j < i && !seen; ++j) seen = httpd::iequals(h[j].name, f.name);
        if (!seen) n += static_cast<std::int64_t>(f.name.size()) + 48;
    }
    return n;
}

}  // namespace

std::int64_t memSize(const entry& e) {
    // A fixed 1024 bytes per entry plus the captured bytes of both bodies. This estimate, stored
    // in mem, is what the ring's byte budget counts.
    std::int64_t n = 1024 + static_cast<std::int64_t>(e.reqBody.data.size() + e.respBody.data.size());
    for (const std::string* s : {&e.id, &e.tunnel, &e.replayOf, &e.remoteAddr, &e.rawRemoteAddr, &e.method, &e.scheme,
                                 &e.host, &e.uri, &e.proto, &e.replayNote, &e.err})
        n += static_cast<std::int64_t>(s->size());
    return n + headerMemSize(e.reqHeader) + headerMemSize(e.respHeader);
}

// ---- ids

std::string Inspector::Impl::newIDLocked() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    for (;;) {
        // The pool holds 4096 random bytes and is refilled on first use or when fewer than six
        // unused bytes remain. 4096 bytes yield 682 ids; the last four bytes are discarded by the
        // refill.
        if (idPool.size() < 4096) idPool.resize(4096);
        if (idPoolUsed == 0 || idPoolUsed + 6 > idPool.size()) {
            // A failed RAND_bytes call throws std::runtime_error out of newIDLocked and through
            // every caller above it.
            if (RAND_bytes(idPool.data(), static_cast<int>(idPool.size())) != 1)
                throw std::runtime_error("inspect: no random bytes");
            idPoolUsed = 0;
        }
        std::uint64_t v = 0;
        // Six pool bytes form one 48-bit big-endian value.
        for (std::size_t k = 0; k < 6; ++k) v = (v << 8) | idPool[idPoolUsed + k];
        // Every byte is used once.
        std::fill_n(idPool.begin() + static_cast<std::ptrdiff_t>(idPoolUsed), 6, 0);
        idPoolUsed += 6;
        // 48 bits are ten 5-bit groups with two bits of padding at the end.
        v <<= 2;
        // Working from the last character, each step takes the low five bits and shifts them out.
        // Ten steps consume all 50 bits, and the final character carries the two zero padding bits
        // in its low end.
        std::string id(10, 'a');
        for (int k = 9; k >= 0; --k) {
            id[static_cast<std::size_t>(k)] = kAlphabet[v & 31];
            v >>= 5;
        }
        // An id already in byID is discarded and another is drawn. Callers must hold mu; newID
        // takes it for them.
        if (!byID.contains(id)) return id;
    }
}

std::string Inspector::Impl::newID() {
    std::lock_guard lk(mu);
    return newIDLocked();
}

// ---- ring and index

void Inspector::Impl::add(const entryPtr& e) {
    std::lock_guard lk(mu);
    // The ring has a fixed number of slots and needs at least one, because head advances modulo
    // that count.
    auto len = static_cast<int>(ring_.slots.size());
    // When the ring is full, head points at the oldest entry, which is removed from the byte count
    // and the index before its slot is reused.
    if (ring_.n == len) {
        auto& old = ring_.slots[static_cast<std::size_t>(ring_.head)];
        ring_.bytes -= old->mem;
        byID.erase(old->id);
        old.reset();
    } else {
        ++ring_.n;
    }
    // mem is computed here and kept current by update, so ring_.bytes stays the sum of mem over
    // all stored entries.
    e->mem = memSize(*e);
    ring_.slots[static_cast<std::size_t>(ring_.head)] = e;
    ring_.bytes += e->mem;
    ring_.head = (ring_.head + 1) % len;
    byID[e->id] = e;
    // Budget eviction starts from the oldest entry and always leaves at least one, so the entry
    // just added is still present when its event is broadcast.
    enforceBudgetLocked();
    broadcastLocked("request", *e);
}

void Inspector::Impl::enforceBudgetLocked() {
    auto len = static_cast<int>(ring_.slots.size());
    // A single entry larger than memBudget is kept on its own rather than emptying the ring.
    while (ring_.n > 1 && ring_.bytes > memBudget) {
        // head minus n is the oldest slot, and the double modulo keeps a negative difference in
        // range. For example, with 8 slots, head 2 and n 5: (2 - 5) % 8 is -3, plus 8 gives 5.
        int oldest = ((ring_.head - ring_.n) % len + len) % len;
        auto& slot = ring_.slots[static_cast<std::size_t>(oldest)];
        --ring_.n;
        ring_.bytes -= slot->mem;
        byID.erase(slot->id);
        slot.reset();
    }
}

void Inspector::Impl::update(const entryPtr& e, const std::function<void(entry&)>& mutation) {
    std::lock_guard lk(mu);
    // The mutation runs under mu even if the entry was already evicted; only the bookkeeping below
    // is skipped in that case.
    mutation(*e);
    auto it = byID.find(e->id);
    // The pointer comparison checks that the id still maps to this entry, not to a newer entry
    // that reused the id after eviction.
    if (it == byID.end() || it->second != e) return;
    auto now = memSize(*e);
    // Adds only the change in estimated size; for example, mem growing from 2000 to 5000 adds 3000
    // to ring_.bytes.
    ring_.bytes += now - e->mem;
    e->mem = now;
    enforceBudgetLocked();
    // Enforcing the budget may have evicted this entry itself if it was the oldest, so it is
    // looked up again before the update event is sent.
    it = byID.find(e->id);
    if (it != byID.end() && it->second == e) broadcastLocked("update", *e);
}

void Inspector::Impl::clearAll() {
    std::lock_guard lk(mu);
    for (auto& s : ring_.slots) s.reset();
    ring_.head = ring_.n = 0;
    ring_.bytes = 0;
    byID.clear();
    // The clear event goes to the broker directly, without the subscriber check that
    // broadcastLocked makes.
    events.publish(sseFrame("clear", "{}"));
}

std::vector<entryPtr> Inspector::Impl::listLocked() const {
    std::vector<entryPtr> out;
    auto len = static_cast<int>(ring_.slots.size());
    out.reserve(static_cast<std::size_t>(ring_.n));
    // k = 1 reads the slot just before head, so the list runs newest first and ends with the
    // oldest.
    for (int k = 1; k <= ring_.n; ++k) out.push_back(ring_.slots[static_cast<std::size_t>(((ring_.head - k) % len + len) % len)]);
    return out;
}

void Inspector::Impl::broadcastLocked(std::string_view name, const entry& e) {
    // Nobody listens most of the time: no JSON to build then.
    if (!events.hasSubscribers()) return;
    std::string json;
    // An encoding failure is logged and the event dropped; the change already made to the store
    // stands.
    try {
        json = summaryJSON(summary(e));
    } catch (const std::exception& x) {
        log.error("inspector: encode event", {{"err", x.what()}});
        return;
    }
    events.publish(sseFrame(name, json));
}

// ---- records

Summary Inspector::Impl::summary(const entry& e) const {
    Summary s;
    s.ID = e.id;
    s.Tunnel = e.tunnel;
    s.ReplayOf = e.replayOf;
    s.Time = e.start;
    // An open entry reports the time elapsed so far on the monotonic clock; a finished entry
    // reports its recorded duration.
    auto d = e.open ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - e.mono) : e.duration;
    // Whole microseconds divided by 1000 give milliseconds with up to three decimals; for example,
    // 1500 µs becomes 1.5.
    s.DurationMS = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
    s.RemoteAddr = e.remoteAddr;
    s.Method = e.method;
    s.Scheme = e.scheme;
    s.Host = e.host;
    s.URL = e.uri;
    s.Status = e.status;
    s.StatusText = std::string(httpd::statusText(e.status));
    s.RequestSize = e.reqBody.size;
    s.ResponseSize = e.respBody.size;
    s.ContentType = std::string(e.respHeader.get("Content-Type"));
    s.Replayable = e.replayable;
    s.ReplayNote = e.replayNote;
    s.Hijacked = e.hijacked;
    s.Upgraded = e.upgraded;
    s.Open = e.open;
    s.Error = e.err;
    s.Edited = e.edited;
    return s;
}

Detail Inspector::Impl::detail(const detailSource& src) const {
    Detail d;
    d.S = src.summary;
    d.Proto = src.proto;
    d.RequestHeaders = src.reqHeader;
    d.RequestBody = bodyView(src.reqBody, src.reqHeader, src.reqIncomplete);
    d.RequestBody.Incomplete = src.reqIncomplete;
    d.ResponseHeaders = src.respHeader;
    // The response body is treated as possibly cut short whenever the summary carries an error;
    // the request body uses its own incomplete flag.
    d.ResponseBody = bodyView(src.respBody, src.respHeader, !src.summary.Error.empty());
    return d;
}

BodyView Inspector::Impl::bodyView(const capturedBody& b, const httpd::Header& h, bool hint) const {
    BodyView v;
    v.ContentType = std::string(h.get("Content-Type"));
    v.Encoding = std::string(trimBlank(h.get("Content-Encoding")));
    v.Size = b.size;
    v.Captured = static_cast<std::int64_t>(b.data.size());
    v.Truncated = b.truncated;
    // partial lets textual accept text whose last character was cut off.
    bool partial = b.truncated || hint;
    std::string decoded;
    std::string_view data = b.data;
    auto enc = lowerASCII(v.Encoding);
    // The encoding is matched after trimming and lowering, so " GZIP " is decoded but "gzip, br"
    // is not.
    if ((enc == "gzip" || enc == "x-gzip") && !data.empty()) {
        auto g = gunzipBounded(data, maxBody);
        // Decoded output is used when decoding succeeded or produced some bytes before failing.
        // Otherwise the raw captured bytes are shown along with the error.
        if (g.err.empty() || !g.out.empty()) {
            v.Decoded = true;
            decoded = std::move(g.out);
            data = decoded;
            // Output that was capped or ended in an error counts as partial for the text check.
            partial = partial || g.capped || !g.err.empty();
            if (g.capped) v.DecodeError = "decoded body exceeds " + humanBytes(maxBody) + "; showing the beginning";
            else if (!g.err.empty()) v.DecodeError = "partially decoded: " + g.err;
        } else {
            v.DecodeError = "could not decode gzip body: " + g.err;
        }
    }
    // DisplaySize is the length after any decoding, so it can differ from both Size and Captured.
    v.DisplaySize = static_cast<std::int64_t>(data.size());
    // Kind is "empty" whenever nothing remains to show, including a gzip body that decoded cleanly
    // to no bytes.
    if (data.empty()) {
        v.Kind = "empty";
    } else if (auto t = textual(data, partial)) {
        v.Kind = "text";
        v.Text = std::string(*t);
    } else {
        v.Kind = "binary";
        // Binary bodies send only a base64 preview of their first 2048 bytes.
        v.PreviewBase64 = encodeBase64(data.substr(0, std::min<std::size_t>(data.size(), 2048)));
    }
    return v;
}

// ---- body helpers

gunzipResult gunzipBounded(std::string_view data, std::int64_t limit) {
    gunzipResult r;
    z_stream z{};
    // 16 + MAX_WBITS asks zlib to expect a gzip wrapper, with the largest window.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        r.err = "gzip: cannot start the decoder";
        r.headerErr = true;
        return r;
    }
    struct End {
        z_stream& z;
        // Ends the inflater on every return path, including the early ones below.
        ~End() { inflateEnd(&z); }
    } end{z};
    // One byte more than the limit may come out, so exceeding the limit can be detected. With a
    // limit of 10, the eleventh byte triggers the cap and the output is cut back to 10.
    auto want = static_cast<std::size_t>(limit) + 1;
    r.out.reserve(std::min<std::size_t>(4 * data.size() + 512, want));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    bool anyOutput = false;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        // room is never zero, because output reaching want returns below before the next pass.
        auto room = std::min<std::size_t>(sizeof buf, want - r.out.size());
        z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z, Z_NO_FLUSH);
        auto got = room - z.avail_out;
        r.out.append(buf, got);
        if (got > 0) anyOutput = true;
        if (r.out.size() >= want) {
            r.out.resize(static_cast<std::size_t>(limit));
            r.capped = true;
            return r;
        }
        if (rc == Z_STREAM_END) {
            // Another member may follow.
            if (z.avail_in == 0) return r;
            // When a member ends with input left over, the inflater is reset to read the next
            // member. A failed reset returns what was decoded so far, without an error.
            if (inflateReset(&z) != Z_OK) return r;
            continue;
        }
        if (rc == Z_OK) continue;
        // All input was used and no further progress is possible, so the stream was cut short.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            r.err = "unexpected EOF";
            return r;
        }
        // Corrupt data before any output is reported as a header error. After some output, it
        // falls through to a flate error carrying zlib's message when there is one.
        if (rc == Z_DATA_ERROR && !anyOutput && r.out.empty()) {
            r.headerErr = true;
            r.err = "gzip: invalid header";
            return r;
        }
        r.err = std::string("flate: ") + (z.msg ? z.msg : "corrupt input");
        return r;
    }
}

namespace {

bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int n;
        std::uint32_t cp;
        // n counts continuation bytes. Lead bytes C0, C1 and anything above F4 are rejected
        // outright, as are stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        // The last continuation byte, at i + n, must lie inside s.
        if (i + static_cast<std::size_t>(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values above U+10FFFF and surrogates.
        // Two-byte overlongs are already excluded by the C2 lower bound.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

// The tail is the start of a multi-byte character that was cut short.
bool cutCharacter(std::string_view tail) {
    auto c = static_cast<unsigned char>(tail[0]);
    std::size_t need;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    else return false;
    // A complete sequence is not a cut one. tail must be non-empty, which textual guarantees.
    if (tail.size() >= need) return false;
    for (std::size_t k = 1; k < tail.size(); ++k) {
        if ((static_cast<unsigned char>(tail[k]) & 0xC0) != 0x80) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> textual(std::string_view b, bool partial) {
    // Any NUL byte makes the body non-text, even when it is valid UTF-8.
    if (b.find('\0') != std::string_view::npos) return std::nullopt;
    if (validUTF8(b)) return b;
    if (!partial) return std::nullopt;
    // Drops one to three trailing bytes, looking for a cut-short character. For "ab" followed by
    // E2 82, dropping two bytes leaves "ab", which is returned. The k < b.size() bound keeps the
    // head non-empty.
    for (std::size_t k = 1; k <= 3 && k < b.size(); ++k) {
        auto head = b.substr(0, b.size() - k);
        if (cutCharacter(b.substr(b.size() - k)) && validUTF8(head)) return head;
    }
    return std::nullopt;
}

std::string humanBytes(std::int64_t n) {
    // Values below 1024, including negative ones, print as plain bytes, for example "512 B".
    if (n < 1024) return std::to_string(n) + " B";
    double v = static_cast<double>(n);
    int steps = 0;
    // Divides by 1024 up to six times, ending at exbibytes. For example, 1536 gives 1.5 after one
    // step and prints "1.5 KiB"; 1048576 gives "1.0", trimmed to "1 MiB".
    while (v >= 1024 && steps < 6) {
        v /= 1024;
        ++steps;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s(buf);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + " " + "KMGTPE"[steps - 1] + "iB";
}

std::string encodeBase64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                          static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two leftover bytes are padded with '='; for example, "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (auto rest = data.size() - i; rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string sseFrame(std::string_view name, std::string_view payload) {
    std::string out;
    out.reserve(name.size() + payload.size() + 16);
    // The payload goes on a single data line, so it must hold no line breaks; jsonOut::str escapes
    // them in the JSON passed here.
    out.append("event: ").append(name).append("\ndata: ").append(payload).append("\n\n");
    return out;
}

// ---- broker

void broker::subscribe(const std::shared_ptr<subscriber>& s) {
    std::lock_guard lk(mu_);
    subs_.push_back(s);
}

void broker::unsubscribe(const std::shared_ptr<subscriber>& s) {
    std::lock_guard lk(mu_);
    // std::erase removes every copy of this pointer from the list.
    std::erase(subs_, s);
}

bool broker::hasSubscribers() {
    std::lock_guard lk(mu_);
    return !subs_.empty();
}

void broker::publish(const std::string& msg) {
    // Offers happen under the broker lock. A subscriber whose offer fails is only flagged through
    // dropped, not removed.
    std::lock_guard lk(mu_);
    for (auto& s : subs_) {
        if (!s->offer(msg)) s->dropped.store(true);
    }
}

// ---- JSON

namespace {

const char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 0;
    // A sequence running past the end counts as invalid. The result is the full length, including
    // the lead byte.
    if (i + n > s.size()) return 0;
    return validUTF8(s.substr(i, n)) ? n : 0;
}

}  // namespace

void jsonOut::str(std::string_view s) {
    out_.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            auto n = utf8Len(s, i);
            // An invalid byte becomes U+FFFD and only that one byte is skipped, so the scan
            // resumes at the next byte.
            if (n == 0) {
                out_.append("\\ufffd");
                ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in JavaScript.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // Masking the third byte with 0xFE lets one test match both A8 and A9.
                out_.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            } else {
                out_.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            case '<':
            case '>':
            case '&':
                out_.append("\\u00").push_back(kHex[c >> 4]);
                out_.push_back(kHex[c & 15]);
                break;
            default:
                if (c < 0x20) {
                    out_.append("\\u00").push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 15]);
                } else {
                    out_.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out_.push_back('"');
}

void jsonOut::sep() {
    // first_ is true only right after an opening brace, so the first key of an object gets no
    // comma.
    if (!first_) out_.push_back(',');
    first_ = false;
}

void jsonOut::key(std::string_view k) {
    sep();
    str(k);
    out_.push_back(':');
}

void jsonOut::num(std::int64_t v) { out_.append(std::to_string(v)); }

void jsonOut::num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes the shortest form that reads back as the same double, for example "1.5".
    out_.append(buf, r.ptr);
}

void jsonOut::headerMap(const httpd::Header& h) {
    // Canonical names in sorted order, each with its values in order.
    std::vector<std::pair<std::string, std::vector<std::string_view>>> m;
    for (auto f : h) {
        auto name = httpd::canonicalHeaderKey(f.name);
        // Names are compared after canonicalisation, so "content-type" and "Content-Type" share
        // one entry. The linear search makes this quadratic in the number of fields.
        auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == name; });
        if (it == m.end()) m.push_back({std::move(name), {f.value}});
        else it->second.push_back(f.value);
    }
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.push_back('{');
    bool firstKey = true;
    for (const auto& [name, vals] : m) {
        if (!firstKey) out_.push_back(',');
        firstKey = false;
        str(name);
        out_.append(":[");
        for (std::size_t k = 0; k < vals.size(); ++k) {
            if (k) out_.push_back(',');
            str(vals[k]);
        }
        out_.push_back(']');
    }
    out_.push_back('}');
    // Marks the value as written, so the next key in the enclosing object is preceded by a comma.
    first_ = false;
}

void jsonOut::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out_.append("null"); break;
        case boost::json::kind::bool_: boolean(v.get_bool()); break;
        case boost::json::kind::int64: num(v.get_int64()); break;
        // uint64 is converted separately, since its value may exceed the int64 range.
        case boost::json::kind::uint64: out_.append(std::to_string(v.get_uint64())); break;
        case boost::json::kind::double_: num(v.get_double()); break;
        case boost::json::kind::string: str(v.get_string()); break;
        case boost::json::kind::array: {
            out_.push_back('[');
            // Nested arrays and objects track commas with a local flag and leave first_ alone
            // until the end.
            bool f = true;
            for (const auto& x : v.get_array()) {
                if (!f) out_.push_back(',');
                f = false;
                value(x);
            }
            out_.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out_.push_back('{');
            bool f = true;
            for (const auto& kv : v.get_object()) {
                if (!f) out_.push_back(',');
                f = false;
                str(kv.key());
                out_.push_back(':');
                value(kv.value());
            }
            out_.push_back('}');
            break;
        }
    }
    first_ = false;
}

void jsonOut::summaryFields(const Summary& s) {
    key("id");
    str(s.ID);
    key("tunnel");
    str(s.Tunnel);
    if (!s.ReplayOf.empty()) {
        key("replay_of");
        str(s.ReplayOf);
    }
    key("time");
    // A summary without an entry behind it carries the zero instant.
    str(s.Time == WallClock::time_point{} ? std::string("0001-01-01T00:00:00Z") : formatTime(s.Time));
    key("duration_ms");
    num(s.DurationMS);
    key("remote_addr");
    str(s.RemoteAddr);
    key("method");
    str(s.Method);
    key("scheme");
    str(s.Scheme);
    key("host");
    str(s.Host);
    key("url");
    str(s.URL);
    key("status");
    num(static_cast<std::int64_t>(s.Status));
    // Optional fields are left out when empty or false, while id, time, status, sizes and
    // replayable always appear.
    if (!s.StatusText.empty()) {
        key("status_text");
        str(s.StatusText);
    }
    key("request_size");
    num(s.RequestSize);
    key("response_size");
    num(s.ResponseSize);
    if (!s.ContentType.empty()) {
        key("content_type");
        str(s.ContentType);
    }
    key("replayable");
    boolean(s.Replayable);
    if (!s.ReplayNote.empty()) {
        key("replay_note");
        str(s.ReplayNote);
    }
    if (s.Hijacked) {
        key("hijacked");
        boolean(true);
    }
    if (s.Upgraded) {
        key("upgraded");
        boolean(true);
    }
    if (s.Open) {
        key("open");
        boolean(true);
    }
    if (!s.Error.empty()) {
        key("error");
        str(s.Error);
    }
    if (!s.Edited.empty()) {
        key("edited");
        out_.push_back('[');
        for (std::size_t k = 0; k < s.Edited.size(); ++k) {
            if (k) out_.push_back(',');
            str(s.Edited[k]);
        }
        out_.push_back(']');
    }
}

void jsonOut::summary(const Summary& s) {
    out_.push_back('{');
    // Resetting first_ after the brace keeps summaryFields from starting with a comma. Setting it
    // false after the closing brace makes a following key in an outer object add one.
    first_ = true;
    summaryFields(s);
    out_.push_back('}');
    first_ = false;
}

void jsonOut::bodyView(const BodyView& b) {
    out_.push_back('{');
    first_ = true;
    key("size");
    num(b.Size);
    key("captured");
    num(b.Captured);
    key("truncated");
    boolean(b.Truncated);
    if (b.Incomplete) {
        key("incomplete");
        boolean(true);
    }
    if (!b.ContentType.empty()) {
        key("content_type");
        str(b.ContentType);
    }
    if (!b.Encoding.empty()) {
        key("encoding");
        str(b.Encoding);
    }
    if (b.Decoded) {
        key("decoded");
        boolean(true);
    }
    if (!b.DecodeError.empty()) {
        key("decode_error");
        str(b.DecodeError);
    }
    key("kind");
    str(b.Kind);
    if (!b.Text.empty()) {
        key("text");
        str(b.Text);
    }
    if (!b.PreviewBase64.empty()) {
        key("preview_base64");
        str(b.PreviewBase64);
    }
    key("display_size");
    num(b.DisplaySize);
    out_.push_back('}');
    first_ = false;
}

void jsonOut::detail(const Detail& d) {
    out_.push_back('{');
    first_ = true;
    summaryFields(d.S);
    key("proto");
    str(d.Proto);
    key("request_headers");
    headerMap(d.RequestHeaders);
    key("request_body");
    // bodyView resets first_ for its own object and sets it false when closing, so
    // "response_headers" after it still gets its comma.
    bodyView(d.RequestBody);
    key("response_headers");
    headerMap(d.ResponseHeaders);
    key("response_body");
    bodyView(d.ResponseBody);
    out_.push_back('}');
    first_ = false;
}

std::string summaryJSON(const Summary& s) {
    jsonOut j;
    j.summary(s);
    return std::move(j.text());
}

std::string formatTime(WallClock::time_point t) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    // time_point_cast truncates toward zero, so for a time before the epoch with a fraction, secs
    // lies after t. Stepping back one second keeps nanos non-negative.
    if (secs > t) secs -= std::chrono::seconds(1);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    std::time_t tt = WallClock::to_time_t(secs);
    std::tm tm{};
    // The date and clock time are written in local time, not UTC.
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (nanos > 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    // tm_gmtoff is the local offset east of UTC in seconds. Zero prints "Z"; otherwise, for
    // example, -19800 prints "-05:30".
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char o[32];
        std::snprintf(o, sizeof o, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
        out += o;
    }
    return out;
}

}  // namespace halvarin::inspect
