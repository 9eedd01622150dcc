#pragma once
// Reading and writing frames on any Asio async stream (a multiplexer
// stream, a socket, a test stream). Each operation is a coroutine; the
// stream must outlive it. Writers on one stream must serialise their calls.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "proto/frame.h"

namespace halvarin::proto {

namespace detail {

template <class AsyncWriteStream>
boost::asio::awaitable<base::Result<void>> writeFrame(AsyncWriteStream& s, base::Result<std::string> frame) {
    if (!frame) co_return base::fail(frame.error());
    // The whole frame goes to the stream in one write; a stream that takes
    // only part of it gets the rest at once, before any other writer runs.
    boost::asio::const_buffer rest = boost::asio::buffer(*frame);
    while (rest.size() > 0) {
        auto [ec, n] = co_await s.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return base::fail(ioError(ec));
        if (n == 0) co_return base::fail(ioError(make_error_code(boost::system::errc::io_error)));
        rest += n;
    }
    co_return base::Result<void>{};
}

template <class AsyncReadStream>
boost::asio::awaitable<base::Result<std::string>> readFrame(AsyncReadStream& s, std::size_t limit,
                                                            base::Error tooLarge) {
    std::array<unsigned char, kFramePrefix> prefix{};
    auto [ec, got] = co_await boost::asio::async_read(s, boost::asio::buffer(prefix),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return base::fail(frameReadError(ec, got, true));
    auto size = checkFrameLength(prefix, limit, tooLarge);
    if (!size) co_return base::fail(size.error());
    std::string body(*size, '\0');
    auto [ec2, got2] = co_await boost::asio::async_read(s, boost::asio::buffer(body),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec2) co_return base::fail(frameReadError(ec2, got2, false));
    co_return body;
}

}  // namespace detail

/// Writes one control message with a payload record as a single frame.
/// The record is encoded before the first suspension, so it may be a temporary.
template <class AsyncWriteStream, class T>
boost::asio::awaitable<base::Result<void>> WriteMsg(AsyncWriteStream& s, std::string_view type, const T& payload) {
    return detail::writeFrame(s, encodeMsg(type, payload));
}

/// Writes one control message without a payload.
template <class AsyncWriteStream>
boost::asio::awaitable<base::Result<void>> WriteMsg(AsyncWriteStream& s, std::string_view type) {
    return detail::writeFrame(s, encodeMsgFrame(type, std::nullopt));
}

/// Reads one control message. A clean end of stream before the frame gives ErrEOF.
template <class AsyncReadStream>
boost::asio::awaitable<base::Result<Envelope>> ReadMsg(AsyncReadStream& s) {
    auto body = co_await detail::readFrame(s, MaxControlMessage, ErrMessageTooLarge);
    if (!body) co_return base::fail(body.error());
    co_return parseEnvelope(*body);
}

/// Reads the header frame of a data stream; the fields are not checked here.
template <class AsyncReadStream>
boost::asio::awaitable<base::Result<StreamHeader>> ReadStreamHeader(AsyncReadStream& s) {
    auto body = co_await detail::readFrame(s, MaxStreamHeader, ErrStreamHeaderTooLarge);
    if (!body) co_return base::fail(body.error());
    co_return parseStreamHeader(*body);
}

/// Writes the header frame of a data stream (the server's side).
template <class AsyncWriteStream>
boost::asio::awaitable<base::Result<void>> WriteStreamHeader(AsyncWriteStream& s, const StreamHeader& h) {
    return detail::writeFrame(s, encodeStreamHeader(h));
}

}  // namespace halvarin::proto
