// Boost's assertions in builds that keep them (Debug, and so the sanitizer
// builds): every failed assertion ends the program as assert() does, except
// the few that are known to be wrong in the Boost release we build with.
//
// Boost.Beast 1.81 asserts "n >= 5" in basic_parser::parse_chunk_header when
// it is called again after the last chunk. That holds when a data chunk came
// before (the buffer then starts with "\r\n0\r\n"), but a chunked body made
// of the last chunk alone starts with "0\r\n", so a trailer that arrives a
// byte at a time meets the assertion with 4 bytes. The parse itself is
// right: past the assertion it finds no end yet and asks for more bytes. Any
// client can send that, so a build with assertions on must not end on it.

#include <assert.h>

#include <boost/assert.hpp>
#include <boost/version.hpp>

#include <cstring>
#include <string_view>

#include "base/boost_assert.h"

namespace halvarin::base {

bool knownWrongBoostAssertion(const char* expr, const char* file) {
#if BOOST_VERSION == 108100
    std::string_view f = file ? file : "";
    if (expr && std::strcmp(expr, "n >= 5") == 0 && f.ends_with("boost/beast/http/impl/basic_parser.ipp")) return true;
#else
    (void)expr;
    (void)file;
#endif
    return false;
}

}  // namespace halvarin::base

#if defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER) && !defined(NDEBUG)
namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    (void)msg;
    if (halvarin::base::knownWrongBoostAssertion(expr, file)) return;
    // The same report and abort as assert().
    __assert_fail(expr, file, static_cast<unsigned int>(line), function);
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
#endif
