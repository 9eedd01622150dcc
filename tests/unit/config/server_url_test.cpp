/*
 * Tests server URL handling and the file that binds an API key to a server host.
 * NormalizeServerURL accepts bare hosts and http, https, ws and wss URLs, turns http schemes into
 * ws ones, lowercases the host and adds the default path when there is none. HostOf and
 * splitHostPortNumber pull hosts and ports out of such text. SaveKeyHost writes "host fingerprint"
 * to the config path plus ".api-key-host", and LoadKeyHost returns the host only if the
 * fingerprint matches the current key. A file named "api-key-host" in the config directory is
 * always reported as stale.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/server_url.h"
#include "temp_dir.h"

using namespace halvarin;
using namespace halvarin::config;
using config::testing::TempDir;

// https becomes wss and http becomes ws, and the default path replaces an empty path or "/". An
// explicit path is kept, and an IPv6 literal is lowercased inside its brackets with its port kept.
TEST(ServerURL, NormalizesEveryAcceptedForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"tunnel.example.com", "wss://tunnel.example.com/_halvarin/tunnel"},
        {"  tunnel.example.com:8443 ", "wss://tunnel.example.com:8443/_halvarin/tunnel"},
        {"https://Tunnel.EXAMPLE.com", "wss://tunnel.example.com/_halvarin/tunnel"},
        {"HTTP://localhost:8080/", "ws://localhost:8080/_halvarin/tunnel"},
        {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/_halvarin/tunnel"},
        {"wss://t.example.com/custom/path", "wss://t.example.com/custom/path"},
        {"wss://[2001:DB8::1]:443", "wss://[2001:db8::1]:443/_halvarin/tunnel"},
    };
    for (const auto& c : cases) {
        auto u = NormalizeServerURL(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().text();
        EXPECT_EQ(*u, c.out);
    }
}

// Port zero, a port over 65535 and an empty port after ":" are all "bad port", while non-digits
// get their own message naming the port text.
TEST(ServerURL, RejectsWithTheMatchingMessage) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"   ", "server URL is empty"},
        {"wss://h/?x=1", "invalid server URL \"wss://h/?x=1\": query strings and fragments are not allowed"},
        {"wss://h/#frag", "invalid server URL \"wss://h/#frag\": query strings and fragments are not allowed"},
        {"wss://h/?", "invalid server URL \"wss://h/?\": query strings and fragments are not allowed"},
        {"https://user:pw@h", "invalid server URL \"https://user:pw@h\": credentials are not allowed (use the authtoken)"},
        {"h:0", "invalid server URL \"h:0\": bad port"},
        {"wss://h:65536", "invalid server URL \"wss://h:65536\": bad port"},
        {"wss://h:/", "invalid server URL \"wss://h:/\": bad port"},
        {"ftp://h", "invalid server URL \"ftp://h\": scheme must be wss, ws, https or http"},
        {"wss:///path", "invalid server URL \"wss:///path\": missing host"},
        {"wss://h:1a/", "invalid server URL \"wss://h:1a/\": invalid port \":1a\" after host"},
        {"a b", "invalid server URL \"a b\": invalid character \" \" in URL"},
        {"wss://[::1", "invalid server URL \"wss://[::1\": malformed URL"},
    };
    for (const auto& c : cases) {
        auto u = NormalizeServerURL(c.in);
        ASSERT_FALSE(u) << c.in;
        EXPECT_EQ(u.error().text(), c.err);
    }
}

// The result has no brackets, port, path or trailing dot and is lowercased. An underscore passes,
// but a percent escape fails the hostname check, and scheme errors reuse NormalizeServerURL's
// message.
TEST(ServerURL, HostOfGivesTheKeyHost) {
    EXPECT_EQ(*HostOf("https://[2001:db8::1]:8443/x"), "2001:db8::1");
    EXPECT_EQ(*HostOf("Tunnel.Example.COM"), "tunnel.example.com");
    EXPECT_EQ(*HostOf("ws://my_host.local.:80"), "my_host.local");
    EXPECT_EQ(HostOf("ftp://x").error().text(), "invalid server URL \"ftp://x\": scheme must be wss, ws, https or http");
    EXPECT_EQ(HostOf("wss://h%41").error().text(), "the key host \"h%41\" is not a valid hostname");
}

TEST(ServerURL, SplitHostPortNumber) {
    struct Case {
        const char* in;
        const char* host;
        // -1 marks a case that must fail with err.
        int port;  // -1: error
        const char* err;
    } cases[] = {
        {"localhost:8080", "localhost", 8080, ""},
        {":0", "", 0, ""},
        {"h:+80", "h", 80, ""},
        {"[::1]:443", "::1", 443, ""},
        {"h:00080", "h", 80, ""},
        {"h:65536", "", -1, "invalid port \"65536\""},
        {"h:-1", "", -1, "invalid port \"-1\""},
        {"h:", "", -1, "invalid port \"\""},
        {"h", "", -1, "address h: missing port in address"},
        {"::1", "", -1, "address ::1: too many colons in address"},
        {"[::1", "", -1, "address [::1: missing ']' in address"},
        {"[::1]x:1", "", -1, "address [::1]x:1: missing port in address"},
        {"a]:1", "", -1, "address a]:1: unexpected ']' in address"},
        {"", "", -1, "missing port in address"},
    };
    for (const auto& c : cases) {
        auto hp = splitHostPortNumber(c.in);
        if (c.port < 0) {
            ASSERT_FALSE(hp) << c.in;
            EXPECT_EQ(hp.error().text(), c.err);
        } else {
            ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

// The host is trimmed, lowercased and loses its trailing dot, and the key is trimmed before it is
// fingerprinted, so " key-123 " and "key-123" bind alike. The file is created with mode 0600.
TEST(KeyHost, SaveThenLoadWithTheSameKey) {
    TempDir dir;
    std::string cfg = dir.path("halvarin.yml");
    ASSERT_FALSE(SaveKeyHost(cfg, " Tunnel.Example.com. ", "  key-123 \n"));
    EXPECT_EQ(dir.read("halvarin.yml.api-key-host"), "tunnel.example.com " + keyFingerprint("key-123") + "\n");
    EXPECT_EQ(dir.mode("halvarin.yml.api-key-host"), 0600u);
    EXPECT_EQ(keyFingerprint("key-123"), keyFingerprint(" key-123 "));
    EXPECT_EQ(keyFingerprint(""), "e3b0c44298fc1c14");  // SHA-256 of nothing
    auto host = LoadKeyHost(cfg, "key-123");
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ(*host, "tunnel.example.com");
}

// The error matches ErrStaleKeyHost, and as<> exposes its details: the bound host, and legacy
// false for the current file.
TEST(KeyHost, AnotherKeyMakesTheBindingStale) {
    TempDir dir;
    std::string cfg = dir.path("halvarin.yml");
    ASSERT_FALSE(SaveKeyHost(cfg, "tunnel.example.com", "key-1"));
    auto host = LoadKeyHost(cfg, "key-2");
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().is(ErrStaleKeyHost));
    const auto* stale = host.error().as<staleKeyHostError>();
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->host, "tunnel.example.com");
    EXPECT_FALSE(stale->legacy);
    EXPECT_EQ(host.error().text(),
              "the API key changed since it was added with halvarin config add-api-key (it was bound to tunnel.example.com)");
}

// With no binding file at all, the result is an empty host and no error.
TEST(KeyHost, LegacyFileIsNeverTrusted) {
    TempDir dir;
    std::string cfg = dir.path("halvarin.yml");
    auto none = LoadKeyHost(cfg, "k");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");

    // Only the first line of the legacy file counts. Its host is lowercased in the message, but
    // the binding is rejected whatever key is given.
    dir.write("api-key-host", "Old.Example.com\nignored\n");
    auto host = LoadKeyHost(cfg, "k");
    ASSERT_FALSE(host);
    ASSERT_TRUE(host.error().is(ErrStaleKeyHost));
    EXPECT_TRUE(host.error().as<staleKeyHostError>()->legacy);
    EXPECT_EQ(host.error().text(),
              "the API key's server binding was saved by an older halvarin version and is not tied to the key "
              "(it was bound to old.example.com)");

    // When the legacy host is not a valid hostname, the message leaves out the "(it was bound to
    // ...)" part.
    dir.write("api-key-host", "not a host!\n");
    host = LoadKeyHost(cfg, "k");
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().text(),
              "the API key's server binding was saved by an older halvarin version and is not tied to the key");

    // The legacy file is left alone: only the current file is removed.
    ASSERT_FALSE(RemoveKeyHost(cfg));
    EXPECT_TRUE(std::filesystem::exists(dir.path("api-key-host")));
}

TEST(KeyHost, MalformedFilesAreReported) {
    TempDir dir;
    std::string cfg = dir.path("halvarin.yml");
    std::string kh = dir.path("halvarin.yml.api-key-host");
    std::string fp = keyFingerprint("k");
    struct Case {
        std::string content;
        // The fingerprint must be exactly 16 lowercase hex digits with nothing after it, and a
        // file of 1025 bytes with no newline is rejected. None of these cases count as stale.
        std::string err;
    } cases[] = {
        {"h " + fp + " extra\n", "config: " + kh + " is not a valid key host file"},
        {"h 0123456789ABCDEF\n", "config: " + kh + " is not a valid key host file"},
        {"h 0123456789abcde\n", "config: " + kh + " is not a valid key host file"},
        {"", "config: " + kh + " is not a valid key host file"},
        {"bad!host " + fp + "\n", "config: " + kh + ": the key host \"bad!host\" is not a valid hostname"},
        {std::string(1025, 'a'), "config: " + kh + " is not a valid key host file"},
    };
    for (const auto& c : cases) {
        dir.write("halvarin.yml.api-key-host", c.content);
        auto host = LoadKeyHost(cfg, "k");
        ASSERT_FALSE(host) << c.content;
        EXPECT_EQ(host.error().text(), c.err);
        EXPECT_FALSE(host.error().is(ErrStaleKeyHost));
    }
    // Spaces around the fields and any later lines are ignored, and the host is lowercased.
    dir.write("halvarin.yml.api-key-host", "  H.example  " + fp + "  \nsecond line\n");
    EXPECT_EQ(*LoadKeyHost(cfg, "k"), "h.example");
    std::filesystem::remove(kh);
    // A directory at the file's path gets the same message as a malformed file.
    std::filesystem::create_directory(kh);
    EXPECT_EQ(LoadKeyHost(cfg, "k").error().text(), "config: " + kh + " is not a valid key host file");
}

TEST(KeyHost, SaveAndRemoveErrors) {
    TempDir dir;
    std::string cfg = dir.path("halvarin.yml");
    // Checks come in order: path, then key, then host. "[]" is empty once the brackets are
    // stripped, and 254 characters is too long.
    EXPECT_EQ(SaveKeyHost("", "h", "k").text(), "config: empty path");
    EXPECT_EQ(SaveKeyHost(cfg, "h", "  ").text(), "config: the API key to bind is empty");
    EXPECT_EQ(SaveKeyHost(cfg, "[]", "k").text(), "config: the key host is empty");
    EXPECT_EQ(SaveKeyHost(cfg, std::string(254, 'a'), "k").text(), "config: the key host is too long");
    EXPECT_EQ(SaveKeyHost(cfg, "[2001:DB8::1]", "k"), base::Error());
    EXPECT_EQ(*LoadKeyHost(cfg, "k"), "2001:db8::1");
    EXPECT_EQ(LoadKeyHost("", "k").error().text(), "config: empty path");
    EXPECT_FALSE(RemoveKeyHost(cfg));
    // Removing a file that is already gone is not an error.
    EXPECT_FALSE(RemoveKeyHost(cfg));  // already gone
    EXPECT_EQ(RemoveKeyHost("").text(), "config: empty path");
    dir.write("halvarin.yml", "");
    // The parent of the key host file is a regular file, so creating the directory fails and the
    // mkdir error is wrapped with "save key host".
    EXPECT_EQ(SaveKeyHost(dir.path("halvarin.yml/x.yml"), "h", "k").text(),
              "config: save key host: mkdir " + cfg + ": not a directory");
}
