/*
 * Drives test coroutines on an io_context on the calling thread, turning a timeout or an escaped
 * exception into a gtest failure or a thrown exception.
 */
#include "support/run.h"

namespace halvarin::testsupport {

namespace asio = boost::asio;

void runCo(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        err = e;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Runs in 50 ms slices so the deadline is checked even while the coroutine waits; io.stopped()
    // ends the loop once no work is left.
    while (!done && !io.stopped() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(50));
    }
    if (!done) ADD_FAILURE() << "the test coroutine did not finish";
    if (err) ADD_FAILURE() << "test coroutine threw: " << base::exceptionText(err);
}

namespace detail {

void runIo(asio::io_context& io, std::optional<std::chrono::milliseconds> limit) {
    io.restart();
    if (limit) {
        io.run_for(*limit);
    } else {
        io.run();
    }
}

void unfinished() { throw std::runtime_error("the test coroutine did not finish in time"); }

}  // namespace detail

void runCo(asio::io_context& io, asio::awaitable<void> aw, std::optional<std::chrono::milliseconds> limit) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    detail::runIo(io, limit);
    // The exception is rethrown before the done check, so a coroutine that threw reports its own
    // error.
    if (failure) std::rethrow_exception(failure);
    if (!done) detail::unfinished();
}

}  // namespace halvarin::testsupport
