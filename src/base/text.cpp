/*
 * Decodes and encodes UTF-8 by hand and builds quoting, white-space trimming and validation on
 * top; ICU only classifies code points. decodeRune is the shared step: quote, trimSpace and
 * validUTF8 each walk their input one decoded sequence at a time. An invalid sequence counts as a
 * single byte, so malformed input moves them forward by exactly one byte. The case helpers work on
 * ASCII bytes only, leaving every other byte unchanged.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace halvarin::base {

// Invalid or truncated input yields U+FFFD with length 1 and valid false, so callers step over one
// byte. Lead bytes 0x80 to 0xC1 and 0xF5 and up are rejected at once.
Rune decodeRune(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1, true};
    int need;
    char32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    // The last continuation byte sits at i + need, so it must lie inside s: for "\xE2\x82" at i 0,
    // need is 2 and 2 >= 2 rejects it.
    if (i + need >= s.size()) return {0xFFFD, 1, false};
    for (int k = 1; k <= need; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) return {0xFFFD, 1, false};
        cp = (cp << 6) | (cc & 0x3F);
    }
    // min rejects overlong forms such as E0 80 80 (cp 0 < 0x800); surrogates and values above
    // U+10FFFF are not scalar values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC, and the length is 3.
    return {cp, need + 1, true};
}

// The size of cp picks one to four bytes; U+20AC takes the three-byte branch and gives E2 82 AC.
void appendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Empty input is valid.
bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (!r.valid) return false;
        i += r.len;
    }
    return true;
}

namespace {

// Space is the only separator counted as printable; other separators, format and control
// characters and unassigned code points fall to the default and are escaped by quote.
bool isPrint(char32_t cp) {
    if (cp == ' ') return true;
    if (cp < 0x20 || cp == 0x7F) return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER: case U_OTHER_LETTER:
        case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
        case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
        case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first: v 0x1F with digits 2 gives
// "1f".
void appendHex(std::string& out, unsigned long v, int digits) {
    for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

// Invalid bytes are escaped from the raw byte, not from the U+FFFD that decodeRune reports, so
// "\xff" becomes \xff.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (!r.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            i += 1;
            continue;
        }
        i += r.len;
        char32_t c = r.cp;
        // The named escapes are checked before printability so quote and backslash never pass
        // through as themselves.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (isPrint(c)) {
            appendRune(out, c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += "\\U";
            appendHex(out, c, 8);
        }
    }
    out += '"';
    return out;
}

// Uses ICU's White_Space property, so U+00A0 and U+3000 are removed as well as ASCII spaces; an
// invalid byte stops trimming on its side. The result is a view into s.
std::string_view trimSpace(std::string_view s) {
    auto isSpaceAt = [&](std::size_t i, bool back, std::size_t& len) {
        // Walk back to the start of a UTF-8 sequence when trimming from the end.
        std::size_t start = i;
        if (back) {
            while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        }
        Rune r = decodeRune(s, start);
        if (!r.valid) return false;
        // From the end, the sequence found by walking back must end exactly at i; otherwise i is a
        // stray continuation byte and trimming stops there.
        if (back && start + r.len != i + 1) return false;
        len = r.len;
        return u_isUWhiteSpace(static_cast<UChar32>(r.cp)) != 0;
    };
    std::size_t b = 0, len = 0;
    while (b < s.size() && isSpaceAt(b, false, len)) b += len;
    std::size_t e = s.size();
    while (e > b && isSpaceAt(e - 1, true, len)) e -= len;
    return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only ASCII letters are folded; all other bytes, UTF-8 included, must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// An empty sep returns s whole; otherwise n separators give n + 1 pieces: split("a,,b", ",") is
// {"a", "", "b"}, and an empty s gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t pos = 0;
    for (;;) {
        std::size_t k = s.find(sep, pos);
        if (k == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, k - pos));
        pos = k + sep.size();
    }
}

// No parts give an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace halvarin::base
