/*
 * Implements Header as one character arena that holds every name and value back to back, plus a
 * vector of offset and length entries. Lookups return views into the arena without copying, and
 * removals only drop entries. A removed field's bytes stay in the arena until the list becomes
 * empty or is cleared. Names compare by ASCII case folding after a length check. The free helpers
 * split comma-separated lists, build the canonical form of a name, and remove hop-by-hop fields by
 * gathering every name to drop and removing them all with delAny in a single pass.
 */
#include "httpd/header.h"
#include "httpd/detail/wire.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace halvarin::httpd {

namespace {

// Only 'A' to 'Z' are folded; the result does not depend on the locale, and bytes of 0x80 and
// above are unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The token characters of the HTTP grammar: letters, digits and these fifteen symbols.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Only space and tab are trimmed. CR, LF and other control bytes stay in place.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls fn(token) for each comma-separated, blank-trimmed, non-empty element.
template <class F>
void forEachToken(std::string_view v, F&& fn) {
    // Example: "a, ,b," calls fn with "a" and then "b". The blank element and the empty element
    // after the trailing comma are skipped.
    while (!v.empty()) {
        auto comma = v.find(',');
        auto part = trimBlanks(v.substr(0, comma));
        if (!part.empty()) fn(part);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

HeaderField Header::operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    return {view(e.nameOff, e.nameLen), view(e.valOff, e.valLen)};
}

// The length test comes first, so most non-matching names are rejected without folding any
// characters.
bool Header::nameIs(const Entry& e, std::string_view name) const {
    return e.nameLen == name.size() && iequals(view(e.nameOff, e.nameLen), name);
}

bool Header::has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return nameIs(e, name); });
}

std::string_view Header::get(std::string_view name) const {
    for (const auto& e : entries_) {
        if (nameIs(e, name)) return view(e.valOff, e.valLen);
    }
    return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
    std::vector<std::string_view> out;
    forEach(name, [&](std::string_view v) { out.push_back(v); });
    return out;
}

Header::Entry Header::store(std::string_view name, std::string_view value) {
    // The arguments may point into the arena itself (h.add("X", h.get("Y"))),
    // which appending can move: copy such views first.
    const char* lo = arena_.data();
    const char* hi = lo + arena_.size();
    auto inside = [&](std::string_view s) { return !s.empty() && s.data() >= lo && s.data() < hi; };
    // The copies live outside the arena, so the recursive call passes this test and stores the
    // field exactly once.
    if (inside(name) || inside(value)) {
        std::string n(name), v(value);
        return store(n, v);
    }
    // Reserves only when the capacity is below the start size. In practice this happens at the
    // first store, because clear and the reset in del keep the capacity.
    if (arena_.capacity() < kArenaStart) arena_.reserve(kArenaStart);
    Entry e{};
    e.nameOff = static_cast<std::uint32_t>(arena_.size());
    e.nameLen = static_cast<std::uint32_t>(name.size());
    arena_.append(name);
    e.valOff = static_cast<std::uint32_t>(arena_.size());
    e.valLen = static_cast<std::uint32_t>(value.size());
    arena_.append(value);
    return e;
}

void Header::add(std::string_view name, std::string_view value) {
    if (entries_.capacity() < kEntriesStart) entries_.reserve(kEntriesStart);
    entries_.push_back(store(name, value));
}

void Header::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return nameIs(e, name); });
    if (first == entries_.end()) {
        add(name, value);
        return;
    }
    std::size_t idx = static_cast<std::size_t>(first - entries_.begin());
    // The replacement takes the spelling of the name argument. The old value's bytes stay unused
    // in the arena. Example: A=1, B=2, a=3 with set("A","x") gives A=x, B=2.
    Entry e = store(name, value);
    entries_[idx] = e;
    // Removal starts just after the replaced entry, so that entry survives while every later
    // repeat is dropped.
    auto keep = entries_.begin() + static_cast<std::ptrdiff_t>(idx) + 1;
    entries_.erase(std::remove_if(keep, entries_.end(), [&](const Entry& x) { return nameIs(x, name); }),
                   entries_.end());
}

std::size_t Header::del(std::string_view name) {
    auto before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return nameIs(e, name); }),
                   entries_.end());
    // The arena is reset only when no entries remain, because any remaining entry's offsets point
    // into it.
    if (entries_.empty()) arena_.clear();
    return before - entries_.size();
}

std::size_t Header::delAny(std::span<const std::string_view> names) {
    auto before = entries_.size();
    // Most fields have a length none of the names has: one bit test each
    // instead of a comparison with every name (lengths from 63 share a bit).
    auto lenBit = [](std::size_t len) { return std::uint64_t{1} << std::min<std::size_t>(len, 63); };
    std::uint64_t lengths = 0;
    for (auto n : names) lengths |= lenBit(n.size());
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) {
                                      if (!(lengths & lenBit(e.nameLen))) return false;
                                      for (auto n : names) {
                                          if (nameIs(e, n)) return true;
                                      }
                                      return false;
                                  }),
                   entries_.end());
    if (entries_.empty()) arena_.clear();
    return before - entries_.size();
}

void Header::clear() {
    // Both clear calls keep the allocated capacity, which the reserves in add and store then
    // reuse.
    entries_.clear();
    arena_.clear();
}

void Header::append(const Header& other) {
    // Appending to itself copies first. Otherwise add would grow entries_ and the arena while
    // iterating over them, which moves the storage the views point into.
    if (&other == this) {
        Header copy = other;
        append(copy);
        return;
    }
    arena_.reserve(arena_.size() + other.arena_.size());
    for (auto f : other) add(f.name, f.value);
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    for (char c : name) {
        // When any character is not a token character, the name comes back unchanged, and an empty
        // name gives "".
        if (!isTokenChar(c)) return out;
    }
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        // Only a hyphen makes the next letter upper case. Example: "x-1ab" becomes "X-1ab",
        // because the digit after the hyphen turns upper off before 'a'.
        upper = c == '-';
    }
    return out;
}

bool headerHasToken(const Header& h, std::string_view name, std::string_view token) {
    bool found = false;
    h.forEach(name, [&](std::string_view v) {
        // Once found is set, later field values are skipped. The tokens remaining in the current
        // value are still visited.
        if (found) return;
        forEachToken(v, [&](std::string_view t) {
            if (iequals(t, token)) found = true;
        });
    });
    return found;
}

void removeHopByHop(Header& h) { detail::removeHopByHopAnd(h, {}); }

void detail::removeHopByHopAnd(Header& h, std::span<const std::string_view> also) {
    // "Te" matches a field spelled "TE", because names compare without regard to case.
    static constexpr std::string_view kHop[] = {"Connection",          "Proxy-Connection", "Keep-Alive",
                                                "Proxy-Authenticate",  "Proxy-Authorization", "Te",
                                                "Trailer",             "Transfer-Encoding",   "Upgrade"};
    // The fields named in Connection and the fixed ones go in one pass (every
    // proxied request and answer comes here). The names point into the
    // header's own storage, which removing fields leaves in place.
    std::array<std::string_view, 32> names;
    std::size_t n = 0;
    // The nine fixed names fill the first slots, leaving 23 for also and the Connection tokens.
    // Names beyond that go to `more` and are removed in a second pass.
    for (auto v : kHop) names[n++] = v;
    std::vector<std::string_view> more;
    for (auto v : also) {
        if (n < names.size()) names[n++] = v;
        else more.push_back(v);
    }
    h.forEach("Connection", [&](std::string_view v) {
        forEachToken(v, [&](std::string_view t) {
            // Every Connection token is treated as a field name. "Connection: close" therefore
            // also removes any field named "close".
            if (n < names.size()) names[n++] = t;
            else more.push_back(t);
        });
    });
    // Connection is itself one of the fixed names, so it goes in the same pass as the names that
    // point into its value.
    h.delAny(std::span<const std::string_view>(names.data(), n));
    if (!more.empty()) h.delAny(more);
}

std::string_view upgradeType(const Header& h) {
    // The token check ignores case, and only the first Upgrade value is returned. It is "" when
    // Upgrade is absent, even if Connection names upgrade.
    if (!headerHasToken(h, "Connection", "upgrade")) return {};
    return h.get("Upgrade");
}

}  // namespace halvarin::httpd
