/*
 * Tests httpd::Header. Names match case-insensitively while fields keep their order, spelling and
 * repeats. It also covers set, del, copy and clear, and the helpers for canonical names,
 * Connection tokens, upgrade type and hop-by-hop removal.
 */
#include <gtest/gtest.h>

#include "httpd/header.h"

using namespace halvarin::httpd;

namespace {
// Writes each field as name=value; in order, so one string compares the whole header.
std::string dump(const Header& h) {
    std::string out;
    for (auto f : h) out.append(f.name).append("=").append(f.value).append(";");
    return out;
}
}  // namespace

TEST(Header, KeepsOrderSpellingAndRepeats) {
    Header h;
    h.add("X-A", "1");
    h.add("content-type", "text/plain");
    h.add("x-a", "2");
    // get returns the first match whatever the case of the name; a missing name gives an empty
    // view.
    EXPECT_EQ(h.get("X-a"), "1");
    EXPECT_EQ(h.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_TRUE(h.has("Content-Type"));
    EXPECT_EQ(h.get("Missing"), "");

    h.set("X-A", "3");  // one field, where the first was
    // The later x-a is gone, and the first field's spelling X-A is kept.
    EXPECT_EQ(dump(h), "X-A=3;content-type=text/plain;");
    h.set("New", "v");
    // del matches case-insensitively and returns how many fields it removed.
    EXPECT_EQ(h.del("CONTENT-TYPE"), 1u);
    EXPECT_EQ(dump(h), "X-A=3;New=v;");

    // Values taken from the header itself survive the arena growing.
    for (int i = 0; i < 50; ++i) h.add("Copy", h.get("X-A"));
    EXPECT_EQ(h.values("Copy").size(), 50u);
    EXPECT_EQ(h.values("Copy").back(), "3");

    // The copy keeps its values after the original is cleared, so it owns its own storage.
    Header copy = h;
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(copy.get("New"), "v");
}

TEST(Header, HelpersForTokensAndHopByHopFields) {
    EXPECT_EQ(canonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
    EXPECT_EQ(canonicalHeaderKey("CONTENT-type"), "Content-Type");
    // A name containing a space is returned unchanged.
    EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");

    Header h;
    h.add("Connection", "keep-alive, X-Private");
    h.add("connection", "Upgrade");
    h.add("X-Private", "secret");
    h.add("Upgrade", "websocket");
    h.add("Keep-Alive", "5");
    h.add("TE", "trailers");
    h.add("Trailer", "X-T");
    h.add("Transfer-Encoding", "chunked");
    h.add("Proxy-Connection", "x");
    h.add("Proxy-Authorization", "x");
    h.add("Proxy-Authenticate", "x");
    h.add("X-Kept", "yes");
    // Names as long as a removed one, and long names (one named in Connection).
    const std::string longDropped = "X-" + std::string(70, 'd'), longKept = "X-" + std::string(80, 'k');
    h.add("Connection", longDropped);
    h.add(longDropped, "x");
    h.add(longKept, "kept");
    // Trailes has the same length as Trailer, so removal must compare contents, not just lengths.
    h.add("Trailes", "same length as Trailer");
    // Tokens are found case-insensitively across both Connection fields.
    EXPECT_TRUE(headerHasToken(h, "Connection", "UPGRADE"));
    EXPECT_FALSE(headerHasToken(h, "Connection", "close"));
    EXPECT_EQ(upgradeType(h), "websocket");
    removeHopByHop(h);
    // Removed: both Connection fields, the fields they name (X-Private and the long one), Upgrade,
    // Keep-Alive, TE, Trailer, Transfer-Encoding and the three Proxy- fields.
    EXPECT_EQ(dump(h), "X-Kept=yes;" + longKept + "=kept;Trailes=same length as Trailer;");
    EXPECT_EQ(upgradeType(h), "");
}
