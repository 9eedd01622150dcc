/*
 * Decides which subdomain labels a user may request and quotes long text for messages. The
 * reserved words are split once, on spaces and newlines, into a static hash set that
 * IsReservedLabel and reservedLabelCount only read. ValidateSubdomain runs its checks in a fixed
 * order and returns the first failure as a validationError whose kind is ErrInvalidSubdomain or
 * ErrReservedSubdomain, so callers can tell form errors from reservation with `is`.
 */
#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "base/text.h"
#include "names/names.h"

namespace halvarin::names {

// These sentinels are what validationError::cause returns, so `is` against them matches any
// message built on them.
const base::Error ErrInvalidSubdomain = base::Error::sentinel("invalid subdomain");
const base::Error ErrReservedSubdomain = base::Error::sentinel("subdomain is reserved");
const base::Error ErrInvalidHostname = base::Error::sentinel("invalid hostname");

namespace {

// Any label containing this word anywhere is reserved, not just an exact match, so
// "my-halvarin-app" is refused as well as "halvarin".
constexpr std::string_view kProductWord = "halvarin";

// Names that users cannot claim: infrastructure, mail, auth, operations and
// common environment names that would be easy to impersonate.
constexpr std::string_view kReservedWords = R"(
www www1 www2 api apis app apps admin administrator admins dashboard dash console panel
cpanel whm plesk webmin connect tunnel tunnels tcp udp custom edge relay agent agents gateway
proxy origin lb loadbalancer node nodes cluster server servers install installer download
downloads mail mail1 mail2 email webmail smtp smtps imap imaps pop pop3 pops mx mx1 mx2 mx3
postmaster hostmaster webmaster abuse noreply no-reply mailer newsletter autodiscover autoconfig
mta-sts dmarc dkim spf bimi ftp ftps sftp ssh rdp vnc telnet vpn ns ns0 ns1 ns2 ns3 ns4 ns5 ns6
dns dns1 dns2 ntp time ldap ldaps kerberos radius wpad isatap status uptime health healthz
healthcheck ping metrics monitor monitoring grafana prometheus kibana elastic logs sentry alerts
docs doc documentation blog help support helpdesk billing invoice invoices pay payment payments
checkout subscribe subscription pricing plans plan upgrade static assets asset cdn upload uploads
storage s3 halvarin login logout signin signout signup register auth oauth oauth2 oidc sso saml
id identity account accounts user users profile password passwords reset verify verification
security secure ssl tls cert certs certificate pki ocsp crl ca acme root localhost local
localdomain broadcasthost internal intranet private public corp lan test staging stage stg dev
development prod production preview demo beta alpha qa git gitlab github bitbucket svn registry
docker k8s kubernetes jenkins ci legal privacy terms tos dmca staff official system sysadmin ops
noc soc ws wss invalid example
)";

// Skips runs of separators, then takes the word up to the next one; repeated words collapse in the
// set, so the count is of distinct words.
const std::unordered_set<std::string>& reservedSet() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        std::string_view rest = kReservedWords;
        while (!rest.empty()) {
            auto start = rest.find_first_not_of(" \n");
            // The text ends in a newline, so the last pass finds only separators and stops here
            // without inserting an empty word.
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            auto end = rest.find_first_of(" \n");
            s.emplace(rest.substr(0, end));
            // No separator after the word means it ran to the end of the text.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        return s;
    }();
    return set;
}

// Builds the set before main so that lookups from any thread only read it.
[[maybe_unused]] const bool kReservedBuilt = !reservedSet().empty();

base::Error invalid(const base::Error& kind, std::string msg) {
    return base::Error::make<validationError>(kind, std::move(msg));
}

}  // namespace

std::size_t reservedLabelCount() { return reservedSet().size(); }

// Unlike ValidateSubdomain this trims and lower-cases first, so " API " counts as the reserved
// "api".
bool IsReservedLabel(std::string_view label) {
    std::string l = base::toLower(base::trimSpace(label));
    return reservedSet().contains(l) || l.find(kProductWord) != std::string::npos;
}

// Order matters because the first failing check decides the message: "AB" fails on length before
// its case is looked at.
base::Error ValidateSubdomain(std::string_view label) {
    constexpr std::size_t kMin = 3, kMax = 63;
    if (label.empty()) return invalid(ErrInvalidSubdomain, "subdomain must not be empty");
    // Length is counted in bytes, so each byte of a non-ASCII character counts.
    if (label.size() < kMin || label.size() > kMax) {
        return invalid(ErrInvalidSubdomain,
                       fmt::format("subdomain must be between {} and {} characters long", kMin, kMax));
    }
    for (char c : label) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
        // The first offending character picks the message: "Ab_c" is reported as upper case,
        // "a_Bc" as a disallowed character.
        if (c >= 'A' && c <= 'Z') return invalid(ErrInvalidSubdomain, "subdomain must be lowercase");
        return invalid(ErrInvalidSubdomain,
                       "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)");
    }
    // Only lower-case letters, digits and hyphens remain at this point.
    if (label.front() == '-' || label.back() == '-') {
        return invalid(ErrInvalidSubdomain, "subdomain must not start or end with a hyphen");
    }
    // "xx--" is the prefix shape of encoded international labels.
    if (label.size() > 3 && label[2] == '-' && label[3] == '-') {
        return invalid(ErrInvalidSubdomain, "subdomain must not contain \"--\" in the third and fourth position");
    }
    // The label is already lower-case ASCII here, so the trimming and lower-casing in
    // IsReservedLabel change nothing.
    if (IsReservedLabel(label)) {
        return invalid(ErrReservedSubdomain, fmt::format("subdomain {} is reserved", base::quote(label)));
    }
    return {};
}

std::string quoteTrunc(std::string_view text) {
    constexpr std::size_t kShown = 80;
    if (text.size() <= kShown) return base::quote(text);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return base::quote(text.substr(0, cut)) + "...";
}

}  // namespace halvarin::names
