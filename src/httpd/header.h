#pragma once
// HTTP header fields: an ordered list that keeps the names as they were
// written and repeated fields, with case-insensitive lookup.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvarin::httpd {

/// One header field as a pair of views.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

/// An ordered list of header fields. Names compare without regard to ASCII
/// case; the spelling of each name is kept as given. Views returned by any
/// member stay valid until the next change to the list.
class Header {
public:
    Header() = default;

    /// The number of fields (repeated names count once per field).
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    /// The i-th field in order.
    HeaderField operator[](std::size_t i) const;

    /// True when a field with this name exists.
    bool has(std::string_view name) const;
    /// The value of the first field with this name, or "" when there is none.
    std::string_view get(std::string_view name) const;
    /// Every value of this name, in order.
    std::vector<std::string_view> values(std::string_view name) const;
    /// Calls fn(value) for each field with this name, in order.
    template <class F>
    void forEach(std::string_view name, F&& fn) const {
        for (const auto& e : entries_) {
            if (nameIs(e, name)) fn(view(e.valOff, e.valLen));
        }
    }

    /// Appends a field.
    void add(std::string_view name, std::string_view value);
    /// Replaces every field with this name by one field holding value, at the
    /// place of the first one (appended when there was none).
    void set(std::string_view name, std::string_view value);
    /// Removes every field with this name; returns how many were removed.
    std::size_t del(std::string_view name);
    /// Removes every field whose name is one of names, in one pass; returns how many were removed.
    std::size_t delAny(std::span<const std::string_view> names);
    /// Removes every field; keeps the memory for reuse.
    void clear();
    /// Appends every field of other.
    void append(const Header& other);
    /// Bytes of memory held for fields, used or kept for reuse.
    std::size_t capacityBytes() const { return arena_.capacity() + entries_.capacity() * sizeof(Entry); }

    class const_iterator {
    public:
        using value_type = HeaderField;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const Header* h, std::size_t i) : h_(h), i_(i) {}
        HeaderField operator*() const { return (*h_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            auto t = *this;
            ++i_;
            return t;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const Header* h_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

private:
    struct Entry {
        std::uint32_t nameOff, nameLen, valOff, valLen;
    };
    // The first field reserves room for a typical head at once, instead of
    // growing through several reallocations per request.
    static constexpr std::size_t kArenaStart = 512;
    static constexpr std::size_t kEntriesStart = 16;
    std::string_view view(std::uint32_t off, std::uint32_t len) const { return {arena_.data() + off, len}; }
    bool nameIs(const Entry& e, std::string_view name) const;
    Entry store(std::string_view name, std::string_view value);

    std::string arena_;
    std::vector<Entry> entries_;
};

/// The canonical form of a header name: the first letter and every letter
/// after a hyphen in upper case, the rest in lower case ("x-forwarded-for"
/// becomes "X-Forwarded-For"). Names holding a space or other characters
/// that may not appear in a token are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

/// True when any value of the named field, split at commas and trimmed of
/// blanks, equals token without regard to ASCII case.
bool headerHasToken(const Header& h, std::string_view name, std::string_view token);

/// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

/// Removes the hop-by-hop fields: Connection and every field it names,
/// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE,
/// Trailer, Transfer-Encoding and Upgrade.
void removeHopByHop(Header& h);

/// The protocol named in Upgrade when Connection holds the token "upgrade";
/// "" otherwise.
std::string_view upgradeType(const Header& h);

}  // namespace halvarin::httpd
