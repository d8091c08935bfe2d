// The collector's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rp_options.h"

constexpr std::uint64_t PC_DEFAULT_QUEUE = 2000000;  // rows held while the engine is away

struct pc_options : rp_listen_opts {
    std::string clickhouse;    // engine URL; empty: receive and count only
    std::string database;      // checked identifier
    std::string cluster;       // checked identifier; empty: one server
    std::string http_host;     // -http address; empty: no HTTP server
    std::uint16_t http_port;
    std::uint64_t queue_rows;  // bound of the queue in rows
    std::uint32_t retain_days; // 0 keeps everything
    std::string spool;         // -spool directory; empty: no spool
    std::uint64_t spool_size;  // bytes
    unsigned writers;          // streams of inserts
    unsigned web_queries;      // answers that wait on the engine made at once
    bool resolve;              // host names for the page, looked up in the background
    std::string rules;         // -rules file; empty: no alerts
    std::string state;         // -state directory: the alerts kept across a restart; empty: none
    std::string names;         // -names file; empty: probes go by address:port alone
    std::string keys;          // -keys file; empty: every report taken, signed or not
    std::uint64_t alerts_max;  // alerts tracked at once
    std::vector<std::string> alertmanagers;  // Alertmanager base URLs
    std::vector<std::string> webhooks;       // URLs that get one POST per change
    std::vector<std::string> http_names;     // -http-host: names a client may call the server by
    std::string web_config;                  // -web-config file: TLS and users of the server
    std::string clickhouse_password_file;    // the engine user's password
    std::string alertmanager_password_file;  // the password of the users in -alertmanager URLs
    std::string webhook_password_file;       // the password of the users in -webhook URLs
    std::string webhook_secret_file;         // the key that signs each webhook POST
    std::string ca_file;                     // authorities of https:// destinations; empty: the system's
    std::string webhook_secret;              // read from webhook_secret_file, never from the command line
    bool help;
};

extern const char PC_USAGE[];

// Fills o from argv. Returns 0, or -1 with err saying what was wrong.
int pc_parse_options(int argc, char *const *argv, pc_options *o, char *err, std::size_t errsize);

// A name the engine takes without quoting: a letter or '_', then letters,
// digits and '_', at most 64 in all.
bool pc_identifier_ok(const std::string &s);
