// Helpers for tests of the viewer: a free port, jq over its JSON lines, starting it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proc.h"

struct netns;

// A UDP port on 127.0.0.1 that nothing is bound to right now.
std::uint16_t free_udp_port();

bool have_jq();

// jq reads the viewer's JSON independently of the viewer's own code. Skips
// without it, fails instead under CI=true.
#define REQUIRE_JQ()                                                                         \
    do {                                                                                     \
        if (!have_jq()) {                                                                    \
            if (running_in_ci())                                                             \
                FAIL() << "jq is missing, and CI=true";                                      \
            GTEST_SKIP() << "jq is not installed; it reads the viewer's JSON independently"; \
        }                                                                                    \
    } while (0)

// Runs jq with args over text (JSON lines) and returns its output lines.
std::vector<std::string> jq(const std::string &text, const std::vector<std::string> &args);

// Starts the viewer in JSON mode on port (inside ns when given) and waits
// until its socket is ready.
bool start_viewer(bg_process &v, std::uint16_t port, const std::vector<std::string> &extra,
                  const netns *ns = nullptr);
