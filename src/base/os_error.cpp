/*
 * Turns system error texts into lower-case message fragments for this program's messages.
 */
#include "base/os_error.h"

#include <cstring>

namespace halvarin::base {

namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string reasonText(std::string reason) {
    // A lone capital is lowered ("A" -> "a"), but two leading capitals mark an acronym and stay.
    if (!reason.empty() && upper(reason[0]) && (reason.size() < 2 || !upper(reason[1]))) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return reason;
}

std::string osReason(int errnum) { return reasonText(std::strerror(errnum)); }

}  // namespace halvarin::base
