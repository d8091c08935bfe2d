// Network namespaces for tests that need privileges: create, enter, run inside, remove.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc.h"

// Skips the test when not root, and fails it instead under CI=true, where
// every test is expected to run. Use at the top of a TEST body.
#define REQUIRE_ROOT()                                                                         \
    do {                                                                                       \
        if (geteuid() != 0) {                                                                  \
            if (running_in_ci())                                                               \
                FAIL() << "this test needs root (network namespaces), and CI=true";           \
            GTEST_SKIP() << "needs root to create a network namespace; run as root to check";  \
        }                                                                                      \
    } while (0)

// A network namespace of this test process. It starts with only a loopback
// device, which is brought up, and with IPv6 turned off, so that no router
// solicitation or neighbour discovery shows up in a capture. The destructor
// removes it with everything in it, also when a test fails.
struct netns {
    std::string name; // empty until created

    netns() = default;
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;
    ~netns();
};

// Creates a namespace named "ptest-<pid>-<n>-<tag>" (and removes those left
// behind by test processes that no longer run). False with a message in
// *why on failure.
bool netns_create(netns &ns, const std::string &tag, std::string *why);
void netns_remove(netns &ns);

// Runs "ip netns exec <ns> argv...", to the end.
proc_result netns_run(const netns &ns, const std::vector<std::string> &argv, int timeout_ms = 20000);
// The same command line, for start_program.
std::vector<std::string> netns_argv(const netns &ns, const std::vector<std::string> &argv);
// Runs a command (ip, sysctl, ...) and reports its failure in *why.
bool netns_cmd(const netns &ns, const std::vector<std::string> &argv, std::string *why);

// Adds a veth pair a <-> b inside the namespace, both up; a gets the
// address cidr (e.g. "192.0.2.1/24") unless it is empty.
bool netns_add_veth(const netns &ns, const std::string &a, const std::string &b, const std::string &cidr,
                    std::string *why);
// Lets the namespace send to multicast groups over its loopback device, so
// that a receiver joined there on 127.0.0.1 gets the datagrams.
bool netns_multicast_on_lo(const netns &ns, std::string *why);

// Turns IPv6 on in the namespace (it starts off) and takes IPv4 off its
// loopback device, so that reports have no way but IPv6. Each address in
// addrs ("2001:db8::1/64 dev v6a") is added without duplicate address
// detection, usable at once.
bool netns_ipv6_only(const netns &ns, const std::vector<std::string> &addrs, std::string *why);

// While it lives, the calling thread is inside the namespace: sockets and
// capture handles opened then belong to it. Check ok.
struct netns_enter {
    int saved = -1;
    bool ok = false;

    explicit netns_enter(const netns &ns);
    netns_enter(const netns_enter &) = delete;
    netns_enter &operator=(const netns_enter &) = delete;
    ~netns_enter();
};
