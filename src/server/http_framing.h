#pragma once
// HTTP/1.x message framing for the public side, without I/O: where each
// request's head and body begin and end on the way in, and where each
// response ends on the way out, so that the server can rewrite every request
// head, check every request's Host and credentials, and answer in order,
// while bodies pass through byte for byte.

#include <cstddef>
#include <cstdint>
#include <array>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvarin::server {

/// A parsed request head. The views point into the head's own copy of the
/// bytes it was parsed from, which a later parse into the same object reuses:
/// reading a request head allocates nothing once the buffers have grown.
struct RequestHead {
    RequestHead() = default;
    RequestHead(const RequestHead&) = delete;
    RequestHead& operator=(const RequestHead&) = delete;

    std::string_view method;
    std::string_view target;
    unsigned version = 11;  ///< 10 or 11
    std::vector<std::pair<std::string_view, std::string_view>> fields;  ///< as received, in order
    bool chunked = false;
    std::uint64_t contentLength = 0;
    bool upgrade = false;    ///< asks to switch protocols (Upgrade) or is a CONNECT
    bool keepAlive = true;

    /// The first field of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> field(std::string_view name) const;
    /// The authority of an absolute-form target, else the Host field; empty when neither.
    std::string_view hostValue() const;

    /// Hands the head to `to` (its buffers too); this one is left empty.
    void moveTo(RequestHead& to);

    // The head as received, and field values that are not found in it as they
    // are (folded lines, joined into one).
    std::string raw;
    std::forward_list<std::string> unfolded;
};

/// The status of parseRequestHead.
enum class HeadParse { NeedMore, Done, Bad, TooLarge, Unsupported };

/// Which reader parses a head. Any: a quick reader for heads in their plainest
/// form (nearly all), Beast's parser for the rest. Plain and Full: one of the
/// two alone, which give the same result for every head the quick one takes
/// (tests compare them); Plain refuses any other head.
enum class HeadReader { Any, Plain, Full };

/// Parses a request head at the front of `in`. On Done, `used` is the head's
/// length. Bad: malformed, or framing that could be read two ways (both
/// Content-Length and Transfer-Encoding, differing Content-Lengths).
/// Unsupported: a transfer coding other than a final chunked. On any of the
/// three refusals, `why` (when given) tells what was wrong.
HeadParse parseRequestHead(std::string_view in, std::size_t limit, RequestHead& out, std::size_t& used,
                           std::string* why = nullptr, HeadReader reader = HeadReader::Any);

/// What a response head says about the framing of its message.
struct ResponseFraming {
    unsigned status = 0;
    bool chunked = false;  ///< the last transfer coding is chunked
    std::optional<std::uint64_t> length;
};
/// Reads a complete response head (through its empty line); nullopt when it
/// is malformed (or, with Plain, not in its plainest form).
std::optional<ResponseFraming> readResponseHead(std::string_view head, HeadReader reader = HeadReader::Any);

/// The authority of an http:// or https:// target; nullopt for other forms.
std::optional<std::string_view> targetAuthority(std::string_view target);

/// The head as sent to the agent: request line and fields as received, except
/// Host, which becomes hostValue (the host the request is routed by), and
/// X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto, which are replaced.
/// appendForwardedHead adds it to the end of `out`.
void appendForwardedHead(std::string& out, const RequestHead& h, std::string_view clientIP,
                         std::string_view hostValue, std::string_view proto);
std::string forwardedHead(const RequestHead& h, std::string_view clientIP, std::string_view hostValue,
                          std::string_view proto);

/// True when the Authorization field carries one of the "user:password" pairs
/// with the Basic scheme; pairs are compared in constant time.
bool basicAuthAccepted(const RequestHead& h, const std::vector<std::string>& pairs);

/// Follows a chunked body through any split of its bytes, including trailers.
class ChunkedScanner {
public:
    /// Looks at bytes that follow what was scanned before; returns how many of
    /// them belong to the body (fewer than in.size() only at the body's end or
    /// on an error).
    std::size_t scan(std::string_view in);
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Error; }

private:
    enum class State { Size, Ext, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer, TrailerLF, FinalLF, Done, Error };
    State state_ = State::Size;
    std::uint64_t size_ = 0;
    int digits_ = 0;
    std::size_t lineBytes_ = 0;
    std::size_t trailerBytes_ = 0;
};

/// Splits the client's bytes into request heads and bodies.
class RequestFramer {
public:
    enum class Kind {
        NeedMore,  ///< nothing complete at the front of the buffer
        Head,      ///< a head of `size` bytes; see head()
        Body,      ///< `size` bytes of the current request's body
        Raw,       ///< after a switch of protocols: `size` bytes to pass as they are
        Paused,    ///< waiting for the answer to an upgrade request (switched())
        Error,     ///< `status` is the answer (400, 431, 501); error() tells why
    };
    struct Step {
        Kind kind;
        std::size_t size = 0;
        int status = 0;
    };

    explicit RequestFramer(std::size_t headLimit = 64 * 1024) : headLimit_(headLimit) {}

    /// The next piece at the front of `in` (the caller consumes `size` bytes
    /// of Head, Body and Raw steps before calling again).
    Step next(std::string_view in);
    /// The Head step for a head parsed already at the front of the input
    /// (parseRequestHead gave Done and `used`), as next() would give it. Only
    /// at the start of a head; `parsed` is left empty.
    Step adopt(RequestHead& parsed, std::size_t used);
    /// The head of the last Head step.
    const RequestHead& head() const { return head_; }
    /// The answer to the pending upgrade request: true when protocols switched.
    void switched(bool yes);
    /// True between a request's head and the end of its body.
    bool inBody() const { return state_ == State::Length || state_ == State::Chunked; }
    /// True while the next bytes are (part of) a request head.
    bool atHead() const { return state_ == State::Head; }
    /// What was wrong with the input of the last Error step.
    const std::string& error() const { return error_; }

private:
    enum class State { Head, Length, Chunked, AwaitSwitch, Raw };
    void endOfMessage();
    Step headRead(std::size_t used);
    std::size_t headLimit_;
    State state_ = State::Head;
    RequestHead head_;
    std::uint64_t left_ = 0;
    ChunkedScanner chunks_;
    std::string error_;
};

/// A first-in first-out queue whose first N elements live inline: a
/// connection nearly always waits for one or two answers, so only a long
/// pipeline allocates (std::deque allocates twice as it is made).
template <class T, std::size_t N>
class SmallQueue {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_ + (more_.size() - moreHead_); }
    const T& front() const { return ring_[head_]; }
    void push_back(const T& v) {
        // Elements wait in more_ only while the ring is full, so order holds.
        if (size_ < N) {
            ring_[(head_ + size_) % N] = v;
            ++size_;
        } else {
            more_.push_back(v);
        }
    }
    void pop_front() {
        head_ = (head_ + 1) % N;
        --size_;
        if (moreHead_ < more_.size()) {
            ring_[(head_ + size_) % N] = more_[moreHead_++];
            ++size_;
            if (moreHead_ == more_.size()) {
                more_.clear();
                moreHead_ = 0;
            }
        }
    }
    void clear() {
        head_ = size_ = moreHead_ = 0;
        more_.clear();
    }

private:
    std::array<T, N> ring_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::vector<T> more_;
    std::size_t moreHead_ = 0;
};

/// Watches the agent's bytes to see where each response ends. It never
/// changes them; when it cannot follow them it stops following (lost()).
class ResponseTracker {
public:
    /// A request was forwarded; its answer is expected in order.
    void expect(std::string_view method, bool upgrade);
    /// Observes the next bytes of the response stream.
    void observe(std::string_view data);
    /// Final responses still missing for the forwarded requests.
    std::size_t outstanding() const { return pending_.size(); }
    /// Part of a response has been seen and not its end.
    bool midResponse() const { return state_ != State::Head || !headBuf_.empty(); }
    /// Every byte from here on is another protocol (101, or 2xx to CONNECT).
    bool switchedProtocols() const { return state_ == State::Raw; }
    /// The answer to the pending upgrade request arrived and did not switch.
    bool upgradeRefused() const { return upgradeRefused_; }
    void clearUpgradeRefused() { upgradeRefused_ = false; }
    /// The responses could not be followed (malformed, a body until close, or
    /// bytes without a request); outstanding() means nothing any more.
    bool lost() const { return state_ == State::Lost; }

private:
    enum class State { Head, Length, Chunked, UntilClose, Raw, Lost };
    struct Expect {
        bool head = false;
        bool connect = false;
        bool upgrade = false;
    };
    void headDone(unsigned status, bool chunked, std::optional<std::uint64_t> length);
    void finishResponse();
    // Reads a complete response head; false when it cannot be followed.
    bool readHead(std::string_view head);

    State state_ = State::Head;
    SmallQueue<Expect, 4> pending_;
    std::string headBuf_;
    std::uint64_t left_ = 0;
    ChunkedScanner chunks_;
    bool upgradeRefused_ = false;
};

}  // namespace halvarin::server
