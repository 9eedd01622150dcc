#include "httpd/plain_head.h"

#include <algorithm>

namespace halvarin::httpd::plain {

// Only Connection values need it, and those are few.
bool allToken(std::string_view v) { return !v.empty() && std::all_of(v.begin(), v.end(), tokenChar); }

}  // namespace halvarin::httpd::plain
