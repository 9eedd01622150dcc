/*
 * Gives the multiplexer's Errc values a boost::system error category and turns codes into
 * base::Error sentinels. Category supplies the "mux" name and each value's message text.
 * make_error_code pairs a value with the single static category. toError maps codes of that
 * category to the matching sentinel, so callers can test the kind with `is`. The two isTimeout
 * overloads recognise the deadline and write timeouts, one from an error_code and one from a
 * base::Error.
 */
#include "mux/errors.h"

#include <string>

namespace halvarin::mux {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "mux"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::session_shutdown: return "session shutdown";
            case Errc::stream_closed: return "stream closed";
            case Errc::connection_reset: return "connection reset";
            case Errc::timeout: return "i/o deadline reached";
            case Errc::write_timeout: return "connection write timeout";
            case Errc::keepalive_timeout: return "keepalive timeout";
            case Errc::remote_go_away: return "remote end is not accepting connections";
            case Errc::streams_exhausted: return "streams exhausted";
            case Errc::invalid_version: return "invalid protocol version";
            case Errc::invalid_msg_type: return "invalid msg type";
            case Errc::unexpected_flag: return "unexpected flag";
            case Errc::recv_window_exceeded: return "recv window exceeded";
            case Errc::duplicate_stream: return "duplicate stream initiated";
            case Errc::invalid_stream_id: return "invalid stream id";
            case Errc::peer_protocol_error: return "remote end reported a protocol error";
            case Errc::peer_internal_error: return "remote end reported an internal error";
            case Errc::unexpected_go_away: return "unexpected go away received";
            case Errc::closed_connection: return "use of closed network connection";
            case Errc::invalid_config: return "invalid multiplexer configuration";
        }
        // Values outside the enum, such as 0 or 99, fall through the switch: 99 yields "mux error
        // 99".
        return "mux error " + std::to_string(ev);
    }
    boost::system::error_condition default_error_condition(int ev) const noexcept override {
        auto e = static_cast<Errc>(ev);
        // Both timeout kinds map to the generic timed_out condition, so comparing such a code with
        // errc::timed_out succeeds. Every other value keeps a condition in this category.
        if (e == Errc::timeout || e == Errc::write_timeout) return make_error_condition(boost::system::errc::timed_out);
        return {ev, *this};
    }
};

}  // namespace

const boost::system::error_category& category() noexcept {
    // A function-local static: it is built once, on the first call, and every code made here
    // refers to this same object.
    static const Category c;
    return c;
}

boost::system::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

// Each text matches message() for the same Errc, so a sentinel from toError reads the same as the
// code's message.
const base::Error ErrSessionShutdown = base::Error::sentinel("session shutdown");
const base::Error ErrStreamClosed = base::Error::sentinel("stream closed");
const base::Error ErrConnectionReset = base::Error::sentinel("connection reset");
const base::Error ErrTimeout = base::Error::sentinel("i/o deadline reached");
const base::Error ErrConnectionWriteTimeout = base::Error::sentinel("connection write timeout");
const base::Error ErrKeepAliveTimeout = base::Error::sentinel("keepalive timeout");
const base::Error ErrRemoteGoAway = base::Error::sentinel("remote end is not accepting connections");
const base::Error ErrStreamsExhausted = base::Error::sentinel("streams exhausted");
const base::Error ErrClosedConnection = base::Error::sentinel("use of closed network connection");

base::Error toError(const boost::system::error_code& ec) {
    if (!ec) return {};
    // Only this category's codes get sentinels. Kinds without one (invalid_version,
    // duplicate_stream and so on) and codes from other categories become plain errors carrying
    // ec.message().
    if (ec.category() == category()) {
        switch (static_cast<Errc>(ec.value())) {
            case Errc::session_shutdown: return ErrSessionShutdown;
            case Errc::stream_closed: return ErrStreamClosed;
            case Errc::connection_reset: return ErrConnectionReset;
            case Errc::timeout: return ErrTimeout;
            case Errc::write_timeout: return ErrConnectionWriteTimeout;
            case Errc::keepalive_timeout: return ErrKeepAliveTimeout;
            case Errc::remote_go_away: return ErrRemoteGoAway;
            case Errc::streams_exhausted: return ErrStreamsExhausted;
            case Errc::closed_connection: return ErrClosedConnection;
            default: break;
        }
    }
    return base::Error::msg(ec.message());
}

bool isTimeout(const boost::system::error_code& ec) {
    // error_code equality compares category and value exactly, so a timed_out code from another
    // category returns false here.
    return ec == make_error_code(Errc::timeout) || ec == make_error_code(Errc::write_timeout);
}

bool isTimeout(const base::Error& err) { return err.is(ErrTimeout) || err.is(ErrConnectionWriteTimeout); }

}  // namespace halvarin::mux
