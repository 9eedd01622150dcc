// libFuzzer target: arbitrary inbound bytes into the multiplexer core, in
// either role, while a caller accepts, reads, writes, closes and drops streams
// and time moves on. Checks that every stream's buffered data stays within its
// window, so memory is bounded however the peer misbehaves.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

#include "mux/core.h"
#include "mux/errors.h"

using namespace halvarin::mux;

namespace {

// Records what the core reports back: ids from successful opens and accepts wait in a queue for
// the loop to take, and a per-id flag marks an outstanding read, which readDone clears so the loop
// may start another. The remaining callbacks ignore their results.
struct Events : CoreEvents {
    std::deque<std::uint32_t> accepted;
    std::map<std::uint32_t, bool> reading;
    void readDone(std::uint32_t id, IoResult) override { reading[id] = false; }
    void writeDone(std::uint32_t, IoResult) override {}
    void openDone(OpId, OpenResult r) override {
        if (!r.ec) accepted.push_back(r.id);
    }
    void acceptDone(OpId, OpenResult r) override {
        if (!r.ec) accepted.push_back(r.id);
    }
    void pingDone(OpId, boost::system::error_code, std::chrono::nanoseconds) override {}
    void outputReady() override {}
    void timerChanged(TimePoint) override {}
    void sessionEnded(boost::system::error_code) override {}
};

// Case 0 below runs only for knob 0 to 31, so a write asks for at most 1 + 31 * 1000 = 31001
// bytes, well inside this buffer.
const std::vector<std::uint8_t> kOut(300000, 0x42);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t ctl = data[0];
    Settings cfg;
    cfg.acceptBacklog = 8;
    cfg.sendQueueCapacity = 4;
    cfg.keepAliveInterval = std::chrono::seconds(3);
    cfg.connectionWriteTimeout = std::chrono::seconds(2);
    cfg.streamOpenTimeout = std::chrono::seconds(5);
    cfg.streamCloseTimeout = std::chrono::seconds(7);
    Events ev;
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    // Bit 0 of the control byte picks the role; the higher bits pick the chunk sizes below.
    Core core((ctl & 1) ? Role::Server : Role::Client, cfg, ev, now);

    std::vector<std::uint32_t> mine;  // streams we hold
    std::map<std::uint32_t, std::vector<std::uint8_t>> readBufs;
    OpId op = 1;
    // Two opens and one accept are pending before any input, so streams can arrive from either
    // side.
    for (int i = 0; i < 2; ++i) core.startOpen(op++, now);
    core.startAccept(op++, now);

    static const std::size_t kChunks[] = {1, 5, 12, 13, 100, 4096};
    std::size_t at = 1, step = 0;
    while (at < size && !core.ended()) {
        std::size_t n = std::min(kChunks[(ctl >> 1) % 6 + step % 2], size - at);
        core.receive({data + at, n}, now);
        // The first byte of the piece just fed also steers the caller's actions for this step; it
        // is taken before `at` moves past it.
        const std::uint8_t knob = data[at];
        at += n;
        ++step;

        // Each accepted stream is kept and a fresh accept started, so one accept stays pending.
        while (!ev.accepted.empty()) {
            mine.push_back(ev.accepted.front());
            ev.accepted.pop_front();
            core.startAccept(op++, now);
        }
        for (std::size_t i = 0; i < mine.size(); ++i) {
            std::uint32_t id = mine[i];
            auto inf = core.info(id);
            if (!inf) continue;
            if (inf->buffered > cfg.maxStreamWindowSize) std::abort();
            // A read starts only when none is outstanding, and (knob + i) % 3 == 0 skips it: with
            // knob 4, stream 2 gives 6 % 3 == 0 and goes unread, letting its buffer fill toward
            // the window.
            if (!ev.reading[id] && (knob + i) % 3 != 0) {
                auto& buf = readBufs[id];
                buf.resize(65536);
                ReadBuffers rb;
                rb.push(boost::asio::buffer(buf));
                if (!core.startRead(id, rb, now)) ev.reading[id] = true;
            }
        }
        if (!mine.empty()) {
            std::uint32_t id = mine[knob % mine.size()];
            WriteBuffers wb;
            // knob >> 5 is 0 to 7; values 6 and 7 do nothing.
            switch (knob >> 5) {
                case 0:
                    wb.push(boost::asio::buffer(kOut.data(), 1 + knob * 1000u));
                    core.startWrite(id, wb, now);
                    break;
                case 1: core.closeStream(id, now); break;
                case 2: core.setReadDeadline(id, now + std::chrono::seconds(knob & 3), now); break;
                case 3:
                    if (knob & 1) core.resetStream(id);
                    else core.abortStream(id, now);
                    break;
                case 4:
                    core.cancelRead(id);
                    ev.reading[id] = false;
                    // The read is cancelled before release and its buffer dropped afterwards, and
                    // the stream leaves `mine` at the same index that chose it.
                    core.release(id, now);
                    readBufs.erase(id);
                    mine.erase(mine.begin() + knob % mine.size());
                    break;
                case 5: core.startPing(op++, now); break;
                default: break;
            }
        }
        // Bit 4 hands out every waiting batch and reports each one as written with no error.
        if (knob & 0x10) {
            while (core.takeBatch(now)) core.batchDone({}, now);
        }
        // Bit 3 moves time 700 ms; five such steps (3500 ms) pass the 3 s keep-alive interval.
        if (knob & 0x08) {
            now += std::chrono::milliseconds(700);
            core.tick(now);
        }
        if (knob == 0xff) core.goAway();
    }
    while (core.takeBatch(now)) core.batchDone({}, now);
    // Output left after the input ends is flushed first, then the session shuts down and every
    // held stream is released.
    core.shutdown(make_error_code(Errc::session_shutdown));
    for (std::uint32_t id : mine) core.release(id, now);
    return 0;
}
