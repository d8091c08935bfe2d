// Node store: the insertion fingers, a shortcut for sweeps of new keys past a tree's newest records.
#include "node_internal.h"

#include <bit>
#include <cstdint>

// A sweep (a scan of addresses or ports) brings new keys in rising or falling
// order, which turns the unbalanced tree into a chain that every new key
// walks to its end. Each tree's finger remembers the record created last and
// the nearest keys below and above it on its way down: the bounds of the gap
// it went into. While the record stays in its tree those bounds only widen
// (a removal replaces a record by its successor or splices it out), so no
// key of the tree lies between the record and a bound outside the record's
// own subtree on that side. A new key inside that gap, where that child slot
// of the record is empty, therefore goes into exactly that slot, as the walk
// from the root would place it. The bounds are strict, and the root's key
// is one of them, so the all-ones key never takes this path.

tree_fingers fingers[FINGER_TREES];
std::uint32_t finger_used;
std::uint32_t finger_awake;
std::int32_t finger_type[FINGER_TREES];

static void fingers_reset(tree_fingers &t)
{
    t = tree_fingers{};
    finger_used &= ~(1u << (&t - fingers));
    finger_awake &= ~(1u << (&t - fingers));
}

void fingers_init()
{
    for (tree_fingers &t : fingers)
        fingers_reset(t);
}

// The root is about to be destroyed: its set is free again.
void fingers_drop(const t_node *root)
{
    for (tree_fingers &t : fingers)
        if (t.root == root)
            fingers_reset(t);
}

tree_fingers &fingers_of(const t_node *root)
{
    const unsigned home = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(root) >> 6) % FINGER_TREES;
    if (fingers[home].root == root)
        return fingers[home];
    for (tree_fingers &t : fingers)
        if (t.root == root)
            return t;
    tree_fingers *t = &fingers[home];
    if (t->root != nullptr)
        for (tree_fingers &u : fingers)
            if (u.root == nullptr) {
                t = &u;
                break;
            }
    // With more trees than sets, a tree takes over its home set afresh.
    *t = tree_fingers{};
    t->root = root;
    t->type = root->t_type;
    finger_used |= 1u << (t - fingers);
    finger_awake |= 1u << (t - fingers);
    finger_type[t - fingers] = t->type;
    return *t;
}

// A record taking the place of a removed one with two children (its
// successor) moves up above the rest of that record's right subtree, and so
// can come to stand between a finger's record and the lower bound of its
// gap. Every gap that holds its key closes down to it; that can only ever
// cost a shortcut, never place a key wrongly.
void finger_narrow(const t_node *moved)
{
    const key_ord m_ord = ord_of_rec(moved->t_id);
    for (std::uint32_t m = finger_used & finger_awake; m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (finger_type[i] != moved->t_type)
            continue;
        tree_fingers &t = fingers[i];
        for (insert_finger &f : t.way) {
            if (f.at == nullptr)
                continue;
            if ((!f.has_lo || ord_less(f.lo, m_ord)) && ord_less(m_ord, f.key)) {
                f.lo = m_ord;
                f.has_lo = true;
            }
            if ((!f.has_hi || ord_less(m_ord, f.hi)) && ord_less(f.key, m_ord)) {
                f.hi = m_ord;
                f.has_hi = true;
            }
        }
    }
}

// A window of tries is over: fingers that hit too seldom rest, dropped, so
// that nothing keeps them meanwhile.
void finger_judge(tree_fingers &t)
{
    if (t.hits < FINGER_FEW) {
        t.rest = FINGER_REST;
        finger_awake &= ~(1u << (&t - fingers));
        for (insert_finger &f : t.way)
            f.at = nullptr;
    }
    t.tries = t.hits = 0;
}
