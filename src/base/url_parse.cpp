/*
 * Recovers a port Boost.URL misread by rescanning the original text for the authority's colon.
 */
#include "base/url_parse.h"

namespace halvarin::base {

std::optional<std::string_view> misreadPort(std::string_view text, const boost::urls::url_view_base& u) {
    if (!u.has_authority() || u.encoded_path().empty() || u.encoded_path().starts_with('/')) return std::nullopt;
    auto slashes = text.find("//");
    // A present but empty result still means a bad port, just one whose text was not found.
    if (slashes == std::string_view::npos) return std::string_view();
    std::string_view auth = text.substr(slashes + 2);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auth.starts_with('[')) {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return std::string_view();
        auth.remove_prefix(close + 1);
    }
    auto colon = auth.find(':');
    if (colon == std::string_view::npos) return std::string_view();
    return auth.substr(colon);
}

}  // namespace halvarin::base
