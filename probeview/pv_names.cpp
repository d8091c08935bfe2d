// The names of probes in force, read from the -names file and read again on SIGHUP.
#include "pv_names.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "rp_senders.h"

namespace {

// The viewer reads names on its one thread only; a reload swaps the whole set.
std::shared_ptr<const rp_probe_names> current = std::make_shared<const rp_probe_names>();
std::uint64_t generation;

} // namespace

bool pv_names_load(const char *path, const char *const *want_names, int nwant, std::vector<std::string> *errs)
{
    auto next = std::make_shared<rp_probe_names>();
    if (!rp_probe_names_load(path, next.get(), errs))
        return false;
    // A -from name that a new file lacks would take no probe at all: such a
    // file is refused rather than silently dropping a probe.
    bool ok = true;
    for (int i = 0; i < nwant; i++) {
        if (rp_probe_by_name(*next, want_names[i]) == nullptr) {
            errs->push_back(std::string(path) + ": no probe named '" + want_names[i] + "', which -from asks for");
            ok = false;
        }
    }
    if (!ok)
        return false;
    current = std::move(next);
    generation++;
    return true;
}

void pv_names_clear()
{
    current = std::make_shared<const rp_probe_names>();
    generation++;
}

std::shared_ptr<const rp_probe_names> pv_names_current()
{
    return current;
}

std::size_t pv_names_count()
{
    return current->entries.size();
}

std::uint64_t pv_names_generation()
{
    return generation;
}

const char *pv_names_of(const rp_ip &addr, std::uint16_t port)
{
    const std::string *n = rp_probe_name(*current, addr, port);
    return n != nullptr ? n->c_str() : nullptr;
}

bool pv_names_match(const char *const *names, int n, const rp_ip &addr, std::uint16_t port)
{
    // By the name the probe goes by, so a name of a whole address leaves out
    // the probes of that address named with their port.
    const char *name = pv_names_of(addr, port);
    if (name == nullptr)
        return false;
    for (int i = 0; i < n; i++)
        if (std::strcmp(names[i], name) == 0)
            return true;
    return false;
}

void pv_names_label(const rp_ip &addr, std::uint16_t port, char *buf, std::size_t bufsize)
{
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(addr, port, who, sizeof who);
    const char *name = pv_names_of(addr, port);
    if (name != nullptr)
        std::snprintf(buf, bufsize, "%s %s", name, who);
    else
        std::snprintf(buf, bufsize, "%s", who);
}
