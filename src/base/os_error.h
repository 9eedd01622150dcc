#pragma once
// Operating-system reasons worded the way this program's messages are.

#include <string>

namespace halvarin::base {

/// The reason text as a lower-case message fragment: a leading capital is
/// lowered unless the word is an acronym ("Is a directory" -> "is a directory",
/// "SSL routines" stays).
std::string reasonText(std::string reason);

/// The system's reason for an errno value, worded by reasonText
/// (ENOENT -> "no such file or directory").
std::string osReason(int errnum);

}  // namespace halvarin::base
