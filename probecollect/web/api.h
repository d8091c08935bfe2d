// The web API: one table of GET endpoints over the probes' live state and their traffic over time, answered in JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/params.h"
#include "web/history.h"
#include "http/server.h"
#include "store/schema.h"
#include "rp_probe_names.h"

class pc_fleet;

constexpr double PC_SILENT_INTERVALS = 3;   // a probe not heard for this many of its intervals is silent
constexpr double PC_SILENT_MIN = 3;         // seconds, for probes whose interval is short or unknown
constexpr std::uint64_t PC_FLEET_LIMIT = 5000;  // probes in one answer unless more are asked for
constexpr std::uint64_t PC_FLEET_MAX = 200000;

class pc_alerts;

// A host name for a host record when one is known; never waits.
using pc_resolve_fn = std::function<bool(const rp_record &rec, char *buf, std::size_t bufsize)>;

struct pc_api_config {
    std::string clickhouse;   // engine URL; empty: answers come from memory
    pc_schema schema;
    pc_resolve_fn resolve;    // empty without -resolve
    std::function<double()> clock;  // wall-clock seconds; empty: the system's
    const pc_alerts *alerts = nullptr;  // none without -rules
    const rp_probe_names_slot *names = nullptr;  // none without -names
};

class pc_api {
public:
    pc_api(pc_api_config c, const pc_history &h);
    ~pc_api();
    pc_api(const pc_api &) = delete;
    pc_api &operator=(const pc_api &) = delete;
    // Answers GET path with its query parameters, when path is an API path
    // ("/api/..."). until is the time by which the engine must have
    // answered; null where it may not be asked, and an answer that needs it
    // is PC_WEB_LATER.
    pc_web_verdict answer(const std::string &path, const pc_params &p, const pc_http_clock::time_point *until,
                          pc_http_reply *out) const;

    struct ctx;

private:
    pc_api_config c_;
    const pc_history &h_;
    std::unique_ptr<pc_fleet> fleet_;  // with the engine: every probe it holds, not only those heard here
};
