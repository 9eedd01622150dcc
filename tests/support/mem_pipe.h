/*
 * Two MemByteStream ends share one PipeState through a shared_ptr and differ only in their side
 * index: an end reads inbox[side], writes into the other side's inbox, and then wakes the Signal
 * its peer parked in waiter. The closed flag is shared, so closing, aborting or destroying either
 * end ends both directions, while data already queued is still read before eof.
 */
#pragma once
// An in-memory pair of byte streams for tests. Each write is one message and a
// read never crosses a message boundary, so a test controls exactly how bytes
// arrive (like WebSocket messages). Single-threaded use only.

#include <boost/asio/error.hpp>

#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/coro.h"

namespace halvarin::testsupport {

using Bytes = std::vector<std::uint8_t>;

// Each array is indexed by side; offset is how far the front message of that side's inbox has been
// read, and writes counts the messages that side sent through write().
struct PipeState {
    std::deque<Bytes> inbox[2];
    std::size_t offset[2] = {0, 0};
    bool closed = false;
    base::Signal* waiter[2] = {nullptr, nullptr};
    std::size_t writes[2] = {0, 0};

    void wake(int side) {
        if (waiter[side]) waiter[side]->notify();
    }
};

class MemByteStream final : public base::ByteStream {
public:
    MemByteStream(boost::asio::any_io_executor ex, std::shared_ptr<PipeState> st, int side)
        : ex_(ex), st_(std::move(st)), side_(side), wake_(ex) {}
    ~MemByteStream() override {
        st_->waiter[side_] = nullptr;
        shut();
    }

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
        boost::asio::mutable_buffer buf) override {
        // A partial read leaves the message at the front and advances offset: a 10-byte message
        // read with a 4-byte buffer yields 4, 4, then 2 bytes. An empty message yields one read of
        // 0 bytes with no error.
        for (;;) {
            auto& q = st_->inbox[side_];
            if (!q.empty()) {
                std::size_t& off = st_->offset[side_];
                std::size_t n = std::min(buf.size(), q.front().size() - off);
                std::memcpy(buf.data(), q.front().data() + off, n);
                off += n;
                if (off == q.front().size()) {
                    q.pop_front();
                    off = 0;
                }
                co_return std::tuple{boost::system::error_code(), n};
            }
            if (st_->closed) co_return std::tuple{boost::system::error_code(boost::asio::error::eof), std::size_t(0)};
            // Only one reader per side can wait, since waiter holds a single Signal; the loop
            // re-checks the inbox and closed after each wake.
            st_->waiter[side_] = &wake_;
            co_await wake_.wait();
            st_->waiter[side_] = nullptr;
        }
    }

    boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> bufs) override {
        // Writing after either end closed fails, while send() below neither checks closed nor
        // counts in writes.
        if (st_->closed) co_return boost::asio::error::broken_pipe;
        Bytes msg;
        for (const auto& b : bufs) {
            auto* p = static_cast<const std::uint8_t*>(b.data());
            msg.insert(msg.end(), p, p + b.size());
        }
        st_->inbox[1 - side_].push_back(std::move(msg));
        ++st_->writes[side_];
        st_->wake(1 - side_);
        co_return boost::system::error_code();
    }

    boost::asio::awaitable<void> close() override {
        shut();
        co_return;
    }
    void abort() override { shut(); }
    boost::asio::any_io_executor executor() override { return ex_; }

    /// Writes one message (for hand-driven peers).
    void send(const Bytes& b) {
        st_->inbox[1 - side_].push_back(b);
        st_->wake(1 - side_);
    }

private:
    void shut() {
        st_->closed = true;
        st_->wake(0);
        st_->wake(1);
    }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<PipeState> st_;
    int side_;
    base::Signal wake_;
};

/// Two connected ends.
inline std::pair<std::unique_ptr<MemByteStream>, std::unique_ptr<MemByteStream>> memPipe(
    boost::asio::any_io_executor ex) {
    auto st = std::make_shared<PipeState>();
    return {std::make_unique<MemByteStream>(ex, st, 0), std::make_unique<MemByteStream>(ex, st, 1)};
}

}  // namespace halvarin::testsupport
