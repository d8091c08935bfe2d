// spill_rate: the spill thread alone, moving a full memory queue of simulated reports to a spool on disk, timed.
//
// What it measures is the most the spill can take off the receiver while the
// engine is away or behind: rows and bytes a second into the spool, and how
// the time splits between the thread's own work and the disk's flush.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loadgen_report.h"
#include "store/queue.h"
#include "store/spill.h"
#include "store/spool.h"
#include "store/writer.h"
#include "rp_datagram.h"
#include "rp_seq.h"

namespace {

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fputs("usage: spill_rate DIR [reports (default 400000)] [probes (default 10000)]\n"
                   "  DIR is made afresh and removed afterwards; put it on the disk to measure\n",
                   stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const std::uint64_t reports = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400000;
    const std::uint32_t nprobes = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 10000;
    if (reports == 0 || nprobes == 0)
        return 1;
    std::filesystem::remove_all(dir);

    // The reports probe_loadgen sends, made into items as the receiver makes them.
    std::vector<probe_state> probes(nprobes);
    std::vector<rp_seq> seqs(nprobes);
    for (std::uint32_t i = 0; i < nprobes; i++)
        probes[i].localnet = 0xc0a80000u | (i & 0xffff);
    const keyspace ks(5000);
    std::mt19937_64 g(1);
    std::uint8_t buf[REPORT_MAX_LEN];
    std::vector<pc_item> items;
    items.reserve(reports);
    std::uint64_t rows = 0;
    for (std::uint64_t k = 0; k < reports; k++) {
        const std::uint32_t i = static_cast<std::uint32_t>(k % nprobes);
        lg_advance(probes[i], g);
        const std::size_t len = lg_build(buf, probes[i], static_cast<std::uint32_t>(1700000000 + k / nprobes), ks, g);
        pc_item it{};
        if (rp_check_datagram(buf, len, &it.r.rep).verdict != RP_OK)
            return 1;
        it.r.addr = rp_ip_v4(0x7f000001u);
        it.r.port = static_cast<std::uint16_t>(20000 + i);
        it.r.event = rp_seq_take(&seqs[i], it.r.rep);
        it.r.span = 1;
        rows += pc_item_rows(it);
        items.push_back(it);
    }

    // A queue that holds them all, and the spill thread as the collector
    // starts it while the engine is away: everything goes to disk.
    pc_queue q(static_cast<std::size_t>(reports) * PC_ITEM_CHARGE);
    pc_spool spool(dir, 1ull << 40);
    std::string err;
    if (!spool.open(&err)) {
        std::fprintf(stderr, "spill_rate: %s\n", err.c_str());
        return 1;
    }
    q.push(items);
    pc_spill spill(q, spool, static_cast<std::size_t>(reports) * PC_ITEM_CHARGE, PC_BATCH_ROWS,
                   [] { return true; });
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    spill.start();
    while (spool.stats().rows < rows)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpu_seconds();
    spill.finish();  // and the last flush to the disk
    const auto t2 = std::chrono::steady_clock::now();
    const pc_spool_stats st = spool.stats();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double flush = std::chrono::duration<double>(t2 - t1).count();
    std::printf("spill_rate: %llu reports, %llu rows, %llu bytes in the spool (%.1f a row)\n",
                static_cast<unsigned long long>(reports), static_cast<unsigned long long>(rows),
                static_cast<unsigned long long>(st.bytes), static_cast<double>(st.bytes) / static_cast<double>(rows));
    std::printf("spill_rate: %.3f s: %.0f rows a second, %.1f MB a second, %.0f reports a second; "
                "%.0f%% of a core busy; the last flush %.3f s\n",
                s, static_cast<double>(rows) / s, static_cast<double>(st.bytes) / s / 1e6,
                static_cast<double>(reports) / s, 100 * (cpu1 - cpu0) / s, flush);
    std::filesystem::remove_all(dir);
    return 0;
}
