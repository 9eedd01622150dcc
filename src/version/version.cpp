/*
 * Builds the program's version line from build constants: commit prefers an explicit setting over
 * the recorded revision, and goos and goarch name the target from compiler macros, or "unknown".
 */
#include "version/version.h"

#include "base/text.h"
#include "version/git_revision.h"

namespace halvarin::version {

std::string commit() {
    // A setting that is only whitespace counts as unset.
    std::string_view set = base::trimSpace(kCommitSetting);
    if (!set.empty()) return std::string(set);
    if (kGitRevision.empty()) return "";
    // The revision is cut to its first 12 characters, and "-dirty" is added only when kGitModified
    // is exactly "true".
    std::string out(kGitRevision.substr(0, 12));
    if (kGitModified == "true") out += "-dirty";
    return out;
}

std::string_view goos() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    return "unknown";
#endif
}

// Branches are tried in order, and each little-endian test comes before its plain one, so the
// plain name is returned only when the endian macro is absent; an unmatched target gives
// "unknown".
std::string_view goarch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64le";
#elif defined(__powerpc64__)
    return "ppc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
    return "mips64le";
#elif defined(__mips64)
    return "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
    return "mipsle";
#elif defined(__mips__)
    return "mips";
#elif defined(__wasm32__)
    return "wasm";
#else
    return "unknown";
#endif
}

std::string String() {
    std::string out = "halvarin ";
    out += kVersion;
    out += " (";
    std::string c = commit();
    // The commit part is left out when commit() is empty.
    if (!c.empty()) out += "commit " + c + ", ";
    out += kToolchain;
    out += ", ";
    out += goos();
    out += "/";
    out += goarch();
    out += ")";
    return out;
}

}  // namespace halvarin::version
