// Debian's prometheus-alertmanager for tests: its own configuration and data directory, a loopback port, no clustering.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "proc.h"

constexpr const char *ALERTMANAGER_BIN = "/usr/bin/prometheus-alertmanager";

bool have_alertmanager();

// Tests against the real Alertmanager skip without it, and fail under CI=true.
#define REQUIRE_ALERTMANAGER()                                                                             \
    do {                                                                                                   \
        if (!have_alertmanager()) {                                                                        \
            if (running_in_ci())                                                                           \
                FAIL() << "prometheus-alertmanager is missing, and CI=true";                               \
            GTEST_SKIP() << "prometheus-alertmanager is not installed (scripts/install-deps.sh installs it)"; \
        }                                                                                                  \
    } while (0)

struct am_server {
    std::string dir;
    std::uint16_t port = 0;
    std::string hook_url;  // its one receiver
    std::unique_ptr<bg_process> p;
};

// Writes a configuration with one route to hook_url (every alert, resolved
// ones too, sent at once), starts it on a loopback port the kernel hands out
// (another when a program took that one first), a.port, with its data in dir
// and waits until it is ready. False with why.
bool am_start(am_server &a, const std::string &dir, const std::string &hook_url, std::string *why);
// Starts it again on the same configuration, port and data.
bool am_restart(am_server &a, std::string *why);
void am_stop(am_server &a);
