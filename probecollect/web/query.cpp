// Range questions of the web page put to the engine: the top keys and the series of chosen keys, from the roll-up where it can.
#include "web/query.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "web/params.h"
#include "store/clickhouse.h"
#include "store/spread.h"
#include "rp_names.h"
#include "rp_senders.h"

namespace {

// The roll-up the engine fills from records, one row per probe, minute and key.
constexpr const char *ROLLUP_TABLE = "records_minute";
// The same with each report's bytes spread over the minutes its interval covers.
constexpr const char *SPREAD_TABLE = "records_minute_spread";

// Joins the two parts with a dot and quotes neither, so both must already be plain identifiers.
std::string table(const pc_schema &s, const char *name)
{
    return s.database + "." + name;
}

// The half-open test lets neighbouring ranges share a boundary without counting its second twice.
// Passing Unix seconds as numbers keeps time zones out of it.
std::string when(const char *col, std::uint32_t from, std::uint32_t to)
{
    return std::string(col) + " >= toDateTime(" + std::to_string(from) + ") AND " + col + " < toDateTime(" +
           std::to_string(to) + ")";
}

// Type 128 is the border between the two tables. The text starts with AND, so it has to follow
// another condition.
std::string table_cond(bool hosts)
{
    return hosts ? " AND type >= 128" : " AND type < 128";
}

// Matches type and key as a pair, so the same text under another type does not count. An empty
// list would give IN () with nothing in it; pc_query_top and pc_query_series return before that
// can happen.
std::string keys_cond(const std::vector<rp_record> &keys)
{
    std::string c = " AND (type, key) IN (";
    for (std::size_t i = 0; i < keys.size(); i++) {
        char k[64];
        rp_render_key(keys[i], k, sizeof k);
        c += (i > 0 ? ", (" : "(") + std::to_string(keys[i].type) + ", " + pc_sql_quote(k) + ")";
    }
    return c + ")";
}

constexpr int CONNECT_SECONDS = 2;

std::string no_time()
{
    return "the engine has not answered within " + std::to_string(PC_QUERY_SECONDS) + " seconds";
}

} // namespace

// Questions asked one after another for the same answer share until, so a later one gets what the
// earlier ones left. body is written on success alone.
bool pc_ask_engine(const std::string &url, pc_http_clock::time_point until, const std::string &sql,
                   std::string *body, std::string *err)
{
    // Whole seconds left, so that neither the engine nor the wait for it
    // goes past the answer's time by more than one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - pc_http_clock::now()).count();
    // With less than a whole millisecond left no connection is opened.
    if (left <= 0) {
        *err = no_time();
        return false;
    }
    // Rounds up: 1500 ms left gives 2 seconds, 1 ms gives 1. Rounding down would turn the last
    // part of a second into 0, which the engine takes as no limit at all.
    const int seconds = static_cast<int>(std::min<long long>((left + 999) / 1000, PC_QUERY_SECONDS));
    pc_clickhouse ch;
    if (!ch.open(url, err))
        return false;
    // With 1 second left both timeouts are 1, so connecting cannot take longer than the whole
    // question may.
    ch.timeouts(std::min(seconds, CONNECT_SECONDS), seconds);
    // The engine gets the same limit as the wait here, so it stops work nobody waits for any more.
    // readonly=2 refuses writes but still allows settings such as max_execution_time to be sent
    // along.
    const pc_ch_result r = ch.query(sql, "max_execution_time=" + std::to_string(seconds) + "&readonly=2");
    // A status of 0 is taken as no HTTP answer: once until has passed that is told as lateness,
    // before it the client's own error is given. With a status, the body holds the engine's
    // reason.
    if (!r.ok) {
        if (r.status == 0 && pc_http_clock::now() >= until) {
            *err = no_time();
            return false;
        }
        const std::string why = r.status != 0 ? r.body : r.error;
        *err = "the engine did not answer the question: " + why.substr(0, 300);
        return false;
    }
    *body = r.body;
    return true;
}

const char *pc_source_name(pc_source s)
{
    switch (s) {
    case PC_SRC_RAW:
        return "raw";
    case PC_SRC_ROLLUP:
        return "rollup";
    case PC_SRC_MIXED:
        return "rollup+raw";
    case PC_SRC_MEMORY:
        return "memory";
    }
    return "";
}

// The backslash needs escaping as much as the quote: a value ending in one would otherwise escape
// the closing quote and run on into the rest of the statement.
std::string pc_sql_quote(const std::string &v)
{
    std::string q = "'";
    for (const char c : v) {
        if (c == '\'' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "'";
}

// The name is made by rp_sender_name and has to equal the text in the probe column. Statements
// with no other condition write WHERE 1 in front, as this begins with AND.
std::string pc_probe_cond(const pc_probe_sel &sel)
{
    if (sel.all)
        return "";
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(sel.addr, sel.port, who, sizeof who);
    return " AND probe = " + pc_sql_quote(who);
}

// Keeps empty fields: n separators give n + 1 fields, and an empty line gives one empty field. The
// parsers' checks of the field count rely on this.
std::vector<std::string> pc_split(const std::string &line, char sep)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = line.find(sep, start);
        f.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return f;
        start = p + 1;
    }
}

bool pc_answer_number(const std::string &s, std::uint64_t *v, std::uint64_t max)
{
    // strtoull would skip leading blanks and accept a sign, turning -1 into a huge number, so the
    // first character must be a digit. The largest 64-bit value has 20 digits.
    if (s.empty() || s.size() > 20 || s[0] < '0' || s[0] > '9')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    *v = std::strtoull(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && *v <= max;
}


namespace {

// The rows of [from, to) as "SELECT <cols> ... GROUP BY <cols>" over whole
// minutes of the roll-up, UNION ALL the raw rows of the ragged ends. sum is
// the column of bytes in each ("" for none), where the extra condition.
std::string range_parts(const pc_schema &s, std::uint32_t from, std::uint32_t to, const std::string &cols,
                        bool sum, const std::string &where, pc_source *src)
{
    // From 130 to 400 gives a = 180 and b = 360: the roll-up answers for [180, 360), the raw rows
    // for [130, 180) and [360, 400).
    const std::uint32_t a = (from + 59) / 60 * 60;  // first whole minute
    const std::uint32_t b = to / 60 * 60;           // end of the last whole minute
    const std::string raw_sum = sum ? ", sum(toUInt64(bytes)) AS b" : "";
    const std::string raw = "SELECT " + cols + raw_sum + " FROM " + table(s, pc_table_name(PC_RECORDS)) + " WHERE ";
    // No whole minute lies inside. From 130 to 170 gives a = 180 and b = 120, and the edges built
    // below would then reach outside the range.
    if (b <= a) {
        *src = PC_SRC_RAW;
        return raw + when("time", from, to) + where + " GROUP BY " + cols;
    }
    // UNION ALL pairs columns by position, so both halves select cols in the same order with the
    // bytes last.
    std::string parts = "SELECT " + cols + (sum ? ", sum(bytes) AS b" : "") + " FROM " + table(s, ROLLUP_TABLE) +
                        " WHERE " + when("minute", a, b) + where + " GROUP BY " + cols;
    std::string edges;
    if (from < a)
        edges = "(" + when("time", from, a) + ")";
    if (b < to)
        edges += (edges.empty() ? "(" : " OR (") + when("time", b, to) + ")";
    // The outer brackets hold the OR together. AND binds tighter, so without them the extra
    // condition would apply to the last edge alone.
    if (!edges.empty())
        parts += " UNION ALL " + raw + "(" + edges + ")" + where + " GROUP BY " + cols;
    *src = edges.empty() ? PC_SRC_ROLLUP : PC_SRC_MIXED;
    return parts;
}

} // namespace

// A key may come once from the roll-up and once from the raw rows, so the outer sum joins the two
// before the limit is applied. Ties are ordered by type and key, which keeps the choice at the
// limit stable. src is set while the text is built.
std::string pc_top_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts,
                       std::size_t limit, pc_source *src)
{
    return "SELECT type, key, sum(b) AS total FROM (" +
           range_parts(s, from, to, "type, key", true, pc_probe_cond(sel) + table_cond(hosts), src) +
           ") GROUP BY type, key ORDER BY total DESC, type, key LIMIT " + std::to_string(limit) +
           " FORMAT TabSeparated";
}

// A probe may turn up in both halves of the union; uniqExact and groupUniqArray count it once. The
// count covers all probes, while the names are sorted first and then cut to PC_TOP_PROBES. They
// are joined by the blank that pc_parse_top_probes splits at.
std::string pc_top_probes_sql(const pc_schema &s, std::uint32_t from, std::uint32_t to,
                              const std::vector<rp_record> &keys)
{
    pc_source src;
    return "SELECT type, key, uniqExact(probe), arrayStringConcat(arraySlice(arraySort(groupUniqArray(probe)), 1, " +
           std::to_string(PC_TOP_PROBES) + "), ' ') FROM (" +
           range_parts(s, from, to, "probe, type, key", false, keys_cond(keys), &src) +
           ") GROUP BY type, key FORMAT TabSeparated";
}

// Both forms return t, type, key and bytes in the order pc_parse_series reads them. step must not
// be 0 and keys must not be empty.
std::string pc_series_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to,
                          std::uint32_t step, const std::vector<rp_record> &keys, pc_source *src)
{
    // From 130 to 400 with a step of 60 gives f0 = 120, 5 points and end = 420. The sums are done
    // in 64 bits and end is capped, since a last step near the top of the 32-bit range could pass
    // it.
    const std::uint32_t f0 = from / step * step;
    const std::uint64_t points = (static_cast<std::uint64_t>(to) - f0 + step - 1) / step;
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(f0 + points * step, 0xffffffffu));
    const bool rollup = step % 60 == 0;
    *src = rollup ? PC_SRC_ROLLUP : PC_SRC_RAW;
    const std::string st = std::to_string(step);
    const std::string tail = pc_probe_cond(sel) + keys_cond(keys) + " GROUP BY t, type, key ORDER BY t FORMAT TabSeparated";
    if (rollup)
        return "SELECT intDiv(toUInt32(minute), " + st + ") * " + st + " AS t, type, key, sum(bytes) FROM " +
               table(s, SPREAD_TABLE) + " WHERE " + when("minute", f0, end) + tail;
    // Each report split over the steps its seconds fall in: those stamped
    // up to PC_SPAN_MAX after the range may reach back into it.
    const pc_spread_sql sp = pc_spread_columns(step, f0, end, "t");
    // A report stamped time covers span seconds, the first being time + 1 - span. With end = 420
    // and a span of 10, one stamped 428 still reaches second 419, one stamped 429 does not. This
    // bound limits the rows read by the longest span; the condition on span below then decides for
    // each row.
    const std::uint64_t ahead = std::min<std::uint64_t>(std::uint64_t{end} + PC_SPAN_MAX - 1, 0xffffffffu);
    return "SELECT t, type, key, sum(b) FROM (SELECT " + sp.step_start + ", type, key, " + sp.bytes +
           " AS b FROM " + table(s, pc_table_name(PC_RECORDS)) + " WHERE " + when("time", f0, static_cast<std::uint32_t>(ahead)) +
           " AND toUInt32(time) + 1 - span < " +
           std::to_string(end) + pc_probe_cond(sel) + keys_cond(keys) +
           ") GROUP BY t, type, key ORDER BY t FORMAT TabSeparated";
}

std::string pc_latest_sql(const pc_schema &s, const pc_probe_sel &sel)
{
    // One probe's reports lie together in the reports table, to the second.
    if (!sel.all)
        return "SELECT toUInt32(max(time)) FROM " + table(s, pc_table_name(PC_REPORTS)) + " WHERE 1" +
               pc_probe_cond(sel) + " FORMAT TabSeparated";
    // Gives the last second of the newest minute, so it may lie up to 59 seconds after the newest
    // report: one at 130 is in minute 120 and gives 179.
    return "SELECT toUInt32(max(minute)) + 59 FROM " + table(s, ROLLUP_TABLE) + " FORMAT TabSeparated";
}

// Appends to out, and entries read before a line that does not fit stay there. An empty answer is
// valid and adds nothing.
bool pc_parse_top(const std::string &tsv, std::vector<pc_top_entry> *out)
{
    std::istringstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = pc_split(line, '\t');
        std::uint64_t type = 0;
        pc_top_entry e{};
        if (f.size() != 3 || !pc_answer_number(f[0], &type) || !pc_answer_number(f[2], &e.bytes) ||
            !pc_key_from_text(static_cast<std::uint32_t>(type), f[1], &e.rec))
            return false;
        out->push_back(std::move(e));
    }
    return true;
}

// Entries are matched by key, not by position, as this answer has no order. An entry without a
// line keeps the count and names it had.
bool pc_parse_top_probes(const std::string &tsv, std::vector<pc_top_entry> *top)
{
    std::istringstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = pc_split(line, '\t');
        std::uint64_t type = 0, n = 0;
        rp_record rec{};
        if (f.size() != 4 || !pc_answer_number(f[0], &type) || !pc_answer_number(f[2], &n) ||
            !pc_key_from_text(static_cast<std::uint32_t>(type), f[1], &rec))
            return false;
        for (pc_top_entry &e : *top) {
            if (pc_key_id(e.rec) != pc_key_id(rec))
                continue;
            e.nprobes = n;
            // Splitting an empty text would give one empty name instead of none.
            e.probes = f[3].empty() ? std::vector<std::string>{} : pc_split(f[3], ' ');
        }
    }
    return true;
}

// Needs from, step, points, keys and bytes set beforehand, as pc_query_series does; the lines are
// added into those rows.
bool pc_parse_series(const std::string &tsv, pc_series *out)
{
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t k = 0; k < out->keys.size(); k++) {
        rp_record r = out->keys[k];
        // Works on a copy with the size cleared, so the size of a chosen key cannot affect its id
        // and out->keys stays as given.
        r.size = 0;
        // emplace keeps the first entry, so if a key is given twice the bytes go to its first row.
        index.emplace(pc_key_id(r), k);
    }
    std::istringstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = pc_split(line, '\t');
        std::uint64_t t = 0, type = 0, bytes = 0;
        rp_record rec{};
        if (f.size() != 4 || !pc_answer_number(f[0], &t) || !pc_answer_number(f[1], &type) ||
            !pc_answer_number(f[3], &bytes) ||
            !pc_key_from_text(static_cast<std::uint32_t>(type), f[2], &rec))
            return false;
        const auto it = index.find(pc_key_id(rec));
        // The time is checked before the subtraction below, which is unsigned and would wrap for a
        // t before the start.
        if (it == index.end() || t < out->from)
            return false;
        // With from = 120 and a step of 60, t = 300 falls in point 3. The index is checked next
        // because the vector does not check it.
        const std::size_t p = (t - out->from) / out->step;
        if (p >= out->points)
            return false;
        out->bytes[it->second][p] += bytes;
    }
    return true;
}

// Asks at most two questions under the one deadline. out should come in empty, and may hold keys
// without their probes when the second question fails.
bool pc_query_top(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                  const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts, std::size_t limit,
                  std::vector<pc_top_entry> *out, pc_source *src, std::string *err)
{
    std::string body;
    if (!pc_ask_engine(url, until, pc_top_sql(s, sel, from, to, hosts, limit, src), &body, err))
        return false;
    if (!pc_parse_top(body, out)) {
        *err = "the engine's answer did not have the expected columns";
        return false;
    }
    // With one probe chosen the answer is known already, so the second question is saved.
    if (!sel.all) {
        char who[RP_SENDER_NAME_LEN];
        rp_sender_name(sel.addr, sel.port, who, sizeof who);
        for (pc_top_entry &e : *out) {
            e.nprobes = 1;
            e.probes = {who};
        }
        return true;
    }
    if (out->empty())
        return true;
    // Where the top keys were seen, asked only for them: far less to read
    // than counting probes for every key.
    std::vector<rp_record> keys;
    for (const pc_top_entry &e : *out)
        keys.push_back(e.rec);
    if (!pc_ask_engine(url, until, pc_top_probes_sql(s, from, to, keys), &body, err))
        return false;
    if (!pc_parse_top_probes(body, out)) {
        *err = "the engine's answer did not have the expected columns";
        return false;
    }
    return true;
}

bool pc_query_series(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                     const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, std::uint32_t step,
                     const std::vector<rp_record> &keys, pc_series *out, pc_source *src, std::string *err)
{
    // These must round as pc_series_sql does, or the engine's steps would not land on the points
    // prepared here.
    out->step = step;
    out->from = from / step * step;
    out->points = (static_cast<std::size_t>(to) - out->from + step - 1) / step;
    out->keys = keys;
    // Steps without bytes get no line from the engine, so they keep the zeros set here.
    out->bytes.assign(keys.size(), std::vector<std::uint64_t>(out->points, 0));
    // Names the source that pc_series_sql would have picked, without sending an empty key list.
    if (keys.empty()) {
        *src = step % 60 == 0 ? PC_SRC_ROLLUP : PC_SRC_RAW;
        return true;
    }
    std::string body;
    if (!pc_ask_engine(url, until, pc_series_sql(s, sel, from, to, step, keys, src), &body, err))
        return false;
    if (!pc_parse_series(body, out)) {
        *err = "the engine's answer did not fit the series asked for";
        return false;
    }
    return true;
}

bool pc_query_latest(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                     const pc_probe_sel &sel, std::uint32_t *latest, std::string *err)
{
    std::string body;
    if (!pc_ask_engine(url, until, pc_latest_sql(s, sel), &body, err))
        return false;
    std::uint64_t v = 0;
    // The answer ends in a line break, which pc_answer_number would refuse as a trailing
    // character.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    if (!pc_answer_number(body, &v) || v > 0xffffffffu) {
        *err = "the engine's answer was not a time";
        return false;
    }
    // An empty roll-up gives 0 + 59; a probe without reports 0.
    *latest = sel.all && v == 59 ? 0 : static_cast<std::uint32_t>(v);
    return true;
}

// Counting over a subquery of at most one row gives 0 or 1, and gives a line even when nothing
// matches.
std::string pc_probe_known_sql(const pc_schema &s, const pc_probe_sel &sel)
{
    // The reports table is ordered by probe first: this reads one granule.
    return "SELECT count() FROM (SELECT 1 FROM " + table(s, pc_table_name(PC_REPORTS)) + " WHERE 1" +
           pc_probe_cond(sel) + " LIMIT 1) FORMAT TabSeparated";
}

// Looking at the first character is enough, as the count can be nothing but 0 or 1. known is left
// alone when the question fails.
bool pc_query_probe_known(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                          const pc_probe_sel &sel, bool *known, std::string *err)
{
    std::string body;
    if (!pc_ask_engine(url, until, pc_probe_known_sql(s, sel), &body, err))
        return false;
    *known = body.rfind("1", 0) == 0;
    return true;
}
