// Who may send: the -from networks, the bounded table of senders of refused datagrams, and the spacing of messages about them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "rp_addr.h"
#include "rp_datagram.h"

constexpr double RP_BAD_QUIET = 5.0;   // seconds between two messages about one sender
constexpr int RP_MSG_BURST = 10;       // messages about bad datagrams at once, all senders together
constexpr double RP_MSG_PER_SEC = 0.2; // and how fast that allowance comes back
constexpr std::size_t RP_BAD_SENDERS = 1024; // senders of refused datagrams remembered at once
constexpr int RP_MAX_FROM = 64;        // -from networks

// A network of IPv4 or IPv6 senders. An IPv4 network is held over the mapped
// form, so a.b.c.d/len is a prefix of 96 + len bits and never takes in an
// IPv6 sender.
struct rp_net {
    rp_ip addr;    // bits past the prefix clear
    int len;       // prefix length in bits of the 16-byte form
};

// Parses "a.b.c.d/len", "v6/len" or a bare address (all of its bits). False
// when it is none of these. Bits of the address past the prefix are cleared.
bool rp_net_parse(const char *s, rp_net *out);

// True when addr lies in the network.
bool rp_net_contains(const rp_net &net, const rp_ip &addr);

// True when addr lies in one of the n networks, or when n is 0 (no filter).
bool rp_from_allows(const rp_net *nets, int n, const rp_ip &addr);

// Refused datagrams of one sender.
struct rp_bad_counts {
    std::uint64_t bad;                 // all refused datagrams
    std::uint64_t by[RP_NVERDICTS];    // by reason
    std::uint64_t unreported;          // refused since the last message
    double msg_at;                     // monotonic seconds of the last message, < 0 before the first
    char last[192];                    // what was wrong with the newest
};

void rp_bad_clear(rp_bad_counts *c);

struct rp_bad_sender {
    rp_ip addr;
    std::uint16_t port;
    rp_bad_counts c;
};

// The senders of refused datagrams that have no probe state, least recently
// heard last. It has its own bound and recycles only its own entries, so no
// amount of junk can push a real probe's state out; the totals by reason
// still count every refused datagram.
struct rp_badtab {
    std::size_t max = RP_BAD_SENDERS;
    std::list<rp_bad_sender> lru;      // newest first
    std::unordered_map<rp_peer, std::list<rp_bad_sender>::iterator> index;
    std::uint64_t total = 0;           // refused datagrams, all senders
    std::uint64_t by[RP_NVERDICTS] = {};
    std::uint64_t forgotten = 0;       // senders dropped to make room
    // Messages about all senders together: a token bucket.
    double tokens = RP_MSG_BURST;
    double tokens_at = -1;
    std::uint64_t held = 0;            // messages not written for the overall limit since the last one
};

// The entry of a sender, created (recycling the least recently heard) when absent.
rp_bad_sender *rp_bad_get(rp_badtab *t, const rp_ip &addr, std::uint16_t port);
// The entry when there is one, else nullptr; forget takes it out (its counts
// then belong to a probe that sent a good report).
rp_bad_sender *rp_bad_find(rp_badtab *t, const rp_ip &addr, std::uint16_t port);
void rp_bad_forget(rp_badtab *t, const rp_ip &addr, std::uint16_t port);

// Counts a refused datagram of sender who (as rp_sender_name words it) in c and in the
// table's totals. Returns true when a message is due now, spaced per sender
// and limited for all senders together; msg then holds it, without a newline.
bool rp_bad_take(rp_badtab *t, rp_bad_counts *c, const rp_check_result &r, const char *who, double now, char *msg,
                 std::size_t msgsize);

// "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6; RP_SENDER_NAME_LEN bytes are enough.
void rp_sender_name(const rp_ip &addr, std::uint16_t port, char *buf, std::size_t bufsize);
// The same, as a string.
std::string rp_sender_text(const rp_ip &addr, std::uint16_t port);
