// A second node store written as plainly as its rules read (walks, no index), to check the real one against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node_internal.h"

// The reference keeps its own pools, buckets, interval counter and scarce
// counter; it shares the record layout, the policy constants and the
// kep_max_nodes setting with the real store. Every operation walks: the
// ordered insertion from a bucket's high end, the search for idle records
// over all buckets each time, the tree walk from the root each lookup.
namespace node_ref {

extern std::int32_t current_time;
extern std::int32_t nodes_allocated[NTABLES];
extern std::int32_t too_few_nodes;
extern t_node size_tab[NTABLES][NBUCKETS];

int node_init();
t_node *node_createroot(std::int32_t type);
t_node *node_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4]);
std::int32_t node_addsize(t_node *np, std::int32_t len);
t_node *node_getbiggest(std::int32_t type);
t_node *node_getnext(t_node *np);
void node_bumptime();
void node_collectgarbage();
void node_cleanup();
void node_destroyroot(t_node *root);

} // namespace node_ref

// The whole state of a store as plain values: each table's bucket lists in
// order (free list first, each from its low end), every record's fields, and
// every tree's shape as a preorder list of record positions in those lists.
// Two stores with equal snapshots hold the same records in the same places.
struct node_snapshot {
    struct rec {
        std::int32_t type;
        std::uint32_t id[4];
        std::int32_t size, time;
        bool operator==(const rec &) const = default;
    };
    std::vector<rec> recs[NTABLES];          // by bucket, then low end to high end
    std::vector<int> bucket_len[NTABLES];    // records in each bucket
    std::vector<std::vector<int>> trees;     // per root: preorder positions, -1 for no child
    std::int32_t current_time, too_few_nodes, nodes_allocated[NTABLES];
    bool operator==(const node_snapshot &) const = default;
};

node_snapshot node_snap(const t_node (&tabs)[NTABLES][NBUCKETS], const std::vector<t_node *> &roots,
                        std::int32_t current, std::int32_t too_few, const std::int32_t (&allocated)[NTABLES]);
node_snapshot node_snap_store(const std::vector<t_node *> &roots);
node_snapshot node_snap_ref(const std::vector<t_node *> &roots);

// Table and position of np in the snapshot's bucket lists, or -1 when np is
// a root or nullptr: the same record in two stores has the same position.
int node_position(const t_node (&tabs)[NTABLES][NBUCKETS], const t_node *np);

// "" when equal, else where the two first differ.
std::string node_snap_diff(const node_snapshot &a, const node_snapshot &b);

// Checks every tree under roots: parent links agree with child links, keys
// rise strictly in order (the all-ones key may stand right before its
// root's equal sentinel). "" when good, else the first fault.
std::string node_check_trees(const std::vector<t_node *> &roots);

// The comparison of the two snapshots, node_snap_store(store_roots) against
// node_snap_ref(ref_roots), made by walking the store and the reference side
// by side without building them: records in the trees are told by their
// fields and their neighbours rather than their positions. "" when equal,
// else where the two first differ.
std::string node_walk_diff(const std::vector<t_node *> &store_roots, const std::vector<t_node *> &ref_roots);

// Drives the real store and the reference side by side with operations
// read from bytes. After every operation the records returned must agree
// (fields and neighbours); after every check_every operations the two
// stores must agree when walked side by side (node_walk_diff), as at the
// start; at the end the whole snapshots must be equal and every tree well
// formed (check_every 1: after each operation, also comparing each returned
// record's position). The byte stream is the fuzz input or a test's
// generated one; see node_ref.cpp for the encoding. With max_lookups, the
// stream ends after that many lookups (a flood or a sweep may stop midway).
// Returns "" when they agreed throughout, else the first disagreement.
std::string node_differential(const std::uint8_t *data, std::size_t size, unsigned check_every,
                              std::size_t max_lookups = 0);
