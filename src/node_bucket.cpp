// Node store: the bucket layer, each table's records ranked by size in 32 buckets, with its free list and pool.
#include "node_internal.h"

#include <cstdint>
#include <new>

#include "common.h"

std::int32_t current_time = 0;
std::int32_t nodes_allocated[NTABLES];
t_node size_tab[NTABLES][NBUCKETS];

static int low_bucket[NTABLES]; // buckets 1 up to this one, exclusive, are empty

// Position of a head within its table, checked to lie among the 32 heads.
[[gnu::always_inline]] static inline int head_index(const t_node *h)
{
    int tab = NODE2TAB(h->t_type);
    auto base = reinterpret_cast<std::uintptr_t>(&size_tab[tab][0]);
    auto at = reinterpret_cast<std::uintptr_t>(h);
    NODE_ASSERT(at >= base && at < base + sizeof size_tab[tab]);
    NODE_ASSERT((at - base) % sizeof(t_node) == 0);
    return static_cast<int>((at - base) / sizeof(t_node));
}

void b_insq(t_node *x, t_node *np) { list_insq(x, np); }

t_node *b_remq(t_node *np) { return list_remq(np); }

// The place of np, of size s, in bucket j without slices, sought from
// whichever end of the bucket is nearer in size; nullptr if that takes more
// than WALK_LIMIT steps.
static t_node *walk_place(t_node *head, std::int32_t s)
{
    t_node *high = head->t_smaller;
    if (high == head || high->t_size <= s)
        return head;
    t_node *low = head->t_bigger;
    int steps = 0;
    if (s - low->t_size < high->t_size - s) {
        t_node *p = low;
        while (p->t_size <= s) { // stops at high at the latest
            if (++steps > WALK_LIMIT)
                return nullptr;
            p = p->t_bigger;
        }
        return p;
    }
    t_node *cursor = high;
    while (cursor->t_smaller != head && cursor->t_smaller->t_size > s) {
        if (++steps > WALK_LIMIT)
            return nullptr;
        cursor = cursor->t_smaller;
    }
    return cursor;
}

// Inlined into b_addsize, its caller on every frame; b_insbucket is the same.
[[gnu::always_inline]] static inline void insbucket(t_node *np)
{
    const int tab = tab_of(np);
    const std::int32_t s = np->t_size;
    const int j = fls(s);
    t_node *head = &size_tab[tab][j];
    if (j == 0) { // the free list: all sizes 0, so the high end
        list_insq(head, np);
        return;
    }
    // np goes above every record of equal or smaller size and below every
    // bigger one, so among equal counts the record counted last ranks first.
    if (j < low_bucket[tab])
        low_bucket[tab] = j;
    t_node *at = is_sliced(tab, j) ? slice_place(tab, j, s) : walk_place(head, s);
    if (at == nullptr) {
        slice_build(tab, j);
        at = slice_place(tab, j, s);
    }
    list_insq(at, np);
    NODE_ASSERT(is_head(np->t_smaller) || np->t_smaller->t_size <= s);
    NODE_ASSERT(is_head(at) || at->t_size > s);
    slice_note(np, tab, j);
}

void b_insbucket(t_node *np) { insbucket(np); }

// Steps a growing record climbs from its old place before the slices are
// asked.
constexpr int CLIMB_STEPS = 4;

// The record leaves its place for a new one (see b_addsize).
[[gnu::noinline]] std::int32_t addsize_move(t_node *np, std::int32_t len, bool fresh, std::int32_t old,
                                            t_node *above)
{
    list_remq(np);
    if (!fresh) {
        np->t_size = 0;
        np->t_time = current_time;
    }
    // Saturate rather than wrap: a count past 2^31-1 in one interval stays at
    // the largest value the report's 32-bit signed field can carry.
    std::int64_t sum = std::int64_t{np->t_size} + len;
    if (sum > INT32_MAX)
        sum = INT32_MAX;
    NODE_ASSERT(sum >= 0);
    const auto s = static_cast<std::int32_t>(sum);
    np->t_size = s;

    const int j = fls(s);
    if (fresh && len >= 0 && old > 0 && fls(old) == j) {
        // The count only grew and stays in its bucket. Every record below
        // the old place is no bigger, so the place is found by climbing from
        // there past the records it overtakes, when they are few.
        const int tab = tab_of(np);
        const int steps = is_sliced(tab, j) ? CLIMB_STEPS : WALK_LIMIT;
        t_node *p = above;
        for (int step = 0; step < steps; step++, p = p->t_bigger) {
            if (is_head(p) || p->t_size > s) {
                list_insq(p, np);
                slice_note(np, tab, j);
                return s;
            }
        }
    }
    insbucket(np);
    return s;
}

t_node *b_getbiggest(int tab_no) { return b_getnext(&size_tab[tab_no][NBUCKETS - 1]); }

t_node *b_getnext(t_node *np)
{
    for (;;) {
        t_node *p = np->t_smaller;
        if (is_head(p)) {
            int j = head_index(p);
            if (j <= 1)
                return nullptr; // the free list below bucket 1 is never walked
            np = p - 1;
            continue;
        }
        if (p->t_time == current_time)
            return p;
        b_resettime(p); // stale: to the free list, then look below np again
    }
}

// Interval in which each table's buckets were last scanned for idle records
// (see b_collectgarbage).
std::int32_t gc_scanned_at[NTABLES];
bool gc_scanned[NTABLES];

// The scan itself, for b_collectgarbage when this interval has none yet.
int b_scanidle(int tab_no)
{
    const std::int32_t limit = wrap_add(current_time, -NODE_IDLE_LIMIT);
    int n = 0;
    gc_scanned[tab_no] = true;
    gc_scanned_at[tab_no] = current_time;
    for (int j = 1; j < NBUCKETS; j++) {
        t_node *head = &size_tab[tab_no][j];
        for (t_node *np = head->t_bigger; np != head;) {
            t_node *next = np->t_bigger;
            if (np->t_time < limit) {
                b_resettime(np);
                n++;
            }
            np = next;
        }
    }
    if (n > 0)
        return n;
    b_getfree(tab_no);
    return 1;
}

int b_countfree(int tab_no)
{
    const t_node *head = free_head(tab_no);
    int n = 0;
    for (const t_node *np = head->t_bigger; np != head; np = np->t_bigger)
        n++;
    return n;
}

t_node *b_evict(int tab_no)
{
    t_node *head0 = free_head(tab_no);
    // Nothing free: evict the smallest record, the oldest among equals, from
    // the lowest bucket that holds any.
    for (int j = low_bucket[tab_no] > 1 ? low_bucket[tab_no] : 1; j < NBUCKETS; j++) {
        t_node *head = &size_tab[tab_no][j];
        if (head->t_bigger == head)
            continue;
        // The head is taken by its index within the table, not reached by
        // stepping from another head, so it lies among the table's heads.
        low_bucket[tab_no] = j;
        t_node *np = head->t_bigger;
        NODE_ASSERT(np->t_size >= 0);
        b_resettime(np);
        NODE_ASSERT(head0->t_bigger == np);
        return np;
    }
    low_bucket[tab_no] = NBUCKETS;
    return nullptr;
}

int b_alloc_nodes(int tab_no, int count)
{
    // The key index first: it must hold every record of the table.
    key_index_reserve(tab_no, nodes_allocated[tab_no] + count);
    for (int i = 0; i < count; i++) {
        t_node *np = new (std::nothrow) t_node{};
        if (np == nullptr)
            fatal_error("b_allocate: can't get memory");
        np->t_type = TAB_TYPE[tab_no];
        list_insq(free_head(tab_no), np);
    }
    nodes_allocated[tab_no] += count;
    return 0;
}

int b_init_tab()
{
    for (int tab = 0; tab < NTABLES; tab++) {
        gc_scanned[tab] = false;
        for (t_node &h : size_tab[tab]) {
            h = t_node{};
            h.t_bigger = h.t_smaller = &h;
            h.t_size = -1;
            h.t_type = TAB_TYPE[tab];
        }
        slice_reset(tab);
        low_bucket[tab] = 1;
        key_index_clear(tab);
        b_alloc_nodes(tab, NODE_INITIAL_POOL);
    }
    return 0;
}

