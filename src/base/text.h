#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace halvarin::base {

/// A double-quoted string with backslash escapes (the "%q" form of messages):
/// printable characters stay, \a \b \f \n \r \t \v \\ \" are escaped, other
/// control or non-printable characters become \xNN, \uNNNN or \UNNNNNNNN, and
/// bytes that are not valid UTF-8 become \xNN.
std::string quote(std::string_view s);

/// Removes leading and trailing ASCII and Unicode white space.
std::string_view trimSpace(std::string_view s);

/// ASCII lower case.
std::string toLower(std::string_view s);

/// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

/// Splits on every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);

/// Joins with sep.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

/// Decodes one UTF-8 code point at s[i]. Returns the code point and its length;
/// an invalid or truncated sequence yields (-1, 1).
struct Rune {
    char32_t cp;
    int len;
    bool valid;
};
Rune decodeRune(std::string_view s, std::size_t i);

/// Appends the UTF-8 encoding of cp.
void appendRune(std::string& out, char32_t cp);

/// True when s is valid UTF-8.
bool validUTF8(std::string_view s);

}  // namespace halvarin::base
