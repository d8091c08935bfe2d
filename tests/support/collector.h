// Helpers for tests of the collector: starting it, reading its /metrics, sending crafted reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proc.h"

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_tcp_port();

// Starts probecollect with args and waits until it receives (and, with
// -clickhouse, until its schema is made). Output goes to pipes read by the
// bg_process calls.
bool start_collector(bg_process &c, const std::vector<std::string> &args, bool wait_for_engine);

// The value of one sample ("name" or "name{labels}") in Prometheus text, or -1 when absent.
double metric_value(const std::string &text, const std::string &sample);
// GET /metrics from the collector's HTTP port, on 127.0.0.1 or the address given.
std::string collector_metrics(std::uint16_t http_port, const std::string &address = "127.0.0.1");
// Polls /metrics until sample reaches at least want, up to timeout_ms. Returns the last value.
double wait_metric(std::uint16_t http_port, const std::string &sample, double want, int timeout_ms,
                   const std::string &address = "127.0.0.1");
