/*
 * Disables the Nagle delay on a socket and, for a positive period, turns on TCP keep-alive with
 * that period as both idle time and probe interval.
 */
#include "wsock/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace halvarin::wsock {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void tuneSocket(tcp::socket& sock, std::chrono::seconds keepAlive) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    // Zero or negative leaves keep-alive as the socket had it.
    if (keepAlive.count() <= 0) return;
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = static_cast<int>(keepAlive.count());
    int fd = sock.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace halvarin::wsock
