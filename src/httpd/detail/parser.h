#pragma once
// Message-head parsers on Beast's basic_parser: the fields go into our
// Header (order, spelling and repeats kept) and chunked body pieces are
// copied straight into the reader's buffer. Private to httpd.

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/header.h"

namespace halvarin::httpd::detail {

namespace bhttp = boost::beast::http;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

/// Where body pieces go during one put() call.
struct BodySink {
    char* dst = nullptr;
    std::size_t room = 0;
    std::size_t copied = 0;
    void set(void* p, std::size_t n) {
        dst = static_cast<char*>(p);
        room = n;
        copied = 0;
    }
    std::size_t take(boost::beast::string_view body) {
        std::size_t n = std::min(room - copied, body.size());
        if (n > 0) std::memcpy(dst + copied, body.data(), n);
        copied += n;
        return n;
    }
};

/// The size limit of one message head. The parser checks its limit only
/// against what is buffered at each call, and the fields it has taken leave
/// the buffer: the bytes taken are counted here.
class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit) : limit_(limit) {}
    /// After a put() that took `used` of `avail` buffered bytes: true when the
    /// head is past the limit (with what is still buffered, unless it is done).
    bool over(std::size_t used, std::size_t avail, bool done) {
        taken_ += used;
        return taken_ > limit_ || (!done && taken_ + (avail - used) > limit_);
    }

private:
    std::size_t limit_;
    std::size_t taken_ = 0;
};

/// Parses a request head (and then its chunked body, if any).
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(Header& fields, Header& trailers, std::uint32_t headerLimit)
        : fields_(fields), trailers_(trailers) {
        eager(false);
        body_limit(boost::none);
        header_limit(headerLimit);
    }
    std::string method, target, te;
    int version = 11;
    int hostCount = 0;
    std::string host;
    BodySink sink;

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                         boost::beast::error_code&) override {
        method.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
        version = v;
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        if (is_header_done()) {
            trailers_.add(sv(name), sv(value));
            return;
        }
        if (f == bhttp::field::host) {
            ++hostCount;
            host.assign(value.data(), value.size());
            return;
        }
        if (f == bhttp::field::transfer_encoding) {
            if (!te.empty()) te += ", ";
            te.append(value.data(), value.size());
            return;
        }
        fields_.add(sv(name), sv(value));
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        return sink.take(body);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        return sink.take(body);
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    Header& fields_;
    Header& trailers_;
};

/// Parses a response head (and then its chunked body, if any).
class ResponseParser final : public bhttp::basic_parser<false> {
public:
    ResponseParser(Header& fields, Header& trailers, std::uint32_t headerLimit, bool headRequest)
        : fields_(fields), trailers_(trailers) {
        eager(false);
        body_limit(boost::none);
        header_limit(headerLimit);
        if (headRequest) skip(true);
    }
    int status = 0;
    int version = 11;
    BodySink sink;

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int v, boost::beast::error_code&) override {
        status = code;
        version = v;
    }
    void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        (is_header_done() ? trailers_ : fields_).add(sv(name), sv(value));
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        return sink.take(body);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        return sink.take(body);
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    Header& fields_;
    Header& trailers_;
};

/// What a request's head says, from either reader.
struct RequestFacts {
    int version = 11;
    int hostCount = 0;
    std::string_view te;  ///< the Transfer-Encoding fields, joined (Beast's parser only)
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool keepAlive = true;
};

/// The quick reader for a request head that is whole at the front of `data`
/// and in its plainest form without a Transfer-Encoding (a chunked body is
/// decoded by Beast's parser, which then reads its head too): method, target,
/// the last Host value, the other fields into `fields` (empty before), and
/// `used`, the head's length. False for any other head, with `fields` left
/// empty; the head is then for RequestParser, which gives the same for every
/// head this takes.
bool readPlainRequest(std::string_view data, std::size_t limit, std::string& method, std::string& target,
                      std::string& host, Header& fields, RequestFacts& facts, std::size_t& used);
/// The facts of a head RequestParser has read.
RequestFacts requestFacts(const RequestParser& p);

/// What an answer's head says about its body, from either reader.
struct AnswerFacts {
    int status = 0;
    bool done = false;  ///< no body follows the head
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool keepAlive = false;
};

/// The quick reader for a final answer head (status 200 and up) that is
/// whole at the front of `data` and in its plainest form without a
/// Transfer-Encoding: its fields into `fields` (empty before) and `used`, the
/// head's length. False for any other head (informational answers, chunked
/// bodies included), with `fields` left empty; the head is then for
/// ResponseParser, which gives the same for every head this takes.
bool readPlainAnswer(std::string_view data, std::size_t limit, bool headRequest, Header& fields, AnswerFacts& facts,
                     std::size_t& used);
/// The facts of a head ResponseParser has read.
AnswerFacts answerFacts(const ResponseParser& p);

}  // namespace halvarin::httpd::detail
