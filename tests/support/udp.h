// Real UDP receivers for tests: unicast or a joined multicast group, with the IP TTL of each datagram.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct bg_process;

struct udp_datagram {
    std::vector<std::uint8_t> bytes;
    int ttl = -1;              // IP time-to-live of the datagram, -1 when not known
    struct sockaddr_in from{}; // sender
    std::chrono::steady_clock::time_point when; // when it was read
};

// A bound socket. It lives in the network namespace the calling thread is
// in when it is opened (see netns.h), whichever namespace reads it later.
struct udp_receiver {
    int fd = -1;
    std::uint16_t port = 0; // the bound port (chosen by the system when 0 was asked)

    udp_receiver() = default;
    udp_receiver(const udp_receiver &) = delete;
    udp_receiver &operator=(const udp_receiver &) = delete;
    ~udp_receiver();
};

// Binds to addr:port (port 0: a free port), asks for the TTL of every
// datagram (IP_RECVTTL) and a large receive buffer, so that a burst of
// reports is not dropped before the test reads it.
bool udp_open(udp_receiver &r, const char *addr = "127.0.0.1", std::uint16_t port = 0);
// Binds to group:port and joins group on the interface whose address is
// ifaddr.
bool udp_open_multicast(udp_receiver &r, const char *group, const char *ifaddr, std::uint16_t port = 0);
void udp_close(udp_receiver &r);

// Waits up to timeout_ms for one datagram.
bool udp_recv(udp_receiver &r, udp_datagram &d, int timeout_ms);
// Reads datagrams until none has come for idle_ms, or max_ms has passed.
std::vector<udp_datagram> udp_recv_all(udp_receiver &r, int idle_ms, int max_ms);
// Reads datagrams while p runs, and afterwards until none has come for
// idle_ms; p's output is collected meanwhile. Gives up after max_ms.
std::vector<udp_datagram> udp_recv_while(udp_receiver &r, bg_process &p, int idle_ms, int max_ms);

// Reads p's output until the datagrams queued for it on its UDP port have
// all been taken (as its own network namespace's /proc says) and then its
// output has been quiet for quiet_ms: a program slowed by a busy machine is
// not taken for one that has nothing more to say. Gives up after max_ms.
void pump_until_drained(bg_process &p, std::uint16_t port, int quiet_ms, int max_ms = 60000);

// 127.0.0.1:port as a socket address.
sockaddr_in loopback_addr(std::uint16_t port);

// A loopback port that is free at the moment of asking, for a socket of
// type SOCK_DGRAM or SOCK_STREAM: the one the system picks for port 0.
std::uint16_t free_loopback_port(int type);

// "a.b.c.d:port" of an address, for messages.
std::string addr_text(const struct sockaddr_in &a);
