// Reports of a live probe as a test reads them: with arrival times, and summed per key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frames.h"
#include "reports.h"
#include "udp.h"

struct timed_report {
    report r;
    std::chrono::steady_clock::time_point when;
    int ttl;
};

// Parses every datagram; one that is not a well-formed report fails the test.
std::vector<timed_report> parse_all(const std::vector<udp_datagram> &ds);
// Reads reports for the given time.
std::vector<timed_report> collect(udp_receiver &rx, std::chrono::milliseconds for_how_long);
// Per-key totals over all the reports.
std::map<std::string, long long> totals_of(const std::vector<timed_report> &v);

// An Ethernet frame with IPv4 and UDP.
frame udp_frame(const char *src, const char *dst, std::uint16_t sp, std::uint16_t dp, std::size_t payload);
