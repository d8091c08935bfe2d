// The schema in the engine, in one place: tables, their columns in insert order, engines, and the SQL made from them.
#include "store/schema.h"

#include <algorithm>

#include "store/spread.h"

namespace {

struct table_def {
    const char *name;
    const char *columns;   // in RowBinary order
    const char *order_by;
    const char *time_col;  // the DateTime column that partitions it by UTC day
    const char *kind;      // the MergeTree family member
    const char *kind_arg;  // its argument: the summed column or the version, "" for none
};

// The engine on Debian 12 has no IPv4/IPv6 column types and no TTL; times are
// DateTime columns written as Unix seconds, so the server's zone never shifts
// them; partitions are UTC days so that retention drops whole days.
// Aggregate states of the newest (or oldest) value by a report's order.
#define ARGMAX(type) "AggregateFunction(argMax, " type ", UInt64)"
#define ARGMAX_IF "AggregateFunction(argMaxIf, UInt32, UInt64, UInt8)"
#define ARGMIN "AggregateFunction(argMin, UInt32, UInt64)"

constexpr table_def TABLES[] = {
    {"reports",
     "batch UInt64, probe String, localnet String, seq UInt32, time DateTime, usec UInt32, received UInt32, "
     "dropped UInt32, received_delta UInt32, dropped_delta UInt32, event String, records UInt8",
     "(probe, time, seq)", "time", "MergeTree", ""},
    {"records", "batch UInt64, probe String, seq UInt32, time DateTime, rank UInt8, type UInt16, key String, bytes UInt32, "
     "span UInt16",
     "(probe, time, type, key)", "time", "MergeTree", ""},
    {"events", "batch UInt64, time DateTime, probe String, kind String, count UInt64, detail String",
     "(kind, time, probe)", "time", "MergeTree", ""},
    // One row per change of an alert: state firing or resolved, values in
    // the watch's unit (bits/s, packets/s, per cent, seconds).
    {"alerts",
     "batch UInt64, time DateTime, probe String, rule String, key String, state String, value Float64, "
     "peak Float64, threshold Float64, started DateTime",
     "(time, probe, rule)", "time", "MergeTree", ""},
    // One row per signed report: the key it came with and the probe's epoch,
    // from which a collector learns at its start what it has taken.
    {"signed_reports", "batch UInt64, probe String, key String, epoch UInt64, seq UInt32, time DateTime, usec UInt32",
     "(probe, key, time)", "time", "MergeTree", ""},
    {"records_minute", "probe String, minute DateTime, type UInt16, key String, bytes UInt64",
     "(probe, minute, type, key)", "minute", "SummingMergeTree", "bytes"},
    // The same per minute with each report's bytes spread over the seconds
    // its interval covers (span), for series: a report of 30 s stamped at
    // 12:01:10 adds two thirds of its bytes to 12:01 and one third to 12:00.
    {"records_minute_spread", "probe String, minute DateTime, type UInt16, key String, bytes UInt64",
     "(probe, minute, type, key)", "minute", "SummingMergeTree", "bytes"},
    // Each probe's newest report of each day as aggregate states, so that the
    // fleet is read from a few rows per probe rather than from a day of
    // reports: the newest one, the newest (re)start and the day's first, the
    // last two giving the interval. One plain state per field: the engine
    // merges those several times faster than tuples.
    {PC_LATEST_REPORTS,
     "probe String, day DateTime, "
     "last_time " ARGMAX("UInt32") ", last_usec " ARGMAX("UInt32") ", last_seq " ARGMAX("UInt32") ", "
     "last_localnet " ARGMAX("String") ", last_received " ARGMAX("UInt32") ", last_dropped " ARGMAX("UInt32") ", "
     "last_received_delta " ARGMAX("UInt32") ", last_dropped_delta " ARGMAX("UInt32") ", "
     "last_event " ARGMAX("String") ", last_records " ARGMAX("UInt8") ", "
     "base_time " ARGMAX_IF ", base_usec " ARGMAX_IF ", base_seq " ARGMAX_IF ", "
     "first_time " ARGMIN ", first_usec " ARGMIN ", first_seq " ARGMIN,
     "probe", "day", "AggregatingMergeTree", ""},
    // The records of each report in rank order, one row per report; merges
    // keep the newest per probe and day.
    {PC_LATEST_RECORDS,
     "probe String, time DateTime, seq UInt32, types Array(UInt16), keys Array(String), sizes Array(UInt32), "
     "version UInt64",
     "probe", "time", "ReplacingMergeTree", "version"},
};

// A materialized view: the engine fills target from every block inserted into source.
struct view_def {
    const char *name;
    const char *target;
    const char *source;
    const char *select;  // the columns, before FROM
    const char *rest;    // after FROM source
    std::string (*select_fn)() = nullptr;  // the columns when made, not written out
};

// Columns of records_minute_spread_mv, whose minutes come from an expression.
std::string spread_minutes()
{
    const pc_spread_sql s = pc_spread_columns(60, 0, std::uint64_t{1} << 32, "sp_t");
    return "probe, toDateTime(" + s.step_start + ") AS minute, type, key, sum(" + s.bytes + ") AS bytes";
}

// A report's order among a probe's reports: its time stamp to the microsecond.
#define PC_REPORT_ORDER "toUInt64(toUInt32(time)) * 1000000 + usec"
#define NEWEST(col, as) "argMaxState(" col ", " PC_REPORT_ORDER ") AS " as ", "
#define START(col, as) "argMaxIfState(" col ", " PC_REPORT_ORDER ", event IN ('first', 'restart')) AS " as ", "

constexpr view_def VIEWS[] = {
    {"records_minute_mv", "records_minute", "records",
     "probe, toStartOfMinute(time) AS minute, type, key, sum(toUInt64(bytes)) AS bytes",
     "GROUP BY probe, minute, type, key"},
    // Late reports are older than one already taken: they never become the newest.
    {"latest_reports_mv", "latest_reports", "reports",
     "probe, toDateTime(intDiv(toUInt32(time), 86400) * 86400) AS day, "
     NEWEST("toUInt32(time)", "last_time") NEWEST("usec", "last_usec") NEWEST("seq", "last_seq")
     NEWEST("localnet", "last_localnet") NEWEST("received", "last_received") NEWEST("dropped", "last_dropped")
     NEWEST("received_delta", "last_received_delta") NEWEST("dropped_delta", "last_dropped_delta")
     NEWEST("event", "last_event") NEWEST("records", "last_records")
     START("toUInt32(time)", "base_time") START("usec", "base_usec") START("seq", "base_seq")
     "argMinState(toUInt32(time), " PC_REPORT_ORDER ") AS first_time, argMinState(usec, " PC_REPORT_ORDER
     ") AS first_usec, argMinState(seq, " PC_REPORT_ORDER ") AS first_seq",
     "WHERE event != 'late' GROUP BY probe, day"},
    // A report's records come in one insert (one table and day), so one
    // block holds them all; records carry no microseconds, so the order is
    // time, then sequence number.
    {"latest_records_mv", "latest_records", "records",
     "probe, time, seq, arraySort((x, r) -> r, groupArray(type), groupArray(rank)) AS types, "
     "arraySort((x, r) -> r, groupArray(key), groupArray(rank)) AS keys, "
     "arraySort((x, r) -> r, groupArray(bytes), groupArray(rank)) AS sizes, "
     "toUInt64(toUInt32(time)) * 4294967296 + seq AS version",
     "GROUP BY probe, time, seq"},
    // Last of the views on records: its arrayJoin multiplies the rows of the
    // block it is given, which no view after it should see.
    {"records_minute_spread_mv", "records_minute_spread", "records", "", "GROUP BY probe, minute, type, key",
     spread_minutes},
};
#undef PC_REPORT_ORDER
#undef NEWEST
#undef START
#undef ARGMAX
#undef ARGMAX_IF
#undef ARGMIN

// Column names alone, from a "name Type, ..." list.
std::string column_names(const char *cols)
{
    std::string out;
    bool in_name = true;
    for (const char *p = cols; *p != '\0'; p++) {
        if (*p == ',') {
            out += ", ";
            in_name = true;
            while (p[1] == ' ')
                p++;
        } else if (*p == ' ') {
            in_name = false;
        } else if (in_name) {
            out += *p;
        }
    }
    return out;
}

std::string qualified(const pc_schema &s, const char *table, bool local)
{
    std::string t = s.database + "." + table;
    if (local && !s.cluster.empty())
        t += "_local";
    return t;
}

std::string on_cluster(const pc_schema &s)
{
    return s.cluster.empty() ? "" : " ON CLUSTER " + s.cluster;
}

std::string engine(const pc_schema &s, const table_def &t)
{
    const std::string kind = t.kind;
    const std::string arg = t.kind_arg;
    std::string e;
    if (s.cluster.empty()) {
        e = kind + (arg.empty() ? "" : "(" + arg + ")");
    } else {
        // One path per cluster, database and shard; {shard} and {replica}
        // come from each server's macros.
        e = "Replicated" + kind + "('/clickhouse/tables/" + s.cluster + "/" + s.database + "/{shard}/" + t.name +
            "', '{replica}'" + (arg.empty() ? ")" : ", " + arg + ")");
    }
    e += std::string(" PARTITION BY intDiv(toUInt32(") + t.time_col + "), 86400) ORDER BY " + t.order_by;
    // A batch sent again after a shard refused it comes back as the same
    // block to the shards that took it: they must still know its hash after
    // the other batches of a long refusal (ten a second, for a quarter of an hour).
    if (!s.cluster.empty())
        e += " SETTINGS replicated_deduplication_window = " + std::to_string(PC_DEDUP_WINDOW);
    return e;
}

// The table, and on a cluster the Distributed table over it.
void create_table(const pc_schema &s, const table_def &t, std::vector<std::string> *out)
{
    out->push_back("CREATE TABLE IF NOT EXISTS " + qualified(s, t.name, true) + on_cluster(s) + " (" + t.columns +
                   ") ENGINE = " + engine(s, t));
    if (!s.cluster.empty())
        out->push_back("CREATE TABLE IF NOT EXISTS " + qualified(s, t.name, false) + on_cluster(s) + " AS " +
                       qualified(s, t.name, true) + " ENGINE = Distributed(" + s.cluster + ", " + s.database + ", " +
                       t.name + "_local, cityHash64(probe))");
}

} // namespace

const char *pc_table_name(pc_table t)
{
    return t >= 0 && t < PC_NTABLES ? TABLES[t].name : "";
}

std::vector<std::string> pc_schema_create(const pc_schema &s)
{
    std::vector<std::string> out;
    out.push_back("CREATE DATABASE IF NOT EXISTS " + s.database + on_cluster(s));
    for (const table_def &t : TABLES)
        create_table(s, t, &out);
    // The roll-ups are filled by the engine from every inserted block, on
    // each shard from its own part of them; their tables add up (or keep
    // the newest of) the rows of one key as they merge.
    for (const view_def &v : VIEWS)
        out.push_back("CREATE MATERIALIZED VIEW IF NOT EXISTS " + s.database + "." + v.name + on_cluster(s) + " TO " +
                      qualified(s, v.target, true) + " AS SELECT " + (v.select_fn ? v.select_fn() : v.select) + " FROM " +
                      qualified(s, v.source, true) + " " + v.rest);
    return out;
}

std::string pc_schema_state_sql(const pc_schema &s)
{
    const std::string db = "database = '" + s.database + "'";
    const std::string records = "table = '" + std::string(s.cluster.empty() ? "records" : "records_local") + "'";
    return "SELECT (SELECT count() FROM system.columns WHERE " + db + " AND " + records +
           " AND name = 'bytes'), (SELECT count() FROM system.columns WHERE " + db + " AND " + records +
           " AND name = 'span'), (SELECT count() FROM system.tables WHERE " + db +
           " AND name = 'records_minute_spread_mv') FORMAT TabSeparated";
}

std::vector<std::string> pc_schema_upgrade(const pc_schema &s, bool has_span)
{
    std::vector<std::string> out;
    // Reports stored before are taken to cover one second each: charted as
    // they always were.
    if (!has_span) {
        out.push_back("ALTER TABLE " + qualified(s, "records", true) + on_cluster(s) +
                      " ADD COLUMN span UInt16 DEFAULT 1");
        if (!s.cluster.empty())
            out.push_back("ALTER TABLE " + qualified(s, "records", false) + on_cluster(s) +
                          " ADD COLUMN span UInt16 DEFAULT 1");
    }
    // The spread roll-up of the rows already stored is the plain one; it is
    // filled afresh each time until its view exists, so a start cut short
    // fills it once all the same.
    for (const table_def &t : TABLES) {
        if (std::string(t.name) != "records_minute_spread")
            continue;
        create_table(s, t, &out);
        out.push_back("TRUNCATE TABLE " + qualified(s, t.name, true) + on_cluster(s));
        out.push_back("INSERT INTO " + qualified(s, t.name, false) +
                      " SELECT probe, minute, type, key, sum(bytes) FROM " + qualified(s, "records_minute", false) +
                      " GROUP BY probe, minute, type, key");
    }
    return out;
}

std::string pc_epochs_sql(const pc_schema &s)
{
    const std::string t = qualified(s, "signed_reports", false);
    const std::string order = "toUInt64(toUInt32(time)) * 1000000 + usec";
    return "SELECT probe, key, epoch, max(seq), toUInt32(max(time)), argMax(usec, " + order + ") FROM " + t +
           " WHERE (probe, key, epoch) IN (SELECT probe, key, argMax(epoch, " + order + ") FROM " + t +
           " GROUP BY probe, key) GROUP BY probe, key, epoch FORMAT TSV";
}

std::string pc_insert_sql(const pc_schema &s, pc_table t)
{
    return "INSERT INTO " + qualified(s, TABLES[t].name, false) + " (" + column_names(TABLES[t].columns) +
           ") FORMAT RowBinary";
}

std::string pc_row_layout(pc_table t)
{
    static const struct {
        const char *type;
        char code;
    } WIDTHS[] = {{"UInt8", '1'}, {"UInt16", '2'}, {"UInt32", '4'}, {"DateTime", '4'},
                  {"UInt64", '8'}, {"Float64", '8'}, {"String", 's'}};
    std::string out;
    std::string cols = TABLES[t].columns;
    for (std::size_t p = 0; p < cols.size();) {
        std::size_t end = cols.find(',', p);
        if (end == std::string::npos)
            end = cols.size();
        const std::size_t sp = cols.find(' ', cols.find_first_not_of(' ', p));
        const std::string type = cols.substr(sp + 1, end - sp - 1);
        char code = '?';
        for (const auto &w : WIDTHS)
            if (type == w.type)
                code = w.code;
        out += code;
        p = end + 1;
    }
    return out;
}

std::string pc_insert_settings(const pc_schema &s)
{
    // The distributed table hands each shard its rows before it answers, so
    // an answer means stored, as on one server.
    return s.cluster.empty() ? "" : "insert_distributed_sync=1";
}

std::string pc_count_batches_sql(const pc_schema &s, pc_table t, const std::vector<std::uint64_t> &ids,
                                 std::uint32_t tmin, std::uint32_t tmax)
{
    const std::string tc = TABLES[t].time_col;
    std::string in;
    for (const std::uint64_t id : ids)
        in += (in.empty() ? "" : ",") + std::to_string(id);
    const std::string where = " WHERE " + tc + " >= toDateTime(" + std::to_string(tmin) + ") AND " + tc +
                              " <= toDateTime(" + std::to_string(tmax) + ") AND batch IN (" + in + ")";
    if (s.cluster.empty())
        return "SELECT batch, count() FROM " + qualified(s, TABLES[t].name, false) + where +
               " GROUP BY batch FORMAT TSV";
    // Each shard's counts as it made them, unmerged: a probe's rows belong on
    // one shard, so a sum over the shards would hide copies on one behind
    // rows missing on another.
    return "SELECT batch, probe, count() FROM " + qualified(s, TABLES[t].name, false) + where +
           " GROUP BY batch, probe SETTINGS distributed_group_by_no_merge = 1 FORMAT TSV";
}

int pc_probe_column(pc_table t)
{
    const std::string cols = TABLES[t].columns;
    int i = 0;
    for (std::size_t p = 0; p < cols.size(); i++) {
        p = cols.find_first_not_of(' ', p);
        if (cols.compare(p, 6, "probe ") == 0)
            return i;
        const std::size_t comma = cols.find(',', p);
        if (comma == std::string::npos)
            break;
        p = comma + 1;
    }
    return -1;
}

std::vector<std::string> pc_rollup_views(pc_table t)
{
    std::vector<std::string> out;
    for (const view_def &v : VIEWS)
        if (std::string(v.source) == TABLES[t].name)
            out.push_back(v.name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string pc_rollup_fill_sql(const pc_schema &s, const std::string &view, std::uint64_t id, std::uint32_t tmin,
                               std::uint32_t tmax)
{
    for (const view_def &v : VIEWS) {
        if (view != v.name)
            continue;
        std::string tc;
        for (const table_def &t : TABLES)
            if (std::string(t.name) == v.source)
                tc = t.time_col;
        return "INSERT INTO " + qualified(s, v.target, false) + " SELECT " + (v.select_fn ? v.select_fn() : v.select) +
               " FROM (SELECT * FROM " + qualified(s, v.source, false) + " WHERE " + tc + " >= toDateTime(" +
               std::to_string(tmin) + ") AND " + tc + " <= toDateTime(" + std::to_string(tmax) +
               ") AND batch = " + std::to_string(id) + ") " + v.rest;
    }
    return "";
}

std::string pc_short_window_sql(const pc_schema &s)
{
    return "SELECT name FROM system.tables WHERE database = '" + s.database +
           "' AND engine LIKE 'Replicated%' AND position(engine_full, 'replicated_deduplication_window') = 0 AND "
           "(SELECT toUInt64(value) FROM system.merge_tree_settings WHERE name = 'replicated_deduplication_window') < " +
           std::to_string(PC_DEDUP_WINDOW) + " ORDER BY name FORMAT TSV";
}

std::string pc_max_query_size_sql()
{
    return "SELECT value FROM system.settings WHERE name = 'max_query_size' FORMAT TSV";
}

std::vector<std::string> pc_data_tables(const pc_schema &s)
{
    std::vector<std::string> out;
    for (const table_def &t : TABLES)
        out.push_back(s.cluster.empty() ? std::string(t.name) : std::string(t.name) + "_local");
    return out;
}

std::string pc_partitions_sql(const pc_schema &s, const std::string &table)
{
    return "SELECT DISTINCT partition FROM system.parts WHERE active AND database = '" + s.database +
           "' AND table = '" + table + "' FORMAT TSV";
}

std::string pc_drop_partition_sql(const pc_schema &s, const std::string &table, std::uint32_t day)
{
    return "ALTER TABLE " + s.database + "." + table + on_cluster(s) + " DROP PARTITION " + std::to_string(day);
}
