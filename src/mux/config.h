#pragma once
// Settings of one multiplexer session: the protocol settings and where the
// multiplexer's own diagnostic lines go.

#include "base/log.h"
#include "mux/settings.h"

namespace halvarin::mux {

/// Everything Session::start takes.
struct Config : Settings {
    /// The multiplexer's own diagnostic lines; discarded by default.
    base::Logger logger;
};

}  // namespace halvarin::mux
