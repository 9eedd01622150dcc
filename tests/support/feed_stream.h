#pragma once
// An in-memory byte stream for tests and fuzz targets: serves preset bytes at
// most `chunk` per read, records what was consumed and written, and can fail
// or hold its end back. It reads and writes both as an Asio stream
// (async_read_some / async_write_some, for templated readers) and as the HTTP
// layer's Stream. Completions are posted, never run inline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpd/stream.h"

namespace halvarin::testsupport {

class FeedStream final : public httpd::Stream {
public:
    using executor_type = boost::asio::any_io_executor;

    /// Serves `data`; reads hand out at most `chunk` bytes (at least one).
    FeedStream(executor_type ex, std::string_view data, std::size_t chunk = std::numeric_limits<std::size_t>::max())
        : ex_(std::move(ex)), data_(data), chunk_(std::max<std::size_t>(chunk, 1)) {}
    /// The same, with everything written appended to `sink` (which outlives
    /// the stream, for a stream handed away) instead of kept.
    FeedStream(executor_type ex, std::string_view data, std::size_t chunk, std::string& sink)
        : FeedStream(std::move(ex), data, chunk) {
        sink_ = &sink;
    }

    executor_type get_executor() { return ex_; }
    executor_type executor() override { return ex_; }

    /// Bytes handed to the reader so far.
    std::size_t consumed() const { return pos_; }
    /// Everything written, in order (empty when a sink takes it).
    const std::string& written() const { return written_; }
    /// Number of write calls.
    int writeCalls() const { return writeCalls_; }
    /// Fails reads once the data is used up with this code instead of eof.
    void failReadsAtEnd(boost::system::error_code ec) { readError_ = ec; }
    /// Accepts at most n bytes per write.
    void limitWrites(std::size_t n) { writeChunk_ = n; }
    /// Fails every write with this code.
    void failWrites(boost::system::error_code ec) { writeError_ = ec; }
    /// Keeps the end of the data back: a read past it waits for release().
    void holdEnd() { holdEnd_ = true; }
    /// Lets the reader reach the end: a waiting read (and every later one) gets eof.
    void release() {
        holdEnd_ = false;
        finishHeld(boost::asio::error::eof);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, bufs](auto handler) { read(bufs, httpd::IoHandler(std::move(handler))); }, token);
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, bufs](auto handler) { write(bufs, httpd::IoHandler(std::move(handler))); }, token);
    }

    void asyncReadSome(boost::asio::mutable_buffer buf, httpd::IoHandler h) override { read(buf, std::move(h)); }
    void asyncWriteSome(std::span<const boost::asio::const_buffer> bufs, httpd::IoHandler h) override {
        write(bufs, std::move(h));
    }
    /// Later writes fail with broken_pipe.
    void shutdownSend() override { sendShut_ = true; }
    /// Later reads fail with operation_aborted, writes with broken_pipe; a held read ends.
    void close() override {
        closed_ = true;
        finishHeld(boost::asio::error::operation_aborted);
    }

private:
    template <class MutableBufferSequence>
    void read(const MutableBufferSequence& bufs, httpd::IoHandler h) {
        boost::system::error_code ec;
        std::size_t n = 0;
        std::size_t want = std::min(boost::asio::buffer_size(bufs), chunk_);
        if (closed_) {
            ec = boost::asio::error::operation_aborted;
        } else if (want > 0 && pos_ == data_.size()) {
            if (holdEnd_) {
                held_.emplace(std::move(h));
                return;
            }
            ec = readError_ ? readError_ : boost::asio::error::eof;
        } else {
            n = boost::asio::buffer_copy(bufs,
                                         boost::asio::buffer(data_.data() + pos_, std::min(want, data_.size() - pos_)));
            pos_ += n;
        }
        complete(std::move(h), ec, n);
    }

    template <class ConstBufferSequence>
    void write(const ConstBufferSequence& bufs, httpd::IoHandler h) {
        ++writeCalls_;
        boost::system::error_code ec = writeError_;
        if (closed_ || sendShut_) ec = boost::asio::error::broken_pipe;
        std::size_t n = 0;
        if (!ec) {
            n = std::min(boost::asio::buffer_size(bufs), writeChunk_);
            std::string& out = sink_ ? *sink_ : written_;
            std::size_t at = out.size();
            out.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, n), bufs);
        }
        complete(std::move(h), ec, n);
    }

    void finishHeld(boost::system::error_code ec) {
        if (!held_) return;
        // Move-construct the handler out; any_completion_handler must not be move-assigned.
        httpd::IoHandler h(std::move(*held_));
        held_.reset();
        complete(std::move(h), ec, 0);
    }

    void complete(httpd::IoHandler h, boost::system::error_code ec, std::size_t n) {
        boost::asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }

    executor_type ex_;
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    std::size_t writeChunk_ = std::numeric_limits<std::size_t>::max();
    std::string written_;
    std::string* sink_ = nullptr;
    int writeCalls_ = 0;
    boost::system::error_code readError_;
    boost::system::error_code writeError_;
    std::optional<httpd::IoHandler> held_;
    bool holdEnd_ = false;
    bool closed_ = false;
    bool sendShut_ = false;
};

}  // namespace halvarin::testsupport
