#pragma once
// An in-memory Asio async stream for tests: serves preset bytes at most
// `chunk` per read, records what was consumed and written, and can fail.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

namespace halvarin::testsupport {

class FeedStream {
public:
    using executor_type = boost::asio::any_io_executor;

    FeedStream(executor_type ex, std::string data, std::size_t chunk = std::numeric_limits<std::size_t>::max())
        : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk) {}

    executor_type get_executor() { return ex_; }

    /// Bytes handed to the reader so far.
    std::size_t consumed() const { return pos_; }
    /// Everything written, in order.
    const std::string& written() const { return written_; }
    /// Number of write_some calls.
    int writeCalls() const { return writeCalls_; }
    /// Fails reads once the data is used up with this code instead of eof.
    void failReadsAtEnd(boost::system::error_code ec) { readError_ = ec; }
    /// Accepts at most n bytes per write_some.
    void limitWrites(std::size_t n) { writeChunk_ = n; }
    /// Fails every write with this code.
    void failWrites(boost::system::error_code ec) { writeError_ = ec; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, bufs](auto handler) {
                boost::system::error_code ec;
                std::size_t n = 0;
                std::size_t want = std::min(boost::asio::buffer_size(bufs), chunk_);
                if (want > 0 && pos_ == data_.size()) {
                    ec = readError_ ? readError_ : boost::asio::error::eof;
                } else {
                    n = boost::asio::buffer_copy(bufs, boost::asio::buffer(data_.data() + pos_,
                                                                           std::min(want, data_.size() - pos_)));
                    pos_ += n;
                }
                boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, bufs](auto handler) {
                ++writeCalls_;
                boost::system::error_code ec = writeError_;
                std::size_t n = 0;
                if (!ec) {
                    n = std::min(boost::asio::buffer_size(bufs), writeChunk_);
                    std::string chunk(n, '\0');
                    boost::asio::buffer_copy(boost::asio::buffer(chunk), bufs);
                    written_ += chunk;
                }
                boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token);
    }

private:
    executor_type ex_;
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    std::size_t writeChunk_ = std::numeric_limits<std::size_t>::max();
    std::string written_;
    int writeCalls_ = 0;
    boost::system::error_code readError_;
    boost::system::error_code writeError_;
};

}  // namespace halvarin::testsupport
