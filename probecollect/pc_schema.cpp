// The schema in the engine, in one place: tables, their columns in insert order, engines, and the SQL made from them.
#include "pc_schema.h"

namespace {

struct table_def {
    const char *name;
    const char *columns;   // in RowBinary order
    const char *order_by;
    const char *time_col;  // the DateTime column that partitions it by UTC day
    bool summing;          // the roll-up: bytes summed per key
};

// The engine on Debian 12 has no IPv4/IPv6 column types and no TTL; times are
// DateTime columns written as Unix seconds, so the server's zone never shifts
// them; partitions are UTC days so that retention drops whole days.
constexpr table_def TABLES[] = {
    {"reports",
     "batch UInt64, probe String, localnet String, seq UInt32, time DateTime, usec UInt32, received UInt32, "
     "dropped UInt32, received_delta UInt32, dropped_delta UInt32, event String, records UInt8",
     "(probe, time, seq)", "time", false},
    {"records", "batch UInt64, probe String, seq UInt32, time DateTime, rank UInt8, type UInt16, key String, bytes UInt32",
     "(probe, time, type, key)", "time", false},
    {"events", "batch UInt64, time DateTime, probe String, kind String, count UInt64, detail String",
     "(kind, time, probe)", "time", false},
    // One row per change of an alert: state firing or resolved, values in
    // the watch's unit (bits/s, packets/s, per cent, seconds).
    {"alerts",
     "batch UInt64, time DateTime, probe String, rule String, key String, state String, value Float64, "
     "peak Float64, threshold Float64, started DateTime",
     "(time, probe, rule)", "time", false},
    {"records_minute", "probe String, minute DateTime, type UInt16, key String, bytes UInt64",
     "(probe, minute, type, key)", "minute", true},
};
constexpr int ROLLUP = 4;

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
    const std::string kind = t.summing ? "SummingMergeTree" : "MergeTree";
    std::string e;
    if (s.cluster.empty()) {
        e = kind + (t.summing ? "(bytes)" : "");
    } else {
        // One path per cluster, database and shard; {shard} and {replica}
        // come from each server's macros.
        e = "Replicated" + kind + "('/clickhouse/tables/" + s.cluster + "/" + s.database + "/{shard}/" + t.name +
            "', '{replica}'" + (t.summing ? ", bytes)" : ")");
    }
    return e + " PARTITION BY intDiv(toUInt32(" + t.time_col + "), 86400) ORDER BY " + t.order_by;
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
    for (const table_def &t : TABLES) {
        out.push_back("CREATE TABLE IF NOT EXISTS " + qualified(s, t.name, true) + on_cluster(s) + " (" + t.columns +
                      ") ENGINE = " + engine(s, t));
        if (!s.cluster.empty())
            out.push_back("CREATE TABLE IF NOT EXISTS " + qualified(s, t.name, false) + on_cluster(s) + " AS " +
                          qualified(s, t.name, true) + " ENGINE = Distributed(" + s.cluster + ", " + s.database +
                          ", " + t.name + "_local, cityHash64(probe))");
    }
    // The roll-up is filled by the engine from every block of records, on
    // each shard from its own part of them; the summing table adds up the
    // rows of one key and minute as it merges.
    const table_def &r = TABLES[ROLLUP];
    out.push_back("CREATE MATERIALIZED VIEW IF NOT EXISTS " + s.database + ".records_minute_mv" + on_cluster(s) +
                  " TO " + qualified(s, r.name, true) +
                  " AS SELECT probe, toStartOfMinute(time) AS minute, type, key, sum(toUInt64(bytes)) AS bytes FROM " +
                  qualified(s, "records", true) + " GROUP BY probe, minute, type, key");
    return out;
}

std::string pc_insert_sql(const pc_schema &s, pc_table t)
{
    return "INSERT INTO " + qualified(s, TABLES[t].name, false) + " (" + column_names(TABLES[t].columns) +
           ") FORMAT RowBinary";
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
    return "SELECT batch, count() FROM " + qualified(s, TABLES[t].name, false) + " WHERE " + tc +
           " >= toDateTime(" + std::to_string(tmin) + ") AND " + tc + " <= toDateTime(" + std::to_string(tmax) +
           ") AND batch IN (" + in + ") GROUP BY batch FORMAT TSV";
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
