/*
 * Detects terminals and rewrites text so it prints as plain characters: classify decides per
 * decoded character, isClean skips the work when nothing would change, and Sanitize rebuilds the
 * text only otherwise.
 */
#include "termui/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/text.h"

namespace halvarin::termui {

namespace {

enum class Fix { Keep, Space, Question, Replacement };

// Invalid sequences become the replacement character; tab, newline and carriage return become a
// space; other C0 controls, DEL, C1 controls and the bidirectional control ranges become a
// question mark. Each replacement is one character, so the character count stays.
Fix classify(const base::Rune& r) {
    if (!r.valid) return Fix::Replacement;
    char32_t c = r.cp;
    if (c == '\t' || c == '\n' || c == '\r') return Fix::Space;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return Fix::Question;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return Fix::Question;
    return Fix::Keep;
}

}  // namespace

bool isClean(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // Printable ASCII bytes need no decoding.
        if (b >= 0x20 && b < 0x7F) {
            ++i;
            continue;
        }
        base::Rune r = base::decodeRune(text, i);
        if (classify(r) != Fix::Keep) return false;
        i += static_cast<std::size_t>(r.len);
    }
    return true;
}

std::string Sanitize(std::string_view text) {
    if (isClean(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        base::Rune r = base::decodeRune(text, i);
        switch (classify(r)) {
            case Fix::Keep: out.append(text.substr(i, static_cast<std::size_t>(r.len))); break;
            case Fix::Space: out += ' '; break;
            case Fix::Question: out += '?'; break;
            case Fix::Replacement: out += "\xEF\xBF\xBD"; break;
        }
        i += static_cast<std::size_t>(r.len);
    }
    return out;
}

bool winsize(std::FILE* f, WinSize& out) {
    if (!f) return false;
    struct ::winsize ws {};
    // Fails when the descriptor does not answer the window-size request, which is how
    // non-terminals are told apart.
    if (::ioctl(fileno(f), TIOCGWINSZ, &ws) != 0) return false;
    out = {ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
    return true;
}

bool IsTerminal(std::FILE* f) {
    if (!f) return false;
    struct stat st {};
    // Both tests must pass: a character device that also reports a window size.
    if (::fstat(fileno(f), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    WinSize ws;
    return winsize(f, ws);
}

std::pair<std::function<void()>, bool> EnableVT(std::FILE* f) {
    // No mode change is made, so the restore action does nothing and colour is allowed exactly
    // when f is a terminal.
    return {[] {}, IsTerminal(f)};
}

}  // namespace halvarin::termui
