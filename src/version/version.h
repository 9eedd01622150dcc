#pragma once
// The version line and build facts.

#include <string>
#include <string_view>

#include "version/build_info.h"

namespace halvarin::version {

/// "halvarin 0.2.1 (commit abc, GNU 12.2.0, linux/amd64)".
std::string String();
/// The commit setting, else the recorded revision (12 characters, "-dirty" when modified), else empty.
std::string commit();
/// Operating-system name of the build ("linux").
std::string_view goos();
/// Architecture name of the build ("amd64", "arm64", "arm", "386").
std::string_view goarch();

}  // namespace halvarin::version
