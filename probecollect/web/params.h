// Parameters of the web API, each parsed into its type before anything uses it: times, ranges, probes, keys, counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"
#include "rp_addr.h"
#include "rp_datagram.h"

constexpr std::uint32_t PC_DEFAULT_RANGE = 3600;        // seconds, when from is not given
constexpr std::uint32_t PC_MAX_RANGE = 400 * 86400;      // longest range a query may span
constexpr std::uint32_t PC_MAX_POINTS = 5000;           // points of one series at most
constexpr std::uint32_t PC_AUTO_POINTS = 720;           // points aimed at when no step is given
constexpr std::uint32_t PC_RAW_RANGE = 6 * 3600;        // longest range one probe's raw rows are read for
constexpr std::uint32_t PC_RAW_RANGE_ALL = 1800;        // and all probes' at once
constexpr int PC_MAX_KEYS = 20;                         // series in one answer
constexpr int PC_MAX_LIMIT = 100;                       // top keys in one answer

// A query's parameters as they came, by name; a name may repeat.
using pc_params = std::multimap<std::string, std::string>;

// Refuses names that are not in allowed and names given twice that may
// only be given once (all but those in repeatable). False with err.
bool pc_params_check(const pc_params &p, std::initializer_list<const char *> allowed,
                     std::initializer_list<const char *> repeatable, std::string *err);
// The value of a single parameter, if given.
std::optional<std::string> pc_param(const pc_params &p, const char *name);
// Every value of a repeatable one, in order.
std::vector<std::string> pc_param_all(const pc_params &p, const char *name);

// Unix seconds ("1766544000") or ISO 8601 in UTC ("2026-12-24", "2026-12-24T02:10",
// "2026-12-24T02:10:00Z", "2026-12-24 02:10:00"). False with err.
bool pc_parse_time(const std::string &s, std::uint32_t *t, std::string *err);

// A half-open range [from, to) of report time stamps.
struct pc_range {
    std::uint32_t from;
    std::uint32_t to;
};

// from and to parameters, or span (seconds before to) instead of from; a
// missing to is latest, a missing from is PC_DEFAULT_RANGE before to. Refuses a range the wrong way round, an empty one
// and one longer than PC_MAX_RANGE.
bool pc_parse_range(const pc_params &p, std::uint32_t latest, pc_range *r, std::string *err);

// The step of a series over r: the given one when it keeps the points within
// PC_MAX_POINTS, or, when none is given, the smallest round step that keeps
// them within PC_AUTO_POINTS (never below min_step, the finest the source has).
bool pc_parse_step(const pc_params &p, const pc_range &r, std::uint32_t min_step, std::uint32_t *step,
                   std::string *err);

// A whole number from lo to hi, named for messages. Missing: def.
bool pc_parse_count(const pc_params &p, const char *name, std::uint64_t lo, std::uint64_t hi, std::uint64_t def,
                    std::uint64_t *out, std::string *err);

// Which table of a probe a question is about.
enum pc_table_pick : int { PC_PICK_PROTO, PC_PICK_HOST, PC_PICK_BOTH };
bool pc_parse_table(const pc_params &p, pc_table_pick def, pc_table_pick *out, std::string *err);
