#pragma once
// The shared log and thread fixtures under the names the forwarding tests use.

#include "support/log.h"
#include "support/sync.h"

namespace halvarin::agent::testing_support {

using testsupport::CapturedLog;
using testsupport::Counter;
using testsupport::Gate;

}  // namespace halvarin::agent::testing_support
