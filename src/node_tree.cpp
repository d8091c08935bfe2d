// Node store: the tree layer, one unbalanced search tree of records per entry type.
#include "node_internal.h"

#include <cstdint>
#include <cstdio>

std::int32_t too_few_nodes = 0;

int node_comp_id(const std::uint32_t a[4], const std::uint32_t b[4])
{
    for (int i = 0; i < 4; i++) {
        auto x = static_cast<std::int32_t>(a[i]);
        auto y = static_cast<std::int32_t>(b[i]);
        if (x < y)
            return -1;
        if (x > y)
            return 1;
    }
    return 0;
}
#define COMP_ID(a, b) node_comp_id((a), (b))

int t_init()
{
    current_time = 0;
    too_few_nodes = 0;
    key_index_init();
    orders_init();
    fingers_init();
    return b_init_tab();
}

void t_remtree(t_node *np)
{
    if (np->t_parent == nullptr) {
        std::fputs("t_remtree: try to remove root!\n", stdout);
        return;
    }
    NODE_ASSERT(np->t_parent != np && np->t_left != np && np->t_right != np);
    key_erase(np);
    order_remove(np);
    finger_forget(np);

    t_node *victim = np;
    if (np->t_left != nullptr && np->t_right != nullptr) {
        victim = np->t_right;
        while (victim->t_left != nullptr)
            victim = victim->t_left;
        NODE_ASSERT(COMP_ID(victim->t_id, np->t_id) > 0);
    }
    NODE_ASSERT(victim->t_left == nullptr || victim->t_right == nullptr);

    t_node *child = victim->t_left != nullptr ? victim->t_left : victim->t_right;
    t_node *parent = victim->t_parent;
    if (child != nullptr)
        child->t_parent = parent;
    NODE_ASSERT((parent->t_left == victim) != (parent->t_right == victim));
    if (parent->t_left == victim)
        parent->t_left = child;
    else
        parent->t_right = child;

    if (victim != np) {
        finger_narrow(victim);
        t_node *up = np->t_parent;
        NODE_ASSERT((up->t_left == np) != (up->t_right == np));
        victim->t_parent = up;
        if (up->t_left == np)
            up->t_left = victim;
        else
            up->t_right = victim;
        victim->t_left = np->t_left;
        victim->t_right = np->t_right;
        if (victim->t_left != nullptr)
            victim->t_left->t_parent = victim;
        if (victim->t_right != nullptr)
            victim->t_right->t_parent = victim;
    }
    np->t_left = np->t_right = np->t_parent = nullptr;
}

// Inlined into t_findnode, its caller on every lookup; t_makefree is the same.
[[gnu::always_inline]] static inline void makefree(int tab_no)
{
    t_node *head0 = free_head(tab_no);
    if (head0->t_bigger == head0) {
        int n = b_collectgarbage(tab_no);
        if (n == 1) {
            if (too_few_nodes < INT32_MAX)
                too_few_nodes++;
            if (too_few_nodes > NODE_SCARCE_TOLERATED && nodes_allocated[tab_no] < kep_max_nodes)
                b_alloc_nodes(tab_no, NODE_GROWTH_BATCH);
        } else {
            too_few_nodes = 0;
        }
    }
    NODE_ASSERT(head0->t_bigger != head0);
    t_node *low = head0->t_bigger;
    if (low->t_parent != nullptr)
        t_remtree(low);
}

void t_makefree(int tab_no) { makefree(tab_no); }

// Links a new record for key into c's child slot and points finger f at it.
t_node *t_attach(insert_finger &f, t_node *c, t_node **slot, std::int32_t type, const std::uint32_t key[4],
                 const key_ord &k, const key_ord *lo, const key_ord *hi)
{
    t_node *np = t_newnode(c, type, key);
    *slot = np;
    f.at = np;
    f.key = k;
    f.has_lo = lo != nullptr;
    f.has_hi = hi != nullptr;
    if (lo != nullptr)
        f.lo = *lo;
    if (hi != nullptr)
        f.hi = *hi;
    return np;
}

static t_node *t_walk(t_node *root, tree_fingers &t, std::int32_t type, const std::uint32_t key[4])
{
    const key_ord k = ord_of(key);
    t_node *start = root;
    for (;;) {
        // t_findnode made the free list's low end ready just before; a
        // restart asks again, as the walk's rule says (it finds it ready).
        if (start != root)
            t_makefree(NODE2TAB(type));
        t_node *c = start;
        const std::uint32_t *lo = nullptr, *hi = nullptr; // nearest keys passed below and above
        for (;;) {
            const key_ord o = ord_of_rec(c->t_id);
            if (ord_eq(o, k)) {
                if (c != start)
                    return c;
                // Only the root's all-ones sentinel can equal the key at the
                // start record: the key then lives in the root's left subtree.
                // Its gap has no strict bounds, so it leaves no finger.
                t_node *l = start->t_left;
                if (l == nullptr) {
                    t_node *np = t_newnode(start, type, key);
                    start->t_left = np;
                    return np;
                }
                if (same_key(l->t_id, key))
                    return l;
                start = l;
                break;
            }
            // Which way is as likely as not: chosen without a branch, both
            // child links read, so that the next load can start at once.
            const bool right = (o.hi < k.hi) | ((o.hi == k.hi) & (o.lo < k.lo));
            t_node *const l = c->t_left, *const r = c->t_right;
            t_node *const next = right ? r : l;
            lo = right ? c->t_id : lo;
            hi = right ? hi : c->t_id;
            if (next == nullptr) {
                t_node **slot = right ? &c->t_right : &c->t_left;
                if (start != root || t.rest > 0) { // a restarted walk (see above), or resting fingers
                    t_node *np = t_newnode(c, type, key);
                    *slot = np;
                    return np;
                }
                insert_finger &f = t.way[t.next++ % FINGER_WAYS];
                const key_ord lo_ord = lo != nullptr ? ord_of_rec(lo) : key_ord{};
                const key_ord hi_ord = hi != nullptr ? ord_of_rec(hi) : key_ord{};
                return t_attach(f, c, slot, type, key, k, lo != nullptr ? &lo_ord : nullptr,
                                hi != nullptr ? &hi_ord : nullptr);
            }
            c = next;
        }
    }
}

// A key missing from the index: placed in its tree, as the free list's
// low end (see t_findnode). Its entry goes to the empty slot where the
// index's probe for it stopped: nothing between that probe and this entry
// changes the index.
[[gnu::noinline]] t_node *t_newkey(t_node *root, std::int32_t type, const std::uint32_t key[4], std::uint32_t h,
                                   std::uint32_t empty)
{
    const int tab = NODE2TAB(type);
    t_node *low = free_head(tab)->t_bigger; // detached: whatever the walk creates is this record
    t_node *np = nullptr;
    // A tree of small keys places a new one by its neighbours, where the
    // walk would have put it (node_order.cpp).
    if (key_order *o = order_of(type); o != nullptr && o->big == 0 && is_small(key))
        np = t_order_place(o, root, type, key);
    else if (tree_fingers &t = fingers_of(root); (np = t_finger(t, type, key)) == nullptr)
        np = t_walk(root, t, type, key);
    if (np == low) {
        key_slot &e = key_idx[tab].slot[empty];
        NODE_ASSERT(e.hash == 0);
        e = key_slot{h, np};
        order_add(np);
    } else {
        // Found in the tree though the index has no entry for this type:
        // only a caller that names a tree with another type than its own
        // gets here, and the walk's answer is the right one.
        NODE_ASSERT(np->t_type != type);
    }
    return np;
}

void t_deletenode(t_node *np)
{
    list_remq(np);
    if (np->t_parent != nullptr)
        t_remtree(np);
    int tab = NODE2TAB(np->t_type);
    delete np;
    nodes_allocated[tab]--;
}

