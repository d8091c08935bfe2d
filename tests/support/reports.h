// Reading report datagrams in tests: strict parsing and per-key totals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proc.h"

struct udp_receiver;

struct report_record {
    std::int32_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t id[4] = {0, 0, 0, 0}; // words 1-3 only for an IPv6 host
};

struct report {
    std::uint16_t magic = 0;
    std::uint16_t version = 0;
    std::uint8_t localnet[4] = {0, 0, 0, 0}; // as on the wire
    std::uint32_t recv_pkts = 0;
    std::uint32_t drop_pkts = 0;
    std::uint32_t seq_no = 0;
    std::uint32_t nrecords = 0;
    std::uint32_t ts_sec = 0;
    std::uint32_t ts_usec = 0;
    std::vector<report_record> records;
};

// Parses a datagram, checking magic, version, record count and that its
// length is exactly the header plus the records. False with the reason.
bool parse_report(const std::vector<std::uint8_t> &d, report *r, std::string *why);
// Adds each record's size to totals under its name ("tcp 22", "host 10.0.0.1").
void add_report_totals(const report &r, std::map<std::string, long long> &totals);
// "name size" of every record, in datagram order.
std::vector<std::string> report_entries(const report &r);

// A replay of a capture file by the real probe, with every report it sent.
struct replay_run {
    bg_process p;
    std::vector<report> reports;
    std::string why; // why the first datagram that did not parse failed
    bool ended = false; // the probe ended on its own
};

// Runs "probe -read path -interface lo -port <rx> 127.0.0.1 extra..." and
// collects every report it sends while it runs; waits for it to end.
// False when the probe could not be started.
bool replay(replay_run &run, udp_receiver &rx, const std::string &path, const std::vector<std::string> &extra = {});
