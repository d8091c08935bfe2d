// Signed and sealed reports: the probe's signing, the receivers' check against their keys, and replay state per key and sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "rp_addr.h"
#include "rp_datagram.h"
#include "rp_keys.h"
#include "rp_seq.h"

// Signs the plain report of len bytes at buf, or seals it, with the key of
// that name and the sender's epoch. Returns the new length, or 0 when cap is
// too small or the library cannot be set up.
std::size_t rp_sign(std::uint8_t *buf, std::size_t len, std::size_t cap, const std::string &name,
                    const std::uint8_t *key, std::uint64_t epoch, bool seal);

// A fresh epoch from the system's random source; never 0, which stands for a plain report.
std::uint64_t rp_new_epoch();

// The check of a receiver that holds keys: the wire format, then the key
// named, its code, and that this sender may use it (the sender's name from
// -names is probe_name, or nullptr). On RP_OK out holds the opened report with
// auth, key and epoch set and verified true. Replays are not judged here:
// that takes the state of rp_replay_take.
rp_check_result rp_check_keyed(const rp_keyring &ring, const std::uint8_t *data, std::size_t len,
                               const rp_peer &from, const char *probe_name, rp_report *out);

constexpr int RP_REPLAY_WINDOW = 64;   // sequence numbers behind the highest still taken once, late
constexpr int RP_REPLAY_RETIRED = 8;   // ended epochs of one key and sender remembered

// What a verified report did to the epoch of its key and sender.
enum rp_epoch_event : int {
    RP_EPOCH_FIRST,  // nothing known of this key and sender
    RP_EPOCH_SAME,   // the epoch in force
    RP_EPOCH_NEW,    // a new epoch: the probe started again
};

struct rp_replay_state {
    std::uint64_t epoch;       // in force
    std::uint32_t highest;     // highest sequence number taken in it
    std::uint64_t window;      // bit i: highest - i was taken
    std::uint32_t ts_sec;      // newest time stamp taken, any epoch
    std::uint32_t ts_usec;
    std::uint64_t retired[RP_REPLAY_RETIRED]; // epochs that ended, newest first
};

struct rp_replay_key {
    std::string key;
    rp_peer from;
    bool operator==(const rp_replay_key &) const = default;
};

struct rp_replay_hash {
    std::size_t operator()(const rp_replay_key &k) const noexcept;
};

// Only verified reports make entries, so a sender needs a key of the file to
// grow the table.
struct rp_replay_table {
    std::unordered_map<rp_replay_key, rp_replay_state, rp_replay_hash> states;
};

// Judges a verified report against the state of its key and sender, and takes
// it into that state when it is no replay: a sequence number taken once, in
// the epoch in force or within the window below its highest; a new epoch only
// with a time stamp later than the newest taken (a recorded report of an
// earlier run is older than what came since), and never an epoch that ended.
// Returns RP_OK or RP_REPLAY; *ev says what happened to the epoch.
rp_verdict rp_replay_take(rp_replay_table *t, const rp_peer &from, const rp_report &r, rp_epoch_event *ev);

// What a receiver learned from its store when it started: the epoch, the
// highest sequence number and the newest time stamp of a key and sender.
// Everything at or below that number counts as taken.
void rp_replay_seed(rp_replay_table *t, const std::string &key, const rp_peer &from, std::uint64_t epoch,
                    std::uint32_t highest, std::uint32_t ts_sec, std::uint32_t ts_usec);

// What a receiver does with each datagram: without keys (ring nullptr) the
// plain check; with keys the keyed check and then the replay state. *ev says
// what a good signed report did to its epoch (RP_EPOCH_FIRST when unsigned).
rp_check_result rp_check_trusted(const rp_keyring *ring, rp_replay_table *t, const std::uint8_t *data,
                                 std::size_t len, const rp_peer &from, const char *probe_name, rp_report *out,
                                 rp_epoch_event *ev);

// Takes a good report into its probe's sequence state: a new epoch is one
// restart, whatever its number says.
rp_seq_event rp_seq_take_trusted(rp_seq *s, const rp_report &r, rp_epoch_event ev);
