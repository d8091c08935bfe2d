// Reports of a live probe as a test reads them: with arrival times, and summed per key.
#include "live.h"

#include <gtest/gtest.h>

// Turns received datagrams into reports and sums them by key. collect gathers datagrams until its
// time is up and hands them to parse_all, which keeps each one's arrival time and ttl beside the
// parsed report; totals_of then adds the reports into one map.
std::vector<timed_report> parse_all(const std::vector<udp_datagram> &ds)
{
    std::vector<timed_report> v;
    for (const udp_datagram &d : ds) {
        timed_report t;
        std::string why;
        // EXPECT_TRUE does not stop the loop, so a malformed datagram still adds an entry.
        EXPECT_TRUE(parse_report(d.bytes, &t.r, &why)) << why;
        t.when = d.when;
        t.ttl = d.ttl;
        v.push_back(t);
    }
    return v;
}

std::vector<timed_report> collect(udp_receiver &rx, std::chrono::milliseconds for_how_long)
{
    std::vector<udp_datagram> ds;
    auto end = std::chrono::steady_clock::now() + for_how_long;
    udp_datagram d;
    while (std::chrono::steady_clock::now() < end)
        if (udp_recv(rx, d, 10))
            ds.push_back(d);
    return parse_all(ds);
}

std::map<std::string, long long> totals_of(const std::vector<timed_report> &v)
{
    std::map<std::string, long long> t;
    for (const timed_report &r : v)
        add_report_totals(r.r, t);
    return t;
}

frame udp_frame(const char *src, const char *dst, std::uint16_t sp, std::uint16_t dp, std::size_t payload)
{
    return ether(0x0800, ipv4(17, src, dst, udp(sp, dp, payload)));
}
