// Node store: its public interface, records in per-type search trees ranked per table in size buckets.
#include "node_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Fronts the tree and bucket layers: node_findnode yields a record, node_addsize counts into it,
// node_getbiggest and node_getnext walk the ranking. node_bumptime makes counts stale, to be
// zeroed when next met. Roots sit on no list, so node_cleanup comes before node_destroyroot.
std::int32_t kep_max_nodes = 1000;

[[noreturn]] void node_assert_failed(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "node store: assertion failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

int node_init() { return t_init(); }

t_node *node_createroot(std::int32_t type)
{
    // No t_makefree: at start-up no record is in a tree yet.
    t_node *np = t_newnode(nullptr, type, minus_one);
    list_remq(np);
    root_types_add(type, 1);
    order_root_added(type);
    return np;
}

t_node *node_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    return t_findnode(root, type, key);
}

std::int32_t node_addsize(t_node *np, std::int32_t len) { return b_addsize(np, len); }

t_node *node_getbiggest(std::int32_t type) { return b_getbiggest(NODE2TAB(type)); }

t_node *node_getnext(t_node *np) { return b_getnext(np); }

void node_bumptime()
{
    current_time = wrap_add(current_time, 1);
    if (current_time % NODE_GC_PERIOD == 0)
        node_collectgarbage();
}

void node_collectgarbage()
{
    for (int tab = 0; tab < NTABLES; tab++) {
        b_collectgarbage(tab);
        int n = b_countfree(tab);
        if (n > NODE_TRIM_THRESHOLD) {
            // With 101 free, 51 go and 50 stay, so b_getfree never has to evict a counted record
            // here.
            for (int i = n - NODE_TRIM_KEEP; i > 0; i--)
                t_deletenode(b_getfree(tab));
        }
    }
}

void node_cleanup()
{
    for (int tab = 0; tab < NTABLES; tab++) {
        // Once the free list is empty, b_getfree evicts ranked records, smallest first, so this
        // drains the buckets too.
        while (t_node *np = b_getfree(tab))
            t_deletenode(np);
    }
}

void node_destroyroot(t_node *root)
{
    NODE_ASSERT(root->t_left == nullptr && root->t_right == nullptr);
    fingers_drop(root);
    root_types_add(root->t_type, -1);
    order_root_removed(root->t_type);
    int tab = NODE2TAB(root->t_type);
    delete root;
    nodes_allocated[tab]--;
}
