// The web API's /api/alerts: firing alerts from memory, finished ones from the engine or from the changes kept in memory.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "web/params.h"
#include "http/pool.h"
#include "store/schema.h"
#include "rp_probe_names.h"

class pc_alerts;

constexpr std::uint64_t PC_ALERTS_LIMIT = 1000;   // alerts in one answer unless more are asked for
constexpr std::uint64_t PC_ALERTS_LIMIT_MAX = 10000;

// Answers /api/alerts?state=firing|all&probe=&from=&to=&span=&limit=. alerts
// is null without rules; clickhouse empty without an engine; names gives
// each alert's probe its name as it stands now; until the time by which
// the engine must have answered, null where it may not be asked. False with
// the HTTP status and the message of a refusal, or with status 0 when the
// answer needs the engine and until is null.
bool pc_api_alerts(const pc_alerts *alerts, const std::string &clickhouse, const pc_schema &schema,
                   const rp_probe_names &names, const pc_params &p, double now,
                   const pc_http_clock::time_point *until, nlohmann::json *out, int *status, std::string *err);

// The engine's question for finished alerts over [from, to): those that ended
// at or after from and started before to, of one probe unless all, newest first.
std::string pc_alerts_sql(const pc_schema &s, bool all, const rp_ip &addr, std::uint16_t port, std::uint32_t from,
                          std::uint32_t to, std::uint64_t limit);
