// Inside the node store: its tables, policy constants and the tree and bucket layers; for the module and its tests.
#pragma once

#include <cstdint>

#include "node.h"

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

extern std::int32_t current_time;           // interval counter
extern std::int32_t nodes_allocated[NTABLES];
extern std::int32_t too_few_nodes;          // scarce refills, both tables together
extern t_node size_tab[NTABLES][NBUCKETS];  // bucket heads; bucket 0 is the free list

// Tree and bucket layers.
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
