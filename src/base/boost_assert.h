#pragma once
// Boost assertions known to be wrong in the Boost release we build with; a
// build with assertions on lets exactly these pass (see boost_assert.cpp).

namespace halvarin::base {

/// True for a failed Boost assertion that is a known fault of Boost itself.
bool knownWrongBoostAssertion(const char* expr, const char* file);

}  // namespace halvarin::base
