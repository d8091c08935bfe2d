// Node store: counting takes nothing from the heap; only a pool's growth step does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>

#include "node_internal.h"
#include "report_wire.h"

// Every allocation of this program is counted.
static unsigned long heap_allocations;

// malloc may return null for a size of zero without having failed, so a request for 0 bytes asks
// for 1 instead of ending in bad_alloc. The count rises before the attempt, so a failed request
// counts too.
void *operator new(std::size_t n)
{
    heap_allocations++;
    if (void *p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    heap_allocations++;
    return std::malloc(n != 0 ? n : 1);
}
// The array forms go through the scalar ones, so a request is counted once.
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

struct pools {
    t_node *roots[4];
    static constexpr std::int32_t types[4] = {TYPE_TCP, TYPE_UDP, TYPE_HOST, TYPE_HOSTV6};
    pools()
    {
        node_init();
        for (int i = 0; i < 4; i++)
            roots[i] = node_createroot(types[i]);
    }
    ~pools()
    {
        node_cleanup();
        for (t_node *r : roots)
            node_destroyroot(r);
        kep_max_nodes = 1000;
    }
    // A counting pair in a random tree: keys from a space far larger than the
    // pools (evictions, walks, long buckets), sweeps now and then, sizes of
    // frames on a busy link.
    void count(std::mt19937 &g, std::uint32_t step)
    {
        // One draw feeds the whole step: bits 0 and 1 choose the tree, bit 6 the source of the
        // key, and the top twelve bits the size. Top bits of 1500 give 60 + 1500 % 1455 = 105
        // bytes; the range is 60 to 1514.
        const std::uint32_t r = static_cast<std::uint32_t>(g());
        const int t = static_cast<int>(r & 3);
        std::uint32_t key[4] = {(r & 0x40) ? step : (r >> 8) % 20000, 0, 0, 0};
        // The number must reach the last word before the first word is overwritten.
        if (types[t] == TYPE_HOSTV6)
            key[3] = key[0], key[0] = 0x20010db8;
        node_addsize(node_findnode(roots[t], types[t], key), 60 + static_cast<std::int32_t>(r >> 20) % 1455);
    }
};

TEST(NodeStoreHeap, CountingAtTheBoundAllocatesNothing)
{
    kep_max_nodes = 100; // no growth: the pools stay at their first 100 records
    pools p;
    std::mt19937 g(3);
    // This warm-up fills the pools, so that what they allocate on the way falls before the
    // baseline is read.
    for (std::uint32_t i = 0; i < 20000; i++)
        p.count(g, i);
    const unsigned long before = heap_allocations;
    for (std::uint32_t i = 0; i < 400000; i++) {
        p.count(g, i);
        // True at 3999, 7999 and so on, 100 times in all; both rankings are then walked from the
        // biggest record down before the interval ends.
        if (i % 4000 == 3999) {
            for (std::int32_t table : {0, 128})
                for (t_node *np = node_getbiggest(table); np != nullptr; np = node_getnext(np)) {
                }
            node_bumptime();
        }
    }
    EXPECT_EQ(heap_allocations - before, 0u);
    EXPECT_EQ(nodes_allocated[0], 100);
    EXPECT_EQ(nodes_allocated[1], 100);
}

TEST(NodeStoreHeap, OnlyGrowthStepsAllocate)
{
    pools p;
    std::mt19937 g(4);
    int steps = 0;
    for (std::uint32_t i = 0; i < 300000; i++) {
        // Both values are read afresh for each count, so allocations by the assertion below never
        // reach the next comparison.
        const std::int32_t had = nodes_allocated[0] + nodes_allocated[1];
        const unsigned long before = heap_allocations;
        p.count(g, i);
        if (heap_allocations != before) {
            ASSERT_GT(nodes_allocated[0] + nodes_allocated[1], had) << "an allocation without a growth step";
            steps++;
        }
    }
    // Without this, a run in which no count allocated would pass with nothing tested.
    EXPECT_GT(steps, 0) << "the pools never grew";
    EXPECT_GE(nodes_allocated[0], kep_max_nodes);
}

} // namespace
