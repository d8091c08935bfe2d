// Helpers for tests of the viewer: a free port, jq over its JSON lines, starting it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proc.h"
#include "udp.h"

struct netns;

// A UDP port on 127.0.0.1 that the kernel handed out for port 0 just now,
// and let go again: another program may take it first, so a program started
// on it is started again on another when it finds it in use.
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
// Bytes per "type key" summed over every JSON line of the viewer, read by jq:
// what the probe counted in all.
std::map<std::string, long long> json_totals(const std::string &json);

// Starts the viewer in JSON mode on port (inside ns when given) and waits
// until its socket is ready; when another program took the port first, it is
// started again on one the kernel hands out then, written back to port.
bool start_viewer(bg_process &v, std::uint16_t &port, const std::vector<std::string> &extra,
                  const netns *ns = nullptr);

// A real probe replaying a capture into a socket of the test's own, which
// keeps every datagram it sent; the test then passes them on, byte for byte
// and from that socket, so that every viewer it feeds sees the same reports
// from the same source port.
struct relayed_probe {
    std::string file;                 // capture to replay
    std::vector<std::string> extra;   // more arguments for the probe
    udp_receiver rx;                  // where the probe sends, and where the reports go on from
    std::vector<udp_datagram> sent;   // what it sent, in order
};

// Opens the socket unless it is open already, runs "probe -read file" into it to the end and keeps the
// datagrams. False when the probe did not run or sent nothing.
bool collect_reports(relayed_probe &p);
// Sends everything collect_reports kept to each of the ports on 127.0.0.1.
bool forward_reports(const relayed_probe &p, const std::vector<std::uint16_t> &ports);
