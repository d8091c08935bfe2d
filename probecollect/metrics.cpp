// The collector's own counters and their Prometheus text form.
#include "metrics.h"

#include <cstdio>


// Turns the collector's counters into Prometheus text, appended to a string the caller owns.
// pc_metrics_text walks the counters in a fixed order, writing a head and then its samples through
// the small helpers here. Each counter is an atomic loaded on its own, so the figures of one text
// need not belong to the same instant. pc_observe_latency feeds the insert histogram, adding to
// one bucket per insert; the text turns those separate buckets into the running totals that
// Prometheus expects.
void pc_metric_head(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The sample comes with its labels already in it, so values from outside must have gone through
// pc_metric_label before they get here.
void pc_metric_line(std::string &out, std::string_view sample, std::uint64_t v)
{
    out += sample;
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

// labels is either empty or a whole set with its braces, such as {le="5"}; it follows the name
// directly, with nothing put between them.
void pc_metric_line(std::string &out, const char *name, const char *labels, std::uint64_t v)
{
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

// Works byte by byte, and the three escaped characters are ASCII, so UTF-8 text passes unchanged.
// The three bytes a"b become the four bytes a\"b.
std::string pc_metric_label(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void pc_observe_latency(pc_metrics &m, double seconds)
{
    int b = 0;
    // A bound belongs to its own bucket: 0.01 stops at index 1, while 0.011 goes on to index 2.
    // Anything over 10 seconds ends at PC_NBOUNDS, the extra last element of latency_buckets. The
    // index is tested first so that the bounds are not read past their end.
    while (b < PC_NBOUNDS && seconds > PC_LATENCY_BOUNDS[b])
        b++;
    m.latency_buckets[b]++;
    m.latency_count++;
    // Kept in whole microseconds so that an integer atomic can hold the sum; 0.0123456 s adds
    // 12345. seconds must not be negative, as the cast to an unsigned type would be undefined.
    m.latency_sum_us += static_cast<std::uint64_t>(seconds * 1e6);
}

void pc_metrics_text(const pc_metrics &m, std::uint64_t dropped_rows, std::uint64_t queue_rows, std::uint64_t probes,
                     std::string &out)
{
    char labels[96];
    pc_metric_head(out, "probecollect_datagrams_total", "counter", "Datagrams received.");
    pc_metric_line(out, "probecollect_datagrams_total", "", m.datagrams);
    pc_metric_head(out, "probecollect_bad_datagrams_total", "counter", "Datagrams refused by the check, by reason.");
    // Starts after RP_OK, whose element is unused. Reasons with a count of 0 are written too, so
    // their series exist before the first refusal.
    for (int v = RP_OK + 1; v < RP_NVERDICTS; v++) {
        std::snprintf(labels, sizeof labels, "{reason=\"%s\"}", rp_verdict_name(static_cast<rp_verdict>(v)));
        pc_metric_line(out, "probecollect_bad_datagrams_total", labels, m.bad[v]);
    }
    pc_metric_head(out, "probecollect_foreign_datagrams_total", "counter", "Datagrams from outside the -from networks, dropped.");
    pc_metric_line(out, "probecollect_foreign_datagrams_total", "", m.foreign);
    pc_metric_head(out, "probecollect_socket_drops_total", "counter", "Datagrams the receive socket dropped for want of buffer space.");
    pc_metric_line(out, "probecollect_socket_drops_total", "", m.kernel_drops);
    pc_metric_head(out, "probecollect_reports_total", "counter", "Good reports, by what they did to the probe's sequence.");
    for (int e = 0; e < RP_SEQ_NEVENTS; e++) {
        std::snprintf(labels, sizeof labels, "{event=\"%s\"}", rp_seq_event_name(static_cast<rp_seq_event>(e)));
        pc_metric_line(out, "probecollect_reports_total", labels, m.reports[e]);
    }
    pc_metric_head(out, "probecollect_probes_refused_total", "counter", "Reports of new probes past the bound of probes tracked.");
    pc_metric_line(out, "probecollect_probes_refused_total", "", m.probes_refused);
    pc_metric_head(out, "probecollect_probes", "gauge", "Probes tracked.");
    pc_metric_line(out, "probecollect_probes", "", probes);
    pc_metric_head(out, "probecollect_rows_queued_total", "counter", "Rows put on the queue to the engine.");
    pc_metric_line(out, "probecollect_rows_queued_total", "", m.rows_queued);
    pc_metric_head(out, "probecollect_rows_inserted_total", "counter", "Rows stored in the engine.");
    pc_metric_line(out, "probecollect_rows_inserted_total", "", m.rows_inserted);
    pc_metric_head(out, "probecollect_rows_dropped_total", "counter", "Rows dropped, oldest first, because the queue was full.");
    pc_metric_line(out, "probecollect_rows_dropped_total", "", dropped_rows);
    pc_metric_head(out, "probecollect_insert_errors_total", "counter", "Inserts that failed and were tried again.");
    pc_metric_line(out, "probecollect_insert_errors_total", "", m.insert_errors);
    pc_metric_head(out, "probecollect_retries_found_stored_total", "counter",
         "Failed inserts that had reached the engine after all, so were not sent again.");
    pc_metric_line(out, "probecollect_retries_found_stored_total", "", m.retries_landed);
    pc_metric_head(out, "probecollect_lookup_copies_total", "counter",
         "Batches a look-up found more rows of than they hold, on one shard or in all: stored twice, so neither "
         "sent again nor called stored.");
    pc_metric_line(out, "probecollect_lookup_copies_total", "", m.lookup_copies);
    pc_metric_head(out, "probecollect_queue_rows", "gauge", "Rows held for the engine, the batch being written included.");
    pc_metric_line(out, "probecollect_queue_rows", "", queue_rows);
    pc_metric_head(out, "probecollect_engine_up", "gauge", "1 while the engine answers.");
    pc_metric_line(out, "probecollect_engine_up", "", m.engine_up ? 1 : 0);

    pc_metric_head(out, "probecollect_insert_duration_seconds", "histogram", "Time of one successful insert.");
    std::uint64_t cum = 0;
    // Prometheus buckets are cumulative: stored counts of 2, 0 and 3 come out as 2, 2 and 5. The
    // loop includes PC_NBOUNDS itself, since that element becomes the +Inf bucket.
    for (int b = 0; b <= PC_NBOUNDS; b++) {
        cum += m.latency_buckets[b];
        if (b < PC_NBOUNDS)
            std::snprintf(labels, sizeof labels, "{le=\"%g\"}", PC_LATENCY_BOUNDS[b]);
        else
            std::snprintf(labels, sizeof labels, "{le=\"+Inf\"}");
        pc_metric_line(out, "probecollect_insert_duration_seconds_bucket", labels, cum);
    }
    // 64 bytes are just enough: 41 for the name and space, 21 for the largest 64-bit sum with its
    // six decimals, the newline and the final zero. A longer metric name needs a larger buffer.
    char sum[64];
    std::snprintf(sum, sizeof sum, "probecollect_insert_duration_seconds_sum %.6f\n",
                  static_cast<double>(m.latency_sum_us.load()) / 1e6);
    out += sum;
    pc_metric_line(out, "probecollect_insert_duration_seconds_count", "", m.latency_count);
}
