#pragma once
// Tunnel spec normalisation: trims and checks one TunnelSpec and parses its
// local address.

#include <cstddef>

#include "agent/options.h"
#include "agent/target.h"
#include "base/error.h"

namespace halvarin::agent {

/// A checked spec and its parsed local address.
struct normalizedSpec {
    TunnelSpec spec;
    target tgt;
};

/// Normalises the tunnel spec at place index (from 0) of the tunnel list. Errors are
/// bare reasons; New adds the tunnel's name.
base::Result<normalizedSpec> normalizeSpec(std::size_t index, const TunnelSpec& spec);

}  // namespace halvarin::agent
