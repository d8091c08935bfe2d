// Hostile and odd capture files through the real "probe -read": clear errors, no crash, no false success.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pcapwrite.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

// Raw file bytes, so that headers can say what no capture library would write.
struct raw_file {
    // The file image in order. Builders may also shorten it or push to it directly to break the
    // format.
    std::vector<std::uint8_t> b;
    // Low byte first whatever the host's byte order: 0x0102 is stored as 02 01.
    void u16(std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
    void u32(std::uint32_t v)
    {
        b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
    void bytes(const std::vector<std::uint8_t> &v) { b.insert(b.end(), v.begin(), v.end()); }
    // Writes the 24-byte file header: magic, version 2.4, two zero fields, snapshot length and
    // link type.
    void header(std::uint32_t snaplen, std::uint32_t linktype)
    {
        u32(0xa1b2c3d4); // little-endian classic pcap, microseconds
        u16(2);
        u16(4);
        u32(0);
        u32(0);
        u32(snaplen);
        u32(linktype);
    }
    // Writes a 16-byte record header and then the data. caplen and len are not checked against
    // data.size(), which is what lets a record claim more bytes than follow it.
    void record(std::uint32_t sec, const std::vector<std::uint8_t> &data, std::uint32_t caplen, std::uint32_t len)
    {
        u32(sec);
        u32(0);
        u32(caplen);
        u32(len);
        bytes(data);
    }
    std::string save(const std::string &name) const
    {
        std::string path = temp_file(name);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path goes to the probe.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                   static_cast<std::streamsize>(b.size()));
        return path;
    }
};

// An Ethernet ARP request, 60 bytes.
std::vector<std::uint8_t> arp_frame()
{
    // 22 bytes are given: 14 of Ethernet header with EtherType 0x0806, then the first 8 of ARP.
    // The resize fills the rest with zeros.
    std::vector<std::uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                   0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    f.resize(60, 0);
    return f;
}

// A minimal little-endian pcapng: section header, one Ethernet interface,
// one enhanced packet block per frame.
std::string pcapng_file(const std::string &name, int frames)
{
    raw_file f;
    // Wraps a body as a pcapng block, with the total length at both ends. An enhanced packet body
    // of 20 + 60 = 80 bytes needs no padding and gives a total of 92.
    auto block = [&f](std::uint32_t type, const std::vector<std::uint8_t> &body) {
        std::vector<std::uint8_t> padded = body;
        // Rounds up to a multiple of four, as pcapng requires: 5 becomes 8, 80 stays 80. The total
        // is taken after this, so it includes the padding.
        padded.resize((padded.size() + 3) & ~std::size_t{3}, 0);
        auto total = static_cast<std::uint32_t>(12 + padded.size());
        f.u32(type);
        f.u32(total);
        f.bytes(padded);
        f.u32(total);
    };
    // Byte-order magic in little-endian form, version 1.0, and a section length of all ones,
    // meaning not specified.
    block(0x0a0d0d0a, {0x4d, 0x3c, 0x2b, 0x1a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    block(1, {1, 0, 0, 0, 88, 0, 0, 0});
    for (int i = 0; i < frames; i++) {
        raw_file body;
        // Without a resolution option, pcapng time stamps count microseconds. Frames are stamped 1
        // s, 2 s and so on, and the value is written as two halves, the high one first.
        std::uint64_t usec = 1000000ull * static_cast<unsigned>(i + 1);
        body.u32(0);
        body.u32(static_cast<std::uint32_t>(usec >> 32));
        body.u32(static_cast<std::uint32_t>(usec));
        body.u32(60);
        body.u32(60);
        body.bytes(arp_frame());
        block(6, body.b);
    }
    return f.save(name);
}

struct hostile_case {
    const char *name;
    // A function, not a path, so each file is built only when its own test runs.
    std::string (*make)();
    int status;                  // expected exit status
    const char *err;             // text expected on standard error, or "" for none
    std::size_t reports;         // datagrams expected
    long long arp_bytes;         // bytes expected under EtherType 0x0806 over all reports
};

std::string not_a_capture()
{
    raw_file f;
    for (char c : std::string("GET / HTTP/1.1\r\nHost: example\r\n\r\n"))
        f.b.push_back(static_cast<std::uint8_t>(c));
    return f.save("not-a-capture");
}
std::string empty_file() { return raw_file{}.save("empty"); }
std::string header_only()
{
    raw_file f;
    f.header(88, 1);
    return f.save("header-only");
}
// The magic survives in the 20 of 24 bytes kept, so the format is recognised and the failure comes
// later than for the empty file.
std::string short_header()
{
    raw_file f;
    f.header(88, 1);
    f.b.resize(20);
    return f.save("short-header");
}
std::string record_cut()
{
    raw_file f;
    f.header(88, 1);
    f.record(1, arp_frame(), 60, 60);
    std::vector<std::uint8_t> half = arp_frame();
    half.resize(30);
    f.record(2, half, 60, 60); // says 60 bytes, the file ends after 30
    return f.save("record-cut");
}
std::string header_cut()
{
    raw_file f;
    f.header(88, 1);
    f.record(1, arp_frame(), 60, 60);
    f.u32(2); // a record header cut after four bytes
    return f.save("record-header-cut");
}
// The third record shows that reading goes on after the oversized one: 60 + 1000 + 60 = 1120
// bytes.
std::string caplen_over_snaplen()
{
    raw_file f;
    f.header(88, 1);
    f.record(1, arp_frame(), 60, 60);
    std::vector<std::uint8_t> big = arp_frame();
    big.resize(1000, 0xab);
    f.record(2, big, 1000, 1000); // more than the file's snapshot length
    f.record(3, arp_frame(), 60, 60);
    return f.save("caplen-over-snaplen");
}
// 70000 does not fit in 16 bits and would wrap to 4464, so the expected total of 60 + 70000 =
// 70060 exposes a narrow length.
std::string caplen_over_64k()
{
    raw_file f;
    f.header(262144, 1);
    f.record(1, arp_frame(), 60, 60);
    std::vector<std::uint8_t> big = arp_frame();
    big.resize(70000, 0);
    f.record(2, big, 70000, 70000);
    return f.save("caplen-over-64k");
}
// Unlike the two cases above, the library rejects this length outright, so only the first record's
// 60 bytes are counted.
std::string caplen_over_limit()
{
    raw_file f;
    f.header(262144, 1);
    f.record(1, arp_frame(), 60, 60);
    f.record(2, std::vector<std::uint8_t>(300000, 0), 300000, 300000);
    return f.save("caplen-over-limit");
}
// The counts follow the wire length, not the 60 captured bytes: 10 is taken as it is, and
// 0xffffffff is expected as 2147483647. The sum exceeds a 32-bit int, hence the LL in the table.
std::string wire_length_odd()
{
    raw_file f;
    f.header(88, 1);
    f.record(1, arp_frame(), 60, 10);          // wire length below the captured bytes
    f.record(2, arp_frame(), 60, 0xffffffffu); // a wire length no link has
    return f.save("wire-length-odd");
}
std::string unknown_link_type()
{
    raw_file f;
    // 105 is the 0x69 that the expected error text shows.
    f.header(88, 105); // IEEE 802.11, which the probe does not decode
    f.record(1, arp_frame(), 60, 60);
    return f.save("unknown-link");
}
std::string pcapng_two_frames() { return pcapng_file("two.pcapng", 2); }

// A file that opens yields one report more than its whole records, even when reading then fails:
// RecordCut has one whole record and expects 2. A file refused at opening yields none.
const hostile_case cases[] = {
    {"NotACapture", not_a_capture, 1, "fatal_error: unknown file format\n", 0, 0},
    {"Empty", empty_file, 1, "fatal_error: truncated dump file; tried to read 4 file header bytes, only got 0\n",
     0, 0},
    {"ShortHeader", short_header, 1, "fatal_error: truncated dump file", 0, 0},
    {"HeaderOnly", header_only, 0, "", 1, 0},
    {"RecordCut", record_cut, 1, "pcap_dispatch:truncated dump file", 2, 60},
    {"RecordHeaderCut", header_cut, 1, "pcap_dispatch:truncated dump file", 2, 60},
    {"CaplenOverSnaplen", caplen_over_snaplen, 0, "", 4, 1120},
    {"CaplenOver64KiB", caplen_over_64k, 0, "", 3, 70060},
    {"CaplenOverLimit", caplen_over_limit, 1, "pcap_dispatch:invalid packet capture length 300000", 2, 60},
    {"WireLengthOdd", wire_length_odd, 0, "", 3, 10 + 2147483647LL},
    {"UnknownLinkType", unknown_link_type, 1, "fatal_error: lookup_printer: unknown data link type 0x69\n", 0, 0},
    {"Pcapng", pcapng_two_frames, 0, "", 3, 120},
};

// Must stay in the namespace of hostile_case, where GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

class HostileFile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileFile, EndsWithClearResult)
{
    const hostile_case &c = GetParam();
    udp_receiver rx;
    // The receiver is opened first, so its port exists before the probe sends anything.
    ASSERT_TRUE(udp_open(rx));
    replay_run run;
    ASSERT_TRUE(replay(run, rx, c.make()));
    const proc_result &res = run.p.result;
    EXPECT_TRUE(run.ended) << "probe did not end on its own";
    EXPECT_EQ(res.term_signal, 0) << "the probe was killed by a signal";
    EXPECT_EQ(res.status, c.status) << res.err;
    if (*c.err == '\0') {
        EXPECT_EQ(res.err, "");
    } else {
        // Only a part of standard error has to match, while a case with no expected text requires
        // it to be empty.
        EXPECT_NE(res.err.find(c.err), std::string::npos) << "stderr: " << res.err;
    }
    EXPECT_EQ(run.why, "") << "a datagram did not parse";
    EXPECT_EQ(run.reports.size(), c.reports);
    std::map<std::string, long long> totals;
    for (std::size_t i = 0; i < run.reports.size(); i++) {
        // Numbers must run from 1 without a gap, so a lost or reordered datagram shows here as
        // well as in the count.
        EXPECT_EQ(run.reports[i].seq_no, i + 1);
        add_report_totals(run.reports[i], totals);
    }
    // operator[] adds a zero for a missing key, so files without counted frames compare equal to
    // 0.
    EXPECT_EQ(totals["eth 0x0806"], c.arp_bytes);
    if (c.status == 0) {
        EXPECT_NE(res.out.find("probe started."), std::string::npos) << res.out;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<hostile_case> &tc) { return std::string(tc.param.name); });

} // namespace
