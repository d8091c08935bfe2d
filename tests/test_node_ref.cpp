// Node store against a plain reference store: the same records, rankings, free lists and tree shapes after every operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "node_internal.h"
#include "node_ref.h"
#include "report_wire.h"

namespace {

// Builders of operation streams in node_differential's encoding.
struct stream {
    std::vector<std::uint8_t> b;
    // The tree goes into the high four bits and the kind into the low four: op(3, 15) is the byte
    // 0x3f. The operands follow, and their number depends on the kind.
    void op(unsigned tree, unsigned kind) { b.push_back(static_cast<std::uint8_t>(tree << 4 | kind)); }
    void u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
    // High byte first: 3000 goes out as 0x0b, 0xb8. Higher bits are dropped, so a key must stay
    // below 65536.
    void be16(unsigned v) { u8(v >> 8); u8(v); }
    void be32(std::uint32_t v) { be16(v >> 16); be16(v & 0xffff); }
    void small(unsigned tree, unsigned key, unsigned len7) { op(tree, 0); u8(key); u8(len7); }
    void port(unsigned tree, unsigned key) { op(tree, 4); be16(key); }
    void any(unsigned tree, std::uint32_t key, std::uint32_t len, bool ones = false)
    {
        // The flag takes the lowest bit of the tree number, so for this kind trees 2 and 3 differ
        // only in it: any(3, key, len) without ones is sent with tree 2.
        op(ones ? tree | 1 : tree & ~1u, 5); // bit 4 of the op: words 1-3 all ones
        be32(key);
        be32(len);
    }
    void all_ones(unsigned tree, unsigned len) { op(tree, 6); u8(len); }
    void lookup(unsigned tree, unsigned key) { op(tree, 7); u8(key); }
    void walk(bool hosts, unsigned limit) { op(hosts ? 1 : 0, 8); u8(limit); }
    void bump() { op(0, 9); }
    void sweep(unsigned tree, bool up, unsigned n, std::uint32_t base) { op(tree, up ? 10 : 11); u8(n); be32(base); }
    void before_gc() { op(0, 12); }
    void near_sign(unsigned tree, unsigned off) { op(tree, 13); u8(off); }
    void bound(unsigned v) { op(0, 14); u8(v); }
    void flood(unsigned tree, unsigned n) { op(tree, 15); u8(n); }
};

// The 1 has the whole state compared after every operation; the long random streams pass 4 to do
// so less often.
std::string run(const stream &s) { return node_differential(s.b.data(), s.b.size(), 1); }

// build is a plain function pointer, so the lambdas in the table can capture nothing; they get the
// stream and the generator as arguments.
struct scenario {
    const char *name;
    std::uint32_t seed;
    void (*build)(stream &, std::mt19937 &);
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

// n must not be zero. The result runs from 0 to n - 1.
unsigned pick(std::mt19937 &g, unsigned n) { return static_cast<unsigned>(g() % n); }
std::uint32_t word(std::mt19937 &g) { return static_cast<std::uint32_t>(g()); }

const scenario SCENARIOS[] = {
    {"random mixture", 1,
     [](stream &s, std::mt19937 &g) {
         for (int i = 0; i < 6000; i++) {
             const unsigned t = pick(g, 5);
             // Out of twenty draws, cases 0 to 4 get one each, any gets three, port four, and
             // small the remaining eight.
             switch (pick(g, 20)) {
             case 0: s.bump(); break;
             case 1: s.walk(pick(g, 2), pick(g, 40)); break;
             case 2: s.lookup(t, pick(g, 16)); break;
             case 3: s.all_ones(t, pick(g, 256)); break;
             case 4: s.near_sign(t, pick(g, 32)); break;
             case 5: case 6: case 7: s.any(t, word(g), pick(g, 3000), pick(g, 2)); break;
             case 8: case 9: case 10: case 11: s.port(t, pick(g, 3000)); break;
             default: s.small(t, pick(g, 16), pick(g, 256)); break;
             }
         }
     }},
    {"sweeps up and down that meet, in every tree", 2,
     [](stream &s, std::mt19937 &g) {
         for (int i = 0; i < 60; i++) {
             const unsigned t = pick(g, 5);
             const std::uint32_t base = word(g);
             s.sweep(t, true, 200, base);
             // The sum is unsigned and wraps past zero when base lies within 400 of the top of the
             // key range.
             s.sweep(t, false, 200, base + 400);
             s.small(pick(g, 5), pick(g, 16), pick(g, 256));
             if (i % 7 == 6)
                 s.bump();
         }
     }},
    {"floods of new keys with the pools at their bound", 3,
     [](stream &s, std::mt19937 &g) {
         for (int i = 0; i < 100; i++) {
             // 255 is the most that the one-byte operand can carry.
             s.flood(pick(g, 5), 255);
             s.port(1, pick(g, 50));
             s.walk(pick(g, 2), 255);
             if (i % 5 == 4)
                 s.bump();
         }
     }},
    {"equal sizes, hundreds of them in one bucket", 4,
     [](stream &s, std::mt19937 &g) {
         // Two trees of 1200 keys make 2400 possible records, so 8000 counts give each about
         // three. A port operation carries no length, which leaves many records level.
         for (int i = 0; i < 8000; i++)
             s.port(pick(g, 2) ? 1 : 3, pick(g, 1200));
         s.walk(false, 255);
         s.walk(true, 255);
     }},
    {"sizes packed into one slice of a large bucket", 5,
     [](stream &s, std::mt19937 &g) {
         // Every record of 600000 to 600200 bytes: one bucket, one slice.
         for (int i = 0; i < 3000; i++)
             s.any(pick(g, 2) ? 1 : 3, pick(g, 800), 600000 + pick(g, 200));
         for (int i = 0; i < 3000; i++)
             s.small(1, pick(g, 16), pick(g, 3));
     }},
    {"stale records across interval ends and ageing", 6,
     [](stream &s, std::mt19937 &g) {
         for (int i = 0; i < 400; i++) {
             // The window of 400 keys moves on each round: round 0 draws from 0 to 399, round 39
             // from 15600 to 15999, and round 40 is back at 0. A key thus goes 39 rounds without a
             // count before it can return.
             for (int k = 0; k < 10; k++)
                 s.port(pick(g, 5), pick(g, 400) + (i % 40) * 400);
             s.bump();
             if (i % 50 == 49)
                 s.before_gc();
         }
     }},
    {"growth to the bound, then trimming", 7,
     [](stream &s, std::mt19937 &g) {
         s.bound(50); // 500 records
         for (int i = 0; i < 40; i++) {
             s.flood(pick(g, 5), 200);
             s.sweep(pick(g, 5), pick(g, 2), 200, word(g));
         }
         // The bound rises while the pools already hold records, and the floods of tree 3 then
         // have new room to fill.
         s.bound(125);
         for (int i = 0; i < 30; i++)
             s.flood(3, 255);
         for (int i = 0; i < 4; i++) {
             s.before_gc();
             s.small(0, 1, 1);
         }
     }},
    {"the all-ones key beside its root's sentinel", 8,
     [](stream &s, std::mt19937 &g) {
         for (int i = 0; i < 3000; i++) {
             const unsigned t = pick(g, 5);
             switch (pick(g, 5)) {
             case 0: s.all_ones(t, pick(g, 256)); break;
             // One draw in eight takes away 0, which makes all four words ones; the others are
             // close neighbours. The next case uses the same first words without the ones in words
             // 1 to 3.
             case 1: s.any(t, 0xffffffffu - pick(g, 8), 1 + pick(g, 100), true); break;
             case 2: s.any(t, 0xffffffffu - pick(g, 8), 1 + pick(g, 100), false); break;
             case 3: s.lookup(t, pick(g, 16)); break;
             default: s.near_sign(t, pick(g, 32)); break;
             }
             if (i % 300 == 299)
                 s.bump();
         }
     }},
};

class NodeDifferential : public ::testing::TestWithParam<scenario> {};

TEST_P(NodeDifferential, SameRecordsRankingsFreeListsAndTrees)
{
    const scenario &sc = GetParam();
    std::mt19937 gen(sc.seed);
    stream s;
    sc.build(s, gen);
    // The default test names end in an index, not the scenario's name, so the message adds it.
    EXPECT_EQ(run(s), "") << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, NodeDifferential, ::testing::ValuesIn(SCENARIOS));

// Long random byte streams: the records returned checked after every
// operation, the whole state after every fourth.
TEST(NodeDifferentialRandom, LongStreams)
{
    for (std::uint32_t seed = 10; seed < 13; seed++) {
        std::mt19937 g(seed);
        // Raw bytes reach what the builders above do not send, such as tree numbers above 4, and
        // may end in the middle of an operation.
        std::vector<std::uint8_t> bytes(20000);
        for (auto &b : bytes)
            b = static_cast<std::uint8_t>(g());
        EXPECT_EQ(node_differential(bytes.data(), bytes.size(), 4), "") << "seed " << seed;
    }
}

// The comparisons have teeth: one record moved within its bucket, one
// tree link turned or one parent link wrong is seen.
TEST(NodeDifferentialCheck, SeesAMovedRecordAndATurnedTree)
{
    node_init();
    node_ref::node_init();
    t_node *a = node_createroot(TYPE_TCP);
    t_node *b = node_ref::node_createroot(TYPE_TCP);
    // The order of insertion fixes the shape that later steps rely on: 50 on top, 30 and 70 as its
    // left and right children, 20 below 30. All four get 300 bytes, so they share bucket 9 and
    // only their order there tells them apart.
    for (std::uint32_t k : {50u, 30u, 70u, 20u}) {
        const std::uint32_t key[4] = {k, 0, 0, 0};
        node_addsize(node_findnode(a, TYPE_TCP, key), 300);
        node_ref::node_addsize(node_ref::node_findnode(b, TYPE_TCP, key), 300);
    }
    EXPECT_EQ(node_snap_diff(node_snap_store({a}), node_snap_ref({b})), "");
    EXPECT_EQ(node_walk_diff({a}, {b}), "");
    // Equal sizes: swap the bucket's two highest records in the store.
    t_node *high = size_tab[0][9].t_smaller;
    t_node *second = high->t_smaller;
    b_remq(high);
    // Inserting behind second leaves the two in reverse order. To undo this, high goes back in
    // directly behind the bucket's head.
    b_insq(second, high);
    EXPECT_NE(node_snap_diff(node_snap_store({a}), node_snap_ref({b})), "");
    EXPECT_NE(node_walk_diff({a}, {b}), "");
    b_remq(high);
    b_insq(&size_tab[0][9], high);
    // Each undo is checked for equality again; a leftover difference would let the next
    // expectation of a mismatch pass by itself.
    EXPECT_EQ(node_snap_diff(node_snap_store({a}), node_snap_ref({b})), "");
    EXPECT_EQ(node_walk_diff({a}, {b}), "");
    // The two children of key 50 change sides: the tree is out of order, and every check sees it.
    t_node *n50 = a->t_right;
    // Key 70 is now on the left and 30 on the right, while their parent links still point to 50.
    std::swap(n50->t_left, n50->t_right);
    EXPECT_NE(node_snap_diff(node_snap_store({a}), node_snap_ref({b})), "");
    EXPECT_NE(node_walk_diff({a}, {b}), "");
    EXPECT_NE(node_check_trees({a}), "");
    std::swap(n50->t_left, n50->t_right);
    EXPECT_EQ(node_check_trees({a}), "");
    EXPECT_EQ(node_walk_diff({a}, {b}), "");
    // A child that no longer points back to its parent.
    t_node *n30 = n50->t_left;
    // Only the upward link is wrong here; the child links and the key order stay intact, so a
    // check has to compare parents to notice.
    n30->t_parent = a;
    EXPECT_NE(node_walk_diff({a}, {b}), "");
    EXPECT_NE(node_check_trees({a}), "");
    // The link is mended before the stores are torn down.
    n30->t_parent = n50;
    EXPECT_EQ(node_walk_diff({a}, {b}), "");
    node_cleanup();
    node_ref::node_cleanup();
    node_destroyroot(a);
    node_ref::node_destroyroot(b);
}

} // namespace
