#include "config/server_url.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <optional>
#include <vector>
#include <cstring>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "config/file_ops.h"
#include "config/url_parse.h"
#include "proto/paths.h"

namespace halvarin::config {

using base::Error;
using base::Result;

namespace {

// A key-host file larger than this many bytes, or one that is not a regular file, is rejected
// before it is read.
constexpr std::size_t kMaxKeyHostFile = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The first character that can never appear in a URL, if any.
std::optional<std::string> badURLChar(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        char32_t c = r.cp;
        // The rejected characters are invalid UTF-8, space and control characters, DEL and
        // everything beyond ASCII, and the listed punctuation. The raw bytes of the first such
        // rune are returned; for example, "a b" gives " ".
        bool bad = !r.valid || c <= 0x20 || c >= 0x7F || std::string_view("<>\"{}|\\^`").find(static_cast<char>(c)) != std::string_view::npos;
        if (bad) return std::string(s.substr(i, r.len));
        i += r.len;
    }
    return std::nullopt;
}

}  // namespace

Result<boost::urls::url_view> parseURL(std::string_view text) {
    auto r = boost::urls::parse_uri(text);
    if (!r) {
        // The character scan runs only after the parse has failed, so that it can give a more
        // specific message than "malformed URL".
        if (auto c = badURLChar(text)) return base::fail(fmt::format("invalid character {} in URL", base::quote(*c)));
        return base::fail("malformed URL");
    }
    boost::urls::url_view u = *r;
    // Text that parses can still be rejected: when base::misreadPort returns something, that text
    // is reported as the invalid port.
    if (auto port = base::misreadPort(text, u)) {
        return base::fail(fmt::format("invalid port {} after host", base::quote(*port)));
    }
    return u;
}

Result<std::string> NormalizeServerURL(std::string_view text) {
    std::string_view t = base::trimSpace(text);
    if (t.empty()) return base::fail("server URL is empty");
    auto bad = [&](std::string_view why) {
        return base::fail(fmt::format("invalid server URL {}: {}", base::quote(text), why));
    };
    std::string s(t);
    if (s.find("://") == std::string::npos) s = "wss://" + s;
    auto parsed = parseURL(s);
    if (!parsed) {
        // The message quotes the text as the user typed it, not the prefixed form, and it keeps
        // the parse error as the cause.
        return base::fail(Error::wrap(fmt::format("invalid server URL {}: {}", base::quote(text), parsed.error().text()),
                                      parsed.error()));
    }
    boost::urls::url_view u = *parsed;
    std::string scheme = base::toLower(u.scheme());
    if (scheme == "ws" || scheme == "http") {
        scheme = "ws";
    } else if (scheme == "wss" || scheme == "https") {
        scheme = "wss";
    } else {
        return bad("scheme must be wss, ws, https or http");
    }
    if (!u.has_authority() || u.encoded_host().empty()) return bad("missing host");
    if (u.has_userinfo()) return bad("credentials are not allowed (use the authtoken)");
    if (u.has_query() || u.has_fragment()) return bad("query strings and fragments are not allowed");
    if (u.has_port() && !base::validPort(u.port())) return bad("bad port");
    // Both scheme and host come out in lower case, so "Example.COM" becomes "example.com". The
    // port is written from its parsed number, not copied from the text.
    std::string out = scheme + "://" + base::toLower(u.encoded_host());
    if (u.has_port()) out += ":" + std::to_string(u.port_number());
    std::string_view path = u.encoded_path();
    out += (path.empty() || path == "/") ? proto::kTunnelPath : path;
    return out;
}

Result<std::string> HostOf(std::string_view serverURL) {
    auto norm = NormalizeServerURL(serverURL);
    if (!norm) return base::fail(norm.error());
    auto r = boost::urls::parse_uri(*norm);
    if (!r) return base::fail(fmt::format("invalid server URL {}: {}", base::quote(*norm), r.error().message()));
    std::string host = r->host_type() == boost::urls::host_type::ipv6 ? std::string(r->host_address())
                                                                      : std::string(r->encoded_host());
    return normalizeKeyHost(host);
}

Result<HostPort> splitHostPortNumber(std::string_view text) {
    auto hp = base::splitHostPort(text);
    if (!hp) return base::fail(hp.error());
    std::string_view p = hp->port;
    // One leading '+' is allowed, so "+80" gives 80. An empty port or a bare "+" fails because no
    // digits are left.
    std::string_view digits = p.starts_with('+') ? p.substr(1) : p;
    bool ok = !digits.empty();
    unsigned long v = 0;
    for (char c : digits) {
        if (!isDigit(c)) {
            ok = false;
            break;
        }
        v = v * 10 + static_cast<unsigned long>(c - '0');
        // Checking inside the loop stops v from growing past 65535, so a long run of digits cannot
        // overflow it. "65536" fails, while "00080" gives 80.
        if (v > 65535) {
            ok = false;
            break;
        }
    }
    // The message quotes the port as written, including any '+'.
    if (!ok) return base::fail(fmt::format("invalid port {}", base::quote(p)));
    return HostPort{std::move(hp->host), static_cast<std::uint16_t>(v)};
}

// ---- key-host file ----------------------------------------------------------

const Error ErrStaleKeyHost = Error::sentinel("the API key's server binding does not belong to the current key");

std::string staleKeyHostError::text() const {
    std::string t = legacy ? "the API key's server binding was saved by an older halvarin version and is not tied to the key"
                           : "the API key changed since it was added with halvarin config add-api-key";
    if (!host.empty()) t += " (it was bound to " + host + ")";
    return t;
}

// The side file sits next to the config, so "/c/config.yaml" gives "/c/config.yaml.api-key-host".
std::string keyHostPath(const std::string& configPath) { return configPath + ".api-key-host"; }

std::string legacyKeyHostPath(const std::string& configPath) {
    auto slash = configPath.find_last_of('/');
    if (slash == std::string::npos) return "api-key-host";
    // The directory keeps its trailing slash, so "/c/config.yaml" gives "/c/api-key-host". A path
    // with no slash gives the relative name.
    return configPath.substr(0, slash + 1) + "api-key-host";
}

std::string keyFingerprint(std::string_view apiKey) {
    // The key is trimmed first, so white space around it does not change the fingerprint.
    std::string_view k = base::trimSpace(apiKey);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(k.data(), k.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The first 8 digest bytes are written high nibble first, giving the 16 lowercase hex
    // characters that isFingerprint accepts.
    for (int i = 0; i < 8; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

Result<std::string> normalizeKeyHost(std::string_view text) {
    std::string_view t = base::trimSpace(text);
    // Only one trailing dot is dropped: "Example.COM." gives "example.com", but "a.." gives "a.".
    if (t.ends_with('.')) t.remove_suffix(1);
    std::string h = base::toLower(t);
    // Each bracket is stripped on its own, so "[::1]" gives "::1".
    if (h.starts_with('[')) h.erase(0, 1);
    if (h.ends_with(']')) h.pop_back();
    if (h.empty()) return base::fail("the key host is empty");
    if (h.size() > 253) return base::fail("the key host is too long");
    unsigned char buf[16];
    // IPv4 and IPv6 literals are returned here, before the name check, which would reject the ':'
    // in an IPv6 address.
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return h;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-' || c == '_';
        if (!ok) return base::fail(fmt::format("the key host {} is not a valid hostname", base::quote(h)));
    }
    return h;
}

namespace {

/// The trimmed first line of a small key-host file; nothing when it does not exist.
Result<std::optional<std::string>> readKeyHostLine(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file gives an empty optional rather than an error. Any other open failure
        // becomes a PathError.
        if (errno == ENOENT) return std::optional<std::string>();
        return base::fail(pathError("open", path, errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::fail(pathError("stat", path, errno));
    // The file is opened with O_NONBLOCK, and anything that is not a regular file is turned away
    // here, before a read could wait.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyHostFile)) {
        return base::fail(fmt::format("{} is not a valid key host file", path));
    }
    // The buffer is sized to the limit, filled until end of file or until full, and then cut down
    // to the bytes actually read.
    std::string data(kMaxKeyHostFile, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(pathError("read", path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    std::string_view line(data);
    // Only the text before the first newline is used; a file with no newline is used whole.
    line = line.substr(0, line.find('\n'));
    return std::optional<std::string>(std::string(base::trimSpace(line)));
}

bool isFingerprint(std::string_view s) {
    // Exactly 16 characters from 0-9 and a-f. Upper-case hex is rejected, matching what
    // keyFingerprint produces.
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!(isDigit(c) || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

/// Splits at runs of white space.
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        base::Rune r = base::decodeRune(s, i);
        std::string_view ch = s.substr(i, r.len);
        i += r.len;
        // A separator is a valid rune that trimSpace removes entirely, and invalid bytes stay
        // inside the current field. For example, "h  fp" gives ["h", "fp"].
        if (r.valid && base::trimSpace(ch).empty()) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

Result<std::string> LoadKeyHost(const std::string& configPath, std::string_view apiKey) {
    if (configPath.empty()) return base::fail("config: empty path");
    std::string path = keyHostPath(configPath);
    auto line = readKeyHostLine(path);
    if (!line) return base::fail(Error::wrapPrefix("config", line.error()));
    if (!*line) {
        auto legacy = readKeyHostLine(legacyKeyHostPath(configPath));
        // When both files are missing there is no binding, so the result is an empty host with no
        // error.
        if (legacy && !*legacy) return std::string();
        std::string host;
        // A legacy file that exists, or one that could not be read, makes the result a legacy
        // stale error. The host is filled in only when that file's line normalizes.
        if (legacy) {
            if (auto h = normalizeKeyHost(**legacy)) host = *h;
        }
        return base::fail(Error::make<staleKeyHostError>(std::move(host), true));
    }
    std::vector<std::string> f = fields(**line);
    // The line must have exactly two fields, the second a fingerprint, as in "example.com
    // 0123456789abcdef". A third field makes it invalid.
    if (f.size() != 2 || !isFingerprint(f[1])) return base::fail(fmt::format("config: {} is not a valid key host file", path));
    auto host = normalizeKeyHost(f[0]);
    if (!host) return base::fail(Error::wrapPrefix("config: " + path, host.error()));
    // A binding whose fingerprint does not match the current key is stale but not legacy, and the
    // error keeps the stored host.
    if (keyFingerprint(apiKey) != f[1]) return base::fail(Error::make<staleKeyHostError>(std::move(*host), false));
    return *host;
}

Error SaveKeyHost(const std::string& configPath, std::string_view keyHost, std::string_view apiKey) {
    if (configPath.empty()) return Error::msg("config: empty path");
    if (base::trimSpace(apiKey).empty()) return Error::msg("config: the API key to bind is empty");
    auto host = normalizeKeyHost(keyHost);
    if (!host) return Error::wrapPrefix("config", host.error());
    std::string content = *host + " " + keyFingerprint(apiKey) + "\n";
    // The default systemFileOps is used, so the temporary file is created in the config's
    // directory.
    if (Error e = writeFileAtomic(keyHostPath(configPath), content)) return Error::wrapPrefix("config: save key host", e);
    return {};
}

Error RemoveKeyHost(const std::string& configPath) {
    if (configPath.empty()) return Error::msg("config: empty path");
    std::string path = keyHostPath(configPath);
    // A file that is already gone counts as removed. The legacy file is left untouched.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Error::wrapPrefix("config: remove key host", pathError("remove", path, errno));
    }
    return {};
}

}  // namespace halvarin::config
