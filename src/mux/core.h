#pragma once
// The multiplexer's protocol core. It does no I/O, starts no tasks and reads
// no clock: it takes received bytes, hands out batches of frames to write,
// keeps every stream's state, windows, buffer and deadlines, runs the
// session's timers when told the time, and reports operations that finish
// later through CoreEvents. The caller serialises every call (the Asio
// adapter holds one mutex around it); CoreEvents are called synchronously and
// must not call back into the core.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mux/settings.h"
#include "mux/frame.h"

namespace halvarin::mux {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
/// A deadline that never passes.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

/// The states of one stream on one side.
enum class StreamState : std::uint8_t { Init, SYNSent, SYNReceived, Established, LocalClose, RemoteClose, Closed, Reset };
/// "init", "syn-sent", ... for logs and test output.
std::string_view stateName(StreamState s);

/// Up to 16 non-empty buffers of one read or write (further buffers are left
/// for the caller's next call, as a short read or write).
template <class Buffer>
struct BufList {
    static constexpr std::size_t kMax = 16;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    void push(Buffer b) {
        if (b.size() != 0 && count < kMax) items[count++] = b;
    }
    std::size_t bytes() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) n += items[i].size();
        return n;
    }
    /// Keeps only the first n bytes.
    void truncate(std::size_t n) {
        std::size_t i = 0;
        for (; i < count && n > 0; ++i) {
            if (items[i].size() > n) items[i] = Buffer(items[i].data(), n);
            n -= items[i].size();
        }
        count = i;
    }
    template <class Seq>
    static BufList from(const Seq& seq) {
        BufList out;
        for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
            if (out.count == kMax) break;
            out.push(Buffer(*it));
        }
        return out;
    }
};
using ReadBuffers = BufList<boost::asio::mutable_buffer>;
using WriteBuffers = BufList<boost::asio::const_buffer>;

/// Buffer lists for parked operations, kept for reuse: a stream holds one only
/// while an operation with buffers waits, and taking one allocates only when
/// more operations wait at once than ever before (up to kKeep lists are kept).
template <class List>
class ListPool {
public:
    static constexpr std::size_t kKeep = 64;

    std::unique_ptr<List> take(const List& from) {
        std::unique_ptr<List> p;
        if (spare_.empty()) {
            p = std::make_unique<List>();
        } else {
            p = std::move(spare_.back());
            spare_.pop_back();
        }
        p->count = from.count;
        std::copy_n(from.items.begin(), from.count, p->items.begin());
        return p;
    }
    void give(std::unique_ptr<List>& p) {
        if (p && spare_.size() < kKeep) spare_.push_back(std::move(p));
        p.reset();
    }

private:
    std::vector<std::unique_ptr<List>> spare_;
};

/// A block a stream's receive buffer gave back when it was read empty, kept
/// for the next buffer that fills: bulk data through a reader that waits for
/// it first and then takes it from the buffer would otherwise allocate and
/// free a block (and move the heap's end) per frame. At most one block, of
/// at most kMax bytes, per session; it is dropped when a timer run finds it
/// unused since the one before, so an idle session does not keep it.
struct RecvSpare {
    static constexpr std::size_t kMax = 256 * 1024;
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    bool used = false;
};

/// Identifies a pending open, accept or ping; chosen by the caller.
using OpId = std::uint64_t;

/// Result of a read or write.
struct IoResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};
/// Result of an open or accept: the new stream's id.
struct OpenResult {
    boost::system::error_code ec;
    std::uint32_t id = 0;
};

/// What the core reports; called synchronously from inside core calls.
class CoreEvents {
public:
    virtual ~CoreEvents() = default;
    /// A parked read or write of stream `id` has finished. A write whose frame was
    /// being written is reported even after release(), once its buffers are free.
    virtual void readDone(std::uint32_t id, IoResult r) = 0;
    virtual void writeDone(std::uint32_t id, IoResult r) = 0;
    /// A parked open or accept has finished; on success the stream is the caller's
    /// until it calls release().
    virtual void openDone(OpId op, OpenResult r) = 0;
    virtual void acceptDone(OpId op, OpenResult r) = 0;
    /// A ping has been answered (rtt) or has failed.
    virtual void pingDone(OpId op, boost::system::error_code ec, std::chrono::nanoseconds rtt) = 0;
    /// There is output to take (takeBatch).
    virtual void outputReady() = 0;
    /// The earliest timer is now `next`, earlier than before; call tick() then.
    virtual void timerChanged(TimePoint next) = 0;
    /// The session has ended; called once.
    virtual void sessionEnded(boost::system::error_code reason) = 0;
    /// A stream the peer opened was refused with RST because the backlog was full.
    virtual void backlogExceeded(std::uint32_t id) { (void)id; }
};

/// Frames to hand to the byte stream: `buffers` split into write calls of
/// `writes[i]` buffers each. Valid until batchDone().
struct OutBatch {
    std::vector<boost::asio::const_buffer> buffers;
    std::vector<std::size_t> writes;
    std::size_t bytes = 0;
};

/// Per-stream figures, for tests and diagnostics.
struct StreamInfo {
    StreamState state = StreamState::Init;
    std::uint32_t recvWindow = 0;
    std::uint64_t sendWindow = 0;
    std::size_t buffered = 0;
};

/// The protocol engine of one session (both roles).
class Core {
public:
    Core(Role role, const Settings& cfg, CoreEvents& events, TimePoint now);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- input ----
    /// Consumes received bytes (any split of frames). Stops at the end of the session.
    void receive(std::span<const std::uint8_t> bytes, TimePoint now);
    /// False while too many answers to the peer wait to be sent (or after the end):
    /// the caller pauses reading until output has drained.
    bool wantsInput() const;
    /// The byte stream failed or ended: the session ends with `ec`.
    void transportFailed(boost::system::error_code ec);

    // ---- output ----
    bool hasOutput() const { return !out_.empty(); }
    /// The next frames to write, or null when there are none. One batch at a time.
    const OutBatch* takeBatch(TimePoint now);
    /// The batch has been written (or failed with ec).
    void batchDone(boost::system::error_code ec, TimePoint now);

    // ---- time ----
    /// When tick() must next be called; kNoDeadline when never.
    TimePoint nextTimer() const;
    /// Runs the timers due at `now`.
    void tick(TimePoint now);

    // ---- session operations ----
    /// Opens a stream now, or parks until the peer has acknowledged enough earlier
    /// opens (then openDone).
    std::optional<OpenResult> startOpen(OpId op, TimePoint now);
    /// Takes the next stream from the backlog, or parks until one arrives (acceptDone).
    std::optional<OpenResult> startAccept(OpId op, TimePoint now);
    /// Sends a ping; pingDone reports the answer. Returns an error when it cannot start.
    boost::system::error_code startPing(OpId op, TimePoint now);
    /// Withdraws a parked open, accept or ping; true when it was still parked.
    bool cancelOp(OpId op);
    /// Sends go away (normal): further incoming streams are refused with RST.
    void goAway();
    /// Ends the session now (local close) with `reason`.
    void shutdown(boost::system::error_code reason);
    bool ended() const { return ended_; }
    boost::system::error_code endReason() const { return endReason_; }
    /// Streams the protocol still tracks (not closed or reset).
    std::size_t numStreams() const;

    // ---- stream operations (id of an opened or accepted, not yet released stream) ----
    /// Reads buffered bytes at once, or parks (readDone). One read per stream at a time.
    std::optional<IoResult> startRead(std::uint32_t id, const ReadBuffers& bufs, TimePoint now);
    /// Like startRead, but takes no bytes: completes (n = 0) once a read would not park.
    std::optional<IoResult> startWaitRead(std::uint32_t id, TimePoint now);
    /// Queues one data frame of up to the send window, or parks (writeDone). The frame
    /// references the caller's buffers until writeDone.
    std::optional<IoResult> startWrite(std::uint32_t id, const WriteBuffers& bufs, TimePoint now);
    /// Withdraws a parked read or a write that has not reached the byte stream yet.
    bool cancelRead(std::uint32_t id);
    bool cancelWrite(std::uint32_t id);
    /// Deadlines; kNoDeadline clears. After abortStream they fail with closed_connection.
    boost::system::error_code setReadDeadline(std::uint32_t id, TimePoint t, TimePoint now);
    boost::system::error_code setWriteDeadline(std::uint32_t id, TimePoint t, TimePoint now);
    /// Half-closes our direction (FIN).
    void closeStream(std::uint32_t id, TimePoint now);
    /// Aborts the stream with RST.
    void resetStream(std::uint32_t id);
    /// Moves both deadlines into the past for good, then closeStream.
    void abortStream(std::uint32_t id, TimePoint now);
    /// The caller drops the stream. Parked operations are dropped without a report,
    /// except a write already handed to the byte stream (reported at batchDone). A
    /// stream not yet closed is closed (FIN), or reset (RST) when unread data is lost.
    void release(std::uint32_t id, TimePoint now);
    std::optional<StreamInfo> info(std::uint32_t id) const;

private:
    struct StreamRec;
    enum class TimerKind : std::uint8_t { KeepAlive, Ping, Open, Close, Read, Write };
    struct TimerKey {
        TimerKind kind;
        std::uint32_t id;
    };
    using TimerMap = std::multimap<TimePoint, TimerKey>;
    using TimerSlot = std::optional<TimerMap::iterator>;
    enum class OutKind : std::uint8_t { Control, Response, WindowUpdate, Data, Ping, GoAway };
    struct OutEntry {
        OutKind kind;
        std::uint32_t id;
        HeaderBytes hdr;
    };
    struct PingRec {
        OpId op = 0;
        bool keepAlive = false;
        bool sent = false;
        TimePoint sentAt{};
        TimerSlot timer;
    };
    static constexpr std::size_t kMaxBatchFrames = 64;
    static constexpr std::size_t kMaxBatchBytes = 256 * 1024;

    StreamRec* find(std::uint32_t id) const;
    StreamRec* live(std::uint32_t id) const;
    void arm(TimerSlot& slot, TimePoint at, TimerKey key);
    void disarm(TimerSlot& slot);
    void retireTimer(TimerMap::iterator it);
    StreamRec& newStream(std::uint32_t id);
    void endRead(StreamRec& s);
    void endWrite(StreamRec& s);
    void push(OutKind kind, std::uint32_t id, HeaderBytes hdr);
    void sweep();

    void handleFrame(const FrameHeader& h);
    void handleStreamFrame(const FrameHeader& h);
    bool incomingStream(std::uint32_t id);
    void processFlags(StreamRec& s, std::uint16_t flags);
    void handlePing(const FrameHeader& h);
    void handleGoAway(const FrameHeader& h);
    void deliver(std::uint32_t id, const std::uint8_t* p, std::size_t n);
    void protocolError(boost::system::error_code ec);
    void end(boost::system::error_code reason);

    std::uint32_t grantFor(const StreamRec& s) const;
    void maybeWindowUpdate(StreamRec& s);
    std::optional<IoResult> evalRead(StreamRec& s, const ReadBuffers& bufs);
    void wakeReader(StreamRec& s);
    std::optional<boost::system::error_code> advanceWrite(StreamRec& s);
    void failWrite(StreamRec& s, boost::system::error_code ec, bool report);
    void serveQueueWaiters();
    void onReset(StreamRec& s);
    void closeLocal(StreamRec& s);  // FIN without sweeping, so `s` stays valid for the caller
    void detach(StreamRec& s);
    void releaseOpenSlot(StreamRec& s);
    OpenResult openNow();
    OpenResult acceptNow();
    void serveOpenWaiters();
    void serveAcceptWaiters();
    void queuePing(OpId op, bool keepAlive);
    void finishPing(std::uint32_t pingID, boost::system::error_code ec, std::chrono::nanoseconds rtt);

    Role role_;
    Settings cfg_;
    CoreEvents& events_;

    using StreamMap = std::unordered_map<std::uint32_t, std::unique_ptr<StreamRec>>;
    StreamMap streams_;
    // Records of finished streams, kept with their map nodes for the next ones.
    std::vector<StreamMap::node_type> spareStreams_;
    static constexpr std::size_t kSpareStreams = 64;
    std::deque<std::uint32_t> backlog_;
    std::vector<std::uint32_t> dead_;
    std::uint32_t nextID_;
    TimePoint now_;  // the latest time a caller gave
    std::uint32_t pendingOpens_ = 0;
    std::deque<OpId> openWaiters_;
    std::deque<OpId> acceptWaiters_;

    std::unordered_map<std::uint32_t, PingRec> pings_;
    std::uint32_t pingCounter_ = 0;
    TimerSlot keepAliveTimer_;

    TimerMap timers_;
    // Timer nodes kept for the next arm: deadlines are re-armed on every write.
    std::vector<TimerMap::node_type> spareTimers_;
    static constexpr std::size_t kSpareTimers = 64;
    ListPool<ReadBuffers> readLists_;
    ListPool<WriteBuffers> writeLists_;
    RecvSpare recvSpare_;

    std::deque<OutEntry> out_;
    std::size_t dataQueued_ = 0;
    std::size_t responsesQueued_ = 0;
    std::deque<std::uint32_t> queueWaiters_;
    OutBatch batch_;
    std::array<HeaderBytes, kMaxBatchFrames> batchHdrs_{};
    std::vector<std::uint32_t> batchWrites_;
    bool batchInFlight_ = false;

    HeaderBytes hdrBuf_{};
    std::size_t hdrHave_ = 0;
    std::uint32_t bodyLeft_ = 0;
    std::uint32_t bodyID_ = 0;

    bool ended_ = false;
    boost::system::error_code endReason_;
    bool localGoAway_ = false;
    bool remoteGoAway_ = false;
    bool goAwayQueued_ = false;
};

}  // namespace halvarin::mux
