// The fleet list: one line per probe, sorted, with the silent ones marked.
#pragma once

#include "pv_state.h"
#include "pv_view.h"

enum pv_sort : int {
    PV_SORT_ADDRESS,  // sender address and port
    PV_SORT_TRAFFIC,  // packets received per interval, busiest first
    PV_SORT_DROPS,    // packets dropped per interval, most first
    PV_SORT_HEARD,    // time since the last report, longest silent first
    PV_NSORTS
};

constexpr int PV_SILENT_INTERVALS = 3;     // intervals without a report after which a probe is silent
constexpr double PV_DEFAULT_INTERVAL = 1.0; // seconds assumed while a probe's interval is unknown

const char *pv_sort_name(pv_sort s);

// True when the probe has sent no good report for PV_SILENT_INTERVALS of its intervals.
bool pv_probe_silent(const pv_probe &p, double now);

// Orders list for the fleet; ties go by address and port.
void pv_fleet_sort(pv_probe **list, int n, pv_sort s);

// The heading row and then one row per probe of list, the one at cursor
// marked. Where a host cannot stay whole beside its probe, from 80 columns up,
// each probe takes two rows, the host on the second; *rows_per_probe says
// which. Returns the rows written (1 + n * rows per probe when max allows).
int pv_fleet_rows(pv_probe *const *list, int n, int cursor, const pv_view_opts &o, double now, pv_row *rows,
                  int max, int *rows_per_probe = nullptr);
