// Parameters of the web API, each parsed into its type before anything uses it: times, ranges, probes, keys, counts.
#include "web/params.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "rp_names.h"
#include "rp_options.h"

namespace {

// Turns request parameters from text into checked times, ranges, steps, counts and choices. The
// parsers share one form: false with a sentence for the user in *err, or true with the result
// stored. Where a parameter is optional, its absence gives a default. A range has to be parsed
// before a step, because the step is checked against the length of the range and relies on from
// lying before to.
bool in_list(std::initializer_list<const char *> l, const std::string &s)
{
    for (const char *n : l)
        if (s == n)
            return true;
    return false;
}

// Exactly n decimal digits at s[*i], moved past.
bool digits(const std::string &s, std::size_t *i, int n, int *out)
{
    // Callers ask for at most 4 digits, so v cannot overflow. On failure *out is untouched, but *i
    // may already have moved.
    int v = 0;
    for (int k = 0; k < n; k++) {
        if (*i >= s.size() || s[*i] < '0' || s[*i] > '9')
            return false;
        v = v * 10 + (s[*i] - '0');
        (*i)++;
    }
    *out = v;
    return true;
}

bool expect(const std::string &s, std::size_t *i, char c)
{
    if (*i >= s.size() || s[*i] != c)
        return false;
    (*i)++;
    return true;
}

bool parse_iso(const std::string &s, std::int64_t *out)
{
    // The date is required; the time, its seconds and the zone may each be left out. A date alone
    // means midnight, and without a zone the time is taken as UTC.
    std::size_t i = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, &i, 4, &y) || !expect(s, &i, '-') || !digits(s, &i, 2, &mo) || !expect(s, &i, '-') ||
        !digits(s, &i, 2, &d))
        return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        i++;
        if (!digits(s, &i, 2, &h) || !expect(s, &i, ':') || !digits(s, &i, 2, &mi))
            return false;
        if (i < s.size() && s[i] == ':') {
            i++;
            if (!digits(s, &i, 2, &sec))
                return false;
            // Fractions of a second are allowed and dropped: ranges are whole seconds.
            if (i < s.size() && s[i] == '.') {
                i++;
                const std::size_t start = i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                    i++;
                if (i == start)
                    return false;
            }
        }
    }
    int offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        i++;
        int oh = 0, om = 0;
        if (!digits(s, &i, 2, &oh))
            return false;
        // The colon is optional, so +05:30 and +0530 both give 19800 seconds. The offset is
        // subtracted at the end: 02:10 at +02:00 is 00:10 UTC.
        if (i < s.size() && s[i] == ':')
            i++;
        if (!digits(s, &i, 2, &om) || oh > 23 || om > 59)
            return false;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size())
        return false;
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60)
        return false;
    static constexpr int MDAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 2100 is not. MDAYS allows 29 days in February, so other years need
    // the extra test; without it timegm would quietly turn February 29 into March 1.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > MDAYS[mo - 1] || (mo == 2 && d == 29 && !leap))
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    *out = static_cast<std::int64_t>(timegm(&tm)) - offset;
    return true;
}

} // namespace

bool pc_params_check(const pc_params &p, std::initializer_list<const char *> allowed,
                     std::initializer_list<const char *> repeatable, std::string *err)
{
    // upper_bound jumps past all values of a name, so each name is judged once however often it
    // was given. A repeatable name must stand in allowed as well, since that list is tested first.
    for (auto it = p.begin(); it != p.end(); it = p.upper_bound(it->first)) {
        if (!in_list(allowed, it->first)) {
            std::string names;
            for (const char *n : allowed)
                names += names.empty() ? std::string(n) : std::string(", ") + n;
            *err = "unknown parameter '" + it->first + "'" +
                   (names.empty() ? ": this takes none" : " (this takes " + names + ")");
            return false;
        }
        if (p.count(it->first) > 1 && !in_list(repeatable, it->first)) {
            *err = "parameter '" + it->first + "' given more than once";
            return false;
        }
    }
    return true;
}

std::optional<std::string> pc_param(const pc_params &p, const char *name)
{
    // Gives one value even if the name was repeated; names listed as repeatable are for
    // pc_param_all.
    const auto it = p.find(name);
    if (it == p.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> pc_param_all(const pc_params &p, const char *name)
{
    std::vector<std::string> out;
    const auto [b, e] = p.equal_range(name);
    for (auto it = b; it != e; ++it)
        out.push_back(it->second);
    return out;
}

bool pc_parse_time(const std::string &s, std::uint32_t *t, std::string *err)
{
    std::uint64_t n = 0;
    std::int64_t v = 0;
    // Plain numbers are tried first, so 20261224 is read as Unix seconds and not as a date.
    if (rp_parse_number(s.c_str(), 0xffffffffu, &n))
        v = static_cast<std::int64_t>(n);
    else if (!parse_iso(s, &v)) {
        *err = "'" + s.substr(0, 40) + "' is not a time: give Unix seconds or ISO 8601 in UTC (2026-12-24T02:10:00Z)";
        return false;
    }
    // Only ISO times can fail here: a date before 1970 gives a negative v, and one after early
    // 2106 no longer fits 32 bits.
    if (v < 0 || v > 0xffffffffLL) {
        *err = "'" + s.substr(0, 40) + "' is outside the time stamps a report can carry (1970 to 2106)";
        return false;
    }
    *t = static_cast<std::uint32_t>(v);
    return true;
}

bool pc_parse_range(const pc_params &p, std::uint32_t latest, pc_range *r, std::string *err)
{
    // Without to, the range ends at the newest report. If there is none yet, latest is 0, from
    // becomes 0 too, and the request is refused below as an empty range.
    std::uint32_t to = latest;
    const auto ts = pc_param(p, "to");
    if (ts && !pc_parse_time(*ts, &to, err)) {
        *err = "to: " + *err;
        return false;
    }
    std::uint64_t span = PC_DEFAULT_RANGE;
    const auto fs = pc_param(p, "from");
    if (const auto sp = pc_param(p, "span")) {
        if (fs) {
            *err = "give from or span, not both";
            return false;
        }
        if (!rp_parse_number(sp->c_str(), PC_MAX_RANGE, &span) || span == 0) {
            *err = "span: '" + sp->substr(0, 40) + "' is not a whole number of seconds from 1 to " +
                   std::to_string(PC_MAX_RANGE);
            return false;
        }
    }
    // Stops at 0 instead of wrapping: to 1000 with a span of 3600 starts at 0. An explicit from
    // then replaces this value.
    std::uint32_t from = to >= span ? to - static_cast<std::uint32_t>(span) : 0;
    if (fs && !pc_parse_time(*fs, &from, err)) {
        *err = "from: " + *err;
        return false;
    }
    if (from > to) {
        *err = "the range is the wrong way round: from " + std::to_string(from) + " is after to " + std::to_string(to);
        return false;
    }
    if (from == to) {
        *err = "the range is empty: from and to are both " + std::to_string(from);
        return false;
    }
    // The subtraction is unsigned, so it has to come after the check that from is not past to.
    if (to - from > PC_MAX_RANGE) {
        *err = "the range spans " + std::to_string((to - from) / 86400) + " days; at most " +
               std::to_string(PC_MAX_RANGE / 86400) + " days at once";
        return false;
    }
    r->from = from;
    r->to = to;
    return true;
}

bool pc_parse_step(const pc_params &p, const pc_range &r, std::uint32_t min_step, std::uint32_t *step,
                   std::string *err)
{
    const std::uint64_t span = r.to - r.from;
    const auto s = pc_param(p, "step");
    if (s) {
        std::uint64_t n = 0;
        if (!rp_parse_number(s->c_str(), PC_MAX_RANGE, &n) || n == 0) {
            *err = "step: '" + s->substr(0, 40) + "' is not a whole number of seconds from 1 to " +
                   std::to_string(PC_MAX_RANGE);
            return false;
        }
        // Rounds up, so a last partial step counts as a point: 3601 s in steps of 60 is (3601 +
        // 59) / 60 = 61. The step suggested in the message is rounded up the same way, to stay
        // within the limit.
        const std::uint64_t points = (span + n - 1) / n;
        if (points > PC_MAX_POINTS) {
            *err = "step " + std::to_string(n) + " s over " + std::to_string(span) + " s gives " +
                   std::to_string(points) + " points; at most " + std::to_string(PC_MAX_POINTS) +
                   " (a step of at least " + std::to_string((span + PC_MAX_POINTS - 1) / PC_MAX_POINTS) + " s)";
            return false;
        }
        if (n < min_step) {
            *err = "step " + std::to_string(n) + " s is finer than the data over this range (" +
                   std::to_string(min_step) + " s)";
            return false;
        }
        *step = static_cast<std::uint32_t>(n);
        return true;
    }
    // Round steps, so that points fall on whole minutes, hours and days.
    static constexpr std::uint32_t STEPS[] = {1,    2,    5,    10,    15,    30,    60,    120,   300,
                                              600,  900,  1800, 3600,  7200,  10800, 21600, 43200, 86400,
                                              172800, 604800};
    // Takes the smallest listed step that is no finer than min_step and gives at most
    // PC_AUTO_POINTS points; 86400 s at a step of 300, for instance, counts as 288. The list must
    // stay in ascending order for this. If no entry fits, a week is used.
    for (const std::uint32_t st : STEPS) {
        if (st < min_step)
            continue;
        if ((span + st - 1) / st <= PC_AUTO_POINTS) {
            *step = st;
            return true;
        }
    }
    *step = 604800;
    return true;
}

bool pc_parse_count(const pc_params &p, const char *name, std::uint64_t lo, std::uint64_t hi, std::uint64_t def,
                    std::uint64_t *out, std::string *err)
{
    const auto s = pc_param(p, name);
    if (!s) {
        *out = def;
        return true;
    }
    std::uint64_t n = 0;
    // The upper bound is passed to the number parser and the lower one is tested here. A default
    // taken above is not checked against either.
    if (!rp_parse_number(s->c_str(), hi, &n) || n < lo) {
        *err = std::string(name) + ": '" + s->substr(0, 40) + "' is not a whole number from " + std::to_string(lo) +
               " to " + std::to_string(hi);
        return false;
    }
    *out = n;
    return true;
}

bool pc_parse_table(const pc_params &p, pc_table_pick def, pc_table_pick *out, std::string *err)
{
    const auto s = pc_param(p, "table");
    if (!s) {
        *out = def;
        return true;
    }
    // The match is exact, so other spellings such as "Host" are refused and do not fall back to
    // def.
    if (*s == "proto")
        *out = PC_PICK_PROTO;
    else if (*s == "host")
        *out = PC_PICK_HOST;
    else if (*s == "both")
        *out = PC_PICK_BOTH;
    else {
        *err = "table: '" + s->substr(0, 20) + "' is not proto, host or both";
        return false;
    }
    return true;
}
