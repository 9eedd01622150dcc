/*
 * Runs one multiplexer session as a state machine with no I/O of its own: receive() parses
 * incoming bytes into frame headers and bodies, and the handlers update per-stream records kept in
 * streams_. Outgoing frames queue in out_, and the transport drains them one batch at a time
 * through takeBatch() and batchDone(). Every deadline is an entry in the time-ordered timers_ map,
 * and tick() fires the due ones. Each entry point stores the caller's now in now_. Operations that
 * cannot finish at once return nullopt and complete later through a CoreEvents callback. After
 * most entry points, sweep() frees records that were queued in dead_ and are no longer needed.
 */
#include "mux/core.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "mux/errors.h"

namespace halvarin::mux {

namespace {

using boost::system::error_code;

/// A ring buffer that grows on demand and gives its memory back as soon as it
/// has been read empty (to the session's spare block, see RecvSpare): most
/// bytes go straight into a waiting reader's buffers, so an idle stream holds
/// none.
class RecvBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Grows first so that cap_ is nonzero, then copies in at most two pieces around the wrap
    // point. Example: with cap 8, head 6, size 1 and n 3, tail is 7, one byte goes at index 7 and
    // two at index 0. The early return for n 0 keeps an empty buffer from computing a modulo by a
    // zero cap_.
    void append(const std::uint8_t* p, std::size_t n, RecvSpare& spare) {
        if (n == 0) return;
        if (size_ + n > cap_) grow(size_ + n, spare);
        std::size_t tail = (head_ + size_) % cap_;
        std::size_t first = std::min(n, cap_ - tail);
        std::memcpy(data_.get() + tail, p, first);
        std::memcpy(data_.get(), p + first, n - first);
        size_ += n;
    }

    // Fills the scatter buffers in order, each chunk bounded by the contiguous run up to the
    // ring's end. Example: with cap 8, head 6, size 5 and one 10-byte buffer, it copies 2 bytes,
    // then 3 from index 0. An empty buffer list copies nothing and leaves the data in place. A
    // buffer read empty gives up its memory.
    std::size_t readInto(const ReadBuffers& bufs, RecvSpare& spare) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < bufs.count && size_ > 0; ++i) {
            auto* dst = static_cast<std::uint8_t*>(bufs.items[i].data());
            std::size_t want = bufs.items[i].size();
            while (want > 0 && size_ > 0) {
                std::size_t chunk = std::min({want, size_, cap_ - head_});
                std::memcpy(dst, data_.get() + head_, chunk);
                head_ = (head_ + chunk) % cap_;
                size_ -= chunk;
                dst += chunk;
                want -= chunk;
                total += chunk;
            }
        }
        if (size_ == 0) giveBack(spare);
        return total;
    }

    void clear() {
        data_.reset();
        cap_ = head_ = size_ = 0;
    }

private:
    // Empty again: the block becomes the spare when it is the larger one.
    void giveBack(RecvSpare& spare) {
        // Only blocks no larger than RecvSpare::kMax, and larger than the spare already held,
        // replace it. Moving into spare.data frees the previous spare block.
        if (data_ && cap_ <= RecvSpare::kMax && cap_ > spare.cap) {
            spare.data = std::move(data_);
            spare.cap = cap_;
        }
        clear();
    }

    void grow(std::size_t need, RecvSpare& spare) {
        // An empty buffer adopts the spare whole when it fits. Setting used tells tick() that the
        // spare was wanted since the last tick.
        if (cap_ == 0 && spare.cap >= need) {
            data_ = std::move(spare.data);
            cap_ = spare.cap;
            spare.cap = 0;
            spare.used = true;
            head_ = 0;
            return;
        }
        // A first buffer is just big enough: held briefly between a frame and
        // its read, a small one comes from the allocator's fast bins.
        std::size_t ncap = cap_ == 0 ? need : std::max<std::size_t>({need, cap_ * 2, 4096});
        // Growth doubles, with a floor of 4096 and never less than need. Example: cap 1000 and
        // need 1500 give 4096. Existing bytes are copied so they start at index 0, in read order.
        auto nd = std::make_unique_for_overwrite<std::uint8_t[]>(ncap);
        std::size_t first = std::min(size_, cap_ - head_);
        if (size_ > 0) {
            std::memcpy(nd.get(), data_.get() + head_, first);
            std::memcpy(nd.get() + first, data_.get(), size_ - first);
        }
        data_ = std::move(nd);
        cap_ = ncap;
        head_ = 0;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t cap_ = 0, head_ = 0, size_ = 0;
};

// Copies up to n bytes across the buffers in order and returns the count copied, which falls short
// of n when the buffers are smaller. deliver() keeps the rest in the ring.
std::size_t copyTo(const ReadBuffers& bufs, const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < bufs.count && done < n; ++i) {
        std::size_t k = std::min(bufs.items[i].size(), n - done);
        std::memcpy(bufs.items[i].data(), p + done, k);
        done += k;
    }
    return done;
}

error_code err(Errc e) { return make_error_code(e); }

}  // namespace

std::string_view stateName(StreamState s) {
    switch (s) {
        case StreamState::Init: return "init";
        case StreamState::SYNSent: return "syn-sent";
        case StreamState::SYNReceived: return "syn-received";
        case StreamState::Established: return "established";
        case StreamState::LocalClose: return "local-close";
        case StreamState::RemoteClose: return "remote-close";
        case StreamState::Closed: return "closed";
        case StreamState::Reset: return "reset";
    }
    // Reached only for a value outside the enumerated states.
    return "?";
}

struct Core::StreamRec {
    // Write progress: Idle has no write; Waiting needs send window or send queue room; Queued has
    // a Data entry in out_; InFlight has its buffers inside the batch the transport is writing.
    enum class W : std::uint8_t { Idle, Waiting, Queued, InFlight };

    std::uint32_t id = 0;
    StreamState state = StreamState::Init;
    bool ackPending = false;     // the peer's SYN still needs our ACK (waiting in the backlog)
    bool inBacklog = false;
    bool holdsOpenSlot = false;  // our SYN is not acknowledged yet
    bool detached = false;       // the protocol is done with it (closed both ways, or reset)
    bool released = false;       // no caller holds it (dropped, or never handed out)
    bool aborted = false;
    // An OutKind::WindowUpdate entry for this stream is already in out_, so at most one is queued
    // at a time.
    bool wuQueued = false;
    // A read or a wait is parked; rbufs tells which.
    bool reading = false;
    // The id sits in queueWaiters_ waiting for send queue room.
    bool inQueueWaiters = false;
    W w = W::Idle;
    // Bytes the peer may still send under the credit we have granted it; each data frame subtracts
    // its length.
    std::uint32_t recvWindow = kInitialStreamWindow;
    std::uint32_t incoming = 0;  // announced data bytes that have not arrived yet
    // Grows by the length of every window update from the peer, so it is kept 64 bits wide.
    std::uint64_t sendWindow = kInitialStreamWindow;
    RecvBuffer buf;
    TimePoint readDeadline = kNoDeadline;
    TimePoint writeDeadline = kNoDeadline;
    // The connection write timeout for the current write, started the first time the write has
    // window to go out.
    TimePoint writeTimeoutAt = kNoDeadline;
    std::unique_ptr<ReadBuffers> rbufs;   // a parked read's buffers; none for a wait
    std::unique_ptr<WriteBuffers> wbufs;  // the current write's buffers
    // Length of the Data frame built for the current write, which writeDone reports on success.
    std::size_t wlen = 0;
    TimerSlot openTimer, closeTimer, readTimer, writeTimer;

    bool remoteFinished() const { return state == StreamState::RemoteClose || state == StreamState::Closed; }
    bool localFinished() const { return state == StreamState::LocalClose || state == StreamState::Closed; }
};

Core::Core(Role role, const Settings& cfg, CoreEvents& events, TimePoint now)
    : role_(role), cfg_(cfg), events_(events), nextID_(role == Role::Client ? 1 : 2), now_(now) {
    // Each frame takes one header buffer plus at most WriteBuffers::kMax body buffers, so filling
    // a batch in takeBatch does not reallocate.
    batch_.buffers.reserve(kMaxBatchFrames * (WriteBuffers::kMax + 1));
    spareTimers_.reserve(kSpareTimers);
    // Armed without telling the listener, which may not be fully built yet; it
    // reads nextTimer() when it starts.
    if (cfg_.enableKeepAlive && cfg_.keepAliveInterval.count() > 0) {
        keepAliveTimer_ = timers_.emplace(now + cfg_.keepAliveInterval, TimerKey{TimerKind::KeepAlive, 0});
    }
}

Core::~Core() = default;

// ---------------------------------------------------------------- helpers

Core::StreamRec* Core::find(std::uint32_t id) const {
    // Also returns detached records, which still take late body bytes, timers and caller calls.
    // live() is the variant for protocol state changes.
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

Core::StreamRec* Core::live(std::uint32_t id) const {
    StreamRec* s = find(id);
    return s && !s->detached ? s : nullptr;
}

// A slot holds at most one timer, so the old one is dropped first. Nothing is armed without a
// deadline or after end(). Retired nodes are reused before allocating. The listener hears of the
// change only when the new entry sorts first, because only then does nextTimer() move earlier.
void Core::arm(TimerSlot& slot, TimePoint at, TimerKey key) {
    disarm(slot);
    if (at == kNoDeadline || ended_) return;
    TimerMap::iterator it;
    if (spareTimers_.empty()) {
        it = timers_.emplace(at, key);
    } else {
        TimerMap::node_type node = std::move(spareTimers_.back());
        spareTimers_.pop_back();
        node.key() = at;
        node.mapped() = key;
        it = timers_.insert(std::move(node));
    }
    slot = it;
    if (it == timers_.begin()) events_.timerChanged(at);
}

void Core::disarm(TimerSlot& slot) {
    if (slot) {
        retireTimer(*slot);
        slot.reset();
    }
}

// Up to kSpareTimers extracted nodes are kept for arm() to reuse; beyond that the node is erased.
void Core::retireTimer(TimerMap::iterator it) {
    if (spareTimers_.size() < kSpareTimers) {
        spareTimers_.push_back(timers_.extract(it));
    } else {
        timers_.erase(it);
    }
}

namespace {
// An empty buffer list: a parked wait has no rbufs, and evaluating it against this completes with
// 0 bytes once data is buffered.
const ReadBuffers kNoBuffers{};
}  // namespace

void Core::endRead(StreamRec& s) {
    s.reading = false;
    disarm(s.readTimer);
    readLists_.give(s.rbufs);
}

void Core::endWrite(StreamRec& s) {
    s.w = StreamRec::W::Idle;
    s.wlen = 0;
    writeLists_.give(s.wbufs);
}

// Data and Response entries are counted on their own: dataQueued_ limits new data frames in
// advanceWrite(), and responsesQueued_ stops input in wantsInput().
void Core::push(OutKind kind, std::uint32_t id, HeaderBytes hdr) {
    out_.push_back(OutEntry{kind, id, hdr});
    if (kind == OutKind::Data) ++dataQueued_;
    if (kind == OutKind::Response) ++responsesQueued_;
    events_.outputReady();
}

std::uint32_t Core::grantFor(const StreamRec& s) const {
    // Credit that can still be granted: the maximum window less the bytes buffered, the announced
    // bytes still in transit, and the credit the peer holds now. Example: max 262144, buffered
    // 1000, incoming 0, recvWindow 200000 gives 61144. A negative result is clamped to 0.
    std::int64_t g = std::int64_t(cfg_.maxStreamWindowSize) - std::int64_t(s.buf.size()) - std::int64_t(s.incoming) -
                     std::int64_t(s.recvWindow);
    return g > 0 ? static_cast<std::uint32_t>(g) : 0;
}

// A record is freed only when no caller holds it and it is detached or the session ended. An
// InFlight write keeps it alive because its buffers are still inside the transport's batch;
// batchDone() queues it in dead_ again. Duplicate or stale ids miss in find() and are skipped.
void Core::sweep() {
    for (std::uint32_t id : dead_) {
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        StreamRec& s = *it->second;
        if (!s.released || !(s.detached || ended_) || s.w == StreamRec::W::InFlight) continue;
        disarm(s.openTimer);
        disarm(s.closeTimer);
        disarm(s.readTimer);
        disarm(s.writeTimer);
        if (spareStreams_.size() < kSpareStreams) {
            spareStreams_.push_back(streams_.extract(it));
        } else {
            streams_.erase(it);
        }
    }
    dead_.clear();
}

// Callers pass an id that is not in streams_. A reused node is reset to a default record, which
// also frees its receive buffer.
Core::StreamRec& Core::newStream(std::uint32_t id) {
    StreamRec* s = nullptr;
    if (spareStreams_.empty()) {
        s = streams_.emplace(id, std::make_unique<StreamRec>()).first->second.get();
    } else {
        StreamMap::node_type node = std::move(spareStreams_.back());
        spareStreams_.pop_back();
        node.key() = id;
        *node.mapped() = StreamRec{};
        s = streams_.insert(std::move(node)).position->second.get();
    }
    s->id = id;
    return *s;
}

// ---------------------------------------------------------------- input

void Core::receive(std::span<const std::uint8_t> in, TimePoint now) {
    // Parsing state survives across calls, so input may split anywhere: bodyLeft_ counts body
    // bytes still to pass, and hdrHave_ counts header bytes gathered. A bodyID_ of 0 means the
    // body is read and thrown away. Parsing stops as soon as the session ends.
    now_ = now;
    std::size_t i = 0;
    while (i < in.size() && !ended_) {
        if (bodyLeft_ > 0) {
            std::size_t n = std::min<std::size_t>(bodyLeft_, in.size() - i);
            if (bodyID_ != 0) deliver(bodyID_, in.data() + i, n);
            bodyLeft_ -= static_cast<std::uint32_t>(n);
            i += n;
            continue;
        }
        std::size_t n = std::min(kHeaderSize - hdrHave_, in.size() - i);
        std::memcpy(hdrBuf_.data() + hdrHave_, in.data() + i, n);
        hdrHave_ += n;
        i += n;
        if (hdrHave_ < kHeaderSize) break;
        hdrHave_ = 0;
        handleFrame(FrameHeader::decode(hdrBuf_.data()));
    }
    sweep();
}

// Stops reading while too many pongs and refusals wait to go out, so a peer that sends faster than
// the link can carry cannot make this queue grow without bound.
bool Core::wantsInput() const { return !ended_ && responsesQueued_ < cfg_.sendQueueCapacity; }

void Core::transportFailed(error_code ec) {
    // A transport failure without an error code still ends the session, as session_shutdown.
    end(ec ? ec : err(Errc::session_shutdown));
    sweep();
}

void Core::handleFrame(const FrameHeader& h) {
    // The version is checked before the type, and any type outside the four known ones is a
    // protocol error.
    if (h.version != kProtoVersion) return protocolError(err(Errc::invalid_version));
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::Data:
        case FrameType::WindowUpdate: return handleStreamFrame(h);
        case FrameType::Ping: return handlePing(h);
        case FrameType::GoAway: return handleGoAway(h);
    }
    protocolError(err(Errc::invalid_msg_type));
}

void Core::handleStreamFrame(const FrameHeader& h) {
    const bool data = h.type == static_cast<std::uint8_t>(FrameType::Data);
    const std::uint32_t id = h.streamID;
    // incomingStream() returns false only after a protocol error. When it refuses a SYN it returns
    // true, and live() then misses, so the body is skipped.
    if (h.has(kFlagSYN) && !incomingStream(id)) return;

    // For a data frame the header length is the body size; for a window update it is the credit
    // added.
    StreamRec* s = live(id);
    if (!s) {
        // Likely a stream we refused or already finished: read the data and drop it.
        if (data && h.length > 0) {
            bodyLeft_ = h.length;
            bodyID_ = 0;
        }
        return;
    }
    if (data && h.length > 0) {
        // A frame over the granted credit is a protocol error.
        if (h.length > s->recvWindow) return protocolError(err(Errc::recv_window_exceeded));
        // Counted before the flags so that a FIN riding on this frame does not
        // end the reader's stream before its data has arrived.
        s->recvWindow -= h.length;
        s->incoming += h.length;
    }
    // processFlags() may reset or end everything here, so the checks below read the state again.
    processFlags(*s, h.flags);
    if (ended_) return;
    if (!data) {
        if (s->state != StreamState::Reset) {
            s->sendWindow += h.length;
            // A write that was waiting for window gets another try with the new credit.
            if (s->w == StreamRec::W::Waiting) {
                if (auto ec = advanceWrite(*s)) failWrite(*s, *ec, true);
            }
        }
        return;
    }
    if (h.length > 0) {
        bodyLeft_ = h.length;
        // A RST on this same frame has just reset the stream, so its body is discarded.
        bodyID_ = s->state == StreamState::Reset ? 0 : id;
    }
}

bool Core::incomingStream(std::uint32_t id) {
    // Example: a client receiving id 3 sees odd == true, the same as being a client, so it rejects
    // the frame; even ids are the server's.
    const bool odd = (id & 1) != 0;
    // The peer numbers its streams with the other parity; anything else would
    // collide with our own ids later.
    if (id == 0 || odd == (role_ == Role::Client)) {
        protocolError(err(Errc::invalid_stream_id));
        return false;
    }
    if (streams_.contains(id)) {
        protocolError(err(Errc::duplicate_stream));
        return false;
    }
    // Refusals go out as Response entries with RST. backlogExceeded is not reported when our own
    // go away is the cause.
    if (localGoAway_ || backlog_.size() >= cfg_.acceptBacklog) {
        if (!localGoAway_) events_.backlogExceeded(id);
        push(OutKind::Response, id, encodeHeader(FrameType::WindowUpdate, kFlagRST, id, 0));
        return true;
    }
    // The ACK is sent only when the stream is accepted (acceptNow), so the peer's open stays
    // unacknowledged while it waits in the backlog.
    StreamRec& s = newStream(id);
    s.state = StreamState::SYNReceived;
    s.ackPending = true;
    s.inBacklog = true;
    backlog_.push_back(id);
    serveAcceptWaiters();
    return true;
}

void Core::processFlags(StreamRec& s, std::uint16_t flags) {
    // An ACK completes our open and frees its slot for a parked startOpen.
    if (flags & kFlagACK) {
        if (s.state == StreamState::SYNSent) s.state = StreamState::Established;
        if (s.holdsOpenSlot) releaseOpenSlot(s);
    }
    // A FIN in Init, RemoteClose, Closed or Reset is a protocol error, and the RST flag is then
    // left unprocessed.
    if (flags & kFlagFIN) {
        switch (s.state) {
            case StreamState::SYNSent:
            case StreamState::SYNReceived:
            case StreamState::Established:
                s.state = StreamState::RemoteClose;
                wakeReader(s);
                break;
            case StreamState::LocalClose:
                s.state = StreamState::Closed;
                detach(s);
                wakeReader(s);
                break;
            default: return protocolError(err(Errc::unexpected_flag));
        }
    }
    if (flags & kFlagRST) onReset(s);
}

void Core::handlePing(const FrameHeader& h) {
    // The peer's ping is answered with an ACK that echoes its opaque value. Our own ping is
    // matched by the id in that field, and the round trip is measured from sentAt, which
    // takeBatch() sets when the ping actually leaves.
    if (h.has(kFlagSYN)) {
        push(OutKind::Response, 0, encodeHeader(FrameType::Ping, kFlagACK, 0, h.length));
        return;
    }
    auto it = pings_.find(h.length);
    if (it == pings_.end()) return;
    finishPing(h.length, {}, now_ - it->second.sentAt);
}

void Core::handleGoAway(const FrameHeader& h) {
    switch (static_cast<GoAwayCode>(h.length)) {
        // Existing streams carry on; only parked opens fail here, and startOpen() refuses new
        // ones.
        case GoAwayCode::Normal: {
            remoteGoAway_ = true;
            auto waiters = std::move(openWaiters_);
            openWaiters_.clear();
            for (OpId op : waiters) events_.openDone(op, {err(Errc::remote_go_away), 0});
            return;
        }
        case GoAwayCode::ProtocolError: return end(err(Errc::peer_protocol_error));
        case GoAwayCode::InternalError: return end(err(Errc::peer_internal_error));
    }
    // A code outside the three known ones also ends the session.
    end(err(Errc::unexpected_go_away));
}

void Core::deliver(std::uint32_t id, const std::uint8_t* p, std::size_t n) {
    // find() rather than live(): a FIN on this data frame may have closed the stream both ways and
    // detached it, yet its body still goes to the reader.
    StreamRec* s = find(id);
    if (!s || s->state == StreamState::Reset) return;
    s->incoming -= static_cast<std::uint32_t>(n);
    // maybeWindowUpdate() re-grants the discarded bytes, so a peer writing to a released but
    // half-open stream can finish.
    if (s->released) {
        // Nobody reads any more: count the bytes as consumed so the peer can finish.
        maybeWindowUpdate(*s);
        return;
    }
    std::size_t used = 0;
    // Bytes go straight into a parked read's buffers only when nothing is buffered ahead of them,
    // which keeps them in order. Anything left over goes into the ring.
    if (s->reading && s->rbufs && s->buf.empty()) used = copyTo(*s->rbufs, p, n);
    s->buf.append(p + used, n - used, recvSpare_);
    // A parked wait (no rbufs) completes with 0 bytes as soon as any byte arrives, and the bytes
    // stay buffered.
    if (used > 0 || (s->reading && !s->rbufs && n > 0)) {
        endRead(*s);
        maybeWindowUpdate(*s);
        events_.readDone(id, {{}, used});
    }
}

// At most one ProtocolError go away is queued, even when several errors arise.
void Core::protocolError(error_code ec) {
    if (ended_) return;
    if (!goAwayQueued_) {
        goAwayQueued_ = true;
        push(OutKind::GoAway, 0,
             encodeHeader(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::ProtocolError)));
    }
    end(ec);
}

// Runs once. Callbacks fired from here see a session that has already ended.
void Core::end(error_code reason) {
    if (ended_) return;
    ended_ = true;
    endReason_ = reason;

    // Only a go away still leaves; every other queued frame is dropped.
    std::deque<OutEntry> keep;
    // Dropping the other entries undoes their counters, which is why both counts are zeroed just
    // below.
    for (const OutEntry& e : out_) {
        if (e.kind == OutKind::GoAway) keep.push_back(e);
    }
    out_ = std::move(keep);
    dataQueued_ = 0;
    responsesQueued_ = 0;
    queueWaiters_.clear();
    backlog_.clear();

    for (auto& [id, sp] : streams_) {
        StreamRec& s = *sp;
        disarm(s.openTimer);
        disarm(s.closeTimer);
        disarm(s.readTimer);
        disarm(s.writeTimer);
        s.holdsOpenSlot = false;
        s.inQueueWaiters = false;
        // A stream still in the backlog will never be handed out, so nobody holds it.
        if (s.inBacklog) {
            s.inBacklog = false;
            s.released = true;
        }
        if (s.reading) {
            // Since ended_ is already set, evalRead() always yields a result: a passed deadline, a
            // reset, buffered data, eof, or session_shutdown.
            auto r = evalRead(s, s.rbufs ? *s.rbufs : kNoBuffers);
            endRead(s);
            if (r && !s.released) events_.readDone(id, *r);
        }
        // InFlight writes are left alone here; batchDone() completes them once the transport
        // returns the batch.
        if (s.w == StreamRec::W::Waiting || s.w == StreamRec::W::Queued) {
            endWrite(s);
            if (!s.released) events_.writeDone(id, {err(Errc::session_shutdown), 0});
        }
        if (s.released) dead_.push_back(id);
    }
    pendingOpens_ = 0;

    // The waiter lists are moved out and cleared before any callback runs.
    auto opens = std::move(openWaiters_);
    auto accepts = std::move(acceptWaiters_);
    openWaiters_.clear();
    acceptWaiters_.clear();
    for (OpId op : opens) events_.openDone(op, {err(Errc::session_shutdown), 0});
    for (OpId op : accepts) events_.acceptDone(op, {err(Errc::session_shutdown), 0});
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& [pid, p] : pings) {
        disarm(p.timer);
        if (!p.keepAlive) events_.pingDone(p.op, err(Errc::session_shutdown), {});
    }
    disarm(keepAliveTimer_);
    // arm() refuses new entries from here on, so the timer map stays empty.
    timers_.clear();

    // sessionEnded comes first, then outputReady, so the transport can still flush the go away
    // kept above.
    events_.sessionEnded(reason);
    events_.outputReady();
}

// ---------------------------------------------------------------- output

const OutBatch* Core::takeBatch(TimePoint now) {
    // Only one batch is out at a time. Frames are added up to kMaxBatchFrames, or until
    // kMaxBatchBytes is reached; that limit is checked before each frame, so the last frame can
    // exceed it.
    now_ = now;
    if (batchInFlight_ || out_.empty()) return nullptr;
    const bool split = cfg_.frameWrites == FrameWrites::HeaderThenData;
    batch_.buffers.clear();
    batch_.writes.clear();
    batch_.bytes = 0;
    batchWrites_.clear();
    std::size_t frames = 0;
    while (!out_.empty() && frames < kMaxBatchFrames && batch_.bytes < kMaxBatchBytes) {
        OutEntry e = out_.front();
        out_.pop_front();
        const WriteBuffers* body = nullptr;
        switch (e.kind) {
            case OutKind::Control:
            case OutKind::GoAway: break;
            case OutKind::Response: --responsesQueued_; break;
            case OutKind::WindowUpdate: {
                StreamRec* s = live(e.id);
                // The window update delta is worked out only now, so entries for streams that
                // finished or were reset in the meantime are dropped.
                if (!s) continue;
                s->wuQueued = false;
                if (s->state == StreamState::Reset || s->remoteFinished()) continue;
                // Granted as of now, so reads since the update was queued count too.
                std::uint32_t delta = grantFor(*s);
                if (delta == 0) continue;
                s->recvWindow += delta;
                e.hdr = encodeHeader(FrameType::WindowUpdate, 0, e.id, delta);
                break;
            }
            case OutKind::Ping: {
                auto it = pings_.find(e.id);
                // A ping whose op was cancelled is no longer in pings_ but is still sent, and
                // handlePing() ignores its reply. Once the ping leaves, the same write timeout now
                // bounds the wait for the reply.
                if (it != pings_.end()) {
                    it->second.sent = true;
                    it->second.sentAt = now;
                    if (cfg_.connectionWriteTimeout.count() > 0) {
                        arm(it->second.timer, now + cfg_.connectionWriteTimeout, {TimerKind::Ping, e.id});
                    }
                }
                break;
            }
            case OutKind::Data: {
                // The count drops even for a stale entry. A write that is no longer Queued sends
                // nothing.
                --dataQueued_;
                StreamRec* s = find(e.id);
                if (!s || s->w != StreamRec::W::Queued) continue;
                s->w = StreamRec::W::InFlight;
                // From here on an InFlight write is no longer subject to its deadlines.
                disarm(s->writeTimer);
                body = s->wbufs.get();
                batchWrites_.push_back(e.id);
                break;
            }
        }
        // The header buffer points into batchHdrs_, so these slots must stay unchanged until
        // batchDone().
        batchHdrs_[frames] = e.hdr;
        batch_.buffers.emplace_back(batchHdrs_[frames].data(), kHeaderSize);
        batch_.bytes += kHeaderSize;
        // Example: two data frames with two body buffers each give writes {1,2,1,2} when split,
        // and a single {6} otherwise.
        if (split) batch_.writes.push_back(1);
        if (body) {
            for (std::size_t i = 0; i < body->count; ++i) batch_.buffers.push_back(body->items[i]);
            batch_.bytes += body->bytes();
            if (split) batch_.writes.push_back(body->count);
        }
        ++frames;
    }
    if (!split && !batch_.buffers.empty()) batch_.writes.push_back(batch_.buffers.size());
    // Taking Data entries out may have freed queue room for parked writes.
    serveQueueWaiters();
    if (batch_.buffers.empty()) return nullptr;
    batchInFlight_ = true;
    return &batch_;
}

void Core::batchDone(error_code ec, TimePoint now) {
    now_ = now;
    batchInFlight_ = false;
    // Ending first means every write in a failed batch reports session_shutdown.
    if (ec) end(ec);
    for (std::uint32_t id : batchWrites_) {
        StreamRec* s = find(id);
        if (!s || s->w != StreamRec::W::InFlight) continue;
        std::size_t n = s->wlen;
        endWrite(*s);
        s->writeTimeoutAt = kNoDeadline;
        if (s->released) dead_.push_back(id);
        // On success the count is wlen, which can be less than the caller's bytes when the send
        // window was short; this gives a partial write.
        events_.writeDone(id, ec ? IoResult{err(Errc::session_shutdown), 0} : IoResult{{}, n});
    }
    batchWrites_.clear();
    sweep();
}

// ---------------------------------------------------------------- timers

TimePoint Core::nextTimer() const { return timers_.empty() ? kNoDeadline : timers_.begin()->first; }

void Core::tick(TimePoint now) {
    now_ = now;
    // A spare receive block that no grow() has taken since the previous tick is freed, so an idle
    // session does not hold it.
    if (!recvSpare_.used) {
        recvSpare_.data.reset();
        recvSpare_.cap = 0;
    }
    recvSpare_.used = false;
    // Due timers fire in time order. Each handler resets its slot before retiring the node,
    // because retiring frees the iterator the slot holds.
    while (!ended_ && !timers_.empty() && timers_.begin()->first <= now) {
        auto it = timers_.begin();
        TimerKey key = it->second;
        switch (key.kind) {
            case TimerKind::KeepAlive:
                keepAliveTimer_.reset();
                retireTimer(it);
                // The slot is clear now; finishPing() re-arms it when the reply arrives.
                queuePing(0, true);
                continue;
            case TimerKind::Ping: {
                auto p = pings_.find(key.id);
                if (p == pings_.end()) {
                    retireTimer(it);
                    continue;
                }
                p->second.timer.reset();
                retireTimer(it);
                // A keep-alive ping that runs out ends the session. A user ping fails with timeout
                // if it was sent, or with write_timeout if it never left the queue.
                if (p->second.keepAlive) {
                    end(err(Errc::keepalive_timeout));
                } else {
                    finishPing(key.id, err(p->second.sent ? Errc::timeout : Errc::write_timeout), {});
                }
                continue;
            }
            default: break;
        }
        StreamRec* s = find(key.id);
        if (!s) {
            retireTimer(it);
            continue;
        }
        switch (key.kind) {
            case TimerKind::Open:
                s->openTimer.reset();
                retireTimer(it);
                // An open that the peer never acknowledged ends the whole session, not just this
                // stream.
                if (s->holdsOpenSlot) {
                    end(err(Errc::timeout));
                }
                break;
            case TimerKind::Close:
                s->closeTimer.reset();
                retireTimer(it);
                // The peer never answered our FIN, so the stream is reset on both sides.
                if (s->state == StreamState::LocalClose) {
                    push(OutKind::Control, s->id, encodeHeader(FrameType::WindowUpdate, kFlagRST, s->id, 0));
                    onReset(*s);
                }
                break;
            case TimerKind::Read:
                s->readTimer.reset();
                retireTimer(it);
                wakeReader(*s);
                // Re-armed only if the read is still parked, which means its deadline has not yet
                // been reached.
                if (s->reading) arm(s->readTimer, s->readDeadline, {TimerKind::Read, s->id});
                break;
            case TimerKind::Write:
                s->writeTimer.reset();
                retireTimer(it);
                // One timer serves both the caller's deadline and the connection write timeout.
                // The earlier limit decides which error is reported, and if neither has passed the
                // timer is set again for the earlier one.
                if (s->w == StreamRec::W::Waiting || s->w == StreamRec::W::Queued) {
                    if (now >= s->writeDeadline) {
                        failWrite(*s, err(Errc::timeout), true);
                    } else if (now >= s->writeTimeoutAt) {
                        failWrite(*s, err(Errc::write_timeout), true);
                    } else {
                        arm(s->writeTimer, std::min(s->writeDeadline, s->writeTimeoutAt), {TimerKind::Write, s->id});
                    }
                }
                break;
            default: retireTimer(it); break;
        }
    }
    sweep();
}

// ---------------------------------------------------------------- session operations

std::optional<OpenResult> Core::startOpen(OpId op, TimePoint now) {
    // Opens not yet acknowledged are limited to acceptBacklog; beyond that the op is parked and
    // completes through openDone.
    now_ = now;
    if (ended_) return OpenResult{err(Errc::session_shutdown), 0};
    if (remoteGoAway_) return OpenResult{err(Errc::remote_go_away), 0};
    if (pendingOpens_ >= cfg_.acceptBacklog) {
        openWaiters_.push_back(op);
        return std::nullopt;
    }
    return openNow();
}

OpenResult Core::openNow() {
    // Ids advance by 2, keeping this side's parity, until kMaxStreamID.
    if (nextID_ >= kMaxStreamID) return {err(Errc::streams_exhausted), 0};
    std::uint32_t id = nextID_;
    nextID_ += 2;
    StreamRec& s = newStream(id);
    s.state = StreamState::SYNSent;
    s.holdsOpenSlot = true;
    ++pendingOpens_;
    // The SYN carries the initial credit on a window update frame. On a new record this is
    // maxStreamWindowSize minus the initial window.
    std::uint32_t delta = grantFor(s);
    s.recvWindow += delta;
    push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagSYN, id, delta));
    if (cfg_.streamOpenTimeout.count() > 0) arm(s.openTimer, now_ + cfg_.streamOpenTimeout, {TimerKind::Open, id});
    return {{}, id};
}

void Core::serveOpenWaiters() {
    while (!openWaiters_.empty() && !ended_ && !remoteGoAway_ && pendingOpens_ < cfg_.acceptBacklog) {
        OpId op = openWaiters_.front();
        openWaiters_.pop_front();
        events_.openDone(op, openNow());
    }
}

void Core::releaseOpenSlot(StreamRec& s) {
    s.holdsOpenSlot = false;
    disarm(s.openTimer);
    // The check keeps the counter from wrapping below zero.
    if (pendingOpens_ > 0) --pendingOpens_;
    serveOpenWaiters();
}

std::optional<OpenResult> Core::startAccept(OpId op, TimePoint now) {
    now_ = now;
    if (ended_) return OpenResult{err(Errc::session_shutdown), 0};
    if (backlog_.empty()) {
        acceptWaiters_.push_back(op);
        return std::nullopt;
    }
    return acceptNow();
}

// Precondition: the backlog is not empty. detach() takes out streams reset while waiting, so the
// front is still a live record.
OpenResult Core::acceptNow() {
    std::uint32_t id = backlog_.front();
    backlog_.pop_front();
    StreamRec& s = *find(id);
    s.inBacklog = false;
    if (s.ackPending) {
        s.ackPending = false;
        // The first grant rides on the ACK; maybeWindowUpdate() holds back while ackPending is
        // set.
        std::uint32_t delta = grantFor(s);
        s.recvWindow += delta;
        push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagACK, id, delta));
    }
    // A stream the peer already half-closed keeps RemoteClose.
    if (s.state == StreamState::SYNReceived) s.state = StreamState::Established;
    return {{}, id};
}

void Core::serveAcceptWaiters() {
    while (!acceptWaiters_.empty() && !backlog_.empty()) {
        OpId op = acceptWaiters_.front();
        acceptWaiters_.pop_front();
        events_.acceptDone(op, acceptNow());
    }
}

error_code Core::startPing(OpId op, TimePoint now) {
    now_ = now;
    if (ended_) return err(Errc::session_shutdown);
    queuePing(op, false);
    return {};
}

void Core::queuePing(OpId op, bool keepAlive) {
    // The ping id comes from a counter and travels in the length field as an opaque value.
    // Keep-alive pings use op 0.
    std::uint32_t id = pingCounter_++;
    PingRec& p = pings_[id];
    p.op = op;
    p.keepAlive = keepAlive;
    p.sentAt = now_;
    // Until it is handed to the byte stream the ping is bounded by the write timeout.
    if (cfg_.connectionWriteTimeout.count() > 0) arm(p.timer, now_ + cfg_.connectionWriteTimeout, {TimerKind::Ping, id});
    push(OutKind::Ping, id, encodeHeader(FrameType::Ping, kFlagSYN, 0, id));
}

void Core::finishPing(std::uint32_t pingID, error_code ec, std::chrono::nanoseconds rtt) {
    auto it = pings_.find(pingID);
    if (it == pings_.end()) return;
    // The timer is disarmed before the record is erased, because its slot lives inside the record.
    disarm(it->second.timer);
    PingRec p = std::move(it->second);
    pings_.erase(it);
    if (p.keepAlive) {
        // The next keep-alive is scheduled from the moment the reply arrives.
        if (!ended_) arm(keepAliveTimer_, now_ + cfg_.keepAliveInterval, {TimerKind::KeepAlive, 0});
        return;
    }
    events_.pingDone(p.op, ec, rtt);
}

// Parked opens and accepts are searched first, then user pings. Stream reads and writes have their
// own cancel calls.
bool Core::cancelOp(OpId op) {
    for (auto* q : {&openWaiters_, &acceptWaiters_}) {
        auto it = std::find(q->begin(), q->end(), op);
        if (it != q->end()) {
            q->erase(it);
            return true;
        }
    }
    for (auto it = pings_.begin(); it != pings_.end(); ++it) {
        if (!it->second.keepAlive && it->second.op == op) {
            disarm(it->second.timer);
            pings_.erase(it);
            return true;
        }
    }
    return false;
}

// Afterwards incoming SYNs are refused; our own opens and existing streams are not affected.
void Core::goAway() {
    if (ended_ || localGoAway_) return;
    localGoAway_ = true;
    push(OutKind::GoAway, 0, encodeHeader(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::Normal)));
}

void Core::shutdown(error_code reason) {
    end(reason);
    sweep();
}

std::size_t Core::numStreams() const {
    std::size_t n = 0;
    for (const auto& [id, s] : streams_) n += s->detached ? 0 : 1;
    // After the session ends no stream counts, whatever records remain.
    return ended_ ? 0 : n;
}

// ---------------------------------------------------------------- stream operations

std::optional<IoResult> Core::evalRead(StreamRec& s, const ReadBuffers& bufs) {
    // The order matters: a passed deadline wins, then a reset, then buffered data, which is
    // returned before eof or shutdown, so bytes that arrived before the end can still be read.
    if (now_ >= s.readDeadline) return IoResult{err(Errc::timeout), 0};
    if (s.state == StreamState::Reset) return IoResult{err(Errc::connection_reset), 0};
    if (!s.buf.empty()) {
        std::size_t n = s.buf.readInto(bufs, recvSpare_);
        maybeWindowUpdate(s);
        return IoResult{{}, n};
    }
    // Eof waits until every announced byte has arrived, since a FIN can be processed before its
    // frame's body.
    if (s.remoteFinished() && s.incoming == 0) return IoResult{boost::asio::error::eof, 0};
    if (ended_) return IoResult{err(Errc::session_shutdown), 0};
    return std::nullopt;
}

void Core::wakeReader(StreamRec& s) {
    if (!s.reading) return;
    auto r = evalRead(s, s.rbufs ? *s.rbufs : kNoBuffers);
    if (!r) return;
    endRead(s);
    // A result for a stream that nobody holds is dropped.
    if (!s.released) events_.readDone(s.id, *r);
}

void Core::maybeWindowUpdate(StreamRec& s) {
    // No update for streams that cannot receive more, or while the first grant still waits for the
    // ACK.
    if (ended_ || s.wuQueued || s.detached || s.ackPending || s.state == StreamState::Reset || s.remoteFinished()) return;
    // Credit is sent in large steps: for a maximum of 262144, an update is queued only once 131072
    // or more can be granted. The delta itself is worked out in takeBatch().
    if (grantFor(s) < cfg_.maxStreamWindowSize / 2) return;
    s.wuQueued = true;
    push(OutKind::WindowUpdate, s.id, {});
}

std::optional<IoResult> Core::startRead(std::uint32_t id, const ReadBuffers& bufs, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s || s->released) return IoResult{boost::asio::error::bad_descriptor, 0};
    if (s->reading) return IoResult{boost::asio::error::in_progress, 0};
    // A zero-byte read succeeds at once, without checking the stream's state.
    if (bufs.bytes() == 0) return IoResult{};
    if (auto r = evalRead(*s, bufs)) return r;
    s->reading = true;
    // The buffers are kept in a list from readLists_ until the read ends.
    s->rbufs = readLists_.take(bufs);
    arm(s->readTimer, s->readDeadline, {TimerKind::Read, id});
    return std::nullopt;
}

std::optional<IoResult> Core::startWaitRead(std::uint32_t id, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s || s->released) return IoResult{boost::asio::error::bad_descriptor, 0};
    if (s->reading) return IoResult{boost::asio::error::in_progress, 0};
    // No buffers: a parked wait is a read of nothing (no rbufs), which
    // deliver() completes with the first bytes and evalRead() otherwise.
    if (auto r = evalRead(*s, kNoBuffers)) return r;
    s->reading = true;
    arm(s->readTimer, s->readDeadline, {TimerKind::Read, id});
    return std::nullopt;
}

std::optional<error_code> Core::advanceWrite(StreamRec& s) {
    // The checks run in order: a passed deadline, then a reset, then our own close, then a session
    // that has ended.
    if (now_ >= s.writeDeadline) return err(Errc::timeout);
    if (s.state == StreamState::Reset) return err(Errc::connection_reset);
    if (s.localFinished()) return err(Errc::stream_closed);
    if (ended_) return err(Errc::session_shutdown);
    // With no window only the caller's deadline applies; the connection write timeout starts once
    // credit is available.
    if (s.sendWindow == 0) {
        arm(s.writeTimer, s.writeDeadline, {TimerKind::Write, s.id});
        return std::nullopt;
    }
    if (s.writeTimeoutAt == kNoDeadline && cfg_.connectionWriteTimeout.count() > 0) {
        s.writeTimeoutAt = now_ + cfg_.connectionWriteTimeout;
    }
    const TimePoint limit = std::min(s.writeDeadline, s.writeTimeoutAt);
    // The send queue limit covers all streams. A stream joins queueWaiters_ once and is retried by
    // serveQueueWaiters().
    if (dataQueued_ >= cfg_.sendQueueCapacity) {
        if (!s.inQueueWaiters) {
            s.inQueueWaiters = true;
            queueWaiters_.push_back(s.id);
        }
        arm(s.writeTimer, limit, {TimerKind::Write, s.id});
        return std::nullopt;
    }
    // One frame carries at most the send window, the write's bytes, and what fits a 32-bit length.
    // The buffers are truncated to match.
    std::size_t len = std::min<std::uint64_t>({s.sendWindow, s.wbufs->bytes(), std::numeric_limits<std::uint32_t>::max()});
    s.wbufs->truncate(len);
    s.wlen = len;
    s.sendWindow -= len;
    s.w = StreamRec::W::Queued;
    push(OutKind::Data, s.id, encodeHeader(FrameType::Data, 0, s.id, static_cast<std::uint32_t>(len)));
    arm(s.writeTimer, limit, {TimerKind::Write, s.id});
    return std::nullopt;
}

// Only Waiting and Queued writes can be failed; Idle and InFlight ones return untouched.
void Core::failWrite(StreamRec& s, error_code ec, bool report) {
    bool freedRoom = false;
    switch (s.w) {
        case StreamRec::W::Waiting:
            if (s.inQueueWaiters) {
                s.inQueueWaiters = false;
                queueWaiters_.erase(std::find(queueWaiters_.begin(), queueWaiters_.end(), s.id));
            }
            break;
        case StreamRec::W::Queued: {
            // A Queued write still has its Data entry in out_; removing it frees queue room for
            // others.
            auto it = std::find_if(out_.begin(), out_.end(),
                                   [&](const OutEntry& e) { return e.kind == OutKind::Data && e.id == s.id; });
            if (it != out_.end()) {
                out_.erase(it);
                --dataQueued_;
                freedRoom = true;
            }
            // The peer never saw these bytes.
            s.sendWindow += s.wlen;
            break;
        }
        default: return;
    }
    endWrite(s);
    s.writeTimeoutAt = kNoDeadline;
    disarm(s.writeTimer);
    // Reporting is off when the caller itself cancels or releases the stream.
    if (report && !s.released) events_.writeDone(s.id, {ec, 0});
    if (freedRoom) serveQueueWaiters();
}

void Core::serveQueueWaiters() {
    while (!ended_ && dataQueued_ < cfg_.sendQueueCapacity && !queueWaiters_.empty()) {
        std::uint32_t id = queueWaiters_.front();
        queueWaiters_.pop_front();
        StreamRec* s = find(id);
        // The flag filters out ids whose wait ended some other way.
        if (!s || !s->inQueueWaiters) continue;
        s->inQueueWaiters = false;
        if (s->w != StreamRec::W::Waiting) continue;
        if (auto ec = advanceWrite(*s)) failWrite(*s, *ec, true);
    }
}

std::optional<IoResult> Core::startWrite(std::uint32_t id, const WriteBuffers& bufs, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s || s->released) return IoResult{boost::asio::error::bad_descriptor, 0};
    if (s->w != StreamRec::W::Idle) return IoResult{boost::asio::error::in_progress, 0};
    if (bufs.bytes() == 0) return IoResult{};
    // The caller's buffers are kept in a list from writeLists_ for the life of the write.
    s->wbufs = writeLists_.take(bufs);
    s->w = StreamRec::W::Waiting;
    s->writeTimeoutAt = kNoDeadline;
    // An immediate failure undoes the setup, and the error is returned rather than reported
    // through writeDone.
    if (auto ec = advanceWrite(*s)) {
        endWrite(*s);
        disarm(s->writeTimer);
        return IoResult{*ec, 0};
    }
    return std::nullopt;
}

bool Core::cancelRead(std::uint32_t id) {
    StreamRec* s = find(id);
    // The parked read ends without any callback.
    if (!s || !s->reading) return false;
    endRead(*s);
    return true;
}

bool Core::cancelWrite(std::uint32_t id) {
    StreamRec* s = find(id);
    // An InFlight write cannot be cancelled, so the call returns false.
    if (!s || (s->w != StreamRec::W::Waiting && s->w != StreamRec::W::Queued)) return false;
    failWrite(*s, {}, false);
    return true;
}

error_code Core::setReadDeadline(std::uint32_t id, TimePoint t, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s) return boost::asio::error::bad_descriptor;
    // An aborted stream keeps its deadlines at the minimum.
    if (s->aborted) return err(Errc::closed_connection);
    s->readDeadline = t;
    if (s->reading) {
        // A deadline already passed completes the parked read at once with timeout.
        if (t <= now) {
            wakeReader(*s);
        } else {
            arm(s->readTimer, t, {TimerKind::Read, id});
        }
    }
    return {};
}

error_code Core::setWriteDeadline(std::uint32_t id, TimePoint t, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s) return boost::asio::error::bad_descriptor;
    if (s->aborted) return err(Errc::closed_connection);
    s->writeDeadline = t;
    if (s->w == StreamRec::W::Waiting || s->w == StreamRec::W::Queued) {
        // A deadline already passed fails the pending write at once.
        if (t <= now) {
            failWrite(*s, err(Errc::timeout), true);
        } else {
            arm(s->writeTimer, std::min(t, s->writeTimeoutAt), {TimerKind::Write, id});
        }
    }
    return {};
}

void Core::closeStream(std::uint32_t id, TimePoint now) {
    now_ = now;
    if (StreamRec* s = find(id)) closeLocal(*s);
    sweep();
}

// A Queued write's Data entry was pushed before this FIN, so it still goes out ahead of it; new
// writes fail in advanceWrite() because the stream is localFinished.
void Core::closeLocal(StreamRec& rec) {
    StreamRec* s = &rec;
    const std::uint32_t id = s->id;
    if (ended_ || s->detached) return;
    switch (s->state) {
        case StreamState::SYNSent:
        case StreamState::SYNReceived:
        case StreamState::Established:
            s->state = StreamState::LocalClose;
            push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagFIN, id, 0));
            // The close timer bounds how long we wait for the peer's FIN before resetting.
            if (cfg_.streamCloseTimeout.count() > 0) {
                arm(s->closeTimer, now_ + cfg_.streamCloseTimeout, {TimerKind::Close, id});
            }
            break;
        case StreamState::RemoteClose:
            s->state = StreamState::Closed;
            push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagFIN, id, 0));
            detach(*s);
            break;
        // Streams in Init, LocalClose, Closed or Reset are left as they are.
        default: return;
    }
    // A write still waiting for window or queue room can never be sent now.
    if (s->w == StreamRec::W::Waiting) failWrite(*s, err(Errc::stream_closed), true);
}

void Core::resetStream(std::uint32_t id) {
    StreamRec* s = find(id);
    if (!s || ended_ || s->detached) return;
    push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagRST, id, 0));
    onReset(*s);
    sweep();
}

void Core::abortStream(std::uint32_t id, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    if (!s) return;
    // Deadlines set to the minimum make the parked read and the pending write fail with timeout;
    // the stream is then half-closed.
    s->aborted = true;
    s->readDeadline = TimePoint::min();
    s->writeDeadline = TimePoint::min();
    wakeReader(*s);
    failWrite(*s, err(Errc::timeout), true);
    closeLocal(*s);
    sweep();
}

void Core::onReset(StreamRec& s) {
    // Buffered data is discarded, and a parked read reports connection_reset.
    s.state = StreamState::Reset;
    s.buf.clear();
    wakeReader(s);
    failWrite(s, err(Errc::connection_reset), true);
    detach(s);
}

void Core::detach(StreamRec& s) {
    // Runs once per stream. Records that nobody holds go to dead_ for sweep().
    if (s.detached) return;
    s.detached = true;
    if (s.holdsOpenSlot) releaseOpenSlot(s);
    disarm(s.openTimer);
    disarm(s.closeTimer);
    if (s.inBacklog) {
        // Reset before anyone accepted it: nobody will ever see it.
        s.inBacklog = false;
        backlog_.erase(std::find(backlog_.begin(), backlog_.end(), s.id));
        s.released = true;
    }
    if (s.released) dead_.push_back(s.id);
}

void Core::release(std::uint32_t id, TimePoint now) {
    now_ = now;
    StreamRec* s = find(id);
    // The caller's handle is gone: a read or write still pending ends without a callback. An
    // InFlight write stays until batchDone().
    if (!s || s->released) return;
    s->released = true;
    if (s->reading) endRead(*s);
    failWrite(*s, {}, false);
    const bool unread = !s->buf.empty();
    s->buf.clear();
    // Once the stream is half-closed it stays until the peer's FIN or the close timer, and
    // deliver() discards its bytes meanwhile.
    if (!ended_ && !s->detached && !s->localFinished()) {
        // Dropped without a close, as a socket: unread data is lost, so the peer
        // learns with RST; otherwise it gets an ordinary FIN.
        if (unread) {
            push(OutKind::Control, id, encodeHeader(FrameType::WindowUpdate, kFlagRST, id, 0));
            onReset(*s);
        } else {
            closeLocal(*s);
        }
    }
    // A stream we have half-closed stays until the peer's FIN or the close timeout;
    // its data is discarded meanwhile.
    if (s->detached || ended_) dead_.push_back(id);
    sweep();
}

std::optional<StreamInfo> Core::info(std::uint32_t id) const {
    StreamRec* s = find(id);
    if (!s) return std::nullopt;
    // Reports the current state, both windows and the buffered byte count.
    return StreamInfo{s->state, s->recvWindow, s->sendWindow, s->buf.size()};
}

}  // namespace halvarin::mux
