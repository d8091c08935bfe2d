// The -keys file in force: read at the start, read again on SIGHUP, a bad file leaving the keys as they were.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rp_keys.h"
#include "rp_probe_names.h"

class pc_trust {
public:
    // path empty: no keys, and every report is taken as it comes.
    explicit pc_trust(std::string path) : path_(std::move(path)) {}

    // The first reading, its probe names checked against names; on a bad file
    // every error is in errs ("FILE:LINE: what is wrong").
    bool open(const rp_probe_names *names, std::vector<std::string> *errs);
    // SIGHUP: the file again; a bad one leaves the keys in force and says every error on standard error.
    bool reload(const rp_probe_names *names);

    bool given() const { return !path_.empty(); }
    // What the receiver checks with; swapped whole by a reload, which moves generation on.
    rp_keyring_ref get() const { return slot_.get(); }
    std::uint64_t generation() const { return generation_.load(); }
    void metrics_text(std::string &out) const;

private:
    bool load(const rp_probe_names *names, std::vector<std::string> *errs, std::size_t *n);

    std::string path_;
    rp_keyring_slot slot_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> reloads_ok_{0};
    std::atomic<std::uint64_t> reloads_failed_{0};
};
