// Shared pieces of the collector's tests: the engine started once per test program, senders of crafted reports, queries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "engine.h"
#include "pcapwrite.h"
#include "proc.h"
#include "test_probeview_wire.h"

// Type names of the tables worked out outside the code, to the wire's codes.
inline const std::map<std::string, int> &type_codes()
{
    static const std::map<std::string, int> m = {{"eth", 1},   {"ip", 8},     {"tcp", 16},    {"udp", 17},   {"ip6", 32},
                                                  {"udp6", 40}, {"tcp6", 41}, {"host", 129}, {"host6", 130}};
    return m;
}

inline std::string type_name_of(int code)
{
    for (const auto &[n, c] : type_codes())
        if (c == code)
            return n;
    return "type" + std::to_string(code);
}

// Waits until sql answers want (its whole body, trailing newline dropped), up
// to timeout_ms: a minute by default, as a busy machine of two cores may take.
inline std::string wait_answer(std::uint16_t http_port, const std::string &sql, const std::string &want,
                               int timeout_ms = 60000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    for (;;) {
        got = ch_query(http_port, sql);
        while (!got.empty() && got.back() == '\n')
            got.pop_back();
        if (got == want || std::chrono::steady_clock::now() >= until)
            return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

inline std::string one(std::uint16_t http_port, const std::string &sql)
{
    std::string got = ch_query(http_port, sql);
    while (!got.empty() && got.back() == '\n')
        got.pop_back();
    return got;
}

// A good report: seq, time stamp, capture counts, records.
inline wire make_report(std::uint32_t seq, std::uint32_t ts, std::uint32_t recv, const std::vector<wrec> &recs,
                        std::uint32_t usec = 0)
{
    whdr h;
    h.seq = seq;
    h.ts_sec = ts;
    h.ts_usec = usec;
    h.recv = recv;
    h.drop = recv / 100;
    return wreport(h, recs);
}

inline std::uint32_t wall_seconds()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}
