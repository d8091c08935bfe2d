// Node store: cost of one counting pair and of a report walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "node_internal.h"
#include "report_wire.h"

namespace {

struct store {
    t_node *root;
    store()
    {
        node_init();
        root = node_createroot(TYPE_TCP);
    }
    ~store()
    {
        node_cleanup();
        node_destroyroot(root);
    }
    void count(std::uint32_t k0, std::int32_t len)
    {
        const std::uint32_t key[4] = {k0, 0, 0, 0};
        node_addsize(node_findnode(root, TYPE_TCP, key), len);
    }
};

// Lengths as on a real link; the interval ends every 20000 pairs (a busy
// second), so counts do not pile up into one giant bucket.
void run_pairs(benchmark::State &state, const std::vector<std::uint32_t> &keys)
{
    store s;
    std::vector<std::int32_t> lens;
    std::mt19937 gen(9);
    for (int i = 0; i < 4096; i++)
        lens.push_back(i % 3 == 0 ? 1514 : 60 + static_cast<std::int32_t>(gen() % 1455));
    for (std::uint32_t k : keys) // warm: every key has its record
        s.count(k, 60);
    std::size_t i = 0, n = 0;
    for (auto _ : state) {
        s.count(keys[i], lens[n & 4095]);
        if (++i == keys.size())
            i = 0;
        if (++n % 20000 == 0)
            node_bumptime();
    }
    state.counters["nodes"] = nodes_allocated[0];
}

void BM_pair_hot16(benchmark::State &state)
{
    std::vector<std::uint32_t> keys;
    std::mt19937 gen(1);
    for (int i = 0; i < 4096; i++)
        keys.push_back(static_cast<std::uint32_t>(gen() % 16) * 1000);
    run_pairs(state, keys);
}

// The protocol table holds at most 1000 records, its roots included, so
// 1000 keys no longer fit and every lookup evicts; 900 keys fit.
void BM_pair_random(benchmark::State &state)
{
    std::vector<std::uint32_t> ids;
    std::mt19937 gen(2);
    for (int i = 0; i < state.range(0); i++)
        ids.push_back(static_cast<std::uint32_t>(gen()));
    std::vector<std::uint32_t> keys;
    for (int i = 0; i < 65536; i++)
        keys.push_back(ids[gen() % ids.size()]);
    run_pairs(state, keys);
}

// Keys inserted in rising order make the unbalanced tree a list.
void BM_pair_sequential(benchmark::State &state)
{
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(state.range(0)); k++)
        keys.push_back(k);
    run_pairs(state, keys);
}

// One report: the ten biggest of each table, then the interval ends, then
// the next interval's 1000 keys are counted again.
void BM_report_walk(benchmark::State &state)
{
    store s;
    std::vector<std::uint32_t> keys;
    std::mt19937 gen(3);
    for (int i = 0; i < 900; i++)
        keys.push_back(static_cast<std::uint32_t>(gen()));
    for (std::uint32_t k : keys)
        s.count(k, 60);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint32_t k : keys)
            s.count(k, static_cast<std::int32_t>(k % 1500));
        state.ResumeTiming();
        int n = 0;
        for (t_node *np = node_getbiggest(0); np != nullptr && n < 10; np = node_getnext(np))
            n++;
        for (t_node *np = node_getbiggest(128); np != nullptr && n < 20; np = node_getnext(np))
            n++;
        benchmark::DoNotOptimize(n);
        node_bumptime();
        // The walk after the interval end resets every stale record.
        benchmark::DoNotOptimize(node_getbiggest(0));
    }
}

// Walking a whole ranking of 900 current records, biggest first.
void BM_full_walk(benchmark::State &state)
{
    store s;
    std::mt19937 gen(4);
    for (int i = 0; i < 900; i++)
        s.count(static_cast<std::uint32_t>(gen()), static_cast<std::int32_t>(gen() % 100000));
    for (auto _ : state) {
        int n = 0;
        for (t_node *np = node_getbiggest(0); np != nullptr; np = node_getnext(np))
            n++;
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_pair_hot16);
BENCHMARK(BM_pair_random)->Arg(900)->Arg(1000);
BENCHMARK(BM_pair_sequential)->Arg(900)->Arg(1000);
BENCHMARK(BM_report_walk);
BENCHMARK(BM_full_walk);

} // namespace

BENCHMARK_MAIN();
