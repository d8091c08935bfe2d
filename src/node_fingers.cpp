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

static tree_fingers fingers[FINGER_TREES];
// Which sets are in use and for which type, in one cache line: a removal
// looks only at the sets of its own type.
static std::uint32_t finger_used;
static std::uint32_t finger_awake; // of those, the sets whose fingers are not resting
static std::int32_t finger_type[FINGER_TREES];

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

// np is about to leave its tree. A finger on it moves to its parent when np
// is a leaf: the slot np leaves empty is where the keys of np's gap go now,
// and a sweep whose newest record was evicted at once (the smallest in a
// full table) goes on from there. The parent's other side is closed by
// making the parent's own key that side's bound. Else the finger is dropped.
void finger_forget(const t_node *np)
{
    t_node *up = np->t_parent;
    const bool leaf = np->t_left == nullptr && np->t_right == nullptr;
    for (std::uint32_t m = finger_used & finger_awake; m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (finger_type[i] != np->t_type)
            continue;
        tree_fingers &t = fingers[i];
        for (insert_finger &f : t.way) {
            if (f.at != np)
                continue;
            if (!leaf || up == nullptr || up->t_parent == nullptr) { // never onto a root
                f.at = nullptr;
                continue;
            }
            f.at = up;
            f.key = ord_of_rec(up->t_id);
            if (up->t_right == np) {
                f.lo = f.key;
                f.has_lo = true;
            } else {
                f.hi = f.key;
                f.has_hi = true;
            }
        }
    }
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
static void finger_judge(tree_fingers &t)
{
    if (t.hits < FINGER_FEW) {
        t.rest = FINGER_REST;
        finger_awake &= ~(1u << (&t - fingers));
        for (insert_finger &f : t.way)
            f.at = nullptr;
    }
    t.tries = t.hits = 0;
}

// The fingers' shortcut; nullptr when the key is next to none of them.
t_node *t_finger(tree_fingers &t, std::int32_t type, const std::uint32_t key[4])
{
    if (t.rest > 0) {
        if (--t.rest == 0)
            finger_awake |= 1u << (&t - fingers);
        return nullptr;
    }
    if (++t.tries == FINGER_WINDOW)
        finger_judge(t);
    const key_ord k = ord_of(key);
    for (insert_finger &f : t.way) {
        if (f.at == nullptr)
            continue;
        const int cmp = ord_cmp(f.key, k);
        if (cmp == 0) {
            t.hits++;
            return f.at;
        }
        if (cmp < 0 && (!f.has_hi || ord_less(k, f.hi)) && f.at->t_right == nullptr) {
            t.hits++;
            t_node *a = f.at;
            f.lo = f.key;
            f.has_lo = true;
            const key_ord hi = f.hi;
            return t_attach(f, a, &a->t_right, type, key, k, &f.lo, f.has_hi ? &hi : nullptr);
        }
        if (cmp > 0 && (!f.has_lo || ord_less(f.lo, k)) && f.at->t_left == nullptr) {
            t.hits++;
            t_node *a = f.at;
            f.hi = f.key;
            f.has_hi = true;
            const key_ord lo = f.lo;
            return t_attach(f, a, &a->t_left, type, key, k, f.has_lo ? &lo : nullptr, &f.hi);
        }
    }
    return nullptr;
}
