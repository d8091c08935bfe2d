// Helpers for tests of the collector: starting it, reading its /metrics, sending crafted reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proc.h"

// A TCP port on 127.0.0.1 that the kernel handed out for port 0 just now,
// and let go again: another program may take it before the one it is meant
// for binds it, so whoever starts that program retries on "Address already
// in use".
std::uint16_t free_tcp_port();

// A loopback TCP port the kernel handed out, held bound but not listening:
// connections to it are refused, and no other program can take it meanwhile.
struct refused_port {
    int fd = -1;
    std::uint16_t port = 0;
    refused_port();
    ~refused_port();
    refused_port(const refused_port &) = delete;
    refused_port &operator=(const refused_port &) = delete;
};

// How long a collector may take to make its schema: on a busy machine of two
// cores a cluster's statements go through ZooKeeper to every server.
constexpr int COLLECTOR_SCHEMA_TIMEOUT_MS = 240000;

// Starts probecollect with args and waits until it receives (and, with
// -clickhouse, until its schema is made). Output goes to pipes read by the
// bg_process calls. When another program took the UDP port after "-port"
// (given port) or the one of "-http" (given http) before the collector could
// bind it, the collector is started again on a port the kernel hands out
// then, written back there.
bool start_collector(bg_process &c, const std::vector<std::string> &args, bool wait_for_engine,
                     std::uint16_t *port = nullptr, std::uint16_t *http = nullptr);

// The value of one sample ("name" or "name{labels}") in Prometheus text, or -1 when absent.
double metric_value(const std::string &text, const std::string &sample);
// GET /metrics from the collector's HTTP port, on 127.0.0.1 or the address given.
std::string collector_metrics(std::uint16_t http_port, const std::string &address = "127.0.0.1");
// Polls /metrics until sample reaches at least want, up to timeout_ms. Returns the last value.
double wait_metric(std::uint16_t http_port, const std::string &sample, double want, int timeout_ms,
                   const std::string &address = "127.0.0.1");
