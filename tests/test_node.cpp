// Node store: buckets, ranking, lazy reset, ageing, eviction, growth, trimming.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "account.h"
#include "node_internal.h"

namespace {

struct counted {
    std::int32_t type;
    std::uint32_t k0;
    std::int32_t size;
    bool operator==(const counted &) const = default;
};

std::ostream &operator<<(std::ostream &os, const counted &c)
{
    return os << "{type " << c.type << ", key " << c.k0 << ", size " << c.size << "}";
}

// The ranking of one table as the report walk sees it.
std::vector<counted> walk(std::int32_t table_type)
{
    std::vector<counted> out;
    for (t_node *np = node_getbiggest(table_type); np != nullptr; np = node_getnext(np))
        out.push_back({np->t_type, np->t_id[0], np->t_size});
    return out;
}

t_node *find(t_node *root, std::int32_t type, std::uint32_t k0)
{
    const std::uint32_t key[4] = {k0, 0, 0, 0};
    return node_findnode(root, type, key);
}

t_node *count(t_node *root, std::int32_t type, std::uint32_t k0, std::int32_t len)
{
    t_node *np = find(root, type, k0);
    node_addsize(np, len);
    return np;
}

// Index of the bucket whose list holds np, or -1.
int bucket_of(const t_node *np)
{
    int tab = NODE2TAB(np->t_type);
    for (int j = 0; j < NBUCKETS; j++) {
        const t_node *h = &size_tab[tab][j];
        for (const t_node *p = h->t_bigger; p != h; p = p->t_bigger)
            if (p == np)
                return j;
    }
    return -1;
}

// Walks a whole tree in order: parent links must match, and keys must rise
// strictly, but for the all-ones key, which stands right before the root's
// equal sentinel. Returns the number of records below the root.
int check_tree(const t_node *root)
{
    std::vector<const t_node *> stack;
    const t_node *cur = root, *prev = nullptr;
    int n = 0;
    while (cur != nullptr || !stack.empty()) {
        while (cur != nullptr) {
            if (cur->t_left != nullptr && cur->t_left->t_parent != cur)
                ADD_FAILURE() << "left child's parent link is wrong";
            if (cur->t_right != nullptr && cur->t_right->t_parent != cur)
                ADD_FAILURE() << "right child's parent link is wrong";
            stack.push_back(cur);
            cur = cur->t_left;
        }
        cur = stack.back();
        stack.pop_back();
        if (prev != nullptr) {
            int c = node_comp_id(prev->t_id, cur->t_id);
            if (!(c < 0 || (c == 0 && cur == root)))
                ADD_FAILURE() << "keys out of order: " << prev->t_id[0] << " before " << cur->t_id[0];
        }
        if (cur != root)
            n++;
        prev = cur;
        cur = cur->t_right;
    }
    return n;
}

struct NodeStore : ::testing::Test {
    std::vector<t_node *> roots;

    void SetUp() override { node_init(); }
    void TearDown() override
    {
        node_cleanup();
        for (t_node *r : roots)
            node_destroyroot(r);
        EXPECT_EQ(nodes_allocated[0], 0);
        EXPECT_EQ(nodes_allocated[1], 0);
        kep_max_nodes = 1000;
    }
    t_node *root(std::int32_t type)
    {
        t_node *r = node_createroot(type);
        roots.push_back(r);
        return r;
    }
    // Fills the protocol table's free list with counted keys 1..n, sizes 1..n.
    void fill_table0(t_node *r, int n)
    {
        for (int k = 1; k <= n; k++)
            count(r, TYPE_TCP, static_cast<std::uint32_t>(k), k);
    }
};

TEST_F(NodeStore, UnlinkedRecordsArePoisonedInTheSanitizerBuild)
{
    // A record taken off its bucket list keeps no usable neighbour in the
    // sanitizer build, so that a stale use faults there at once.
    t_node *np = b_getfree(0); // the first record of the free list
    ASSERT_NE(np, nullptr);
    b_remq(np);
    const auto bigger = reinterpret_cast<std::uintptr_t>(np->t_bigger);
    const auto smaller = reinterpret_cast<std::uintptr_t>(np->t_smaller);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(bigger, 0xdeadbeefu);
    EXPECT_EQ(smaller, 0xdeadbeefu);
#else
    EXPECT_NE(bigger, 0xdeadbeefu);
    EXPECT_NE(smaller, 0xdeadbeefu);
#endif
    b_insq(&size_tab[0][0], np);
    EXPECT_EQ(b_countfree(0), 100);
}

TEST_F(NodeStore, StartsWithHundredFreeRecordsPerTable)
{
    EXPECT_EQ(nodes_allocated[0], 100);
    EXPECT_EQ(nodes_allocated[1], 100);
    EXPECT_EQ(b_countfree(0), 100);
    EXPECT_EQ(b_countfree(1), 100);
    EXPECT_EQ(node_getbiggest(0), nullptr);
    EXPECT_EQ(node_getbiggest(128), nullptr);
    root(TYPE_TCP);
    root(TYPE_HOST);
    EXPECT_EQ(b_countfree(0), 99);
    EXPECT_EQ(b_countfree(1), 99);
}

TEST_F(NodeStore, SizeSelectsBucket)
{
    struct {
        std::int32_t size;
        int bucket;
    } cases[] = {{1, 1},       {2, 2},         {3, 2},         {4, 3},       {7, 3},
                 {8, 4},       {1500, 11},     {65535, 16},    {65536, 17},  {1 << 30, 31},
                 {INT32_MAX, 31}, {(1 << 30) - 1, 30}};
    t_node *r = root(TYPE_TCP);
    std::uint32_t k = 0;
    for (auto &c : cases) {
        t_node *np = count(r, TYPE_TCP, ++k, c.size);
        EXPECT_EQ(np->t_size, c.size);
        EXPECT_EQ(bucket_of(np), c.bucket) << "size " << c.size;
    }
}

TEST_F(NodeStore, RankingBiggestFirstAndLastCountedFirstAmongEquals)
{
    t_node *r = root(TYPE_TCP);
    count(r, TYPE_TCP, 1, 300);
    count(r, TYPE_TCP, 2, 500);
    count(r, TYPE_TCP, 3, 300);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_TCP, 2, 500}, {TYPE_TCP, 3, 300}, {TYPE_TCP, 1, 300}}));

    // Counting again moves a record to the top of its equals.
    count(r, TYPE_TCP, 1, 0);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_TCP, 2, 500}, {TYPE_TCP, 1, 300}, {TYPE_TCP, 3, 300}}));
    EXPECT_EQ(node_getbiggest(128), nullptr);
}

TEST_F(NodeStore, SameKeyTwiceInOneIntervalSums)
{
    t_node *r = root(TYPE_UDP);
    t_node *a = count(r, TYPE_UDP, 53, 100);
    t_node *b = count(r, TYPE_UDP, 53, 60);
    EXPECT_EQ(a, b);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_UDP, 53, 160}}));
}

TEST_F(NodeStore, StaleCountRestartsFromZero)
{
    t_node *r = root(TYPE_TCP);
    count(r, TYPE_TCP, 7, 1000);
    node_bumptime();
    t_node *np = find(r, TYPE_TCP, 7);
    EXPECT_EQ(node_addsize(np, 5), 5);
}

TEST_F(NodeStore, WalkAfterIntervalEndResetsStaleRecordsIntoFreeList)
{
    t_node *r = root(TYPE_TCP);
    for (std::uint32_t k = 1; k <= 10; k++)
        count(r, TYPE_TCP, k, static_cast<std::int32_t>(k * 10));
    EXPECT_EQ(b_countfree(0), 89);
    node_bumptime();
    EXPECT_EQ(node_getbiggest(0), nullptr);
    EXPECT_EQ(b_countfree(0), 99);
    for (int j = 1; j < NBUCKETS; j++)
        EXPECT_EQ(size_tab[0][j].t_bigger, &size_tab[0][j]) << "bucket " << j;
    // A reset record is still in its tree and comes back by its key.
    EXPECT_EQ(count(r, TYPE_TCP, 10, 1)->t_size, 1);
}

TEST_F(NodeStore, ZeroBytesOnStaleRecordLeavesItFreeAtHighEnd)
{
    t_node *r = root(TYPE_TCP);
    t_node *np = count(r, TYPE_TCP, 9, 40);
    node_bumptime();
    EXPECT_EQ(node_addsize(find(r, TYPE_TCP, 9), 0), 0);
    EXPECT_EQ(size_tab[0][0].t_smaller, np);
    EXPECT_EQ(node_getbiggest(0), nullptr);
}

TEST_F(NodeStore, IdleRecordAgesOutOnlyAfterTwentyIntervals)
{
    t_node *r = root(TYPE_TCP);
    t_node *np = count(r, TYPE_TCP, 1, 100);
    for (int i = 0; i < 20; i++)
        node_bumptime();
    // Idle for 20 intervals: stale but kept in its bucket.
    b_collectgarbage(0);
    EXPECT_EQ(bucket_of(np), 7);
    EXPECT_EQ(np->t_size, 100);
    node_bumptime();
    EXPECT_EQ(b_collectgarbage(0), 1);
    EXPECT_EQ(bucket_of(np), 0);
    EXPECT_EQ(np->t_size, 0);
}

TEST_F(NodeStore, CollectWithoutIdleRecordsEvictsOnlyWhenNothingIsFree)
{
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 50);
    EXPECT_EQ(b_collectgarbage(0), 1);
    EXPECT_EQ(b_countfree(0), 49) << "a non-empty free list is left alone";
    fill_table0(r, 99);
    ASSERT_EQ(b_countfree(0), 0);
    EXPECT_EQ(b_collectgarbage(0), 1);
    ASSERT_EQ(b_countfree(0), 1);
    EXPECT_EQ(size_tab[0][0].t_bigger->t_id[0], 1u) << "the smallest record is evicted";
}

TEST_F(NodeStore, NewKeyEvictsSmallestWhenNothingFreeOrIdle)
{
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 99);
    ASSERT_EQ(b_countfree(0), 0);
    t_node *smallest = find(r, TYPE_TCP, 1);
    node_addsize(smallest, 0); // keep the counting pair; key 1 stays at size 1
    t_node *np = count(r, TYPE_TCP, 1000, 5000);
    EXPECT_EQ(np, smallest) << "the smallest record is reused for the new key";
    auto ranking = walk(0);
    ASSERT_EQ(ranking.size(), 99u);
    EXPECT_EQ(ranking.front(), (counted{TYPE_TCP, 1000, 5000}));
    EXPECT_EQ(ranking.back(), (counted{TYPE_TCP, 2, 2})) << "key 1's count is lost";
    EXPECT_EQ(nodes_allocated[0], 100);
}

TEST_F(NodeStore, EvictedRecordHoldingTheLookedUpKeyStartsAgainFromZero)
{
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 99);
    ASSERT_EQ(b_countfree(0), 0);
    // Key 1 is the smallest; looking it up evicts it and creates it anew.
    t_node *np = find(r, TYPE_TCP, 1);
    EXPECT_EQ(np->t_id[0], 1u);
    EXPECT_EQ(node_addsize(np, 10), 10);
    EXPECT_EQ(walk(0).size(), 99u);
}

TEST_F(NodeStore, CreatedButUncountedRecordIsReusedByNextLookup)
{
    t_node *r = root(TYPE_TCP);
    t_node *a = find(r, TYPE_TCP, 5);
    EXPECT_EQ(a->t_size, 0);
    EXPECT_EQ(size_tab[0][0].t_bigger, a) << "a new record is the free list's low end";
    t_node *b = count(r, TYPE_TCP, 6, 10);
    EXPECT_EQ(a, b);
    EXPECT_EQ(count(r, TYPE_TCP, 5, 3)->t_size, 3);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_TCP, 6, 10}, {TYPE_TCP, 5, 3}}));
}

// Every lookup of a new key with a full, busy table is a scarce refill.
static void scarce_lookups(t_node *r, int n, std::uint32_t &next_key)
{
    for (int i = 0; i < n; i++)
        count(r, TYPE_TCP, next_key++, 1 << 20);
}

TEST_F(NodeStore, PoolGrowsFromThirtyFirstScarceRefillInBatchesOfFifty)
{
    kep_max_nodes = 251;
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 99);
    std::uint32_t key = 1000;
    scarce_lookups(r, 30, key);
    EXPECT_EQ(too_few_nodes, 30);
    EXPECT_EQ(nodes_allocated[0], 100) << "thirty scarce refills add nothing";
    scarce_lookups(r, 1, key);
    EXPECT_EQ(nodes_allocated[0], 150);
    EXPECT_EQ(b_countfree(0), 50) << "the batch lies behind the record just freed";

    std::vector<std::int32_t> sizes;
    for (int step = 0; step < 10; step++) {
        scarce_lookups(r, 51, key);
        sizes.push_back(nodes_allocated[0]);
    }
    // 200, 250, then 300: the bound is tested before each batch, so the
    // table may end up to 49 records above it.
    EXPECT_EQ(sizes[0], 200);
    EXPECT_EQ(sizes[1], 250);
    EXPECT_EQ(sizes[2], 300);
    EXPECT_EQ(sizes.back(), 300);
    EXPECT_LE(nodes_allocated[0], kep_max_nodes + 49);
    EXPECT_EQ(nodes_allocated[1], 100) << "the host table did not grow";
}

TEST_F(NodeStore, DefaultBoundStopsGrowthAtThousand)
{
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 99);
    std::uint32_t key = 1000;
    scarce_lookups(r, 5000, key);
    EXPECT_EQ(nodes_allocated[0], 1000);
}

TEST_F(NodeStore, RefillFreeingSeveralRecordsResetsScarceCounter)
{
    t_node *r = root(TYPE_TCP);
    fill_table0(r, 99);
    std::uint32_t key = 1000;
    scarce_lookups(r, 10, key);
    EXPECT_EQ(too_few_nodes, 10);
    for (int i = 0; i < 21; i++)
        node_bumptime();
    scarce_lookups(r, 1, key); // the free list is empty; ageing frees all 99
    EXPECT_EQ(too_few_nodes, 0);
}

TEST_F(NodeStore, ScarceRefillsAreCountedOverBothTables)
{
    t_node *tcp = root(TYPE_TCP);
    t_node *host = root(TYPE_HOST);
    fill_table0(tcp, 99);
    for (std::uint32_t k = 1; k <= 99; k++)
        count(host, TYPE_HOST, k, static_cast<std::int32_t>(k));
    std::uint32_t key = 1000;
    scarce_lookups(tcp, 20, key);
    for (int i = 0; i < 10; i++)
        count(host, TYPE_HOST, 5000 + static_cast<std::uint32_t>(i), 1 << 20);
    EXPECT_EQ(too_few_nodes, 30);
    count(host, TYPE_HOST, 9999, 1 << 20);
    EXPECT_EQ(nodes_allocated[1], 150);
    EXPECT_EQ(nodes_allocated[0], 100);
}

TEST_F(NodeStore, TrimsFreeListToFiftyEveryThreeHundredIntervals)
{
    root(TYPE_TCP);
    root(TYPE_HOST);
    b_alloc_nodes(0, 51); // 150 free records in the protocol table
    b_alloc_nodes(1, 1);  // exactly 100 in the host table
    ASSERT_EQ(b_countfree(0), 150);
    ASSERT_EQ(b_countfree(1), 100);
    for (int i = 0; i < 299; i++)
        node_bumptime();
    EXPECT_EQ(b_countfree(0), 150) << "nothing happens before interval 300";
    node_bumptime();
    EXPECT_EQ(current_time, 300);
    EXPECT_EQ(b_countfree(0), 50);
    EXPECT_EQ(nodes_allocated[0], 51);
    EXPECT_EQ(b_countfree(1), 100) << "exactly 100 free records are kept";
    EXPECT_EQ(nodes_allocated[1], 101);

    b_alloc_nodes(0, 70);
    for (int i = 0; i < 300; i++)
        node_bumptime();
    EXPECT_EQ(current_time, 600);
    EXPECT_EQ(b_countfree(0), 50);
}

TEST_F(NodeStore, TrimAgesIdleRecordsFirst)
{
    t_node *r = root(TYPE_TCP);
    b_alloc_nodes(0, 100); // 199 free
    for (std::uint32_t k = 1; k <= 150; k++)
        count(r, TYPE_TCP, k, 10);
    for (int i = 0; i < 300; i++)
        node_bumptime();
    // The 150 records idle since interval 0 are aged into the free list,
    // which then holds 199 and is trimmed to 50.
    EXPECT_EQ(b_countfree(0), 50);
    EXPECT_EQ(nodes_allocated[0], 51);
    EXPECT_EQ(count(r, TYPE_TCP, 150, 1)->t_size, 1);
}

TEST_F(NodeStore, AllOnesKeyNeverReturnsTheRoot)
{
    const std::uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
    t_node *r = root(TYPE_HOSTV6);
    t_node *np = node_findnode(r, TYPE_HOSTV6, ones);
    EXPECT_NE(np, r);
    EXPECT_EQ(r->t_left, np);
    node_addsize(np, 7);
    EXPECT_EQ(node_findnode(r, TYPE_HOSTV6, ones), np);
    node_addsize(np, 1);
    EXPECT_EQ(np->t_size, 8);

    // With a left subtree already there, the key sorts above every key in it.
    t_node *r2 = root(TYPE_HOST);
    const std::uint32_t neg[4] = {0x80000000u, 0, 0, 0};
    node_addsize(node_findnode(r2, TYPE_HOST, neg), 1);
    t_node *q = node_findnode(r2, TYPE_HOST, ones);
    node_addsize(q, 2);
    EXPECT_NE(q, r2);
    EXPECT_EQ(q->t_parent, r2->t_left);
    EXPECT_EQ(r2->t_left->t_right, q);
    EXPECT_EQ(node_findnode(r2, TYPE_HOST, ones), q);
    node_addsize(q, 0);

    // Also when the record created last, right below the root, has just
    // left the tree again.
    t_node *r3 = root(TYPE_IPV6);
    find(r3, TYPE_IPV6, 5); // not counted: the next lookup takes it out again
    t_node *o = node_findnode(r3, TYPE_IPV6, ones);
    EXPECT_NE(o, r3);
    node_addsize(o, 1);
    EXPECT_EQ(check_tree(r3), 1);
}

TEST_F(NodeStore, KeysCompareAsSignedWords)
{
    const std::uint32_t a[4] = {1, 0, 0, 0}, b[4] = {0x80000000u, 0, 0, 0}, c[4] = {1, 0, 0, 1};
    EXPECT_EQ(node_comp_id(a, b), 1);
    EXPECT_EQ(node_comp_id(b, a), -1);
    EXPECT_EQ(node_comp_id(a, c), -1);
    EXPECT_EQ(node_comp_id(c, c), 0);
}

TEST_F(NodeStore, CountSaturatesAtInt32Max)
{
    t_node *r = root(TYPE_TCP);
    t_node *np = count(r, TYPE_TCP, 1, INT32_MAX - 10);
    EXPECT_EQ(node_addsize(find(r, TYPE_TCP, 1), 100), INT32_MAX);
    EXPECT_EQ(node_addsize(find(r, TYPE_TCP, 1), INT32_MAX), INT32_MAX);
    EXPECT_EQ(bucket_of(np), 31);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_TCP, 1, INT32_MAX}}));
}

TEST_F(NodeStore, RemovingRecordsKeepsTreeOrdered)
{
    // Removal of leaves, one-child and two-child records through reuse of
    // the free list: every key must still be found where it was counted.
    t_node *r = root(TYPE_TCP);
    const std::uint32_t keys[] = {50, 30, 70, 20, 40, 60, 80, 35, 45, 65};
    for (std::uint32_t k : keys)
        count(r, TYPE_TCP, k, static_cast<std::int32_t>(k));
    node_bumptime();
    walk(0); // all ten reset to the free list, still in the tree
    // New keys take the reset records one by one, removing them from the tree.
    for (std::uint32_t k = 100; k < 190; k++)
        count(r, TYPE_TCP, k, 1);
    for (std::uint32_t k = 100; k < 190; k++) {
        t_node *np = find(r, TYPE_TCP, k);
        EXPECT_EQ(np->t_size, 1) << k;
        node_addsize(np, 0);
    }
    std::vector<std::uint32_t> inorder;
    // In-order walk of the right subtree must be strictly increasing.
    std::vector<t_node *> st;
    t_node *cur = r->t_right;
    while (cur != nullptr || !st.empty()) {
        while (cur != nullptr) {
            st.push_back(cur);
            cur = cur->t_left;
        }
        cur = st.back();
        st.pop_back();
        if (cur->t_right != nullptr) {
            EXPECT_EQ(cur->t_right->t_parent, cur);
        }
        if (cur->t_left != nullptr) {
            EXPECT_EQ(cur->t_left->t_parent, cur);
        }
        inorder.push_back(cur->t_id[0]);
        cur = cur->t_right;
    }
    for (std::size_t i = 1; i < inorder.size(); i++)
        EXPECT_LT(inorder[i - 1], inorder[i]);
}

// Sequences of new keys around the record created last: a key outside the
// gap that record filled must not be hung below it, and a record that left
// its tree must not be built on.
TEST_F(NodeStore, NewKeysNextToTheLastOneKeepTheTreeOrdered)
{
    const std::vector<std::vector<std::uint32_t>> sequences = {
        {30, 10, 40},            // beyond the gap's upper bound
        {10, 30, 5},             // beyond its lower bound
        {10, 30, 20, 25, 22, 21}, // into ever smaller gaps
        {0x7ffffffeu, 0x7fffffffu, 0x80000000u, 0x80000001u}, // across the sign of the first word
        {0xfffffffdu, 0xfffffffeu, 0xffffffffu, 0}, // up to the root's sentinel word and past it
    };
    for (const auto &seq : sequences) {
        t_node *r = root(TYPE_UDP);
        for (std::uint32_t k : seq) {
            count(r, TYPE_UDP, k, 1);
            check_tree(r);
        }
        for (std::uint32_t k : seq)
            EXPECT_EQ(count(r, TYPE_UDP, k, 1)->t_size, 2) << "key " << k;
        EXPECT_EQ(check_tree(r), static_cast<int>(seq.size()));
    }
    // Rising and falling runs that meet.
    t_node *r = root(TYPE_TCP);
    for (std::uint32_t k = 100; k < 120; k++)
        count(r, TYPE_TCP, k, 1);
    for (std::uint32_t k = 145; k > 120; k--)
        count(r, TYPE_TCP, k, 1);
    for (std::uint32_t k = 99; k > 79; k--)
        count(r, TYPE_TCP, k, 1);
    ASSERT_GT(b_countfree(0), 0) << "all keys must fit";
    EXPECT_EQ(check_tree(r), 20 + 25 + 20);
}

TEST_F(NodeStore, RecordThatLeftItsTreeIsNotBuiltOn)
{
    t_node *r = root(TYPE_TCP);
    count(r, TYPE_TCP, 10, 1);
    t_node *uncounted = find(r, TYPE_TCP, 20); // taken out again by the next lookup
    node_addsize(find(r, TYPE_TCP, 21), 3);
    EXPECT_EQ(check_tree(r), 2);
    EXPECT_EQ(find(r, TYPE_TCP, 21), uncounted) << "the record was reused for the next key";
    node_addsize(uncounted, 0);
    EXPECT_EQ(count(r, TYPE_TCP, 22, 1)->t_parent, uncounted);
    EXPECT_EQ(check_tree(r), 3);
}

TEST_F(NodeStore, RemovingARootPrintsAndChangesNothing)
{
    t_node *r = root(TYPE_TCP);
    testing::internal::CaptureStdout();
    t_remtree(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t_remtree: try to remove root!\n");
}

TEST_F(NodeStore, WarmPoolCountsWithoutAllocating)
{
    t_node *r = root(TYPE_TCP);
    t_node *h = root(TYPE_HOST);
    for (std::uint32_t k = 0; k < 90; k++) {
        count(r, TYPE_TCP, k, 1);
        count(h, TYPE_HOST, k, 1);
    }
    const std::int32_t before[2] = {nodes_allocated[0], nodes_allocated[1]};
    std::mt19937 gen(7);
    auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
    for (int i = 0; i < 1000000; i++) {
        auto k = static_cast<std::uint32_t>(rng() % 90);
        count(r, TYPE_TCP, k, 64 + static_cast<std::int32_t>(k));
        count(h, TYPE_HOST, k, 1500);
        if (i % 10000 == 9999)
            node_bumptime();
    }
    EXPECT_EQ(nodes_allocated[0], before[0]);
    EXPECT_EQ(nodes_allocated[1], before[1]);
}

// Long random runs of counting pairs, report walks and interval ends.
// Where the keys fit the pool, every walk must equal the per-interval sums
// exactly, ranked by size and, among equals, by the last count.
struct RandomRun {
    std::uint32_t seed;
    std::uint32_t key_space; // distinct keys per tree
    int ops;
    bool exact;              // no eviction possible: compare exactly
    int sweep = 0;           // 0: random keys; 1: mostly rising runs; -1: mostly falling runs
};

void PrintTo(const RandomRun &r, std::ostream *os)
{
    *os << "seed " << r.seed << ", " << r.key_space << " keys, sweep " << r.sweep;
}


class NodeStoreRandom : public NodeStore, public ::testing::WithParamInterface<RandomRun> {};

TEST_P(NodeStoreRandom, MatchesPerIntervalSums)
{
    const RandomRun p = GetParam();
    const std::int32_t types[2][2] = {{TYPE_TCP, TYPE_UDP}, {TYPE_HOST, TYPE_HOSTV6}};
    t_node *rt[2][2];
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 2; k++)
            rt[t][k] = root(types[t][k]);

    struct ref_entry {
        std::int64_t size = 0;
        long last = 0;
    };
    std::map<std::pair<std::int32_t, std::uint32_t>, ref_entry> ref[2];
    std::mt19937 gen(p.seed);
    auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
    long stamp = 0;
    int walks = 0;
    std::uint32_t next[2][2] = {}; // where each tree's sweep has got to
    for (int i = 0; i < p.ops; i++) {
        unsigned op = rng() % 100;
        if (op < 90) {
            int t = static_cast<int>(rng() % 2), k = static_cast<int>(rng() % 2);
            // Sweeps use a window of keys that crosses from the biggest
            // positive first word to the negative ones.
            const std::uint32_t base = p.sweep != 0 ? 0x80000000u - p.key_space / 2 : 0;
            std::uint32_t key[4] = {base + rng() % p.key_space, 0, 0, 0};
            if (p.sweep != 0 && rng() % 8 != 0) {
                // Runs of neighbouring keys, as a scan sends them.
                next[t][k] += static_cast<std::uint32_t>(p.sweep);
                if (rng() % 64 == 0)
                    next[t][k] = rng();
                key[0] = base + next[t][k] % p.key_space;
            }
            if (types[t][k] == TYPE_HOSTV6)
                key[3] = key[0] * 2654435761u; // spread over the words
            auto len = static_cast<std::int32_t>(rng() % 1500);
            t_node *np = node_findnode(rt[t][k], types[t][k], key);
            ASSERT_EQ(np->t_type, types[t][k]);
            ASSERT_EQ(node_comp_id(np->t_id, key), 0);
            std::int32_t got = node_addsize(np, len);
            auto &e = ref[t][{types[t][k], key[0]}];
            e.size += len;
            e.last = ++stamp;
            if (p.exact) {
                ASSERT_EQ(got, e.size);
            } else {
                ASSERT_LE(got, e.size);
            }
        } else if (op < 97) {
            walks++;
            for (int t = 0; t < 2; t++)
                for (int k = 0; k < 2; k++)
                    check_tree(rt[t][k]);
            if (HasFailure())
                return;
            for (int t = 0; t < 2; t++) {
                std::vector<std::pair<std::int64_t, long>> expect;
                for (auto &[key, e] : ref[t])
                    if (e.size > 0)
                        expect.emplace_back(e.size, e.last);
                std::sort(expect.begin(), expect.end(), std::greater<>());
                auto got = walk(t ? 128 : 0);
                if (p.exact) {
                    ASSERT_EQ(got.size(), expect.size());
                    for (std::size_t n = 0; n < got.size(); n++) {
                        ASSERT_EQ(got[n].size, expect[n].first);
                        auto &e = ref[t][{got[n].type, got[n].k0}];
                        ASSERT_EQ(e.last, expect[n].second) << "tie order at rank " << n;
                    }
                } else {
                    for (std::size_t n = 1; n < got.size(); n++)
                        ASSERT_GE(got[n - 1].size, got[n].size);
                    for (auto &g : got) {
                        auto key = std::make_pair(g.type, g.k0);
                        ASSERT_LE(g.size, ref[t][key].size);
                    }
                }
            }
        } else {
            node_bumptime();
            ref[0].clear();
            ref[1].clear();
        }
    }
    EXPECT_GT(walks, 0);
    int in_trees[2] = {0, 0};
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 2; k++)
            in_trees[t] += check_tree(rt[t][k]);
    for (int t = 0; t < 2; t++)
        EXPECT_LE(in_trees[t], nodes_allocated[t] - 2);
    EXPECT_LE(nodes_allocated[0], kep_max_nodes + 49);
    EXPECT_LE(nodes_allocated[1], kep_max_nodes + 49);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NodeStoreRandom,
                         ::testing::Values(RandomRun{1, 40, 200000, true}, RandomRun{2, 45, 200000, true},
                                           RandomRun{3, 5, 100000, true}, RandomRun{4, 3000, 300000, false},
                                           RandomRun{5, 200000, 300000, false},
                                           RandomRun{6, 40, 200000, true, 1}, RandomRun{7, 40, 200000, true, -1},
                                           RandomRun{8, 5000, 300000, false, 1},
                                           RandomRun{9, 5000, 300000, false, -1}));

// The accounting tables on top of the store.
struct Accounting : ::testing::Test {
    void SetUp() override { netacc_init(); }
    void TearDown() override
    {
        netacc_cleanup();
        EXPECT_EQ(nodes_allocated[0], 0);
        EXPECT_EQ(nodes_allocated[1], 0);
    }
};

TEST_F(Accounting, RootsTakeTheirTablesRecords)
{
    EXPECT_EQ(b_countfree(0), 93);
    EXPECT_EQ(b_countfree(1), 98);
}

TEST_F(Accounting, SameNumberUnderDifferentKindsIsSeparate)
{
    tcp_addsize(80, 100);
    udp_addsize(80, 200);
    tcpv6_addsize(80, 300);
    udpv6_addsize(80, 50);
    tcp_addsize(53, 10);
    udp_addsize(53, 20);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_TCPV6, 80, 300},
                                             {TYPE_UDP, 80, 200},
                                             {TYPE_TCP, 80, 100},
                                             {TYPE_UDPV6, 80, 50},
                                             {TYPE_UDP, 53, 20},
                                             {TYPE_TCP, 53, 10}}));
}

TEST_F(Accounting, EveryKindLandsInItsTable)
{
    eth_addsize(0x0800, 1);
    ip_addsize(1, 2);
    ipv6_addsize(58, 3);
    tcp_addsize(0, 4); // zero is an ordinary value
    udp_addsize(70000, 5); // values are not narrowed
    host_addsize(0, 6);
    const std::uint32_t v6[4] = {0, 0, 0, 0};
    hostv6_addsize(v6, 7);
    const std::uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
    hostv6_addsize(ones, 8);
    const std::uint32_t lead[4] = {0x0a010203, 1, 2, 3};
    host_addsize(0x0a010203, 9);
    hostv6_addsize(lead, 10);
    EXPECT_EQ(walk(0), (std::vector<counted>{{TYPE_UDP, 70000, 5},
                                             {TYPE_TCP, 0, 4},
                                             {TYPE_IPV6, 58, 3},
                                             {TYPE_IP, 1, 2},
                                             {TYPE_ETH, 0x0800, 1}}));
    EXPECT_EQ(walk(128), (std::vector<counted>{{TYPE_HOSTV6, 0x0a010203, 10},
                                               {TYPE_HOST, 0x0a010203, 9},
                                               {TYPE_HOSTV6, ~0u, 8},
                                               {TYPE_HOSTV6, 0, 7},
                                               {TYPE_HOST, 0, 6}}));
}

TEST_F(Accounting, WireLengthAboveInt32MaxSaturates)
{
    host_addsize(0xc0000201, 0xffffffffu);
    host_addsize(0xc0000201, 1);
    EXPECT_EQ(walk(128), (std::vector<counted>{{TYPE_HOST, 0xc0000201, INT32_MAX}}));
}

TEST_F(Accounting, TeardownAfterHeavyUseReleasesEverything)
{
    std::mt19937 gen(11);
    auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
    for (int i = 0; i < 50000; i++) {
        host_addsize(rng(), 60);
        tcp_addsize(rng() % 65536, 60);
        if (i % 1000 == 0)
            node_bumptime();
    }
    EXPECT_GT(nodes_allocated[0], 100);
    EXPECT_GT(nodes_allocated[1], 100);
}

} // namespace
