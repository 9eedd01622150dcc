#pragma once
// The inspector page's files, compiled into the program from static/.

#include <string_view>
#include <vector>

namespace halvarin::inspect {

/// One embedded file: its path ("static/index.html") and bytes.
struct StaticFile {
    std::string_view path;
    std::string_view data;
};

/// Every embedded file.
const std::vector<StaticFile>& staticFiles();

}  // namespace halvarin::inspect
