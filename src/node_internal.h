// Inside the node store: its tables, policy constants, the tree and bucket layers and their indexes; for the module and its tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common.h"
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
void t_makefree(int tab_no);
inline t_node *t_newnode(t_node *parent, std::int32_t type, const std::uint32_t key[4]); // below
void t_remtree(t_node *np);
void t_deletenode(t_node *np);

int b_init_tab();
int b_alloc_nodes(int tab_no, int count);
void b_insq(t_node *x, t_node *np);
t_node *b_remq(t_node *np);
void b_insbucket(t_node *np);
t_node *b_getbiggest(int tab_no);
t_node *b_getnext(t_node *np);
int b_countfree(int tab_no);

// ---- shared by the store's files --------------------------------------------

// The store's consistency checks stay on in every build: a broken link would
// otherwise corrupt the counts silently, and each check is a compare or two.
#define NODE_ASSERT(cond)                                                                        \
    do {                                                                                         \
        if (!(cond))                                                                             \
            node_assert_failed(#cond, __FILE__, __LINE__);                                       \
    } while (0)

[[noreturn]] void node_assert_failed(const char *what, const char *file, int line);

// The roots' sentinel key: every bit set.
inline constexpr std::uint32_t minus_one[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};

// t_type of a fresh record and of the heads, per table.
inline constexpr std::int32_t TAB_TYPE[NTABLES] = {0, 128};

// Signed arithmetic on the interval counter that wraps instead of being
// undefined. After 2^31 intervals current_time turns negative: records then
// compare as newer than the ageing limit until they are counted or evicted,
// and the 300-interval period keeps running. Nothing worse happens.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline bool same_key(const std::uint32_t a[4], const std::uint32_t b[4])
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

inline void copy_key(std::uint32_t to[4], const std::uint32_t from[4]) { std::memcpy(to, from, 4 * sizeof to[0]); }

// Keys as two unsigned halves that order as node_comp_id orders them: each
// word's sign bit flipped turns the signed order of the words into the
// unsigned one.
struct key_ord {
    std::uint64_t hi, lo;
};

inline key_ord ord_of(const std::uint32_t k[4])
{
    return {std::uint64_t{k[0] ^ 0x80000000u} << 32 | (k[1] ^ 0x80000000u),
            std::uint64_t{k[2] ^ 0x80000000u} << 32 | (k[3] ^ 0x80000000u)};
}

// The same from a record's key, written long before it is read: two 8-byte
// loads, each with its words swapped into order.
inline key_ord ord_of_rec(const std::uint32_t k[4])
{
    static_assert(std::endian::native == std::endian::little, "the key words are swapped as on a little-endian host");
    std::uint64_t a, b;
    std::memcpy(&a, k, sizeof a);
    std::memcpy(&b, k + 2, sizeof b);
    return {std::rotl(a, 32) ^ 0x8000000080000000u, std::rotl(b, 32) ^ 0x8000000080000000u};
}

inline bool ord_eq(const key_ord &a, const key_ord &b) { return ((a.hi ^ b.hi) | (a.lo ^ b.lo)) == 0; }

inline bool ord_less(const key_ord &a, const key_ord &b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

inline int ord_cmp(const key_ord &a, const key_ord &b)
{
    if (a.hi != b.hi)
        return a.hi < b.hi ? -1 : 1;
    return a.lo < b.lo ? -1 : a.lo > b.lo ? 1 : 0;
}

// ---- bucket layer helpers ---------------------------------------------------

// Bucket index: the 1-based position of the highest set bit, 0 for 0; so
// bucket j holds sizes 2^(j-1) to 2^j - 1 and every size from 2^30 up lands
// in bucket 31.
inline int fls(std::int32_t i)
{
    NODE_ASSERT(i >= 0);
    int n = static_cast<int>(std::bit_width(static_cast<std::uint32_t>(i)));
    NODE_ASSERT(n < NBUCKETS);
    return n;
}

inline t_node *free_head(int tab_no) { return &size_tab[tab_no][0]; }

inline bool is_head(const t_node *np) { return np->t_size == -1; }

inline int tab_of(const t_node *np) { return NODE2TAB(np->t_type); }

// ---- key index (node_keyindex.cpp) ------------------------------------------

struct key_slot {
    std::uint32_t hash; // of the entry's type and key, never 0; 0: empty
    t_node *np;         // the entry's record
};
struct key_index {
    key_slot *slot;
    std::uint32_t mask; // slots - 1; the number of slots is a power of two
};
extern key_index key_idx[NTABLES];
extern std::uint64_t key_seed;
extern int shared_types; // types with two roots or more, or 1 once the table overflowed

void key_index_init();
void key_index_reserve(int tab, std::int32_t records);
void key_index_clear(int tab);
void root_types_add(std::int32_t type, int delta);
bool root_in_tree(const t_node *np, const t_node *root);

// Two independent multiplies, one per half of the key, so that the hash is
// ready a few cycles after the key. The words are read one by one: a caller
// has just written its key a word at a time, and a wider read of two such
// writes would wait for them to reach the cache. The shift of 31 keeps the
// compiler from joining the reads; two keys that still meet in a half differ
// only in bit 31 of its first word and bit 0 of its second.
[[gnu::always_inline]] inline std::uint32_t key_hash(std::int32_t type, const std::uint32_t key[4])
{
    const std::uint64_t a = (key[0] ^ static_cast<std::uint64_t>(key[1]) << 31) ^ key_seed;
    const std::uint64_t b = (key[2] ^ static_cast<std::uint64_t>(key[3]) << 31) ^ (key_seed >> 7) ^
                            static_cast<std::uint32_t>(type);
    std::uint64_t h = a * 0x9e3779b97f4a7c15u + b * 0xbf58476d1ce4e5b9u;
    h ^= h >> 29;
    const auto r = static_cast<std::uint32_t>(h >> 32);
    return r != 0 ? r : 1; // never 0, the empty mark
}

inline void key_place(key_index &x, std::uint32_t h, t_node *np)
{
    std::uint32_t i = h & x.mask;
    while (x.slot[i].hash != 0)
        i = (i + 1) & x.mask;
    x.slot[i] = key_slot{h, np};
}

// np leaves its tree. The entries after its slot up to the next empty one
// move back where their probe would otherwise pass the hole.
[[gnu::always_inline]] inline void key_erase(t_node *np)
{
    key_index &x = key_idx[NODE2TAB(np->t_type)];
    const std::uint32_t h = key_hash(np->t_type, np->t_id);
    std::uint32_t i = h & x.mask;
    while (x.slot[i].hash != h || x.slot[i].np != np) {
        NODE_ASSERT(x.slot[i].hash != 0); // every record in a tree has its entry
        i = (i + 1) & x.mask;
    }
    for (std::uint32_t j = (i + 1) & x.mask; x.slot[j].hash != 0; j = (j + 1) & x.mask) {
        const std::uint32_t home = x.slot[j].hash & x.mask;
        // The entry at j may fill the hole at i unless its home lies
        // cyclically in (i, j].
        if (((j - home) & x.mask) >= ((j - i) & x.mask)) {
            x.slot[i] = x.slot[j];
            i = j;
        }
    }
    x.slot[i].hash = 0;
}

// Callers name each tree by its own type, so a record's type tells its tree;
// only while two live roots share a type is the tree checked by climbing.
inline bool in_tree(const t_node *np, const t_node *root)
{
    return shared_types == 0 || root_in_tree(np, root);
}

// On a miss, *empty (if asked for) is the empty slot where the probe
// stopped: the one key_place gives the key while the index stays as it is.
inline t_node *key_find(int tab, const t_node *root, std::int32_t type, std::uint32_t h, const std::uint32_t key[4],
                        std::uint32_t *empty = nullptr)
{
    const key_index &x = key_idx[tab];
    std::uint32_t i = h & x.mask;
    for (; x.slot[i].hash != 0; i = (i + 1) & x.mask) {
        if (x.slot[i].hash != h)
            continue;
        t_node *np = x.slot[i].np;
        if (same_key(np->t_id, key) && np->t_type == type && in_tree(np, root))
            return np;
    }
    if (empty != nullptr)
        *empty = i;
    return nullptr;
}

// ---- order of small keys (node_order.cpp) -----------------------------------

// A tree of keys that are all below 2^16 in word 0 and 0 in the others
// (ports, protocols, EtherTypes) keeps beside it a bitmap of the keys it
// holds, so that the nearest keys below and above a new key are found in a
// few words instead of by a walk from the root.
constexpr std::uint32_t SMALL_KEYS = 65536;
constexpr int ORDER_TYPES = 256; // types with a bitmap: 0 to 255

struct key_order {
    std::uint64_t word[SMALL_KEYS / 64];      // bit k % 64 of word k / 64: key k is in the tree
    std::uint64_t summary[SMALL_KEYS / 4096]; // bit w % 64 of summary w / 64: word w is not 0
    std::uint32_t top;                        // bit s: summary s is not 0
    std::int32_t big;                         // keys of the tree that are not small
};
static_assert(SMALL_KEYS / 4096 <= 32, "one bit of top for each summary word");
extern key_order *key_orders[ORDER_TYPES];
// Set once a tree holds records of another type than its root's or two roots
// share a type: a type then no longer tells a record's tree, and every new
// key walks, until the store starts again.
extern bool orders_off;

void orders_init();
void order_root_added(std::int32_t type);
void order_root_removed(std::int32_t type);

inline bool is_small(const std::uint32_t key[4])
{
    return key[0] < SMALL_KEYS && (key[1] | key[2] | key[3]) == 0;
}

inline key_order *order_of(std::int32_t type)
{
    return !orders_off && static_cast<std::uint32_t>(type) < ORDER_TYPES ? key_orders[type] : nullptr;
}

// np has just entered its tree, or is about to leave it.
[[gnu::always_inline]] inline void order_add(const t_node *np)
{
    key_order *o = order_of(np->t_type);
    if (o == nullptr)
        return;
    if (!is_small(np->t_id)) {
        o->big++;
        return;
    }
    const std::uint32_t k = np->t_id[0];
    o->word[k >> 6] |= std::uint64_t{1} << (k & 63);
    o->summary[k >> 12] |= std::uint64_t{1} << (k >> 6 & 63);
    o->top |= 1u << (k >> 12);
}

[[gnu::always_inline]] inline void order_remove(const t_node *np)
{
    key_order *o = order_of(np->t_type);
    if (o == nullptr)
        return;
    if (!is_small(np->t_id)) {
        o->big--;
        return;
    }
    const std::uint32_t k = np->t_id[0];
    o->word[k >> 6] &= ~(std::uint64_t{1} << (k & 63));
    if (o->word[k >> 6] == 0) {
        o->summary[k >> 12] &= ~(std::uint64_t{1} << (k >> 6 & 63));
        if (o->summary[k >> 12] == 0)
            o->top &= ~(1u << (k >> 12));
    }
}

// The greatest key of the bitmap below k, or -1.
inline std::int32_t order_below(const key_order *o, std::uint32_t k)
{
    std::uint32_t w = k >> 6;
    const std::uint64_t m = o->word[w] & ((std::uint64_t{1} << (k & 63)) - 1);
    if (m != 0)
        return static_cast<std::int32_t>(w * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(m)));
    std::uint32_t s = w >> 6;
    std::uint64_t sm = o->summary[s] & ((std::uint64_t{1} << (w & 63)) - 1);
    if (sm == 0) {
        const std::uint32_t t = o->top & ((1u << s) - 1);
        if (t == 0)
            return -1;
        s = 31 - static_cast<std::uint32_t>(std::countl_zero(t));
        sm = o->summary[s];
    }
    w = s * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(sm));
    return static_cast<std::int32_t>(w * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(o->word[w])));
}

// The smallest key of the bitmap above k, or -1.
inline std::int32_t order_above(const key_order *o, std::uint32_t k)
{
    std::uint32_t w = k >> 6;
    const std::uint64_t m = o->word[w] & ~((std::uint64_t{2} << (k & 63)) - 1);
    if (m != 0)
        return static_cast<std::int32_t>(w * 64 + static_cast<std::uint32_t>(std::countr_zero(m)));
    std::uint32_t s = w >> 6;
    std::uint64_t sm = o->summary[s] & ~((std::uint64_t{2} << (w & 63)) - 1);
    if (sm == 0) {
        const std::uint32_t t = o->top & ~((2u << s) - 1);
        if (t == 0)
            return -1;
        s = static_cast<std::uint32_t>(std::countr_zero(t));
        sm = o->summary[s];
    }
    w = s * 64 + static_cast<std::uint32_t>(std::countr_zero(sm));
    return static_cast<std::int32_t>(w * 64 + static_cast<std::uint32_t>(std::countr_zero(o->word[w])));
}

[[gnu::always_inline]] inline t_node *small_record(int tab, const t_node *root, std::int32_t type, std::int32_t k)
{
    const std::uint32_t key[4] = {static_cast<std::uint32_t>(k), 0, 0, 0};
    t_node *np = key_find(tab, root, type, key_hash(type, key), key);
    NODE_ASSERT(np != nullptr); // the bitmap holds exactly the tree's keys
    return np;
}

// A new record for the small key, missing from root's tree of small keys,
// linked in where the walk would put it: see node_order.cpp.
[[gnu::always_inline]] inline t_node *t_order_place(key_order *o, t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    const int tab = NODE2TAB(type);
    const std::int32_t below = order_below(o, key[0]);
    t_node *parent = below < 0 ? root : small_record(tab, root, type, below);
    t_node **slot = &parent->t_right;
    if (*slot != nullptr) {
        const std::int32_t above = order_above(o, key[0]);
        NODE_ASSERT(above >= 0);
        parent = small_record(tab, root, type, above);
        slot = &parent->t_left;
        NODE_ASSERT(*slot == nullptr);
    }
    t_node *np = t_newnode(parent, type, key);
    *slot = np;
    return np;
}

// ---- bucket slices (node_slices.cpp) ----------------------------------------

constexpr int SLICES = 64;
// Steps a walk along a bucket may take before the bucket gets its slices: a
// small bucket is walked faster than kept indexed. The slices stay until the
// bucket is empty again.
constexpr int WALK_LIMIT = 32;
extern std::uint32_t sliced[NTABLES];                  // bit j: bucket j keeps its slices
extern std::uint64_t slice_live[NTABLES][NBUCKETS];    // bit q: slice q holds records
extern t_node *slice_top[NTABLES][NBUCKETS][SLICES];  // slice q's record nearest the high end

void slice_reset(int tab);
void slice_build(int tab, int j);
t_node *slice_place(int tab, int j, std::int32_t s);

// Slice of size s > 0 within its bucket: the six bits below the highest set
// bit (shifted up, so a small bucket's single sizes lie apart).
inline unsigned slice_of(std::int32_t s)
{
    const auto u = static_cast<std::uint32_t>(s);
    return (u << std::countl_zero(u)) >> 25 & (SLICES - 1);
}

inline bool is_sliced(int tab, int j) { return (sliced[tab] >> j) & 1u; }

// np has just been linked into bucket j at its place. It is its slice's top
// unless the record above it lies in the same slice.
inline void slice_note(t_node *np, int tab, int j)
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

// np, of size s > 0, is about to leave its place between below and above.
// Its slice's top passes down to the record below when that one lies in the
// same slice.
[[gnu::always_inline]] inline void slice_drop(const t_node *np, std::int32_t s, t_node *below, const t_node *above)
{
    const int tab = tab_of(np);
    const int j = fls(s);
    if (!is_sliced(tab, j))
        return;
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

// ---- list primitives --------------------------------------------------------

// Inlined into the store's own paths; b_insq and b_remq are the same for
// the tests.
[[gnu::always_inline]] inline void list_insq(t_node *x, t_node *np)
{
    np->t_bigger = x;
    np->t_smaller = x->t_smaller;
    x->t_smaller->t_bigger = np;
    x->t_smaller = np;
}

[[gnu::always_inline]] inline t_node *list_remq(t_node *np)
{
    const std::int32_t s = np->t_size;
    NODE_ASSERT(s >= 0);
    t_node *below = np->t_smaller, *above = np->t_bigger;
    if (s > 0)
        slice_drop(np, s, below, above);
    below->t_bigger = above;
    above->t_smaller = below;
    poison_link(np->t_bigger);
    poison_link(np->t_smaller);
    return np;
}

// ---- bucket layer, the steps of every new key --------------------------------

// The record leaves its place for the free list's high end, uncounted, as
// of this interval.
[[gnu::always_inline]] inline void b_resettime(t_node *np)
{
    np->t_time = current_time;
    if (np->t_size != 0) {
        list_remq(np);
        np->t_size = 0;
        list_insq(free_head(NODE2TAB(np->t_type)), np);
    }
}

t_node *b_evict(int tab_no);

// The free list's low end; when the list is empty, b_evict frees the
// smallest record first.
[[gnu::always_inline]] inline t_node *b_getfree(int tab_no)
{
    t_node *head0 = free_head(tab_no);
    if (head0->t_bigger != head0)
        return head0->t_bigger;
    return b_evict(tab_no);
}

// The free list's low end takes the key and the parent; the caller links
// it into the parent's child slot. Defined here, since every new key takes
// this step.
[[gnu::always_inline]] inline t_node *t_newnode(t_node *parent, std::int32_t type, const std::uint32_t key[4])
{
    t_node *np = b_getfree(NODE2TAB(type));
    NODE_ASSERT(np != nullptr);
    NODE_ASSERT(np->t_parent == nullptr && np->t_left == nullptr && np->t_right == nullptr);
    np->t_parent = parent;
    np->t_type = type;
    copy_key(np->t_id, key);
    return np;
}

extern std::int32_t gc_scanned_at[NTABLES];
extern bool gc_scanned[NTABLES];
int b_scanidle(int tab_no);

// Frees every record idle for longer than the limit and returns how many;
// with none, frees one by b_getfree and returns 1. Records enter the buckets
// only with t_time = current_time, so after one scan no record older than
// the limit is left until the interval changes: a second scan in the same
// interval would find nothing, and is skipped. That keeps a flood of new
// keys (a scan) from walking the whole table on every lookup.
[[gnu::always_inline]] inline int b_collectgarbage(int tab_no)
{
    if (!(gc_scanned[tab_no] && gc_scanned_at[tab_no] == current_time))
        return b_scanidle(tab_no);
    b_getfree(tab_no);
    return 1;
}

// ---- insertion fingers (node_fingers.cpp) -----------------------------------

// Each tree keeps a few fingers, since sweeps interleave: a scan raises its
// source and its destination port together, in one tree.
constexpr unsigned FINGER_TREES = 16;
constexpr unsigned FINGER_WAYS = 4;

struct insert_finger {
    t_node *at;     // a record created in the tree; nullptr once it left
    key_ord key;    // at's key, kept here in order form so that a miss costs no load of at
    key_ord lo, hi; // the gap around at
    bool has_lo, has_hi;
};
// A tree whose new keys seldom fall next to a finger (hosts spread over the
// address space, not a sweep) lets its fingers rest for a while: the
// shortcut would then cost more than it saves, in the tries and in keeping
// the fingers up to date on every new key and removal.
constexpr unsigned FINGER_WINDOW = 256; // tries judged together
constexpr unsigned FINGER_FEW = 8;      // fewer hits than this in a window: rest
constexpr unsigned FINGER_REST = 4096;  // new keys walked without fingers before trying again

struct tree_fingers {
    const t_node *root;
    std::int32_t type; // the root's, so that removals look only at their own kind
    insert_finger way[FINGER_WAYS];
    unsigned next;        // the way a walk's new record takes next
    unsigned tries, hits; // in the current window
    unsigned rest;        // new keys still to walk without fingers; none is set meanwhile
};

extern tree_fingers fingers[FINGER_TREES];
// Which sets are in use and for which type, in one cache line: a removal
// looks only at the sets of its own type.
extern std::uint32_t finger_used;
extern std::uint32_t finger_awake; // of those, the sets whose fingers are not resting
extern std::int32_t finger_type[FINGER_TREES];

void fingers_init();
void fingers_drop(const t_node *root);
tree_fingers &fingers_of(const t_node *root);
void finger_narrow(const t_node *moved);
void finger_judge(tree_fingers &t);

// Links a new record for key into c's child slot and points finger f at it
// (node_tree.cpp).
t_node *t_attach(insert_finger &f, t_node *c, t_node **slot, std::int32_t type, const std::uint32_t key[4],
                 const key_ord &k, const key_ord *lo, const key_ord *hi);

// np is about to leave its tree. A finger on it moves to its parent when np
// is a leaf: the slot np leaves empty is where the keys of np's gap go now,
// and a sweep whose newest record was evicted at once (the smallest in a
// full table) goes on from there. The parent's other side is closed by
// making the parent's own key that side's bound. Else the finger is dropped.
[[gnu::always_inline]] inline void finger_forget(const t_node *np)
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

// The fingers' shortcut; nullptr when the key is next to none of them.
[[gnu::always_inline]] inline t_node *t_finger(tree_fingers &t, std::int32_t type, const std::uint32_t key[4])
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

// ---- the two steps of every count -------------------------------------------

// Their common cases are defined here so that every build inlines them into
// the public interface; a new key and a move of the record are apart, so
// that the common steps keep fewer registers.
t_node *t_newkey(t_node *root, std::int32_t type, const std::uint32_t key[4], std::uint32_t h, std::uint32_t empty);
std::int32_t addsize_move(t_node *np, std::int32_t len, bool fresh, std::int32_t old, t_node *above);

[[gnu::always_inline]] inline t_node *t_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    const int tab = NODE2TAB(type);
    if (type != root->t_type)
        orders_off = true; // records of two types in one tree: see orders_off
    // The key's slot starts loading while the free list is made ready.
    const std::uint32_t h = key_hash(type, key);
    __builtin_prefetch(&key_idx[tab].slot[h & key_idx[tab].mask]);
    // The free list must get its detached record first, and that may take
    // the record of this very key out of its tree. Mostly its low end is
    // there and detached already, which is all t_makefree would find.
    const t_node *head0 = free_head(tab);
    if (head0->t_bigger == head0 || head0->t_bigger->t_parent != nullptr)
        t_makefree(tab);
    std::uint32_t empty;
    if (t_node *np = key_find(tab, root, type, h, key, &empty))
        return np;
    // t_newkey gets a copy, so that the caller's own key, which the
    // accounting has just made, never has its address taken: a compiler that
    // cannot see into t_newkey (a build without link-time optimisation)
    // would otherwise keep that key in memory and read it back after each
    // call, instead of folding its constant words into the lookup.
    std::uint32_t copy[4];
    copy_key(copy, key);
    return t_newkey(root, type, copy, h, empty);
}

[[gnu::always_inline]] inline std::int32_t b_addsize(t_node *np, std::int32_t len)
{
    const bool fresh = np->t_time == current_time;
    const std::int32_t old = np->t_size;
    t_node *above = np->t_bigger;
    if (fresh && len >= 0 && old > 0) {
        // A count that grows and still ranks below the record above it keeps
        // its place: taking it out and climbing back would put it there
        // again. Within a sliced bucket only when it stays in its slice, so
        // that the slice tops come out as that move would leave them.
        const std::int64_t sum = std::int64_t{old} + len;
        const std::int32_t s = sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
        if ((is_head(above) || above->t_size > s) && fls(s) == fls(old) &&
            (!is_sliced(tab_of(np), fls(s)) || slice_of(s) == slice_of(old))) {
            np->t_size = s;
            return s;
        }
    }
    return addsize_move(np, len, fresh, old, above);
}
