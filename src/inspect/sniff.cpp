// Content sniffing after the WHATWG MIME-sniffing rules, over at most the
// first 512 bytes of a body.

#include <array>
#include <cctype>

#include "inspect/internal.h"

namespace halvarin::inspect {

namespace {

// Tab, line feed, form feed, carriage return and space count as white space; vertical tab does
// not, so a leading 0x0B stops the skip in htmlSig and masked.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// A signature counts only when the next byte is a space or '>', so "<Bx" does not match "<B" but
// "<B>" does.
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: case-insensitive, after leading white space, followed by
// a tag-terminating byte.
bool htmlSig(std::string_view data, std::string_view sig) {
    // Skips leading white space, then compares the signature at the first non-blank byte; for
    // example "  <html>" matches "<HTML" at offset 2.
    std::size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    // There must be room for the signature plus one terminating byte. Because i never exceeds
    // data.size(), the subtraction cannot wrap, and empty or all-blank data returns false here.
    if (data.size() - i < sig.size() + 1) return false;
    for (std::size_t k = 0; k < sig.size(); ++k) {
        auto c = static_cast<unsigned char>(data[i + k]);
        auto s = static_cast<unsigned char>(sig[k]);
        // Only data bytes that line up with a letter in the signature are upper-cased. So
        // "<!doctype html " matches, while '<', '!', '-' and digits must match exactly.
        if (std::isalpha(s)) c = static_cast<unsigned char>(std::toupper(c));
        if (c != s) return false;
    }
    return isTT(static_cast<unsigned char>(data[i + sig.size()]));
}

// A masked pattern; skipWS skips leading white space first.
bool masked(std::string_view data, std::string_view pat, std::string_view mask, bool skipWS) {
    std::size_t i = 0;
    if (skipWS) {
        while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    }
    // Data shorter than the pattern, after any skipped blanks, cannot match; i is at most
    // data.size(), so this cannot wrap.
    if (data.size() - i < pat.size()) return false;
    for (std::size_t k = 0; k < pat.size(); ++k) {
        // Each data byte is ANDed with its mask byte before it is compared with the pattern. A
        // zero mask byte paired with a zero pattern byte ignores that position, as with the four
        // length bytes after "RIFF".
        if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(mask[k])) !=
            static_cast<unsigned char>(pat[k]))
            return false;
    }
    return true;
}

// substr clamps to the available length, so data shorter than the signature yields a shorter view
// that never compares equal.
bool exact(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

using namespace std::string_view_literals;

bool mp4(std::string_view d) {
    if (d.size() < 12) return false;
    // The first four bytes are read as a big-endian box size; for example, bytes 00 00 00 18 give
    // 24.
    std::uint32_t boxSize = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                            (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
    // The whole box must lie inside the data (at most 512 bytes) and its size must be a multiple
    // of four. This keeps every substr below in range.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // Brands sit at four-byte steps from offset 8. With a box size of 24, offsets 8, 16 and 20 are
    // checked and 12 is skipped.
    for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the version number
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

bool isBinaryByte(unsigned char c) {
    // Control bytes other than tab, line feed, form feed, carriage return and escape mark the data
    // as binary.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    // Only the first 512 bytes count; every check below sees the shortened view.
    if (data.size() > 512) data = data.substr(0, 512);
    static constexpr std::array<std::string_view, 17> kHTML = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR",  "<P",  "<!--"};
    // Checks run in a fixed order and the first match wins, so an HTML signature takes precedence
    // over every binary signature below.
    for (auto sig : kHTML) {
        if (htmlSig(data, sig)) return "text/html; charset=utf-8";
    }
    if (masked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
    if (exact(data, "%PDF-")) return "application/pdf";
    if (exact(data, "%!PS-Adobe-")) return "application/postscript";
    if (masked(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16be";
    if (masked(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16le";
    if (masked(data, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false)) return "text/plain; charset=utf-8";
    if (exact(data, "\x00\x00\x01\x00"sv) || exact(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (exact(data, "BM")) return "image/bmp";
    if (exact(data, "GIF87a") || exact(data, "GIF89a")) return "image/gif";
    if (masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false))
        return "image/webp";
    if (exact(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (exact(data, "\xFF\xD8\xFF")) return "image/jpeg";
    if (masked(data, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false))
        return "audio/aiff";
    if (masked(data, "ID3"sv, "\xFF\xFF\xFF"sv, false)) return "audio/mpeg";
    if (masked(data, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false)) return "application/ogg";
    if (masked(data, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false)) return "audio/midi";
    if (masked(data, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false))
        return "video/avi";
    if (masked(data, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false))
        return "audio/wave";
    if (mp4(data)) return "video/mp4";
    if (exact(data, "\x1A\x45\xDF\xA3")) return "video/webm";
    // This is checked by position rather than as a prefix: bytes 34 and 35 must be "LP", which
    // needs at least 36 bytes.
    if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    if (exact(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (exact(data, "OTTO")) return "font/otf";
    if (exact(data, "ttcf")) return "font/collection";
    if (exact(data, "wOFF")) return "font/woff";
    if (exact(data, "wOF2")) return "font/woff2";
    if (exact(data, "\x1F\x8B\x08")) return "application/x-gzip";
    if (exact(data, "PK\x03\x04")) return "application/zip";
    if (exact(data, "Rar!\x1A\x07\x00"sv) || exact(data, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
    if (exact(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";
    // Reached only when no signature matched; a single binary byte anywhere in the first 512 makes
    // the result octet-stream.
    for (unsigned char c : data) {
        if (isBinaryByte(c)) return "application/octet-stream";
    }
    // Empty data also ends here, because every check above needs at least one byte.
    return "text/plain; charset=utf-8";
}

}  // namespace halvarin::inspect
