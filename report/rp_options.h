// Command-line options every reader of reports takes: -port, -multicast, -group6, -from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rp_recv.h"
#include "rp_senders.h"

struct rp_listen_opts {
    std::uint16_t port;       // UDP port to receive on
    bool multicast;           // join a group instead of plain unicast
    char group[16];           // the group, dotted
    char ifaddr[16];          // local interface address for the join; empty for the system's choice
    bool multicast6;          // join an IPv6 group as well as, or instead of, unicast
    char group6[64];          // the IPv6 group, with "%interface" when one was named
    rp_net from[RP_MAX_FROM]; // -from networks; none takes every sender
    int nfrom;
};

// The usage lines of these options, to be pasted into a program's usage text.
#define RP_LISTEN_USAGE                                                                 \
    "    [-port port]                      UDP port to receive reports on (default 7288)\n" \
    "    [-multicast [group [interface]]]  join a multicast group (default 224.8.8.0),\n"   \
    "                                      through the interface with that local address\n" \
    "    [-group6 [group[%interface]]]     join an IPv6 multicast group (default ff05::7288)\n" \
    "                                      on the named interface or the system's choice\n" \
    "    [-from cidr]...                   take datagrams only from these networks\n"      \
    "                                      (a.b.c.d/len, an IPv6 prefix or an address;\n"   \
    "                                      repeatable)\n"

// The defaults: port 7288, the report groups, no -from.
void rp_listen_defaults(rp_listen_opts *o);

// The socket these options ask for; it points into o.
rp_listen rp_listen_of(const rp_listen_opts &o);
// "port 7288", "group 224.8.8.0 port 7288", "groups 224.8.8.0 and ff05::7288 port 7288".
void rp_listen_where(const rp_listen_opts &o, char *buf, std::size_t bufsize);

// Takes argv[*i] when it is one of these options, moving *i past its values.
// Returns 1 when taken, 0 when it is some other option, -1 with err filled
// when its values are wrong.
int rp_listen_option(int argc, char *const *argv, int *i, rp_listen_opts *o, char *err, std::size_t errsize);

// Whole decimal numbers only, up to max: a typo must not silently become 0.
bool rp_parse_number(const char *s, std::uint64_t max, std::uint64_t *out);

// The words of a line of a hand-written file, up to a word that starts with '#'.
std::vector<std::string> rp_line_words(const std::string &line);
// Calls fn with the number and the words of every line of a hand-written file's
// text that has any.
void rp_each_line(const std::string &text, const std::function<void(int no, const std::vector<std::string> &words)> &fn);
// The whole of a hand-written file. False with the reason, after the file's name, in errs.
bool rp_read_text_file(const std::string &path, std::string *text, std::vector<std::string> *errs);
