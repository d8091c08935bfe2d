// A long simulated run: hundreds of thousands of report intervals through "probe -read".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "pcapwrite.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

// Resident and peak resident memory of a running process, in KiB.
struct mem_use {
    long rss = -1;
    long hwm = -1;
};

mem_use memory_of(pid_t pid)
{
    mem_use m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        long kb = 0;
        f >> key >> kb;
        if (key == "VmRSS:")
            m.rss = kb;
        else if (key == "VmHWM:")
            m.hwm = kb;
    }
    return m;
}

// One UDP frame per millisecond of capture time between random hosts and
// ports, so that both tables run full, evict, grow to their bound, and are
// aged and trimmed at every 300th interval.
std::string make_trace(const std::string &name, int frames)
{
    std::vector<pcap_record> recs;
    recs.reserve(static_cast<std::size_t>(frames));
    std::mt19937 gen(42);
    auto rnd = [&gen] { return static_cast<std::uint32_t>(gen()); };
    for (int i = 0; i < frames; i++) {
        // A small set of busy hosts and a large set of one-off ones.
        std::uint32_t src = (i % 4 == 0) ? 0x0a000000u | (rnd() % 16) : 0x0a000000u | (rnd() & 0xffffff);
        std::uint32_t dst = 0xc0000200u | (rnd() % 64);
        auto sport = static_cast<std::uint16_t>(rnd());
        auto dport = static_cast<std::uint16_t>(i % 3 == 0 ? 53 : rnd());
        char s_txt[16], d_txt[16];
        std::snprintf(s_txt, sizeof s_txt, "%u.%u.%u.%u", src >> 24, (src >> 16) & 255, (src >> 8) & 255, src & 255);
        std::snprintf(d_txt, sizeof d_txt, "%u.%u.%u.%u", dst >> 24, (dst >> 16) & 255, (dst >> 8) & 255, dst & 255);
        pcap_record r;
        r.bytes = ether(0x0800, ipv4(17, s_txt, d_txt, udp(sport, dport, 8)));
        r.len = 60 + (rnd() % 1400);
        r.sec = 1000 + i / 1000;
        r.usec = (i % 1000) * 1000;
        recs.push_back(std::move(r));
    }
    std::string path = temp_file(name);
    EXPECT_TRUE(write_pcap(path, 1, recs, 88));
    return path;
}

TEST(LongRun, HundredsOfThousandsOfIntervalsWithoutLossOrGrowth)
{
    constexpr int frames = 300000;
    const std::string path = make_trace("long.pcap", frames);

    udp_receiver rx;
    ASSERT_TRUE(udp_open(rx));
    bg_process p;
    ASSERT_TRUE(start_program(p, {PROBE_BIN, "-read", path, "-interval", "1", "-interface", "lo", "-port",
                                  std::to_string(rx.port), "127.0.0.1"}));

    // Read as fast as the probe sends, into one buffer, and note memory
    // early in the run (after the pools have reached their bound) and late.
    std::vector<std::uint8_t> buf(4096);
    std::uint32_t expect_seq = 1;
    long received = 0, gaps = 0, bad = 0;
    mem_use early, late;
    int idle_polls = 0;
    while (idle_polls < 20) {
        struct pollfd pfd = {rx.fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            pump_output(p, 0);
            if (p.ended)
                idle_polls++;
            continue;
        }
        ssize_t n = recv(rx.fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            continue;
        report r;
        std::string why;
        std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
        if (!parse_report(d, &r, &why)) {
            bad++;
            continue;
        }
        if (r.seq_no != expect_seq)
            gaps++;
        expect_seq = r.seq_no + 1;
        received++;
        if (received == frames / 5)
            early = memory_of(p.pid);
        if (received == frames - frames / 20)
            late = memory_of(p.pid);
        if ((received & 1023) == 0)
            pump_output(p, 0);
    }
    ASSERT_TRUE(wait_program(p, 10000));
    EXPECT_EQ(p.result.status, 0) << p.result.err;
    EXPECT_EQ(p.result.err, "");
    EXPECT_EQ(bad, 0);
    // One report per frame, and the last one at the end of the file.
    EXPECT_EQ(expect_seq - 1, static_cast<std::uint32_t>(frames + 1));
    EXPECT_EQ(gaps, 0) << "reports lost on the way (receiver too slow?)";
    EXPECT_EQ(received, frames + 1);
    ASSERT_GT(early.rss, 0);
    ASSERT_GT(late.rss, 0);
    // The pools are bounded: nothing grows between a fifth and the end of the run.
    EXPECT_LE(late.hwm, early.hwm + 512) << "peak resident memory grew from " << early.hwm << " KiB to " << late.hwm
                                         << " KiB";
    std::printf("long run: %ld reports; VmHWM %ld KiB after a fifth, %ld KiB near the end\n", received, early.hwm,
                late.hwm);
}

} // namespace
