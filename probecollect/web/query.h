// Range questions of the web page put to the engine: the top keys and the series of chosen keys, from the roll-up where it can.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/history.h"
#include "http/server.h"
#include "store/schema.h"

// The engine gives up a question after this, or sooner when the answer it is for is due sooner.
constexpr int PC_QUERY_SECONDS = PC_HTTP_ANSWER_SECONDS;

// Where the rows of an answer came from.
enum pc_source : int { PC_SRC_RAW, PC_SRC_ROLLUP, PC_SRC_MIXED, PC_SRC_MEMORY };
const char *pc_source_name(pc_source s);

// SQL for the top keys of one table over [from, to): whole minutes from the
// roll-up, the ends of the range from the raw rows, so the sums are exact.
std::string pc_top_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts,
                       std::size_t limit, pc_source *src);
// SQL for how many probes the keys were seen on over [from, to), with the first few by name.
std::string pc_top_probes_sql(const pc_schema &s, std::uint32_t from, std::uint32_t to,
                              const std::vector<rp_record> &keys);
// SQL for the bytes of keys per step over the whole steps from from / step * step
// to the first step boundary at or after to, each report's bytes spread over
// the seconds it covers (pc_spread): from the spread roll-up when the step is
// whole minutes, else from the raw rows.
std::string pc_series_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to,
                          std::uint32_t step, const std::vector<rp_record> &keys, pc_source *src);
// The newest report time stamp the engine holds, of all probes (for ranges
// when no probe is live) or of one.
std::string pc_latest_sql(const pc_schema &s, const pc_probe_sel &sel);

// A text value as an SQL string literal.
std::string pc_sql_quote(const std::string &v);
// " AND probe = '...'" for one probe, written from its parsed address and port; "" for all.
std::string pc_probe_cond(const pc_probe_sel &sel);
// The fields of one line of the engine's TabSeparated answer, or the words of one of its arrays.
std::vector<std::string> pc_split(const std::string &line, char sep);
// A whole number of an answer, at most max.
bool pc_answer_number(const std::string &s, std::uint64_t *v, std::uint64_t max = UINT64_MAX);

// Answers of the engine in TabSeparated form, parsed. False when a line does not fit.
bool pc_parse_top(const std::string &tsv, std::vector<pc_top_entry> *out);
// Fills the probe counts and names of the entries of top from that answer.
bool pc_parse_top_probes(const std::string &tsv, std::vector<pc_top_entry> *top);
bool pc_parse_series(const std::string &tsv, pc_series *out);

// Asks the engine at url the question sql, read-only, with until as the
// latest the answer may come; false with err (the engine's own text, cut
// short, or that it has not answered in time) when it fails.
bool pc_ask_engine(const std::string &url, pc_http_clock::time_point until, const std::string &sql,
                   std::string *body, std::string *err);

// Asks the engine at url by until; false with err when it fails.
bool pc_query_top(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                  const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts, std::size_t limit,
                  std::vector<pc_top_entry> *out, pc_source *src, std::string *err);
bool pc_query_series(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                     const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, std::uint32_t step,
                     const std::vector<rp_record> &keys, pc_series *out, pc_source *src, std::string *err);
// Whether the engine holds any report of the probe.
std::string pc_probe_known_sql(const pc_schema &s, const pc_probe_sel &sel);
bool pc_query_probe_known(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                          const pc_probe_sel &sel, bool *known, std::string *err);
bool pc_query_latest(const std::string &url, pc_http_clock::time_point until, const pc_schema &s,
                     const pc_probe_sel &sel, std::uint32_t *latest, std::string *err);
