// How a report's bytes are spread over the seconds its interval covers, for series at steps finer than the interval.
#include "store/spread.h"

#include <algorithm>
#include <cmath>

std::uint32_t pc_report_span(const rp_seq &s)
{
    if (!(s.interval > 0))
        return 1;
    const double r = std::round(s.interval);
    if (r >= PC_SPAN_MAX)
        return PC_SPAN_MAX;
    return r < 1 ? 1 : static_cast<std::uint32_t>(r);
}

namespace {

// The bytes of a report up to second x of its interval, counted from its
// first second a: the running share, rounded down, so that the pieces of
// any split add up to the whole. The engine's expression below is the same.
std::uint64_t upto(std::uint64_t bytes, std::int64_t x, std::int64_t a, std::uint32_t span)
{
    return bytes * static_cast<std::uint64_t>(x - a) / span;
}

} // namespace

void pc_spread(std::uint32_t ts, std::uint32_t span, std::uint64_t bytes, std::uint32_t from, std::uint32_t step,
               std::size_t points, std::uint64_t *out)
{
    if (span == 0 || step == 0 || points == 0)
        return;
    const std::int64_t a = std::int64_t{ts} + 1 - span;
    const std::int64_t lo = std::max<std::int64_t>(a, from);
    const std::int64_t hi = std::min<std::int64_t>(std::int64_t{ts} + 1, std::int64_t{from} +
                                                   static_cast<std::int64_t>(points) * step);
    if (hi <= lo)
        return;
    for (std::int64_t i = (lo - from) / step; i <= (hi - 1 - from) / step; i++) {
        const std::int64_t t = std::int64_t{from} + i * step;
        out[i] += upto(bytes, std::min(t + step, hi), a, span) - upto(bytes, std::max(t, lo), a, span);
    }
}

pc_spread_sql pc_spread_columns(std::uint32_t step, std::uint64_t from, std::uint64_t to, const std::string &alias)
{
    const std::string st = std::to_string(step);
    // First second of the report, the part of it inside [from, to), and its steps.
    const std::string a = "(toInt64(toUInt32(time)) + 1 - toInt64(span) AS sp_a)";
    const std::string lo = "(greatest(" + a + ", " + std::to_string(from) + ") AS sp_lo)";
    const std::string hi = "(least(toInt64(toUInt32(time)) + 1, " + std::to_string(to) + ") AS sp_hi)";
    const std::string n = "toUInt64(if(" + hi + " > " + lo + ", intDiv(sp_hi - 1, " + st + ") - intDiv(sp_lo, " + st +
                          ") + 1, 0))";
    pc_spread_sql s;
    s.step_start = "((intDiv(sp_lo, " + st + ") + arrayJoin(range(" + n + "))) * " + st + " AS " + alias + ")";
    const auto upto = [](const std::string &x) {
        return "intDiv(toInt64(bytes) * (" + x + " - sp_a), toInt64(span))";
    };
    s.bytes = "toUInt64(" + upto("least(" + alias + " + " + st + ", sp_hi)") + " - " + upto("greatest(" + alias + ", sp_lo)") +
              ")";
    return s;
}
