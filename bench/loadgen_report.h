// The simulated probes' reports, shared by probe_loadgen and batch_dump so that both make the same bytes from a seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "bytes.h"
#include "report_wire.h"

// Ranks 0..n-1 drawn with P(k) ~ 1/(k+1)^s, from the cumulative table.
class zipf {
public:
    // Two passes: running sums of the weights, then division by the total. For n = 2 and s = 1 the
    // sums 1 and 1.5 become 0.667 and 1, and the last entry is exactly 1.
    zipf(std::uint32_t n, double s) : cdf_(n)
    {
        double sum = 0;
        for (std::uint32_t k = 0; k < n; k++)
            cdf_[k] = sum += 1.0 / std::pow(k + 1.0, s);
        for (double &c : cdf_)
            c /= sum;
    }
    std::uint32_t draw(std::mt19937_64 &g) const
    {
        const double u = std::uniform_real_distribution<double>(0, 1)(g);
        // Finds the first entry not below u: in the two-rank table above, 0.5 gives rank 0 and 0.8
        // gives rank 1.
        return static_cast<std::uint32_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    }

private:
    std::vector<double> cdf_;
};

// localnet has no default of its own, so the creator must set it before lg_build writes it out.
struct probe_state {
    std::uint32_t seq = 0;
    std::uint32_t recv = 0;
    std::uint32_t drop = 0;
    std::uint32_t localnet;
};

struct lg_rec {
    std::uint32_t type, size, id[4];
};

// Holds the finished tables, so that building a report costs two binary searches' worth of
// setup-free draws instead of recomputing the weights.
struct keyspace {
    zipf ports, hosts;
    explicit keyspace(std::uint32_t n) : ports(n, 1.1), hosts(n, 1.0) {}
};

// One interval's records as a probe would send them: each table biggest first, at most ten.
// usec: the time stamp's microseconds, or -1 for drawn ones (the draw is made
// either way, so that the rest of what g gives stays the same).
inline std::size_t lg_build(std::uint8_t *out, const probe_state &p, std::uint32_t ts, const keyspace &ks,
                            std::mt19937_64 &g, std::int64_t usec = -1)
{
    std::vector<lg_rec> proto;
    std::vector<lg_rec> host;
    const std::uint32_t scale = 1000 + static_cast<std::uint32_t>(g() % 200000);
    proto.push_back({TYPE_ETH, scale, {0x0800, 0, 0, 0}});
    if (g() % 4 == 0)
        proto.push_back({TYPE_ETH, scale / 5, {0x86dd, 0, 0, 0}});
    proto.push_back({TYPE_IP, scale * 4 / 5, {6, 0, 0, 0}});
    proto.push_back({TYPE_IP, scale / 6, {17, 0, 0, 0}});
    while (proto.size() < 10) {
        const std::uint32_t k = ks.ports.draw(g);
        const std::uint32_t port = k < 1024 ? k + 1 : 1024 + (k * 2654435761u) % 64000;
        const std::uint32_t type = g() % 4 == 0 ? TYPE_UDP : TYPE_TCP;
        proto.push_back({type, 40 + scale / (2 + k), {port, 0, 0, 0}});
    }
    while (host.size() < 10) {
        const std::uint32_t k = ks.hosts.draw(g);
        if (k % 4 == 3)
            host.push_back({TYPE_HOSTV6, 60 + scale / (2 + k), {0x20010db8, 0, k >> 16, k & 0xffff}});
        else
            host.push_back({TYPE_HOST, 60 + scale / (2 + k), {0x0a000000u | k, 0, 0, 0}});
    }
    auto bigger = [](const lg_rec &a, const lg_rec &b) { return a.size > b.size; };
    std::stable_sort(proto.begin(), proto.end(), bigger);
    std::stable_sort(host.begin(), host.end(), bigger);

    put_be16(out + HDR_MAGIC, REPORT_MAGIC);
    put_be16(out + HDR_VERSION, REPORT_VERSION);
    put_be32(out + HDR_LOCALNET, p.localnet);
    put_be32(out + HDR_RECV_PKTS, p.recv);
    put_be32(out + HDR_DROP_PKTS, p.drop);
    put_be32(out + HDR_SEQ_NO, p.seq);
    put_be32(out + HDR_NRECORDS, static_cast<std::uint32_t>(proto.size() + host.size()));
    put_be32(out + HDR_TS_SEC, ts);
    const std::uint64_t drawn = g() % 1000000;
    put_be32(out + HDR_TS_USEC, static_cast<std::uint32_t>(usec >= 0 ? static_cast<std::uint64_t>(usec) : drawn));
    std::size_t pos = REPORT_HDR_LEN;
    for (const std::vector<lg_rec> *table : {&proto, &host}) {
        for (const lg_rec &r : *table) {
            put_be32(out + pos + REC_TYPE, r.type);
            put_be32(out + pos + REC_SIZE, r.size);
            const std::size_t words = report_rec_len(r.type) == REPORT_REC_V6_LEN ? 4 : 1;
            for (std::size_t w = 0; w < words; w++)
                put_be32(out + pos + REC_ID + 4 * w, r.id[w]);
            pos += report_rec_len(r.type);
        }
    }
    return pos;
}

// The capture counters of a probe's next report: they grow as a link's would.
inline void lg_advance(probe_state &p, std::mt19937_64 &g)
{
    // Call it before lg_build, so that the first report of a fresh probe carries number 1.
    p.seq++;
    p.recv += 100 + static_cast<std::uint32_t>(g() % 5000);
    // About one report in fifty adds 0 to 9 drops.
    if (g() % 50 == 0)
        p.drop += static_cast<std::uint32_t>(g() % 10);
}
