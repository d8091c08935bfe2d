// The -names file in force: read at the start, read again on SIGHUP, a bad file leaving the names as they were.
#include "names.h"

#include <cstdio>
#include <memory>

#include "metrics.h"

// Loads the names file into a new table and puts it in the slot only after the whole file has been
// read without error. The first reading hands its errors to the caller, while a reload prints them
// itself and counts its result for the metrics. With an empty path the first reading succeeds
// without touching the slot, and no metrics are written.
bool pc_names::open(std::vector<std::string> *errs)
{
    if (path_.empty())
        return true;
    auto n = std::make_shared<rp_probe_names>();
    if (!rp_probe_names_load(path_, n.get(), errs))
        return false;
    std::fprintf(stderr, "probecollect: %zu probe name%s from %s\n", n->entries.size(),
                 n->entries.size() == 1 ? "" : "s", path_.c_str());
    slot_.set(std::move(n));
    return true;
}

// Unlike open, this does not test for an empty path, so call it when given() is true.
bool pc_names::reload()
{
    auto n = std::make_shared<rp_probe_names>();
    std::vector<std::string> errs;
    if (!rp_probe_names_load(path_, n.get(), &errs)) {
        for (const std::string &e : errs)
            std::fprintf(stderr, "%s\n", e.c_str());
        // The slot still holds the earlier table here, which is where the count of names in force
        // comes from.
        std::fprintf(stderr, "probecollect: SIGHUP: %zu error%s in %s: the %zu probe names in force stay\n",
                     errs.size(), errs.size() == 1 ? "" : "s", path_.c_str(), slot_.get()->entries.size());
        reloads_failed_++;
        return false;
    }
    std::fprintf(stderr, "probecollect: SIGHUP: %zu probe name%s from %s\n", n->entries.size(),
                 n->entries.size() == 1 ? "" : "s", path_.c_str());
    // Must come after the message above, because the move leaves n null.
    slot_.set(std::move(n));
    reloads_ok_++;
    return true;
}

void pc_names::metrics_text(std::string &out) const
{
    if (path_.empty())
        return;
    pc_metric_head(out, "probecollect_probe_names", "gauge", "Probes named by the -names file in force.");
    pc_metric_line(out, "probecollect_probe_names", slot_.get()->entries.size());
    pc_metric_head(out, "probecollect_probe_names_reloads_total", "counter",
                   "Readings of the -names file on SIGHUP, by result.");
    pc_metric_line(out, "probecollect_probe_names_reloads_total{result=\"ok\"}", reloads_ok_.load());
    pc_metric_line(out, "probecollect_probe_names_reloads_total{result=\"failed\"}", reloads_failed_.load());
}

// Returns a copy, so the result stays good after the table n has been replaced.
std::string pc_probe_name(const rp_probe_names &n, const rp_ip &addr, std::uint16_t port)
{
    const std::string *s = rp_probe_name(n, addr, port);
    return s != nullptr ? *s : std::string();
}
