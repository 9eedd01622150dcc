/*
 * Checks the naming rules for subdomains and hostnames against tables of inputs: which inputs are
 * accepted, what they normalise to, and the exact text and sentinel kind of each refusal. Every
 * row runs under SCOPED_TRACE, so a failure names the input that caused it. The hostname error
 * messages quote the input in the same form quoteTrunc produces, with escapes and the 80-byte cut.
 * A change to quoting therefore alters expected texts in several tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "names/names.h"

namespace halvarin::names {
namespace {

// Checks that err is a validationError of the kind with exactly this text.
void expectValidation(const base::Error& err, const base::Error& kind, const std::string& text) {
    // In a void helper, ASSERT returns only from the helper, and the calling test goes on with its
    // next row. It also keeps the text and kind checks from running when there is no error.
    ASSERT_TRUE(err) << "expected an error: " << text;
    EXPECT_EQ(err.text(), text);
    EXPECT_TRUE(err.is(kind)) << err.text();
    // Besides matching the sentinel through is(), the error must also be reachable as the
    // validationError type.
    EXPECT_NE(err.as<validationError>(), nullptr);
}

// One row of the subdomain table: the label, the sentinel it must fail with, and the exact
// message.
struct SubdomainCase {
    std::string label;
    const base::Error* kind;  // nullptr: accepted
    std::string text;
};

// The rows show the order of the checks. "My-App" gets the lowercase message, but in "my_App" the
// '_' at index 2 comes before the 'A' at index 3, so the character message wins. "abc--d" passes
// because its "--" sits at positions 4 and 5, while "ab--c" and "xn--abc" fail with "--" at
// positions 3 and 4. "www" passes the format rules and is then refused as reserved.
TEST(ValidateSubdomain, Rules) {
    // Both bounds are inclusive: "abc" (3 characters) and 63 a's are accepted, while "ab" and 64
    // a's are refused.
    const std::string lengthMsg = "subdomain must be between 3 and 63 characters long";
    const std::string charsMsg = "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)";
    const std::string hyphenMsg = "subdomain must not start or end with a hyphen";
    const SubdomainCase cases[] = {
        {"my-app", nullptr, ""},
        {"abc", nullptr, ""},
        {std::string(63, 'a'), nullptr, ""},
        {"abc--d", nullptr, ""},
        {"", &ErrInvalidSubdomain, "subdomain must not be empty"},
        {"ab", &ErrInvalidSubdomain, lengthMsg},
        {std::string(64, 'a'), &ErrInvalidSubdomain, lengthMsg},
        {"My-App", &ErrInvalidSubdomain, "subdomain must be lowercase"},
        {"my_App", &ErrInvalidSubdomain, charsMsg},  // the first bad byte decides
        {"my_app", &ErrInvalidSubdomain, charsMsg},
        {"caf\xc3\xa9", &ErrInvalidSubdomain, charsMsg},
        {"-app", &ErrInvalidSubdomain, hyphenMsg},
        {"app-", &ErrInvalidSubdomain, hyphenMsg},
        {"ab--c", &ErrInvalidSubdomain, "subdomain must not contain \"--\" in the third and fourth position"},
        {"xn--abc", &ErrInvalidSubdomain, "subdomain must not contain \"--\" in the third and fourth position"},
        {"www", &ErrReservedSubdomain, "subdomain \"www\" is reserved"},
        {"my-halvarin-site", &ErrReservedSubdomain, "subdomain \"my-halvarin-site\" is reserved"},
        {"example", &ErrReservedSubdomain, "subdomain \"example\" is reserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        base::Error err = ValidateSubdomain(c.label);
        if (c.kind == nullptr) {
            EXPECT_FALSE(err) << err.text();
        } else {
            expectValidation(err, *c.kind, c.text);
            // Each refusal must match only its own sentinel. A reserved label must not also count
            // as an invalid subdomain, and an invalid one must not count as reserved.
            EXPECT_FALSE(err.is(c.kind == &ErrReservedSubdomain ? ErrInvalidSubdomain : ErrReservedSubdomain));
        }
    }
}

// The input is trimmed, including a non-ASCII space, and compared without regard to case. Listed
// words must match a whole label, so "wwww" is not reserved. The product word is found anywhere
// inside a label, as the mixed-case row shows, but a label one letter short of it is not reserved.
TEST(IsReservedLabel, TrimsLowerCasesAndFindsProductWord) {
    // Pins the size of the reserved list. Adding or removing an entry fails here until this number
    // is updated.
    EXPECT_EQ(reservedLabelCount(), 232u);
    EXPECT_TRUE(IsReservedLabel(" WWW "));
    EXPECT_TRUE(IsReservedLabel("lb"));
    EXPECT_TRUE(IsReservedLabel("no-reply"));
    EXPECT_TRUE(IsReservedLabel("mta-sts"));
    EXPECT_TRUE(IsReservedLabel("example"));
    EXPECT_TRUE(IsReservedLabel("MyHalvarinApp"));
    EXPECT_TRUE(IsReservedLabel("\xe3\x80\x80halvarin\t"));  // ideographic space trimmed
    EXPECT_FALSE(IsReservedLabel("my-app"));
    EXPECT_FALSE(IsReservedLabel("wwww"));
    EXPECT_FALSE(IsReservedLabel(""));
    EXPECT_FALSE(IsReservedLabel("halvari"));
}

// checkHostLabel's error has empty text on success, so a single string column covers both
// outcomes. Uppercase is refused here, because this check does no lower-casing of its own.
TEST(CheckHostLabel, Rules) {
    const std::pair<std::string, std::string> cases[] = {
        {"shop", ""},
        {"a-b", ""},
        {std::string(63, 'x'), ""},
        {"", "empty label"},
        {std::string(64, 'x'), "label longer than 63 characters"},
        {"a_b", "label \"a_b\" contains invalid characters"},
        {"Ab", "label \"Ab\" contains invalid characters"},
        {"-ab", "label \"-ab\" starts or ends with a hyphen"},
        {"ab-", "label \"ab-\" starts or ends with a hyphen"},
    };
    for (const auto& [label, want] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(checkHostLabel(label).text(), want);
    }
}

// A label is numeric when it is all decimal digits, or 0x/0X followed by zero or more hex digits.
// So "0x" on its own counts, but "0xg" and the empty label do not.
TEST(IsNumericLabel, Forms) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},   {"0", true},    {"999", true},  {"0x", true},  {"0X", true},
        {"0x7f", true}, {"0XaBc", true}, {"0xg", false}, {"12a", false}, {"x12", false},
    };
    for (const auto& [label, want] : cases) EXPECT_EQ(isNumericLabel(label), want) << label;
}

// The result is wrapped in double quotes. Input longer than 80 bytes is cut and gets "..." after
// the closing quote. Exactly 80 bytes gets no ellipsis, while 100 a's become 80 a's plus the
// ellipsis.
TEST(QuoteTrunc, CutsAtEightyBytesOnCharacterBoundary) {
    EXPECT_EQ(quoteTrunc("shop.test"), "\"shop.test\"");
    EXPECT_EQ(quoteTrunc(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
    EXPECT_EQ(quoteTrunc(std::string(100, 'a')), "\"" + std::string(80, 'a') + "\"...");
    // A two-byte character straddling byte 80 is left out whole.
    std::string straddle = std::string(79, 'a') + "\xc3\xa9" + std::string(10, 'b');
    // 79 ASCII bytes plus a two-byte character put that character at bytes 80 and 81, so the cut
    // keeps only the 79.
    EXPECT_EQ(quoteTrunc(straddle), "\"" + std::string(79, 'a') + "\"...");
    // The quote becomes \", the newline becomes \n, and a byte that is not valid UTF-8 is shown as
    // a \x escape.
    EXPECT_EQ(quoteTrunc("a\"b\n\xff"), "\"a\\\"b\\n\\xff\"");
}

// One row of the hostname table. The err flag says whether want holds the normalised name or the
// error text.
struct HostCase {
    std::string in;
    std::string want;  // normalised name, or the error text when err is set
    bool err;
};

TEST(NormalizeHostname, Table) {
    const std::string tooLong = "hostname must be at most 253 characters long";
    const std::string l63(63, 'a');
    // 3 × 63 + 61 + 3 dots = 253 bytes, the most allowed. name255 is 4 × 63 + 3 dots = 255. The
    // trailing-dot row is accepted at 254 bytes because the dot is removed before the length is
    // judged.
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    const std::string name255 = l63 + "." + l63 + "." + l63 + "." + l63;
    // Port suffixes are dropped after checking that they are decimal and at most 65535, and an
    // empty port is allowed. IPv6 addresses come back without brackets, in lower case and
    // compressed. Literal-looking IPv4 forms that are not exact dotted quads are refused as
    // malformed IP addresses.
    const HostCase cases[] = {
        // plain names, case, dots and white space
        {"Shop.TEST.", "shop.test", false},
        {"  shop.test\t", "shop.test", false},
        {"localhost", "localhost", false},
        {name253, name253, false},
        {name253 + ".", name253, false},
        // international names
        {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example", false},
        {"B\xc3\x9c" "CHER.Example", "xn--bcher-kva.example", false},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example", false},
        {"Stra\xc3\x9f" "e.de", "xn--strae-oqa.de", false},  // non-transitional: sharp s kept
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.example", "xn--9dbne9b.example", false},
        // ports
        {"shop.test:8443", "shop.test", false},
        {"shop.test:", "shop.test", false},
        {"shop.test:65535", "shop.test", false},
        {"shop.test:123456", "invalid port in \"shop.test:123456\"", true},
        {"shop.test:65536", "invalid port in \"shop.test:65536\"", true},
        {"shop.test:8a", "invalid port in \"shop.test:8a\"", true},
        {":80", "hostname must not be empty", true},
        // IPv6
        {"[2001:DB8::1]:443", "2001:db8::1", false},
        {"[2001:db8:0:0:0:0:0:1]", "2001:db8::1", false},
        {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", false},
        {"[2001:db8::1]:", "2001:db8::1", false},
        {"2001:0DB8:0000:0:1:0:0:1", "2001:db8::1:0:0:1", false},
        {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1", false},
        {"::", "::", false},
        {"[192.0.2.1]", "invalid IPv6 address in \"[192.0.2.1]\"", true},
        {"[fe80::1%eth0]", "invalid IPv6 address in \"[fe80::1%eth0]\"", true},
        {"[]", "invalid IPv6 address in \"[]\"", true},
        {"[2001:db8::1", "invalid hostname \"[2001:db8::1\"", true},
        {"[2001:db8::1]x", "invalid port in \"[2001:db8::1]x\"", true},
        {"[2001:db8::1]:99999", "invalid port in \"[2001:db8::1]:99999\"", true},
        {"fe80::1%eth0", "invalid hostname \"fe80::1%eth0\"", true},
        {"a:b:c", "invalid hostname \"a:b:c\"", true},
        // IPv4
        {"192.0.2.1", "192.0.2.1", false},
        {"192.0.2.1.", "192.0.2.1", false},
        {"192.0.2.1:80", "192.0.2.1", false},
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x91",
         "127.0.0.1", false},  // full-width digits and dots
        {"1.2.3.999", "invalid hostname \"1.2.3.999\": looks like a malformed IP address", true},
        {"0x7f.1", "invalid hostname \"0x7f.1\": looks like a malformed IP address", true},
        {"010.0.0.1", "invalid hostname \"010.0.0.1\": looks like a malformed IP address", true},
        {"1.2.3", "invalid hostname \"1.2.3\": looks like a malformed IP address", true},
        {"shop.0x", "invalid hostname \"shop.0x\": looks like a malformed IP address", true},
        {"123.example", "123.example", false},
        // labels
        {"a..b", "invalid hostname \"a..b\": empty label", true},
        {".a.b", "invalid hostname \".a.b\": empty label", true},
        {std::string(64, 'x') + ".com",
         "invalid hostname \"" + std::string(64, 'x') + ".com\": label longer than 63 characters", true},
        // IDNA failures
        {"a_b.com", "invalid hostname \"a_b.com\"", true},
        {"-ab.com", "invalid hostname \"-ab.com\"", true},
        {"ab-.com", "invalid hostname \"ab-.com\"", true},
        {"ab--c.com", "invalid hostname \"ab--c.com\"", true},
        {"xn--a.com", "invalid hostname \"xn--a.com\"", true},
        {"a\xe2\x80\x8d" "b.com", "invalid hostname \"a\\u200db.com\"", true},          // joiner without context
        {"a\xd7\xa9" "b.example", "invalid hostname \"a\xd7\xa9" "b.example\"", true},       // bidi rule
        {"shop test", "invalid hostname \"shop test\"", true},
        {"shop\xff.test", "invalid hostname \"shop\\xff.test\"", true},
        {std::string("a\0b", 3), "invalid hostname \"a\\x00b\"", true},
        // empty and length limits
        {"", "hostname must not be empty", true},
        {" \t ", "hostname must not be empty", true},
        {".", "hostname must not be empty", true},
        {name255, tooLong, true},
        {std::string(1077, 'a'), tooLong, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = NormalizeHostname(c.in);
        if (!c.err) {
            // Inside the loop, ASSERT ends the whole test at the first row with the wrong outcome,
            // so the rows after it are not checked.
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            // The streamed *got is evaluated only when the assertion fails, and that is exactly
            // when got holds a value.
            ASSERT_FALSE(got) << *got;
            expectValidation(got.error(), ErrInvalidHostname, c.want);
        }
    }
}

// 100 a's form one label longer than 63. The message quotes only the first 80 bytes, adds "...",
// and then gives the reason.
TEST(NormalizeHostname, LongInputShownTruncated) {
    std::string in(100, 'a');
    auto got = NormalizeHostname(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "invalid hostname \"" + std::string(80, 'a') + "\"...: label longer than 63 characters");
    // The message quotes the text as typed, before trimming.
    got = NormalizeHostname(" a_b ");
    ASSERT_FALSE(got);
    // The spaces kept in the quote show that the message is built from the raw input and not from
    // the trimmed text.
    EXPECT_EQ(got.error().text(), "invalid hostname \" a_b \"");
}

}  // namespace
}  // namespace halvarin::names
