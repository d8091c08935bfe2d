// The alert rules file: one rule a line, parsed by tables of watches, units and clauses, every error kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rp_senders.h"
#include "rp_datagram.h"
#include "rp_probe_names.h"

constexpr std::size_t PC_RULE_NAME_MAX = 64;   // characters of a rule's name
constexpr std::size_t PC_RULES_MAX = 10000;    // rules in one file
constexpr std::uint32_t PC_RULE_FOR_MAX = 100000;  // reports of a for or clear run
constexpr int PC_RULE_LABELS_MAX = 32;         // labels of one rule

// What a rule measures.
enum pc_watch : int {
    PC_WATCH_KEY,      // one key's bit rate: tcp:443
    PC_WATCH_TYPE,     // every key of one type, each on its own: udp:*
    PC_WATCH_PREFIX,   // every host inside a prefix, each on its own: host:10.0.0.0/8
    PC_WATCH_PACKETS,  // packets per second the probe's capture received
    PC_WATCH_DROPS,    // per cent of the capture's packets dropped
    PC_WATCH_RESTART,  // 1 on a report that shows the probe started over
    PC_WATCH_SILENT,   // seconds since the probe's last report
    PC_NWATCHES
};

// Watches of one key or many keys; the others are a probe's own figures.
inline bool pc_watch_has_key(pc_watch w)
{
    return w == PC_WATCH_KEY || w == PC_WATCH_TYPE || w == PC_WATCH_PREFIX;
}

// One entry of a rule's scope: the probes it applies to.
struct pc_scope {
    rp_net net;          // IPv4 or IPv6 senders
    bool has_port;
    std::uint16_t port;
    // A name of a whole address leaves out the probes of that address that
    // the names file calls otherwise: their ports.
    std::vector<std::uint16_t> except;
};

struct pc_rule {
    std::string name;
    int line = 0;                   // in the file, for messages
    pc_watch watch = PC_WATCH_KEY;
    rp_record key{};                // KEY: type and words; TYPE: type; PREFIX: type and the prefix's words
    int prefix_len = 0;             // PREFIX
    double threshold = 0;           // in the watch's unit: bits/s, packets/s, per cent, seconds
    double clear = 0;               // at or below this counts towards resolving; the threshold when not given
    std::uint32_t for_n = 1;        // reports above the threshold in a row that fire it
    std::uint32_t clear_n = 1;      // reports at or below clear in a row that resolve it
    std::vector<pc_scope> scope;    // empty: every probe
    std::string severity;           // empty when not given
    std::vector<std::pair<std::string, std::string>> labels;
    std::string watch_text;         // the WATCH as written, for messages
    std::string signature;          // everything that defines it: equal signatures are the same rule
};

struct pc_rule_set {
    std::vector<pc_rule> rules;
};

// Parses the text of a rules file named file. Every error goes into errs as
// "FILE:LINE: what is wrong", all of them, in line order; true when there are none.
// A scope may name probes of names; their addresses are taken as they stand
// now, so the rules are read again whenever the names are.
bool pc_rules_parse(const std::string &text, const std::string &file, pc_rule_set *out,
                    std::vector<std::string> *errs, const rp_probe_names *names = nullptr);
// Reads and parses the file at path; a file that cannot be read is one error.
bool pc_rules_load(const std::string &path, pc_rule_set *out, std::vector<std::string> *errs,
                   const rp_probe_names *names = nullptr);

// True when the probe at addr:port is in the rule's scope.
bool pc_rule_applies(const pc_rule &r, const rp_ip &addr, std::uint16_t port);

// The unit of a watch's values, as summaries word it: "b/s", "packets/s", "%", "s".
const char *pc_watch_unit(pc_watch w);
// A value in the watch's unit, short and readable: "812 Mb/s", "1.5 %", "45 s".
std::string pc_watch_value_text(pc_watch w, double v);
// The watch's name for a probe's own figure ("packets"), or "" for key watches.
const char *pc_watch_name(pc_watch w);
