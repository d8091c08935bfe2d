// The -keys file in force: read at the start, read again on SIGHUP, a bad file leaving the keys as they were.
#include "receive/trust.h"

#include <cstdio>
#include <memory>

#include "metrics.h"

// Reads the -keys file into a fresh keyring and swaps it in only once the load has succeeded, so a
// bad file leaves the keys in use alone. open() and reload() both go through load(): open() leaves
// the errors to its caller, while reload() prints them and counts the outcome. The slot is set
// before the generation moves on, so a reader who sees the new number also gets the new keys.
bool pc_trust::load(const rp_probe_names *names, std::vector<std::string> *errs, std::size_t *n)
{
    auto k = std::make_shared<rp_keyring>();
    if (!rp_keys_load(path_, names, k.get(), errs))
        return false;
    *n = k->keys.size();
    slot_.set(std::move(k));
    generation_++;
    return true;
}

bool pc_trust::open(const rp_probe_names *names, std::vector<std::string> *errs)
{
    if (path_.empty())
        return true;
    std::size_t n = 0;
    if (!load(names, errs, &n))
        return false;
    std::fprintf(stderr, "probecollect: %zu key%s from %s: only reports signed with them are taken\n", n,
                 n == 1 ? "" : "s", path_.c_str());
    return true;
}

bool pc_trust::reload(const rp_probe_names *names)
{
    std::vector<std::string> errs;
    std::size_t n = 0;
    if (!load(names, &errs, &n)) {
        for (const std::string &e : errs)
            std::fprintf(stderr, "%s\n", e.c_str());
        // load() returned before its set(), so the slot still gives the earlier keyring.
        std::fprintf(stderr, "probecollect: SIGHUP: %zu error%s in %s: the %zu keys in force stay\n", errs.size(),
                     errs.size() == 1 ? "" : "s", path_.c_str(), slot_.get()->keys.size());
        reloads_failed_++;
        return false;
    }
    std::fprintf(stderr, "probecollect: SIGHUP: %zu key%s from %s\n", n, n == 1 ? "" : "s", path_.c_str());
    reloads_ok_++;
    return true;
}

void pc_trust::metrics_text(std::string &out) const
{
    // Without a path no keyring was ever loaded, so these metrics are left out altogether.
    if (path_.empty())
        return;
    pc_metric_head(out, "probecollect_keys", "gauge", "Keys of the -keys file in force.");
    pc_metric_line(out, "probecollect_keys", slot_.get()->keys.size());
    pc_metric_head(out, "probecollect_keys_reloads_total", "counter", "Readings of the -keys file on SIGHUP, by result.");
    pc_metric_line(out, "probecollect_keys_reloads_total{result=\"ok\"}", reloads_ok_.load());
    pc_metric_line(out, "probecollect_keys_reloads_total{result=\"failed\"}", reloads_failed_.load());
}
