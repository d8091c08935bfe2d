// Keys that sign reports: "NAME BASE64 [SENDERS]" a line, who may send with each, and the check that a key file is private.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "report_wire.h"
#include "rp_addr.h"
#include "rp_probe_names.h"
#include "rp_senders.h"
#include "rp_slot.h"

constexpr std::size_t RP_KEYS_MAX = 4096;        // keys of one file
constexpr std::size_t RP_KEY_SENDERS_MAX = 256;  // senders of one key

// One item of a key's SENDERS.
struct rp_key_sender {
    enum kind_t { NET, PEER, NAME } kind = NET;
    rp_net net{};        // NET: an address (all of its bits) or a prefix
    rp_peer peer{};      // PEER: address:port
    std::string name;    // NAME: a probe's name of -names
};

struct rp_key {
    std::string name;
    std::array<std::uint8_t, KEY_LEN> key{};
    std::vector<rp_key_sender> senders;  // empty: any sender may use the key
    int line = 0;
};

// A parsed file; never changed once built, so readers on other threads can
// hold it while a reload builds the next.
struct rp_keyring {
    std::vector<rp_key> keys;                              // in file order
    std::unordered_map<std::string, std::size_t> by_name;  // name -> key
    bool probe_names = false;                              // some key names its senders by -names
};

using rp_keyring_ref = std::shared_ptr<const rp_keyring>;
// The keys in force, for the threads that read them.
using rp_keyring_slot = rp_slot<rp_keyring>;

// A key's name: a probe name's characters, at most KEY_NAME_MAX of them.
bool rp_key_name_ok(const std::string &s, std::string *why);

// Parses the text of a keys file called file. Probe names among the senders
// must be names of names (when names is nullptr, any such name is an error).
// Every error goes into errs as "FILE:LINE: what is wrong", all of them; true
// when there are none. out holds only the good lines.
bool rp_keys_parse(const std::string &text, const std::string &file, const rp_probe_names *names, rp_keyring *out,
                   std::vector<std::string> *errs);

// Reads the file at path after checking that only its owner can read it.
bool rp_keys_load(const std::string &path, const rp_probe_names *names, rp_keyring *out,
                  std::vector<std::string> *errs);

// Reads a key file that must be private to its owner: its text, or false with
// one error naming the file (cannot be read, or its group or others may).
bool rp_key_file_read(const std::string &path, std::string *text, std::vector<std::string> *errs);

// The key of that name, or nullptr.
const rp_key *rp_key_find(const rp_keyring &ring, const char *name, std::size_t len);

// True when the key lets the sender (whose name of -names is probe_name, or
// nullptr) send with it.
bool rp_key_allows(const rp_key &k, const rp_peer &from, const char *probe_name);

// A new key line "NAME BASE64" (32 bytes from the system's random source,
// standard base64 with its padding), without a newline. Empty when the name
// is not one; why then says so.
std::string rp_key_line(const std::string &name, std::string *why);

