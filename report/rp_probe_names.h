// Names of probes from a -names file: "ADDRESS[:PORT] NAME" a line, looked up by the sender of a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rp_addr.h"
#include "rp_slot.h"

constexpr std::size_t RP_PROBE_NAME_MAX = 64;     // characters of a name
constexpr std::size_t RP_PROBE_NAMES_MAX = 65536; // entries of one file

// One line of the file.
struct rp_probe_entry {
    rp_ip addr{};                // as the receivers hold senders: IPv4 in its mapped form
    bool has_port = false;       // false: every probe of the address
    std::uint16_t port = 0;
    std::string name;
    int line = 0;                // in the file, for messages
};

// A parsed file. Once built it is never changed, so that readers on other
// threads can hold it through a shared_ptr while a reload builds the next.
struct rp_probe_names {
    std::vector<rp_probe_entry> entries;                      // in file order
    // A whole address is held under port 0, which no entry may give.
    std::unordered_map<rp_peer, std::size_t> by_addr;         // address and port -> entry
    std::unordered_map<std::string, std::size_t> by_name;     // name -> entry
};

using rp_probe_names_ref = std::shared_ptr<const rp_probe_names>;
// The names in force, for the threads that read them.
using rp_probe_names_slot = rp_slot<rp_probe_names>;

// What a name may be: 1 to RP_PROBE_NAME_MAX letters, digits, '-', '_' and
// '.', beginning with a letter or a digit and holding at least one letter.
// So a name is one word, never starts like an option, and cannot be read as
// an address, a port or address:port. False with why when s is not one.
bool rp_probe_name_ok(const std::string &s, std::string *why);

// Parses the text of a names file called file. Every error goes into errs as
// "FILE:LINE: what is wrong", all of them, in line order; true when there are
// none. out is filled only with the good lines.
bool rp_probe_names_parse(const std::string &text, const std::string &file, rp_probe_names *out,
                          std::vector<std::string> *errs);
// Reads and parses the file at path; a file that cannot be read is one error.
bool rp_probe_names_load(const std::string &path, rp_probe_names *out, std::vector<std::string> *errs);

// The name of the IPv4 probe at addr:port (host order): the entry with the
// port when there is one, else the entry of the whole address; nullptr when
// neither names it.
const std::string *rp_probe_name(const rp_probe_names &n, std::uint32_t addr, std::uint16_t port);
// The same for a sender in the 16-byte form, IPv4-mapped or IPv6.
const std::string *rp_probe_name(const rp_probe_names &n, const rp_ip &addr, std::uint16_t port);
// The entry a name stands for, or nullptr.
const rp_probe_entry *rp_probe_by_name(const rp_probe_names &n, const std::string &name);

// The address of an entry as written in a file: "10.3.0.1", "10.3.0.1:40000",
// "2001:db8::1" or "[2001:db8::1]:40000".
std::string rp_probe_entry_address(const rp_probe_entry &e);

