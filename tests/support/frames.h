// Test helpers for the decoders: build frames byte by byte, feed them, read back the counts.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "proc.h"

using frame = std::vector<std::uint8_t>;

// Concatenates pieces into one frame.
frame cat(std::initializer_list<frame> parts);
frame zeros(std::size_t n);
// The first n bytes of f (all of f when it is shorter).
frame head(const frame &f, std::size_t n);

struct ipv4_opts {
    int total_len = -1;     // -1: header plus payload
    std::uint16_t frag = 0; // flags and fragment offset word
    std::uint16_t id = 0x1234;
    std::uint8_t ihl = 5;   // header length in 32-bit words; options are zero bytes
};
frame ipv4(std::uint8_t proto, const char *src, const char *dst, const frame &payload, ipv4_opts o = {});
// Transport headers: the ports, then zero bytes up to the header's size, then
// payload zero bytes.
frame tcp(std::uint16_t sport, std::uint16_t dport, std::size_t payload = 0);
frame udp(std::uint16_t sport, std::uint16_t dport, std::size_t payload = 0);
// plen -1: the payload's size.
frame ipv6(std::uint8_t next, const char *src, const char *dst, const frame &payload, int plen = -1);
// An IPv6 extension header of size bytes: next header, length byte, zeros.
frame ext6(std::uint8_t next, std::uint8_t len_byte, std::size_t size);
frame ether(std::uint16_t type, const frame &payload);

// Starts every test from empty tables, an idle fragment cache, -vlan off and
// kep_filter 0.
void reset_decoders();

// Feeds one frame to a handler: a heap copy of exactly caplen bytes (so that
// AddressSanitizer sees any read past them), with the header's len and caplen.
// len and caplen default to the frame's size.
void feed(pcap_handler handler, const frame &f, long len = -1, long caplen = -1);
// Calls ip_read or ipv6_read directly, with packet_length set to count_len.
void feed_ip4(const frame &pkt, std::uint32_t count_len, long wire = -1, long caplen = -1);
void feed_ip6(const frame &pkt, std::uint32_t count_len, long wire = -1, long caplen = -1);

// Every entry counted in the current interval, as "kind key size", sorted:
// "eth 0x0800 60", "host 10.0.0.1 60", "tcp 80 60", "host6 2001:db8::1 60".
std::vector<std::string> counts();
// Adds every entry of the current interval to totals ("kind key" -> bytes)
// and ends the interval, so that the next frame counts afresh.
void add_counts(std::map<std::string, long long> &totals);
// The key part of "kind key": "tcp 80", "eth 0x0800".
std::string key_name(std::int32_t type, const std::uint32_t id[4]);

// counts(), then the end of the interval: the next frame counts afresh while
// the fragment cache keeps its state.
std::vector<std::string> take_counts();
// Sorted copy, so that expected lists can be written in any order.
std::vector<std::string> sorted(std::vector<std::string> v);
// Expected entries: each key with the given size, sorted like counts().
std::vector<std::string> expect(long size, std::initializer_list<const char *> keys);

// Real-capture corpus: absolute path of a file, and whether the corpus is here.
std::string shared_pcap(const char *name);
bool shared_pcaps_present();

// Skips the test when the real-capture corpus is absent (a user's clone may
// lack it), and fails it instead under CI=true, where it is always there.
// Use at the top of a TEST body.
#define REQUIRE_SHARED_PCAPS()                                                                  \
    do {                                                                                        \
        if (!shared_pcaps_present()) {                                                          \
            if (running_in_ci())                                                                \
                FAIL() << "the real-capture corpus is missing at " SHARED_PCAPS_DIR ", and CI=true"; \
            GTEST_SKIP() << "the real-capture corpus is not here (" SHARED_PCAPS_DIR ")";         \
        }                                                                                       \
    } while (0)
// Every frame of a capture file: its bytes and its header's len.
struct captured_frame {
    frame bytes;
    std::uint32_t len;
};
// Reads a capture file with the capture library; returns false with a
// message in *why when it cannot be opened. *dlt gets the link type.
bool read_capture(const std::string &path, std::vector<captured_frame> *frames, int *dlt, std::string *why);
