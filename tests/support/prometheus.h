// Debian's prometheus for tests: a server of its own configuration and data directory on a loopback port, and promtool's check of a scrape.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "proc.h"

constexpr const char *PROMETHEUS_BIN = "/usr/bin/prometheus";
constexpr const char *PROMTOOL_BIN = "/usr/bin/promtool";

bool have_prometheus();

// Tests against the real Prometheus skip without it, and fail under CI=true.
#define REQUIRE_PROMETHEUS()                                                                         \
    do {                                                                                             \
        if (!have_prometheus()) {                                                                    \
            if (running_in_ci())                                                                     \
                FAIL() << "prometheus is missing, and CI=true";                                      \
            GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";     \
        }                                                                                            \
    } while (0)

struct prom_server {
    std::string dir;
    std::uint16_t port = 0;
    std::unique_ptr<bg_process> p;
};

// Starts prometheus on a loopback port the kernel hands it (s.port, again
// when another program took it first) with the scrape_configs given (YAML,
// indented as under "scrape_configs:"), its data in dir, and waits until it
// is ready. False with why.
bool prom_start(prom_server &s, const std::string &dir, const std::string &scrape_configs, std::string *why);
void prom_stop(prom_server &s);
// An instant query through its HTTP API: the answer's JSON text.
std::string prom_query(const prom_server &s, const std::string &promql);

// promtool check metrics over text: its exit status and what it said.
proc_result promtool_check_metrics(const std::string &text, const std::string &dir);
