#pragma once
// The inspector's private pieces: captured entries, the store with its ring
// and live-event broker, the JSON records, and the capture machinery.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "httpd/handler.h"
#include "httpd/header.h"
#include "inspect/inspector.h"

namespace halvarin::inspect {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr int kDefaultMaxRequests = 200;
constexpr std::int64_t kDefaultMaxBody = 1 << 20;
constexpr std::int64_t kMemBudget = 256LL << 20;
constexpr int kReplaySlots = 8;
constexpr std::size_t kSubscriberQueue = 64;

// ---- captured data

/// An immutable copy of one body.
struct capturedBody {
    std::string data;        ///< at most the limit
    std::int64_t size = 0;   ///< every byte that passed
    bool truncated = false;  ///< some bytes were not kept
    bool eof = false;        ///< the reader reached the end of the body
};

/// One captured exchange. Owned jointly by its exchange and the store; once
/// added, changed only under the store mutex.
struct entry {
    std::string id;
    std::string tunnel;
    std::string replayOf;
    WallClock::time_point start;
    Clock::time_point mono;  ///< start on the monotonic clock, for durations
    std::chrono::nanoseconds duration{0};
    std::string remoteAddr;
    std::string rawRemoteAddr;
    std::string method;
    std::string scheme;
    std::string host;
    std::string uri;
    std::string proto;
    httpd::Header reqHeader;
    capturedBody reqBody;
    bool reqIncomplete = false;
    int status = 0;
    httpd::Header respHeader;
    capturedBody respBody;
    bool replayable = false;
    std::string replayNote;
    bool hijacked = false;
    bool upgraded = false;
    bool open = false;
    std::string err;
    std::vector<std::string> edited;  ///< what an edited replay changed: "method", "target", "headers", "body"
    std::int64_t mem = 0;
};
using entryPtr = std::shared_ptr<entry>;

/// Accumulates one body while the exchange runs; thread-safe.
class capture {
public:
    explicit capture(std::int64_t max) : max_(max) {}
    void write(const char* p, std::size_t n);
    void setEOF();
    struct stateView {
        std::int64_t size;
        bool truncated;
        bool eof;
    };
    stateView state() const;
    capturedBody snapshot() const;
    /// The capture so far, handing its buffer over; for when nothing more is written.
    capturedBody take();
    std::int64_t max() const { return max_; }

private:
    mutable std::mutex mu_;
    std::int64_t max_;
    std::string buf_;
    std::int64_t size_ = 0;
    bool truncated_ = false;
    bool eof_ = false;
};

// ---- header helpers

/// s without leading and trailing spaces and tabs.
std::string_view trimBlank(std::string_view s);
/// s with ASCII letters in lower case.
std::string lowerASCII(std::string_view s);

/// The visitor: the first X-Forwarded-For element, else the peer address.
std::string clientAddr(const httpd::Request& r);
/// "http" or "https" from X-Forwarded-Proto, else from the connection.
std::string requestScheme(const httpd::Request& r);
/// The request target as received, or its path-and-query form for absolute targets.
std::string requestURI(const httpd::Request& r);
/// Upgrade is set and Connection holds "upgrade".
bool isUpgrade(const httpd::Header& h);
/// Responses with this status may carry a body.
bool bodyAllowed(int status);
/// The type the WHATWG MIME-sniffing rules give the first bytes of a body.
std::string_view sniffContentType(std::string_view data);

// ---- JSON records

/// The list record of one entry.
struct Summary {
    std::string ID, Tunnel, ReplayOf;
    WallClock::time_point Time;
    double DurationMS = 0;
    std::string RemoteAddr, Method, Scheme, Host, URL;
    int Status = 0;
    std::string StatusText;
    std::int64_t RequestSize = 0, ResponseSize = 0;
    std::string ContentType;
    bool Replayable = false;
    std::string ReplayNote;
    bool Hijacked = false, Upgraded = false, Open = false;
    std::string Error;
    std::vector<std::string> Edited;
};

/// How one body is presented.
struct BodyView {
    std::int64_t Size = 0;
    std::int64_t Captured = 0;
    bool Truncated = false;
    bool Incomplete = false;
    std::string ContentType, Encoding;
    bool Decoded = false;
    std::string DecodeError;
    std::string Kind;
    std::string Text;
    std::string PreviewBase64;
    std::int64_t DisplaySize = 0;
};

/// The full record of one entry.
struct Detail {
    Summary S;
    std::string Proto;
    httpd::Header RequestHeaders;
    BodyView RequestBody;
    httpd::Header ResponseHeaders;
    BodyView ResponseBody;
};

/// What handleGet copies under the store mutex.
struct detailSource {
    Summary summary;
    std::string proto;
    httpd::Header reqHeader, respHeader;
    capturedBody reqBody, respBody;
    bool reqIncomplete = false;
};

/// Compact JSON writing with <, > and & escaped and invalid UTF-8 replaced.
class jsonOut {
public:
    void raw(std::string_view s) { out_.append(s); }
    void str(std::string_view s);
    void key(std::string_view k);
    void num(std::int64_t v);
    void num(double v);
    void boolean(bool v) { out_.append(v ? "true" : "false"); }
    void headerMap(const httpd::Header& h);
    void value(const boost::json::value& v);
    void summaryFields(const Summary& s);
    void summary(const Summary& s);
    void bodyView(const BodyView& b);
    void detail(const Detail& d);
    std::string& text() { return out_; }

private:
    void sep();
    std::string out_;
    bool first_ = true;
};

/// The JSON text of a summary.
std::string summaryJSON(const Summary& s);
/// The "time" text: RFC 3339 with fractional seconds and the local offset.
std::string formatTime(WallClock::time_point t);

/// Decodes gzip data (concatenated members too), at most limit bytes.
struct gunzipResult {
    std::string out;
    bool capped = false;
    std::string err;  ///< empty on a clean end
    bool headerErr = false;
};
gunzipResult gunzipBounded(std::string_view data, std::int64_t limit);
/// The bytes as text, dropping a character cut at the end when partial.
std::optional<std::string_view> textual(std::string_view b, bool partial);
/// 1536 → "1.5 KiB".
std::string humanBytes(std::int64_t n);
/// Standard padded base64.
std::string encodeBase64(std::string_view data);
/// A server-sent-event frame.
std::string sseFrame(std::string_view name, std::string_view payload);

// ---- live events

/// One live-event listener: a bounded queue of whole messages.
class subscriber {
public:
    virtual ~subscriber() = default;
    /// Offers a message without waiting; false when the queue is full.
    virtual bool offer(const std::string& msg) = 0;
    /// Set when a message was lost; the stream clears it.
    std::atomic<bool> dropped{false};
};

/// Fans messages out to the subscribers; never blocks.
class broker {
public:
    void subscribe(const std::shared_ptr<subscriber>& s);
    void unsubscribe(const std::shared_ptr<subscriber>& s);
    void publish(const std::string& msg);
    bool hasSubscribers();

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<subscriber>> subs_;
};

/// The ring of stored entries.
struct ring {
    std::vector<entryPtr> slots;
    int head = 0;
    int n = 0;
    std::int64_t bytes = 0;
};

/// The memory estimate of an entry.
std::int64_t memSize(const entry& e);

// ---- secret headers

/// The headers whose values are shown masked: a fixed set, names ending in
/// one of the fixed suffixes, and names added by the user (lower case).
struct secretRule {
    std::vector<std::string> extra;
    bool secret(std::string_view name) const;
    /// The fixed mask with the value's length in bytes.
    static std::string mask(std::string_view value);
};
const std::vector<std::string>& defaultSecretHeaders();
const std::vector<std::string>& secretSuffixes();

/// The pairs of a raw query string, percent-decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
/// The page's filter rule: every blank-separated token must match.
bool filterMatches(const Summary& s, std::string_view filter);

// ---- the inspector's state

struct Inspector::Impl : std::enable_shared_from_this<Inspector::Impl> {
    std::string addrCfg;
    int maxRequests = kDefaultMaxRequests;
    std::int64_t maxBody = kDefaultMaxBody;
    base::Logger log;
    TunnelsFunc tunnelsFunc;
    std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
    std::chrono::nanoseconds drainTimeout = std::chrono::seconds(3);
    std::int64_t memBudget = kMemBudget;

    mutable std::mutex mu;  // the store mutex: ring, byID, handlers
    ring ring_;
    std::unordered_map<std::string, entryPtr> byID;
    std::unordered_map<std::string, httpd::Handler> handlers;
    broker events;
    secretRule secrets;  // under mu
    std::atomic<int> replaysRunning{0};
    httpd::Handler handler;

    mutable std::mutex startMu;
    bool started = false;
    std::string boundAddr;
    std::atomic<bool> publicBind{false};
    std::promise<void> donePromise;
    std::shared_future<void> done;

    // The server's own loop and thread.
    std::unique_ptr<asio::io_context> io;
    std::thread thread;
    std::function<void()> forceStop;  // closes the server at once (Inspector destruction)
    // Tests: runs on the server's loop when serving ends, before the shutdown
    // (a failure there must still close the server and complete Done).
    std::function<void()> servingEnds;

    // The executor the forwarding handlers run on (the agent's), learnt from
    // live traffic; replays run there. Cleared when that loop goes away.
    std::mutex exMu;
    std::optional<asio::any_io_executor> agentEx;

    // Random bytes for ids, drawn from the cryptographic source in batches (under mu).
    std::vector<unsigned char> idPool;
    std::size_t idPoolUsed = 0;

    // Store operations; each takes mu.
    std::string newID();
    std::string newIDLocked();
    void add(const entryPtr& e);
    void update(const entryPtr& e, const std::function<void(entry&)>& mutation);
    void clearAll();
    void enforceBudgetLocked();
    void broadcastLocked(std::string_view name, const entry& e);
    /// The stored entries, newest first (call with mu held).
    std::vector<entryPtr> listLocked() const;
    Summary summary(const entry& e) const;
    Detail detail(const detailSource& src) const;
    BodyView bodyView(const capturedBody& b, const httpd::Header& h, bool hint) const;

    /// Remembers the executor live traffic runs on.
    void noteExecutor(const asio::any_io_executor& ex);

    void buildRoutes();
};

// ---- capture

/// Ties one request together while it runs.
struct exchange;

/// Sets up the capture of one exchange; drain enables the request-body drain.
std::shared_ptr<exchange> begin(Inspector::Impl& i, const std::string& tunnel, httpd::ResponseWriter& w,
                                httpd::Request& r, const std::string& replayOf, bool drain);
/// Runs next on the exchange and records the outcome; an abnormal end is
/// recorded and then rethrown.
asio::awaitable<void> run(std::shared_ptr<exchange> x, const httpd::Handler& next);
/// Records what an edited replay changed (before run).
void setEdited(exchange& x, std::vector<std::string> edited);
/// The id of the exchange's entry.
const std::string& exchangeID(const exchange& x);

// ---- replay

/// The request replay would send for an entry's values (exposed for tests).
struct replaySource {
    std::string id, tunnel, method, host, uri, rawRemoteAddr;
    httpd::Header reqHeader;
    std::string body;
    bool replayable = false;
    std::string replayNote;
    std::vector<std::string> edited;  ///< what the user changed before this replay
};
/// A request rebuilt from src; body and header storage live in holder.
struct replayRequest {
    httpd::Request req;
    std::unique_ptr<httpd::Body> body;
};
base::Result<std::unique_ptr<replayRequest>> buildReplayRequest(base::Context ctx, const replaySource& src);
/// Applies the changes of an edited replay (a JSON object with optional
/// "method", "target", "headers" as [name, value] pairs, and "body" as text
/// or "body_base64") to src and records what differs; the error text is the
/// reason to refuse them (400, or 413 when the body is over maxBody).
struct editError {
    int status = 0;
    std::string msg;
};
std::optional<editError> applyEdits(replaySource& src, std::string_view json, std::int64_t maxBody);
asio::awaitable<void> handleReplay(std::shared_ptr<Inspector::Impl> i, httpd::ResponseWriter& w, httpd::Request& r);
/// GET /api/requests.har: the stored entries (optionally by ids or filter) as a HAR 1.2 log.
asio::awaitable<void> handleHAR(std::shared_ptr<Inspector::Impl> i, httpd::ResponseWriter& w, httpd::Request& r);
/// GET /api/settings: what the page needs to know of the inspector's settings.
asio::awaitable<void> handleSettings(std::shared_ptr<Inspector::Impl> i, httpd::ResponseWriter& w, httpd::Request& r);

/// Writes a JSON answer with the common headers.
asio::awaitable<void> writeJSON(httpd::ResponseWriter& w, int status, std::string body);
asio::awaitable<void> writeError(httpd::ResponseWriter& w, int status, std::string_view msg);

}  // namespace halvarin::inspect
