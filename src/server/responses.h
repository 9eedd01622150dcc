#pragma once
// Small HTTP/1.1 answers the server writes itself.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvarin::server {

/// The reason phrase of a status ("Not Found"); "Unknown" when there is none.
std::string reasonPhrase(int status);

/// A complete response with the given body and content type.
std::string rawResponse(int status, std::string_view contentType, std::string_view body, bool close,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});

/// A plain-text response; an empty body becomes the status line's text.
std::string textResponse(int status, std::string_view body, bool close,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace halvarin::server
