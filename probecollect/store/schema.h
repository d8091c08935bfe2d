// The schema in the engine, in one place: tables, their columns in insert order, engines, and the SQL made from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Names are checked identifiers (pc_identifier_ok) before they get here.
struct pc_schema {
    std::string database;
    std::string cluster;  // empty: one server
};

// Tables the collector writes, in the order of their columns in RowBinary.
enum pc_table : int { PC_REPORTS, PC_RECORDS, PC_EVENTS, PC_ALERTS, PC_SIGNED, PC_NTABLES };

// Roll-ups of each probe's newest report and of its records, which the
// engine keeps from the inserts; the fleet is read from them.
constexpr const char *PC_LATEST_REPORTS = "latest_reports";
constexpr const char *PC_LATEST_RECORDS = "latest_records";

// Blocks whose hashes each replicated table keeps to drop a repeated one.
constexpr unsigned PC_DEDUP_WINDOW = 10000;

// The table's name as queries and inserts use it ("reports", ...).
const char *pc_table_name(pc_table t);

// CREATE statements, run in this order; each is safe to run again.
std::vector<std::string> pc_schema_create(const pc_schema &s);

// What a store made by an earlier collector lacks: one line of three counts,
// records' bytes column (0: no store yet), its span column, and the view
// that fills the spread roll-up.
std::string pc_schema_state_sql(const pc_schema &s);
// Run before pc_schema_create on a store that has records but not that view:
// adds span (1 for the rows there) and fills the spread roll-up from the
// plain one, which is what it holds for reports of one second.
std::vector<std::string> pc_schema_upgrade(const pc_schema &s, bool has_span);

// On a cluster: the tables of this server, one name a line, that keep the
// hashes of fewer blocks than PC_DEDUP_WINDOW (made by an earlier collector
// without the setting, so the server's own window holds for them).
std::string pc_short_window_sql(const pc_schema &s);

// "INSERT INTO db.t (columns...) FORMAT RowBinary".
std::string pc_insert_sql(const pc_schema &s, pc_table t);

// The byte widths of the table's columns in RowBinary, in insert order:
// 1, 2, 4 or 8 for a number or a time, 's' for a String.
std::string pc_row_layout(pc_table t);
// What a collector that holds keys learns when it starts, so that a report
// stored before is a replay after it: for each probe and key the epoch of its
// newest signed report, the highest sequence number stored in that epoch and
// the newest time stamp, as lines of
// "probe<TAB>key<TAB>epoch<TAB>seq<TAB>time<TAB>usec".
std::string pc_epochs_sql(const pc_schema &s);

// Settings for inserts, as URL parameters (empty for one server).
std::string pc_insert_settings(const pc_schema &s);

// How many rows of each of the batches ids lie in table t between two times
// (Unix seconds): lines of "id<TAB>count", batches with none left out; on a
// cluster, each shard's rows of each probe: "id<TAB>probe<TAB>count", a line
// for each shard that holds some.
std::string pc_count_batches_sql(const pc_schema &s, pc_table t, const std::vector<std::uint64_t> &ids,
                                 std::uint32_t tmin, std::uint32_t tmax);

// The place of the probe column among the table's columns (0 first), or -1.
int pc_probe_column(pc_table t);

// The views that fill roll-ups from the rows inserted into t, in the order
// the engine runs them (by name): one that fails stops those after it.
std::vector<std::string> pc_rollup_views(pc_table t);
// Fills the roll-up of view from the rows of batch id in its source table
// between two times (Unix seconds), as the view fills it from an insert.
std::string pc_rollup_fill_sql(const pc_schema &s, const std::string &view, std::uint64_t id, std::uint32_t tmin,
                               std::uint32_t tmax);

// The longest query the engine takes, in bytes: one line with the number.
std::string pc_max_query_size_sql();

// Partitions are UTC days: the day number of a time stamp.
inline std::uint32_t pc_day(std::uint32_t t)
{
    return t / 86400;
}

// The tables that hold data (their local tables on a cluster), for retention.
std::vector<std::string> pc_data_tables(const pc_schema &s);
// Partitions of one such table, as "SELECT DISTINCT partition ..." text.
std::string pc_partitions_sql(const pc_schema &s, const std::string &table);
// Drops one partition, given as its day number.
std::string pc_drop_partition_sql(const pc_schema &s, const std::string &table, std::uint32_t day);
