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

constexpr int NBUCKETS = 32;
constexpr int NTABLES = 2;

// Policy constants.
constexpr int NODE_INITIAL_POOL = 100;
constexpr int NODE_IDLE_LIMIT = 20;       // idle for more than this many intervals: aged out
constexpr int NODE_SCARCE_TOLERATED = 30; // scarce refills before the pool grows
constexpr int NODE_GROWTH_BATCH = 50;
constexpr int NODE_GC_PERIOD = 300;       // intervals between ageing and trimming
constexpr int NODE_TRIM_THRESHOLD = 100;  // trim when more free records than this
constexpr int NODE_TRIM_KEEP = 50;

constexpr int NODE2TAB(std::int32_t type) { return type > 127 ? 1 : 0; }

extern std::int32_t kep_max_nodes;          // bound of pool growth per table
extern std::int32_t current_time;           // interval counter
extern std::int32_t nodes_allocated[NTABLES];
extern std::int32_t too_few_nodes;          // scarce refills, both tables together
extern t_node size_tab[NTABLES][NBUCKETS];  // bucket heads; bucket 0 is the free list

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

// Tree and bucket layers: internal to the store, declared for its tests.
int t_init();
t_node *t_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4]);
void t_makefree(int tab_no);
t_node *t_newnode(t_node *parent, std::int32_t type, const std::uint32_t key[4]);
void t_remtree(t_node *np);
void t_deletenode(t_node *np);

int b_init_tab();
int b_alloc_nodes(int tab_no, int count);
void b_insq(t_node *x, t_node *np);
t_node *b_remq(t_node *np);
void b_insbucket(t_node *np);
std::int32_t b_addsize(t_node *np, std::int32_t len);
void b_resettime(t_node *np);
t_node *b_getbiggest(int tab_no);
t_node *b_getnext(t_node *np);
int b_collectgarbage(int tab_no);
int b_countfree(int tab_no);
t_node *b_getfree(int tab_no);
