// Bulk data through a reader that waits for bytes and then takes them from
// the stream's buffer: the buffer's block is reused frame after frame, not
// allocated and freed per frame, and an idle session lets it go.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "mux/core.h"
#include "unit/mux/frame_util.h"

// A sanitizer owns operator new and delete (and pairs them): the counting
// replacement and the test only exist without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HV_COUNTS_NEW 0
#else
#define HV_COUNTS_NEW 1
#endif

namespace {
// Every operator new of this test binary is counted (the count is only read
// by the tests below).
std::atomic<std::size_t> gNews{0};
}  // namespace

#if HV_COUNTS_NEW
void* operator new(std::size_t n) {
    gNews.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace halvarin::mux;
using namespace std::chrono_literals;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
using halvarin::mux::testutil::frame;

struct Quiet : CoreEvents {
    void readDone(std::uint32_t, IoResult) override {}
    void writeDone(std::uint32_t, IoResult) override {}
    void openDone(OpId, OpenResult) override {}
    void acceptDone(OpId, OpenResult) override {}
    void pingDone(OpId, error_code, std::chrono::nanoseconds) override {}
    void outputReady() override {}
    void timerChanged(TimePoint) override {}
    void sessionEnded(error_code) override {}
};

struct SpareCase {
    const char* name;
    int idleTicks;             // timer runs with no data between the two halves
    std::size_t wantNewBlocks;  // allocations in the second half
};

class RecvSpareTest : public ::testing::TestWithParam<SpareCase> {};

TEST_P(RecvSpareTest, BufferedFramesReuseOneBlock) {
    if (!HV_COUNTS_NEW) GTEST_SKIP() << "allocations are not counted under a sanitizer";
    const SpareCase c = GetParam();
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr int kRounds = 6;
    Settings cfg;
    cfg.enableKeepAlive = false;
    Quiet events;
    TimePoint now = TimePoint{} + 1000h;
    Core core(Role::Server, cfg, events, now);
    // The peer opens stream 1; we accept it (the ACK grants the full window).
    core.receive(frame(FrameType::WindowUpdate, kFlagSYN, 1, 0), now);
    auto acc = core.startAccept(1, now);
    ASSERT_TRUE(acc && !acc->ec);
    const std::uint32_t id = acc->id;

    // Built before counting: the frames, the reader's buffer, the output batch.
    std::vector<Bytes> frames;
    for (int i = 0; i < 2 * kRounds; ++i) {
        Bytes body(kFrame);
        for (std::size_t j = 0; j < kFrame; ++j) body[j] = static_cast<std::uint8_t>((j * 7 + i) % 251);
        frames.push_back(frame(FrameType::Data, 0, id, kFrame, body));
    }
    Bytes got(kFrame);
    auto drain = [&] {
        while (core.takeBatch(now)) core.batchDone({}, now);
    };
    // One round: a frame arrives with no read pending (it is buffered), then
    // the reader takes all of it.
    auto round = [&](int i) {
        core.receive(frames[static_cast<std::size_t>(i)], now);
        ReadBuffers rb;
        rb.push(boost::asio::buffer(got));
        auto r = core.startRead(id, rb, now);
        ASSERT_TRUE(r && !r->ec);
        ASSERT_EQ(r->n, kFrame);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), frames[static_cast<std::size_t>(i)].begin() + kHeaderSize));
        EXPECT_EQ(core.info(id)->buffered, 0u);  // a stream read empty holds nothing
        drain();
    };
    drain();
    for (int i = 0; i < kRounds; ++i) round(i);
    // Between the halves, the session may sit idle through timer runs.
    for (int t = 0; t < c.idleTicks; ++t) {
        now += 1s;
        core.tick(now);
    }
    std::size_t before = gNews.load();
    for (int i = kRounds; i < 2 * kRounds; ++i) round(i);
    EXPECT_EQ(gNews.load() - before, c.wantNewBlocks);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecvSpareTest,
                         ::testing::Values(
                             // Data flowing: no allocation per frame.
                             SpareCase{"Flowing", 0, 0},
                             // One timer run after use keeps it (the flow may go on).
                             SpareCase{"OneTick", 1, 0},
                             // Idle through two timer runs: the block was let go,
                             // the next frame allocates one again, once.
                             SpareCase{"Idle", 2, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
