// How a report's bytes are spread over the seconds its interval covers, for series at steps finer than the interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rp_seq.h"

// Longest interval a report is spread over, in seconds; a longer one is
// spread over its last hour. It bounds how far past a range a series reads.
constexpr std::uint32_t PC_SPAN_MAX = 3600;
static_assert(PC_SPAN_MAX <= 0xffff, "a span is stored in 16 bits, in memory and in the engine");

// Seconds the newest report taken into s covers: the probe's interval from
// the time stamps, rounded to whole seconds, from 1 to PC_SPAN_MAX. Before an
// interval is known (a probe's first report) it is 1, the probe's default.
std::uint32_t pc_report_span(const rp_seq &s);

// A report stamped ts (Unix seconds) covering span seconds holds the bytes of
// the seconds ts - span + 1 to ts. Adds to out[i] its bytes in the step
// [from + i * step, from + (i + 1) * step), for i below points. Bytes are
// split in whole numbers whose sum over all steps is the report's bytes.
void pc_spread(std::uint32_t ts, std::uint32_t span, std::uint64_t bytes, std::uint32_t from, std::uint32_t step,
               std::size_t points, std::uint64_t *out);

// The same split in the engine, over a row with columns time, span and
// bytes: step_start (an expression with arrayJoin, one row per step the
// report meets within [from, to), named alias) and bytes (its bytes in that
// step). Both go into one SELECT, step_start first; besides alias they
// define aliases beginning sp_. from must be a multiple of step.
struct pc_spread_sql {
    std::string step_start;
    std::string bytes;
};
pc_spread_sql pc_spread_columns(std::uint32_t step, std::uint64_t from, std::uint64_t to, const std::string &alias);
