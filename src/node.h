// Node store: per-type search trees of counted keys, ranked by size buckets.
#pragma once

#include <cstdint>

struct t_node {
    t_node *t_left;       // smaller keys (search tree)
    t_node *t_right;      // greater keys
    t_node *t_parent;     // NULL for a root and for a record in no tree
    std::int32_t t_type;  // entry type code; 0 or 128 in a fresh record and a head
    std::uint32_t t_id[4]; // the key, word 0 first; compared word by word as signed
    t_node *t_bigger;     // neighbour toward bigger sizes in the bucket list
    t_node *t_smaller;    // neighbour toward smaller sizes
    std::int32_t t_size;  // bytes counted in interval t_time; -1 marks a bucket head
    std::int32_t t_time;  // the interval t_size belongs to
};

constexpr int NODE2TAB(std::int32_t type) { return type > 127 ? 1 : 0; }

extern std::int32_t kep_max_nodes; // bound of pool growth per table

// Public interface.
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
int node_comp_id(const std::uint32_t a[4], const std::uint32_t b[4]);
