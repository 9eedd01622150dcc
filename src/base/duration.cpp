/*
 * Turns a signed nanosecond count into short unit text. Below a second it uses one unit with a
 * decimal fraction; from a second up it writes hours, minutes and seconds, leaving out leading
 * zero units, and the seconds keep their nanosecond fraction. The helper fixed builds every
 * decimal fraction.
 */
#include "base/duration.h"

#include <cstdint>

namespace halvarin::base {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string fixed(std::uint64_t v, int prec) {
    std::string frac;
    bool nonzero = false;
    // Takes prec digits off the low end and skips the fraction's trailing zeros until the first
    // nonzero digit, e.g. v=4217000, prec=6 gives frac "217" and out "4.217".
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        nonzero = nonzero || digit != 0;
        if (nonzero) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (!frac.empty()) out += "." + frac;
    return out;
}

}  // namespace

std::string formatDuration(Duration d) {
    std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // The negation is done in unsigned arithmetic, so the most negative count still has a
    // magnitude.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string out;
    if (u < 1'000'000'000ULL) {
        if (u < 1'000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1'000'000ULL) {
            out = fixed(u, 3) + "µs";
        } else {
            out = fixed(u, 6) + "ms";
        }
    } else {
        std::uint64_t secsTotal = u / 1'000'000'000ULL;
        std::uint64_t fracNs = u % 1'000'000'000ULL;
        // Joins the seconds within the minute with the nanosecond remainder, e.g. 90.5s: secsTotal
        // 90 gives "30.5s", then mins 1 gives "1m30.5s".
        std::string secs = fixed(secsTotal % 60 * 1'000'000'000ULL + fracNs, 9) + "s";
        std::uint64_t mins = secsTotal / 60;
        if (mins == 0) {
            out = secs;
        } else {
            std::uint64_t hours = mins / 60;
            out = std::to_string(mins % 60) + "m" + secs;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace halvarin::base
