// Node store: the slices, an index beside a long bucket's list to a record's place in it.
#include "node_internal.h"

#include <bit>
#include <cstdint>

// A full table of a busy link keeps a few hundred records in each of its
// fullest buckets, nearly all of different sizes, so a walk along such a
// bucket to a record's place costs hundreds of steps. Once a walk in a
// bucket runs past WALK_LIMIT steps, the bucket gets an index beside its
// list: its range of sizes cut into 64 slices of equal width (single sizes up
// to bucket 7), and for each slice that holds records the one nearest the
// high end. The list is ordered by size, so a slice's records stand
// together, right above the top of the next lower slice that holds any.
// Keeping the index costs a few compares per move, with no search; a
// record's place is next to the top of its slice or of the slice below, or,
// when its size falls among the sizes of its slice's records, found by
// walking that slice alone, from both ends at once. The list keeps exactly
// the order that the walk from the high end gives it.
std::uint32_t sliced[NTABLES];
std::uint64_t slice_live[NTABLES][NBUCKETS];
t_node *slice_top[NTABLES][NBUCKETS][SLICES];

// A table starts with no bucket sliced.
void slice_reset(int tab) { sliced[tab] = 0; }

// Low end to high end: the last record met in a slice is its top.
void slice_build(int tab, int j)
{
    const t_node *head = &size_tab[tab][j];
    slice_live[tab][j] = 0;
    for (t_node *p = head->t_bigger; p != head; p = p->t_bigger) {
        const unsigned q = slice_of(p->t_size);
        slice_top[tab][j][q] = p;
        slice_live[tab][j] |= std::uint64_t{1} << q;
    }
    sliced[tab] |= 1u << j;
}

// The place of np, of size s, in sliced bucket j: the record or head right
// above it.
t_node *slice_place(int tab, int j, std::int32_t s)
{
    const std::uint64_t live = slice_live[tab][j];
    t_node *const *top = slice_top[tab][j];
    const unsigned q = slice_of(s);
    const std::uint64_t bit = std::uint64_t{1} << q;
    if ((live & bit) && top[q]->t_size <= s)
        return top[q]->t_bigger;
    // The highest record below slice q, or the head: smaller than s.
    const std::uint64_t lower = live & (bit - 1);
    t_node *lo = lower != 0 ? top[63 - std::countl_zero(lower)] : &size_tab[tab][j];
    if (!(live & bit))
        return lo->t_bigger;
    // Among its slice, from both ends: hi is above the place, lo below.
    t_node *hi = top[q];
    for (;;) {
        t_node *d = hi->t_smaller;
        if (d == lo || d->t_size <= s)
            return hi;
        hi = d;
        t_node *u = lo->t_bigger;
        if (u == hi || u->t_size > s)
            return u;
        lo = u;
    }
}
