// The -names file in force: read at the start, read again on SIGHUP, a bad file leaving the names as they were.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rp_probe_names.h"

class pc_names {
public:
    // path empty: no names, and nothing to read.
    explicit pc_names(std::string path) : path_(std::move(path)) {}

    // The first reading; on a bad file every error is in errs ("FILE:LINE: what is wrong").
    bool open(std::vector<std::string> *errs);
    // SIGHUP: the file again; a bad one leaves the names in force and says why on standard error.
    bool reload();

    bool given() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // What the API, the rules and the alerts read; swapped whole by a reload.
    const rp_probe_names_slot &slot() const { return slot_; }
    void metrics_text(std::string &out) const;

private:
    std::string path_;
    rp_probe_names_slot slot_;
    std::atomic<std::uint64_t> reloads_ok_{0};
    std::atomic<std::uint64_t> reloads_failed_{0};
};

// The name of the probe in n, or "" when it has none.
std::string pc_probe_name(const rp_probe_names &n, const rp_ip &addr, std::uint16_t port);
