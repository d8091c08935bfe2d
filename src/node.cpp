// Node store: records in per-type search trees, ranked per table in size buckets.
#include "node_internal.h"

#include <sys/random.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common.h"

// The store's consistency checks stay on in every build: a broken link would
// otherwise corrupt the counts silently, and each check is a compare or two.
#define NODE_ASSERT(cond)                                                                        \
    do {                                                                                         \
        if (!(cond))                                                                             \
            node_assert_failed(#cond, __FILE__, __LINE__);                                       \
    } while (0)

[[noreturn]] static void node_assert_failed(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "node store: assertion failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

std::int32_t kep_max_nodes = 1000;
std::int32_t current_time = 0;
std::int32_t nodes_allocated[NTABLES];
std::int32_t too_few_nodes = 0;
t_node size_tab[NTABLES][NBUCKETS];

// The roots' sentinel key: every bit set.
static constexpr std::uint32_t minus_one[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};

static constexpr std::int32_t TAB_TYPE[NTABLES] = {0, 128};

// Signed arithmetic on the interval counter that wraps instead of being
// undefined. After 2^31 intervals current_time turns negative: records then
// compare as newer than the ageing limit until they are counted or evicted,
// and the 300-interval period keeps running. Nothing worse happens.
static std::int32_t wrap_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

static void *alloc_or_die(std::size_t bytes)
{
    void *p = ::operator new(bytes, std::nothrow);
    if (p == nullptr)
        fatal_error("b_allocate: can't get memory");
    return p;
}

// ---- key index --------------------------------------------------------------

// The trees are not balanced, and a frame makes several lookups. Beside the
// trees, one hash index per table maps a type and a key to the record that
// holds it: an entry is made when a record enters its tree and removed when
// it leaves (t_remtree is the only way out), so an entry is exactly the
// record that the walk from the root would find, and a key that has none is
// not in the tree. Open addressing with linear probing, at most a third
// full, since probes past other keys cost more than the room; the capacity
// follows the pool whenever it grows. The hashes stand in an array of their
// own, 4 bytes a slot against 8 for the pointers, so that a probe past other
// keys reads only them. The hash is keyed at start-up so that traffic
// cannot aim its keys at one run of slots.
struct key_index {
    std::uint32_t *hash; // of the entry's type and key, never 0; 0: empty
    t_node **np;         // the entry's record
    std::uint32_t mask;  // slots - 1; the number of slots is a power of two
};
static key_index key_idx[NTABLES];
static std::uint64_t key_seed;

// Callers name each tree by its own type, and make one tree per type, so a
// record's type tells its tree. Should two live roots share a type, a found
// record's tree is checked by climbing to its root.
struct root_count {
    std::int32_t type;
    std::int32_t n;
};
constexpr int ROOT_TYPES = 32;
static root_count root_types[ROOT_TYPES];
static int shared_types; // types with two roots or more, or 1 once the table overflowed

static void root_types_add(std::int32_t type, int delta)
{
    root_count *free_slot = nullptr;
    for (root_count &r : root_types) {
        if (r.n > 0 && r.type == type) {
            if (r.n == 1 && delta > 0)
                shared_types++;
            if (r.n == 2 && delta < 0)
                shared_types--;
            r.n += delta;
            return;
        }
        if (r.n == 0 && free_slot == nullptr)
            free_slot = &r;
    }
    if (delta < 0)
        return; // a root of a type that overflowed the table
    if (free_slot == nullptr) {
        shared_types = ROOT_TYPES + 1; // beyond counting: always climb
        return;
    }
    *free_slot = root_count{type, 1};
}

static bool in_tree(const t_node *np, const t_node *root)
{
    if (shared_types == 0)
        return true;
    while (np->t_parent != nullptr)
        np = np->t_parent;
    return np == root;
}

// Two independent multiplies, one per half of the key, so that the hash is
// ready a few cycles after the key.
[[gnu::always_inline]] static inline std::uint32_t key_hash(std::int32_t type, const std::uint32_t key[4])
{
    const std::uint64_t a = (key[0] | static_cast<std::uint64_t>(key[1]) << 32) ^ key_seed;
    const std::uint64_t b = (key[2] | static_cast<std::uint64_t>(key[3]) << 32) ^ (key_seed >> 7) ^
                            static_cast<std::uint32_t>(type);
    std::uint64_t h = a * 0x9e3779b97f4a7c15u + b * 0xbf58476d1ce4e5b9u;
    h ^= h >> 29;
    const auto r = static_cast<std::uint32_t>(h >> 32);
    return r != 0 ? r : 1; // never 0, the empty mark
}

static bool same_key(const std::uint32_t a[4], const std::uint32_t b[4])
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

static void key_place(key_index &x, std::uint32_t h, t_node *np)
{
    std::uint32_t i = h & x.mask;
    while (x.hash[i] != 0)
        i = (i + 1) & x.mask;
    x.hash[i] = h;
    x.np[i] = np;
}

// Room for every record of a table at most a third full; rehashes on growth.
static void key_index_reserve(int tab, std::int32_t records)
{
    key_index &x = key_idx[tab];
    std::uint32_t want = 256;
    while (want < 3u * static_cast<std::uint32_t>(records))
        want *= 2;
    if (x.hash != nullptr && want <= x.mask + 1)
        return;
    key_index old = x;
    x.hash = static_cast<std::uint32_t *>(alloc_or_die(sizeof(std::uint32_t) * want));
    x.np = static_cast<t_node **>(alloc_or_die(sizeof(t_node *) * want));
    x.mask = want - 1;
    std::memset(x.hash, 0, sizeof(std::uint32_t) * want);
    if (old.hash != nullptr) {
        for (std::uint32_t i = 0; i <= old.mask; i++)
            if (old.hash[i] != 0)
                key_place(x, old.hash[i], old.np[i]);
        ::operator delete(old.hash);
        ::operator delete(old.np);
    }
}

static void key_index_clear(int tab)
{
    key_index &x = key_idx[tab];
    if (x.hash != nullptr)
        std::memset(x.hash, 0, sizeof(std::uint32_t) * (x.mask + 1));
}

static t_node *key_find(int tab, const t_node *root, std::int32_t type, std::uint32_t h, const std::uint32_t key[4])
{
    const key_index &x = key_idx[tab];
    for (std::uint32_t i = h & x.mask; x.hash[i] != 0; i = (i + 1) & x.mask) {
        if (x.hash[i] != h)
            continue;
        t_node *np = x.np[i];
        if (same_key(np->t_id, key) && np->t_type == type && in_tree(np, root))
            return np;
    }
    return nullptr;
}

// np leaves its tree. The entries after its slot up to the next empty one
// move back where their probe would otherwise pass the hole.
static void key_erase(t_node *np)
{
    key_index &x = key_idx[NODE2TAB(np->t_type)];
    const std::uint32_t h = key_hash(np->t_type, np->t_id);
    std::uint32_t i = h & x.mask;
    while (x.hash[i] != h || x.np[i] != np) {
        NODE_ASSERT(x.hash[i] != 0); // every record in a tree has its entry
        i = (i + 1) & x.mask;
    }
    for (std::uint32_t j = (i + 1) & x.mask; x.hash[j] != 0; j = (j + 1) & x.mask) {
        const std::uint32_t home = x.hash[j] & x.mask;
        // The entry at j may fill the hole at i unless its home lies
        // cyclically in (i, j].
        if (((j - home) & x.mask) >= ((j - i) & x.mask)) {
            x.hash[i] = x.hash[j];
            x.np[i] = x.np[j];
            i = j;
        }
    }
    x.hash[i] = 0;
}

static void key_index_seed()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed)) * 0x9e3779b97f4a7c15u;
    key_seed = seed;
}

// ---- bucket layer -----------------------------------------------------------

// Bucket index: the 1-based position of the highest set bit, 0 for 0; so
// bucket j holds sizes 2^(j-1) to 2^j - 1 and every size from 2^30 up lands
// in bucket 31.
static int fls(std::int32_t i)
{
    NODE_ASSERT(i >= 0);
    int n = static_cast<int>(std::bit_width(static_cast<std::uint32_t>(i)));
    NODE_ASSERT(n < NBUCKETS);
    return n;
}

static t_node *free_head(int tab_no) { return &size_tab[tab_no][0]; }

static bool is_head(const t_node *np) { return np->t_size == -1; }

// Position of a head within its table, checked to lie among the 32 heads.
static int head_index(const t_node *h)
{
    int tab = NODE2TAB(h->t_type);
    auto base = reinterpret_cast<std::uintptr_t>(&size_tab[tab][0]);
    auto at = reinterpret_cast<std::uintptr_t>(h);
    NODE_ASSERT(at >= base && at < base + sizeof size_tab[tab]);
    NODE_ASSERT((at - base) % sizeof(t_node) == 0);
    return static_cast<int>((at - base) / sizeof(t_node));
}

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
constexpr int SLICES = 64;
// Steps a walk along a bucket may take before the bucket gets its slices: a
// small bucket is walked faster than kept indexed. The slices stay until the
// bucket is empty again.
constexpr int WALK_LIMIT = 32;
static std::uint32_t sliced[NTABLES];                   // bit j: bucket j keeps its slices
static int low_bucket[NTABLES];                         // buckets 1 up to this one, exclusive, are empty
static std::uint64_t slice_live[NTABLES][NBUCKETS];     // bit q: slice q holds records
static t_node *slice_top[NTABLES][NBUCKETS][SLICES];   // slice q's record nearest the high end

// Slice of size s > 0 within its bucket: the six bits below the highest set
// bit (shifted up, so a small bucket's single sizes lie apart).
static unsigned slice_of(std::int32_t s)
{
    const auto u = static_cast<std::uint32_t>(s);
    return (u << std::countl_zero(u)) >> 25 & (SLICES - 1);
}

static int tab_of(const t_node *np) { return NODE2TAB(np->t_type); }

static bool is_sliced(int tab, int j) { return (sliced[tab] >> j) & 1u; }

// Low end to high end: the last record met in a slice is its top.
static void slice_build(int tab, int j)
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

// np has just been linked into bucket j at its place. It is its slice's top
// unless the record above it lies in the same slice.
static void slice_note(t_node *np, int tab, int j)
{
    if (!is_sliced(tab, j))
        return;
    const unsigned q = slice_of(np->t_size);
    const t_node *up = np->t_bigger;
    if (is_head(up) || slice_of(up->t_size) != q) {
        slice_top[tab][j][q] = np;
        slice_live[tab][j] |= std::uint64_t{1} << q;
    }
}

// The list primitives, inlined into the store's own paths; b_insq and
// b_remq are the same for the tests.
[[gnu::always_inline]] static inline void list_insq(t_node *x, t_node *np)
{
    np->t_bigger = x;
    np->t_smaller = x->t_smaller;
    x->t_smaller->t_bigger = np;
    x->t_smaller = np;
}

[[gnu::always_inline]] static inline t_node *list_remq(t_node *np)
{
    const std::int32_t s = np->t_size;
    NODE_ASSERT(s >= 0);
    t_node *below = np->t_smaller, *above = np->t_bigger;
    if (s > 0) {
        const int tab = tab_of(np);
        const int j = fls(s);
        if (is_sliced(tab, j)) {
            const unsigned q = slice_of(s);
            if (is_head(below) && is_head(above))
                sliced[tab] &= ~(1u << j); // the bucket is empty now
            else if (slice_top[tab][j][q] == np) {
                if (!is_head(below) && slice_of(below->t_size) == q)
                    slice_top[tab][j][q] = below;
                else
                    slice_live[tab][j] &= ~(std::uint64_t{1} << q);
            }
        }
    }
    below->t_bigger = above;
    above->t_smaller = below;
    poison_link(np->t_bigger);
    poison_link(np->t_smaller);
    return np;
}

void b_insq(t_node *x, t_node *np) { list_insq(x, np); }

t_node *b_remq(t_node *np) { return list_remq(np); }

// The place of np, of size s, in sliced bucket j: the record or head right
// above it.
static t_node *slice_place(int tab, int j, std::int32_t s)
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

void b_insbucket(t_node *np)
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

// Steps a growing record climbs from its old place before the slices are
// asked.
constexpr int CLIMB_STEPS = 4;

std::int32_t b_addsize(t_node *np, std::int32_t len)
{
    const bool fresh = np->t_time == current_time;
    const std::int32_t old = np->t_size;
    t_node *above = np->t_bigger;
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
    b_insbucket(np);
    return s;
}

void b_resettime(t_node *np)
{
    np->t_time = current_time;
    if (np->t_size != 0) {
        list_remq(np);
        np->t_size = 0;
        list_insq(free_head(NODE2TAB(np->t_type)), np);
    }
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

// Interval in which each table's buckets were last scanned for idle records.
// Records enter the buckets only with t_time = current_time, so after one
// scan no record older than the limit is left until the interval changes:
// a second scan in the same interval would find nothing. Skipping it keeps a
// flood of new keys (a scan) from walking the whole table on every lookup.
static std::int32_t gc_scanned_at[NTABLES];
static bool gc_scanned[NTABLES];

int b_collectgarbage(int tab_no)
{
    const std::int32_t limit = wrap_add(current_time, -NODE_IDLE_LIMIT);
    int n = 0;
    const bool scan = !(gc_scanned[tab_no] && gc_scanned_at[tab_no] == current_time);
    gc_scanned[tab_no] = true;
    gc_scanned_at[tab_no] = current_time;
    for (int j = 1; scan && j < NBUCKETS; j++) {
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

t_node *b_getfree(int tab_no)
{
    t_node *head0 = free_head(tab_no);
    if (head0->t_bigger != head0)
        return head0->t_bigger;
    // Nothing free: evict the smallest record, the oldest among equals, from
    // the lowest bucket that holds any.
    for (int j = low_bucket[tab_no] > 1 ? low_bucket[tab_no] : 1; j < NBUCKETS; j++) {
        t_node *head = &size_tab[tab_no][j];
        if (head->t_bigger == head)
            continue;
        head_index(head);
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
        sliced[tab] = 0;
        low_bucket[tab] = 1;
        key_index_clear(tab);
        b_alloc_nodes(tab, NODE_INITIAL_POOL);
    }
    return 0;
}

// ---- insertion finger -------------------------------------------------------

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
//
// Each tree keeps a few fingers, since sweeps interleave: a scan raises its
// source and its destination port together, in one tree.
constexpr unsigned FINGER_TREES = 16;
constexpr unsigned FINGER_WAYS = 4;

struct insert_finger {
    t_node *at;                 // a record created in the tree; nullptr once it left
    std::uint32_t key[4];       // at's key, kept here so that a miss costs no load of at
    std::uint32_t lo[4], hi[4]; // the gap around at
    bool has_lo, has_hi;
};
struct tree_fingers {
    const t_node *root;
    std::int32_t type; // the root's, so that removals look only at their own kind
    insert_finger way[FINGER_WAYS];
    unsigned next; // the way a walk's new record takes next
};
static tree_fingers fingers[FINGER_TREES];
// Which sets are in use and for which type, in one cache line: a removal
// looks only at the sets of its own type.
static std::uint32_t finger_used;
static std::int32_t finger_type[FINGER_TREES];

static void fingers_reset(tree_fingers &t)
{
    t = tree_fingers{};
    finger_used &= ~(1u << (&t - fingers));
}

static tree_fingers &fingers_of(const t_node *root)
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
    finger_type[t - fingers] = t->type;
    return *t;
}

static void copy_key(std::uint32_t to[4], const std::uint32_t from[4]) { std::memcpy(to, from, 4 * sizeof to[0]); }

// np is about to leave its tree. A finger on it moves to its parent when np
// is a leaf: the slot np leaves empty is where the keys of np's gap go now,
// and a sweep whose newest record was evicted at once (the smallest in a
// full table) goes on from there. The parent's other side is closed by
// making the parent's own key that side's bound. Else the finger is dropped.
static void finger_forget(const t_node *np)
{
    t_node *up = np->t_parent;
    const bool leaf = np->t_left == nullptr && np->t_right == nullptr;
    for (std::uint32_t m = finger_used; m != 0; m &= m - 1) {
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
            copy_key(f.key, up->t_id);
            if (up->t_right == np) {
                copy_key(f.lo, up->t_id);
                f.has_lo = true;
            } else {
                copy_key(f.hi, up->t_id);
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
static void finger_narrow(const t_node *moved)
{
    for (std::uint32_t m = finger_used; m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (finger_type[i] != moved->t_type)
            continue;
        tree_fingers &t = fingers[i];
        for (insert_finger &f : t.way) {
            if (f.at == nullptr)
                continue;
            if ((!f.has_lo || node_comp_id(f.lo, moved->t_id) < 0) && node_comp_id(moved->t_id, f.key) < 0) {
                copy_key(f.lo, moved->t_id);
                f.has_lo = true;
            }
            if ((!f.has_hi || node_comp_id(moved->t_id, f.hi) < 0) && node_comp_id(f.key, moved->t_id) < 0) {
                copy_key(f.hi, moved->t_id);
                f.has_hi = true;
            }
        }
    }
}

// ---- tree layer -------------------------------------------------------------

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
    key_index_seed();
    for (root_count &r : root_types)
        r = root_count{};
    shared_types = 0;
    for (tree_fingers &t : fingers)
        fingers_reset(t);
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

void t_makefree(int tab_no)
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

t_node *t_newnode(t_node *parent, std::int32_t type, const std::uint32_t key[4])
{
    t_node *np = b_getfree(NODE2TAB(type));
    NODE_ASSERT(np != nullptr);
    NODE_ASSERT(np->t_parent == nullptr && np->t_left == nullptr && np->t_right == nullptr);
    np->t_parent = parent;
    np->t_type = type;
    copy_key(np->t_id, key);
    return np;
}

// Links a new record for key into c's child slot and points finger f at it.
static t_node *t_attach(insert_finger &f, t_node *c, t_node **slot, std::int32_t type, const std::uint32_t key[4],
                        const std::uint32_t *lo, const std::uint32_t *hi)
{
    t_node *np = t_newnode(c, type, key);
    *slot = np;
    f.at = np;
    copy_key(f.key, key);
    f.has_lo = lo != nullptr;
    f.has_hi = hi != nullptr;
    if (lo != nullptr)
        copy_key(f.lo, lo);
    if (hi != nullptr)
        copy_key(f.hi, hi);
    return np;
}

// Keys as two unsigned halves that order as node_comp_id orders them: each
// word's sign bit flipped turns the signed order of the words into the
// unsigned one.
struct key_ord {
    std::uint64_t hi, lo;
};

static key_ord ord_of(const std::uint32_t k[4])
{
    return {std::uint64_t{k[0] ^ 0x80000000u} << 32 | (k[1] ^ 0x80000000u),
            std::uint64_t{k[2] ^ 0x80000000u} << 32 | (k[3] ^ 0x80000000u)};
}

static int ord_cmp(const key_ord &a, const key_ord &b)
{
    if (a.hi != b.hi)
        return a.hi < b.hi ? -1 : 1;
    return a.lo < b.lo ? -1 : a.lo > b.lo ? 1 : 0;
}

// The fingers' shortcut; nullptr when the key is next to none of them.
static t_node *t_finger(t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    const key_ord k = ord_of(key);
    for (insert_finger &f : fingers_of(root).way) {
        if (f.at == nullptr)
            continue;
        const int cmp = ord_cmp(ord_of(f.key), k);
        if (cmp == 0)
            return f.at;
        if (cmp < 0 && (!f.has_hi || ord_cmp(k, ord_of(f.hi)) < 0) && f.at->t_right == nullptr) {
            t_node *a = f.at;
            copy_key(f.lo, f.key);
            f.has_lo = true;
            return t_attach(f, a, &a->t_right, type, key, f.lo, f.has_hi ? f.hi : nullptr);
        }
        if (cmp > 0 && (!f.has_lo || ord_cmp(k, ord_of(f.lo)) > 0) && f.at->t_left == nullptr) {
            t_node *a = f.at;
            copy_key(f.hi, f.key);
            f.has_hi = true;
            return t_attach(f, a, &a->t_left, type, key, f.has_lo ? f.lo : nullptr, f.hi);
        }
    }
    return nullptr;
}

static t_node *t_walk(t_node *root, std::int32_t type, const std::uint32_t key[4])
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
            const key_ord o = ord_of(c->t_id);
            if (o.hi == k.hi && o.lo == k.lo) {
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
                if (start != root) { // a restarted walk: see above
                    t_node *np = t_newnode(c, type, key);
                    *slot = np;
                    return np;
                }
                tree_fingers &t = fingers_of(root);
                insert_finger &f = t.way[t.next++ % FINGER_WAYS];
                return t_attach(f, c, slot, type, key, lo, hi);
            }
            c = next;
        }
    }
}

t_node *t_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    const int tab = NODE2TAB(type);
    // The key's slots start loading while the free list is made ready.
    const std::uint32_t h = key_hash(type, key);
    __builtin_prefetch(&key_idx[tab].hash[h & key_idx[tab].mask]);
    __builtin_prefetch(&key_idx[tab].np[h & key_idx[tab].mask]);
    // The free list must get its detached record first, and that may take
    // the record of this very key out of its tree.
    t_makefree(tab);
    if (t_node *np = key_find(tab, root, type, h, key))
        return np;
    t_node *low = free_head(tab)->t_bigger; // detached: whatever the walk creates is this record
    t_node *np = t_finger(root, type, key);
    if (np == nullptr)
        np = t_walk(root, type, key);
    if (np == low) {
        key_place(key_idx[tab], h, np);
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

// ---- public interface -------------------------------------------------------

int node_init() { return t_init(); }

t_node *node_createroot(std::int32_t type)
{
    // No t_makefree: at start-up no record is in a tree yet.
    t_node *np = t_newnode(nullptr, type, minus_one);
    list_remq(np);
    root_types_add(type, 1);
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
            for (int i = n - NODE_TRIM_KEEP; i > 0; i--)
                t_deletenode(b_getfree(tab));
        }
    }
}

void node_cleanup()
{
    for (int tab = 0; tab < NTABLES; tab++) {
        while (t_node *np = b_getfree(tab))
            t_deletenode(np);
    }
}

void node_destroyroot(t_node *root)
{
    NODE_ASSERT(root->t_left == nullptr && root->t_right == nullptr);
    for (tree_fingers &t : fingers)
        if (t.root == root)
            fingers_reset(t);
    root_types_add(root->t_type, -1);
    int tab = NODE2TAB(root->t_type);
    delete root;
    nodes_allocated[tab]--;
}
