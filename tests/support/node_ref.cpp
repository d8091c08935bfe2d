// A second node store written as plainly as its rules read, and the side-by-side driver that compares the two.
#include "node_ref.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "bytes.h"
#include "report_wire.h"

namespace node_ref {

// Stamps records as they are counted. A record whose t_time differs holds a size from an earlier
// interval, which is treated as zero when it is next counted or walked.
std::int32_t current_time;
// Counts each table's records, the roots among them, although a root is in no bucket list.
std::int32_t nodes_allocated[NTABLES];
// Refills of an empty free list that gained just one record, since the last refill that gained
// more; ref_t_makefree lets the pool grow once this passes NODE_SCARCE_TOLERATED.
std::int32_t too_few_nodes;
// Each entry is the head of a ring: its t_bigger is the smallest record of the bucket and its
// t_smaller the largest. Bucket 0 is the free list, with size 0. Bucket j holds the sizes whose
// highest set bit is bit j, counted from 1, so 60 bytes go to bucket 6 (32 to 63) and 1500 to
// bucket 11 (1024 to 2047).
t_node size_tab[NTABLES][NBUCKETS];

namespace {

// The key of every root. A real all-ones key equals it, which node_findnode has to handle apart.
constexpr std::uint32_t minus_one[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
// Stamped on heads and spare records, so that NODE2TAB leads from any of them back to its table.
constexpr std::int32_t TAB_TYPE[NTABLES] = {0, 128};

// Aborts in every build, where assert would vanish under NDEBUG.
void check(bool cond, const char *what)
{
    if (!cond) {
        std::fprintf(stderr, "node_ref: %s\n", what);
        std::abort();
    }
}

// Goes through unsigned, because signed overflow is undefined; INT32_MAX plus 1 wraps to
// INT32_MIN.
std::int32_t wrap_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Position of the highest set bit, counted from 1, and 0 for 0. For 60 the first loop shifts by 24
// and leaves n at 8, the second shifts by 2 and leaves 6.
int fls(std::int32_t i)
{
    check(i >= 0, "fls of a negative size");
    int n = 32;
    auto v = static_cast<std::uint32_t>(i);
    if (v == 0)
        return 0;
    while ((v & 0xff000000u) == 0) {
        v <<= 8;
        n -= 8;
    }
    while ((v & 0x80000000u) == 0) {
        v <<= 1;
        n -= 1;
    }
    return n > 31 ? 31 : n;
}

// Heads carry size -1. A record's size never drops below 0, as ref_b_addsize checks, so the two
// cannot be confused.
bool ref_is_head(const t_node *np) { return np->t_size == -1; }

int head_index(const t_node *h)
{
    const int tab = NODE2TAB(h->t_type);
    for (int j = 0; j < NBUCKETS; j++)
        if (&size_tab[tab][j] == h)
            return j;
    check(false, "a head outside its table");
    return -1;
}

// Compares word by word as signed numbers, unlike memcmp: 0x80000000 sorts below 0, and 0xffffffff
// is -1, just under 0. The order shapes the trees, so a change here changes what every comparison
// with the store sees.
int comp_id(const std::uint32_t a[4], const std::uint32_t b[4])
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

// Puts np just below x. With a head as x, that is the high end of the ring.
void ref_b_insq(t_node *x, t_node *np)
{
    np->t_bigger = x;
    np->t_smaller = x->t_smaller;
    x->t_smaller->t_bigger = np;
    x->t_smaller = np;
}

// np keeps its own old links, so the caller must insert it again, delete it, or never follow them,
// as with a root.
t_node *ref_b_remq(t_node *np)
{
    check(np->t_size >= 0, "unlinking a head");
    np->t_smaller->t_bigger = np->t_bigger;
    np->t_bigger->t_smaller = np->t_smaller;
    return np;
}

// Keeps each ring in rising order and puts a record above those of equal size. Adding 50 to 40,
// 50, 60 stops the cursor at 60 and gives 40, 50, new 50, 60, so the ranking walk meets the latest
// of equals first.
void ref_b_insbucket(t_node *np)
{
    t_node *head = &size_tab[NODE2TAB(np->t_type)][fls(np->t_size)];
    t_node *high = head->t_smaller;
    if (high == head || high->t_size <= np->t_size) {
        ref_b_insq(head, np);
        return;
    }
    t_node *cursor = high;
    while (cursor->t_smaller != head && cursor->t_smaller->t_size > np->t_size)
        cursor = cursor->t_smaller;
    ref_b_insq(cursor, np);
}

std::int32_t ref_b_addsize(t_node *np, std::int32_t len)
{
    // Unlinked before the size changes, since the size decides both bucket and place. A record
    // left at 1500 by an earlier interval restarts from 0 here: adding 60 moves it from bucket 11
    // to bucket 6.
    ref_b_remq(np);
    if (np->t_time != current_time) {
        np->t_size = 0;
        np->t_time = current_time;
    }
    std::int64_t sum = std::int64_t{np->t_size} + len; // saturating, as the store does
    if (sum > INT32_MAX)
        sum = INT32_MAX;
    check(sum >= 0, "a negative count");
    np->t_size = static_cast<std::int32_t>(sum);
    ref_b_insbucket(np);
    return np->t_size;
}

// Empties a record and moves it to the high end of the free list. Its key and tree links stay, so
// a lookup can still find it until ref_t_makefree detaches it for reuse.
void ref_b_resettime(t_node *np)
{
    np->t_time = current_time;
    if (np->t_size != 0) {
        ref_b_remq(np);
        np->t_size = 0;
        ref_b_insq(&size_tab[NODE2TAB(np->t_type)][0], np);
    }
}

// Finds the next smaller record counted in this interval. The walk changes the store: each
// outdated record it meets goes to the free list, after which np->t_smaller already names the next
// candidate.
t_node *ref_b_getnext(t_node *np)
{
    for (;;) {
        t_node *p = np->t_smaller;
        if (ref_is_head(p)) {
            const int j = head_index(p);
            // Below bucket 1 there is only the free list, whose records have no size to rank.
            if (j <= 1)
                return nullptr;
            // The heads lie side by side in the array, so p - 1 is the head of the next lower
            // bucket, and its t_smaller is that bucket's largest record.
            np = p - 1;
            continue;
        }
        if (p->t_time == current_time)
            return p;
        ref_b_resettime(p);
    }
}

// Returns the free list's low end without unlinking it. When that list is empty, it evicts the
// record with the smallest stored size, outdated or not. Null comes back only when the table has
// no listed record at all.
t_node *ref_b_getfree(int tab)
{
    t_node *head0 = &size_tab[tab][0];
    if (head0->t_bigger != head0)
        return head0->t_bigger;
    for (int j = 1; j < NBUCKETS; j++) {
        t_node *head = &size_tab[tab][j];
        if (head->t_bigger == head)
            continue;
        t_node *np = head->t_bigger;
        ref_b_resettime(np);
        check(head0->t_bigger == np, "the evicted record is not the free list's low end");
        return np;
    }
    return nullptr;
}

// Frees the records idle for longer than NODE_IDLE_LIMIT intervals and returns how many. If there
// are none, it sees to it that one record is free and returns 1, so the caller cannot tell one
// idle record from an eviction and treats both as scarcity.
int ref_b_collectgarbage(int tab)
{
    const std::int32_t limit = wrap_add(current_time, -NODE_IDLE_LIMIT);
    int n = 0;
    for (int j = 1; j < NBUCKETS; j++) {
        t_node *head = &size_tab[tab][j];
        for (t_node *np = head->t_bigger; np != head;) {
            // Fetched first, because ref_b_resettime moves np into the free list, and its t_bigger
            // would then lead out of this bucket.
            t_node *next = np->t_bigger;
            if (np->t_time < limit) {
                ref_b_resettime(np);
                n++;
            }
            np = next;
        }
    }
    if (n > 0)
        return n;
    // Called for its side effect: with an empty free list it evicts one record, otherwise it
    // changes nothing.
    ref_b_getfree(tab);
    return 1;
}

int ref_b_countfree(int tab)
{
    const t_node *head = &size_tab[tab][0];
    int n = 0;
    for (const t_node *np = head->t_bigger; np != head; np = np->t_bigger)
        n++;
    return n;
}

void ref_b_alloc_nodes(int tab, int count)
{
    for (int i = 0; i < count; i++) {
        auto *np = new t_node{};
        np->t_type = TAB_TYPE[tab];
        // Goes in at the high end, behind the records already waiting, because ref_b_getfree takes
        // from the low end.
        ref_b_insq(&size_tab[tab][0], np);
    }
    nodes_allocated[tab] += count;
}

// Takes a record out of its tree by relinking, never by copying keys between records, since bucket
// lists and callers hold pointers to them. A record without a parent is a root or already detached
// and is left alone.
void ref_t_remtree(t_node *np)
{
    if (np->t_parent == nullptr)
        return;
    // The record that leaves its place: np itself, or with two children the leftmost record on
    // np's right, which is next in key order and has no left child. Either way at most one child
    // is left to splice in.
    t_node *victim = np;
    if (np->t_left != nullptr && np->t_right != nullptr) {
        victim = np->t_right;
        while (victim->t_left != nullptr)
            victim = victim->t_left;
    }
    t_node *child = victim->t_left != nullptr ? victim->t_left : victim->t_right;
    t_node *parent = victim->t_parent;
    if (child != nullptr)
        child->t_parent = parent;
    if (parent->t_left == victim)
        parent->t_left = child;
    else
        parent->t_right = child;
    if (victim != np) {
        t_node *up = np->t_parent;
        victim->t_parent = up;
        if (up->t_left == np)
            up->t_left = victim;
        else
            up->t_right = victim;
        // Read only after the splice above. Take np 20 with children 10 and 30, and 40 to the
        // right of 30: the splice has set np's right link to 40, so 30 takes over 10 and 40. Read
        // earlier, the link would make 30 its own child.
        victim->t_left = np->t_left;
        victim->t_right = np->t_right;
        if (victim->t_left != nullptr)
            victim->t_left->t_parent = victim;
        if (victim->t_right != nullptr)
            victim->t_right->t_parent = victim;
    }
    np->t_left = np->t_right = np->t_parent = nullptr;
}

// Makes sure that the free list has a low end and that it hangs in no tree, which ref_t_newnode
// relies on.
void ref_t_makefree(int tab)
{
    t_node *head0 = &size_tab[tab][0];
    if (head0->t_bigger == head0) {
        const int n = ref_b_collectgarbage(tab);
        if (n == 1) {
            if (too_few_nodes < INT32_MAX)
                too_few_nodes++;
            // The bound is tested before a whole batch is added, so the pool can end above
            // kep_max_nodes by up to one record less than the batch.
            if (too_few_nodes > NODE_SCARCE_TOLERATED && nodes_allocated[tab] < kep_max_nodes)
                ref_b_alloc_nodes(tab, NODE_GROWTH_BATCH);
        } else {
            too_few_nodes = 0;
        }
    }
    check(head0->t_bigger != head0, "no free record after a refill");
    if (head0->t_bigger->t_parent != nullptr)
        ref_t_remtree(head0->t_bigger);
}

// Gives the free list's low end a key and a parent; the caller sets the parent's child link. The
// record stays in the free list until a count moves it, so a lookup that is not followed by a
// count of more than 0 leaves it open to reuse.
t_node *ref_t_newnode(t_node *parent, std::int32_t type, const std::uint32_t key[4])
{
    t_node *np = ref_b_getfree(NODE2TAB(type));
    check(np != nullptr && np->t_parent == nullptr && np->t_left == nullptr && np->t_right == nullptr,
          "the free list's low end is not detached");
    np->t_parent = parent;
    np->t_type = type;
    for (int i = 0; i < 4; i++)
        np->t_id[i] = key[i];
    return np;
}

void ref_t_deletenode(t_node *np)
{
    ref_b_remq(np);
    if (np->t_parent != nullptr)
        ref_t_remtree(np);
    // The type is read before the delete, as it names the table whose count goes down.
    nodes_allocated[NODE2TAB(np->t_type)]--;
    delete np;
}

} // namespace

// Sets up empty rings, each head linked to itself, and fills the free lists. Records still listed
// from an earlier run would be lost, so node_cleanup has to come first.
int node_init()
{
    current_time = 0;
    too_few_nodes = 0;
    for (int tab = 0; tab < NTABLES; tab++) {
        nodes_allocated[tab] = 0;
        for (t_node &h : size_tab[tab]) {
            h = t_node{};
            h.t_bigger = h.t_smaller = &h;
            h.t_size = -1;
            h.t_type = TAB_TYPE[tab];
        }
        ref_b_alloc_nodes(tab, NODE_INITIAL_POOL);
    }
    return 0;
}

// Relies on the free list's low end being detached already, as it is right after node_init,
// because no ref_t_makefree runs here.
t_node *node_createroot(std::int32_t type)
{
    t_node *np = ref_t_newnode(nullptr, type, minus_one);
    // Out of the lists, a root can be neither evicted, aged nor ranked.
    ref_b_remq(np);
    return np;
}

// Finds the record for key or makes one, so the result is never null. A key equal to the root's
// own, all ones, is kept in the root's left subtree, and the root itself is never returned.
t_node *node_findnode(t_node *root, std::int32_t type, const std::uint32_t key[4])
{
    t_node *start = root;
    for (;;) {
        // Has to come before the descent: it may detach a record, even the one with this very key,
        // and relink others, which would spoil a path already taken.
        ref_t_makefree(NODE2TAB(type));
        t_node *c = start;
        for (;;) {
            const int cmp = comp_id(c->t_id, key);
            if (cmp == 0) {
                if (c != start)
                    return c;
                t_node *l = start->t_left;
                if (l == nullptr) {
                    t_node *np = ref_t_newnode(start, type, key);
                    start->t_left = np;
                    return np;
                }
                if (comp_id(l->t_id, key) == 0)
                    return l;
                // The search for the all-ones key goes on below the left child. The second
                // ref_t_makefree finds a detached low end and changes nothing, so l stays in
                // place.
                start = l;
                break;
            }
            t_node **slot = cmp > 0 ? &c->t_left : &c->t_right;
            if (*slot == nullptr) {
                t_node *np = ref_t_newnode(c, type, key);
                *slot = np;
                return np;
            }
            c = *slot;
        }
    }
}

std::int32_t node_addsize(t_node *np, std::int32_t len) { return ref_b_addsize(np, len); }

// The top bucket's head serves as the starting point, so the walk begins with that bucket's
// largest record.
t_node *node_getbiggest(std::int32_t type) { return ref_b_getnext(&size_tab[NODE2TAB(type)][NBUCKETS - 1]); }

t_node *node_getnext(t_node *np) { return ref_b_getnext(np); }

// No record is touched when an interval ends; the new stamp alone makes the sizes outdated.
void node_bumptime()
{
    current_time = wrap_add(current_time, 1);
    if (current_time % NODE_GC_PERIOD == 0)
        node_collectgarbage();
}

void node_collectgarbage()
{
    for (int tab = 0; tab < NTABLES; tab++) {
        ref_b_collectgarbage(tab);
        // Counted after the collection, so the records it just freed take part in the trimming.
        const int n = ref_b_countfree(tab);
        if (n > NODE_TRIM_THRESHOLD)
            for (int i = n - NODE_TRIM_KEEP; i > 0; i--)
                ref_t_deletenode(ref_b_getfree(tab));
    }
}

// Once the free list runs out, ref_b_getfree evicts, so the loop reaches every listed record. The
// roots are not listed; they end up childless and go through node_destroyroot afterwards.
void node_cleanup()
{
    for (int tab = 0; tab < NTABLES; tab++)
        while (t_node *np = ref_b_getfree(tab))
            ref_t_deletenode(np);
}

void node_destroyroot(t_node *root)
{
    check(root->t_left == nullptr && root->t_right == nullptr, "destroying a root with records below it");
    nodes_allocated[NODE2TAB(root->t_type)]--;
    delete root;
}

} // namespace node_ref

// ---- snapshots ----------------------------------------------------------------

namespace {

// Each record's position in the bucket lists, sorted by address: a few
// allocations per snapshot rather than one per record.
using position_map = std::vector<std::pair<const t_node *, int>>;

// Uses std::less like the sort in node_snap, because the built-in comparison of pointers to
// unrelated objects has no specified order.
int position_of(const position_map &pos, const t_node *np)
{
    auto it = std::lower_bound(pos.begin(), pos.end(), np, [](const std::pair<const t_node *, int> &e, const t_node *p) {
        return std::less<const t_node *>{}(e.first, p);
    });
    return it != pos.end() && it->first == np ? it->second : -2; // -2: a record in no bucket (the root)
}

// Writes -1 for each missing child, so that the list fixes the shape: a root with a single left
// leaf gives -2, the leaf's position, -1, -1, -1.
void preorder(const t_node *np, const position_map &pos, std::vector<int> &out)
{
    // Iterative, since a sweep makes a tree a chain hundreds deep.
    std::vector<const t_node *> stack{np};
    while (!stack.empty()) {
        const t_node *c = stack.back();
        stack.pop_back();
        if (c == nullptr) {
            out.push_back(-1);
            continue;
        }
        out.push_back(position_of(pos, c));
        // Pushed before the left child, so that the left one is popped first.
        stack.push_back(c->t_right);
        stack.push_back(c->t_left);
    }
}

} // namespace

// Copies a store into plain values. Records appear by their position in the lists and not by
// address, so snapshots of two stores can be compared directly.
node_snapshot node_snap(const t_node (&tabs)[NTABLES][NBUCKETS], const std::vector<t_node *> &roots,
                        std::int32_t current, std::int32_t too_few, const std::int32_t (&allocated)[NTABLES])
{
    node_snapshot s{};
    position_map pos;
    pos.reserve(static_cast<std::size_t>(std::max(0, allocated[0])) + static_cast<std::size_t>(std::max(0, allocated[1])));
    for (int tab = 0; tab < NTABLES; tab++) {
        s.recs[tab].reserve(static_cast<std::size_t>(std::max(0, allocated[tab])));
        s.bucket_len[tab].reserve(NBUCKETS);
        for (int j = 0; j < NBUCKETS; j++) {
            const t_node *h = &tabs[tab][j];
            int n = 0;
            // The cap ends the walk on a ring that no longer leads back to its head.
            for (const t_node *p = h->t_bigger; p != h && n <= 1 << 20; p = p->t_bigger, n++) {
                // The table goes above bit 24 and the index below it: record 5 of table 1 gives
                // 16777221. The index is taken before the push, so it is the record's own.
                pos.emplace_back(p, tab << 24 | static_cast<int>(s.recs[tab].size()));
                s.recs[tab].push_back({p->t_type, {p->t_id[0], p->t_id[1], p->t_id[2], p->t_id[3]}, p->t_size, p->t_time});
            }
            s.bucket_len[tab].push_back(n);
        }
    }
    std::sort(pos.begin(), pos.end(), [](const auto &x, const auto &y) { return std::less<const t_node *>{}(x.first, y.first); });
    for (const t_node *r : roots) {
        std::vector<int> shape;
        preorder(r, pos, shape);
        s.trees.push_back(std::move(shape));
    }
    s.current_time = current;
    s.too_few_nodes = too_few;
    s.nodes_allocated[0] = allocated[0];
    s.nodes_allocated[1] = allocated[1];
    return s;
}

node_snapshot node_snap_store(const std::vector<t_node *> &roots)
{
    return node_snap(size_tab, roots, current_time, too_few_nodes, nodes_allocated);
}

node_snapshot node_snap_ref(const std::vector<t_node *> &roots)
{
    return node_snap(node_ref::size_tab, roots, node_ref::current_time, node_ref::too_few_nodes,
                     node_ref::nodes_allocated);
}

// Gives the same number as node_snap does, but walks the lists from the start for it, so each call
// costs up to a pass over the whole store.
int node_position(const t_node (&tabs)[NTABLES][NBUCKETS], const t_node *np)
{
    if (np == nullptr)
        return -1;
    for (int tab = 0; tab < NTABLES; tab++) {
        int i = 0;
        for (int j = 0; j < NBUCKETS; j++) {
            const t_node *h = &tabs[tab][j];
            for (const t_node *p = h->t_bigger; p != h; p = p->t_bigger, i++)
                if (p == np)
                    return tab << 24 | i;
        }
    }
    return -1;
}

// Describes the first difference, or returns an empty string when there is none. Counters come
// first, then list lengths, records and tree shapes, so a message about a record means that the
// lengths agreed.
std::string node_snap_diff(const node_snapshot &a, const node_snapshot &b)
{
    char buf[256];
    if (a.current_time != b.current_time || a.too_few_nodes != b.too_few_nodes)
        return "interval counter or scarce counter";
    for (int tab = 0; tab < NTABLES; tab++) {
        if (a.nodes_allocated[tab] != b.nodes_allocated[tab]) {
            std::snprintf(buf, sizeof buf, "table %d: %d records allocated against %d", tab, a.nodes_allocated[tab],
                          b.nodes_allocated[tab]);
            return buf;
        }
        if (a.bucket_len[tab] != b.bucket_len[tab])
            for (int j = 0; j < NBUCKETS; j++)
                if (a.bucket_len[tab][static_cast<std::size_t>(j)] != b.bucket_len[tab][static_cast<std::size_t>(j)]) {
                    std::snprintf(buf, sizeof buf, "table %d bucket %d: %d records against %d", tab, j,
                                  a.bucket_len[tab][static_cast<std::size_t>(j)],
                                  b.bucket_len[tab][static_cast<std::size_t>(j)]);
                    return buf;
                }
        for (std::size_t i = 0; i < a.recs[tab].size() && i < b.recs[tab].size(); i++)
            if (!(a.recs[tab][i] == b.recs[tab][i])) {
                const auto &x = a.recs[tab][i], &y = b.recs[tab][i];
                // Only word 0 of the key is printed, so a difference in words 1 to 3 does not show
                // in the text.
                std::snprintf(buf, sizeof buf,
                              "table %d position %zu: type %d key %08x size %d time %d against type %d key %08x "
                              "size %d time %d",
                              tab, i, x.type, x.id[0], x.size, x.time, y.type, y.id[0], y.size, y.time);
                return buf;
            }
    }
    if (a.trees.size() != b.trees.size())
        return "number of trees";
    for (std::size_t t = 0; t < a.trees.size(); t++)
        if (a.trees[t] != b.trees[t]) {
            std::snprintf(buf, sizeof buf, "shape of tree %zu", t);
            return buf;
        }
    return "";
}

// Walks each tree in key order with a stack of its own and compares each key with the one before.
// A node's child links are checked before the walk goes down through them.
std::string node_check_trees(const std::vector<t_node *> &roots)
{
    for (const t_node *root : roots) {
        if (root->t_parent != nullptr)
            return "a root with a parent";
        std::vector<const t_node *> stack;
        const t_node *cur = root, *prev = nullptr;
        while (cur != nullptr || !stack.empty()) {
            while (cur != nullptr) {
                if (cur->t_left != nullptr && cur->t_left->t_parent != cur)
                    return "a left child whose parent link is wrong";
                if (cur->t_right != nullptr && cur->t_right->t_parent != cur)
                    return "a right child whose parent link is wrong";
                if (cur != root && cur->t_type != root->t_type)
                    return "a record of another type in the tree";
                stack.push_back(cur);
                cur = cur->t_left;
            }
            cur = stack.back();
            stack.pop_back();
            if (prev != nullptr) {
                const int c = node_comp_id(prev->t_id, cur->t_id);
                // Keys must rise strictly. The one allowed tie is the all-ones record just before
                // the root, where node_findnode places it.
                if (!(c < 0 || (c == 0 && cur == root)))
                    return "keys out of order";
            }
            prev = cur;
            cur = cur->t_right;
        }
    }
    return "";
}

// ---- side-by-side driver --------------------------------------------------------

namespace {

// The index into this list is also the index into both vectors of roots, so the roots must be
// created in this order.
constexpr std::int32_t DRIVE_TYPES[] = {TYPE_ETH, TYPE_TCP, TYPE_UDPV6, TYPE_HOST, TYPE_HOSTV6};
constexpr std::size_t NTYPES = std::size(DRIVE_TYPES);

// The same record in the two stores: equal fields, and neighbours in the
// bucket list and the tree with the same keys.
bool same_record(const t_node *a, const t_node *b)
{
    // Compares by value, since the pointers belong to different stores. A neighbour that is a head
    // has size -1, so a record at the end of its list in one store only is noticed.
    auto same = [](const t_node *x, const t_node *y) {
        if (x == nullptr || y == nullptr)
            return x == y;
        return x->t_type == y->t_type && x->t_size == y->t_size && x->t_time == y->t_time &&
               same_key(x->t_id, y->t_id);
    };
    if (a == nullptr || b == nullptr)
        return a == b;
    return same(a, b) && same(a->t_bigger, b->t_bigger) && same(a->t_smaller, b->t_smaller) &&
           same(a->t_parent, b->t_parent) && same(a->t_left, b->t_left) && same(a->t_right, b->t_right);
}

// Child c of np, reached in a walk: it must point back to np.
bool links_back(const t_node *np, const t_node *c) { return c == nullptr || c->t_parent == np; }

// Both trees in preorder at once, climbing back by parent links that were
// checked on the way down. Every record must agree with its counterpart,
// with its neighbours in its bucket list and its tree, and have the same
// children.
std::string tree_walk_diff(const t_node *ra, const t_node *rb)
{
    if (ra->t_parent != nullptr || rb->t_parent != nullptr)
        return "a root with a parent";
    const t_node *a = ra, *b = rb;
    for (;;) {
        // Tested before going down, as the climb back follows these parent links.
        if (!links_back(a, a->t_left) || !links_back(a, a->t_right) || !links_back(b, b->t_left) ||
            !links_back(b, b->t_right))
            return "a child whose parent link is wrong";
        // Equal shapes let b repeat each step of a without null checks of its own. The roots' own
        // fields are left out, because their list links are leftovers from before they were
        // unlinked.
        if ((a->t_left == nullptr) != (b->t_left == nullptr) || (a->t_right == nullptr) != (b->t_right == nullptr) ||
            (a != ra && !same_record(a, b)))
            return "another record or shape than the reference's";
        if (a->t_left != nullptr) {
            a = a->t_left, b = b->t_left;
            continue;
        }
        if (a->t_right != nullptr) {
            a = a->t_right, b = b->t_right;
            continue;
        }
        // A leaf: up to the nearest record whose left side is done and whose
        // right side is still to come.
        for (;;) {
            // Back at the root with nothing left on the right, so the walk is complete.
            if (a == ra)
                return "";
            const t_node *pa = a->t_parent, *pb = b->t_parent;
            if (pa->t_left == a && pa->t_right != nullptr) {
                a = pa->t_right, b = pb->t_right;
                break;
            }
            a = pa, b = pb;
        }
    }
}

} // namespace

// Compares the live stores without copying them: counters, then each bucket list in step, then the
// trees. An empty string means that no difference was found.
std::string node_walk_diff(const std::vector<t_node *> &store_roots, const std::vector<t_node *> &ref_roots)
{
    char buf[256];
    if (current_time != node_ref::current_time || too_few_nodes != node_ref::too_few_nodes)
        return "interval counter or scarce counter";
    for (int tab = 0; tab < NTABLES; tab++) {
        if (nodes_allocated[tab] != node_ref::nodes_allocated[tab]) {
            std::snprintf(buf, sizeof buf, "table %d: %d records allocated against %d", tab, nodes_allocated[tab],
                          node_ref::nodes_allocated[tab]);
            return buf;
        }
        // Side by side, so that a list of the store's that lost its way ends
        // where the reference's does.
        for (int j = 0; j < NBUCKETS; j++) {
            const t_node *ha = &size_tab[tab][j], *hb = &node_ref::size_tab[tab][j];
            const t_node *a = ha->t_bigger, *b = hb->t_bigger;
            for (int i = 0; a != ha || b != hb; i++, a = a->t_bigger, b = b->t_bigger) {
                // One list is back at its head while the other still has records; going on would
                // step past that head and around the ring again.
                if (a == ha || b == hb) {
                    std::snprintf(buf, sizeof buf, "table %d bucket %d: the %s list ends first, after %d records",
                                  tab, j, a == ha ? "store's" : "reference's", i);
                    return buf;
                }
                if (a->t_type != b->t_type || !same_key(a->t_id, b->t_id) || a->t_size != b->t_size ||
                    a->t_time != b->t_time) {
                    std::snprintf(buf, sizeof buf,
                                  "table %d bucket %d position %d: type %d key %08x size %d time %d against type "
                                  "%d key %08x size %d time %d",
                                  tab, j, i, a->t_type, a->t_id[0], a->t_size, a->t_time, b->t_type, b->t_id[0],
                                  b->t_size, b->t_time);
                    return buf;
                }
            }
        }
    }
    if (store_roots.size() != ref_roots.size())
        return "number of trees";
    for (std::size_t t = 0; t < store_roots.size(); t++) {
        std::string d = tree_walk_diff(store_roots[t], ref_roots[t]);
        if (!d.empty())
            return "tree " + std::to_string(t) + ": " + d;
    }
    return "";
}

namespace {

// Applies each operation to both stores and keeps the first difference in fault, which ends the
// stream.
struct driver {
    std::vector<t_node *> store_roots, ref_roots;
    unsigned every;     // compare the whole stores after every this many operations
    unsigned ops = 0;
    std::size_t lookups_left; // node_findnode calls the stream may still make
    std::string fault;

    // Between operations both stores are walked side by side, which builds
    // nothing; the snapshots, which also check the trees' order, come at the
    // end.
    void step(const char *what)
    {
        // With every at 4, the stores are walked after operations 4, 8 and so on; every must not
        // be 0.
        if (++ops % every == 0)
            compare_walk(what);
    }

    void compare_walk(const char *after)
    {
        if (!fault.empty())
            return;
        const std::string d = node_walk_diff(store_roots, ref_roots);
        if (!d.empty())
            fault = std::string("after ") + after + ": " + d;
    }

    bool compare_state(const char *after)
    {
        if (!fault.empty())
            return false;
        std::string d = node_snap_diff(node_snap_store(store_roots), node_snap_ref(ref_roots));
        // Checking the store's trees is enough, as equal snapshots give the reference the same
        // records and shapes.
        if (d.empty())
            d = node_check_trees(store_roots);
        if (!d.empty())
            fault = std::string("after ") + after + ": " + d;
        return fault.empty();
    }

    // One counting pair (or a lookup alone) in both stores.
    void pair(std::size_t t, const std::uint32_t key[4], std::int32_t len, bool count)
    {
        if (!fault.empty() || lookups_left == 0)
            return;
        lookups_left--;
        t_node *a = node_findnode(store_roots[t], DRIVE_TYPES[t], key);
        t_node *b = node_ref::node_findnode(ref_roots[t], DRIVE_TYPES[t], key);
        // Tests the store's answer by itself, before the reference is consulted.
        if (a == nullptr || a == store_roots[t] || !same_key(a->t_id, key) || a->t_parent == nullptr) {
            fault = "node_findnode returned a record without the key, or the root";
            return;
        }
        // Finding a position walks the lists, so that part is kept for runs that compare after
        // every operation.
        if (!same_record(a, b) ||
            (every == 1 && node_position(size_tab, a) != node_position(node_ref::size_tab, b))) {
            fault = "node_findnode returned another record than the reference";
            return;
        }
        // Without a count, a newly made record stays at the free list's low end, and the next
        // lookup in the same table may take it over.
        if (count) {
            const std::int32_t x = node_addsize(a, len), y = node_ref::node_addsize(b, len);
            if (x != y || !same_record(a, b))
                fault = "node_addsize gave another size or place";
        }
        step(count ? "a counting pair" : "a lookup");
    }

    void walk(std::int32_t table, int limit)
    {
        if (!fault.empty())
            return;
        // Both walks move outdated records to the free lists, so they must take the same number of
        // steps for the stores to stay alike.
        t_node *a = node_getbiggest(table), *b = node_ref::node_getbiggest(table);
        for (int n = 0;; n++) {
            if (!same_record(a, b) ||
                (every == 1 && node_position(size_tab, a) != node_position(node_ref::size_tab, b))) {
                fault = "the ranking walk met another record than the reference";
                return;
            }
            // Comes after the comparison, so a limit of 0 still compares the largest record.
            if (a == nullptr || n == limit)
                break;
            if (a->t_size <= 0 || a->t_time != current_time) {
                fault = "the ranking walk returned a record not counted in this interval";
                return;
            }
            a = node_getnext(a);
            b = node_ref::node_getnext(b);
        }
        step("a ranking walk");
    }

    void bump()
    {
        node_bumptime();
        node_ref::node_bumptime();
        step("an interval end");
    }
};

} // namespace

// Encoding: each byte is an operation on the tree that its high nibble
// picks (modulo five: Ethernet, TCP, UDP over IPv6, IPv4 host, IPv6 host);
// its low nibble says which:
//   0-3  a key of 16 (next byte, low four bits), count next byte * 7 (0 too)
//   4    a key of 65536 (next two bytes), 1500 bytes: many equal sizes
//   5    any key (four bytes, then words 1-3 all ones when bit 4 of the
//        op is set, else 0), count of the next four bytes (low 31 bits)
//   6    the all-ones key, count next byte
//   7    a lookup of a key of 16 with no count after it
//   8    a ranking walk of the protocol table (odd tree index: host
//        table), cut after next byte records
//   9    an interval end
//   10   a rising sweep: next byte keys from a base of four bytes, 60 each
//   11   a falling sweep, the same
//   12   jump to just before the next ageing and trimming
//   13   keys around the sign of word 0, next byte picks the offset
//   14   set the pool bound to 100 + 8 * next byte (both stores read it)
//   15   a flood of next byte new keys, each with a count of its own
std::string node_differential(const std::uint8_t *data, std::size_t size, unsigned check_every,
                              std::size_t max_lookups)
{
    // kep_max_nodes is shared by both stores and changed by operation 14, so the caller's value is
    // put back at the end.
    const std::int32_t saved_bound = kep_max_nodes;
    node_init();
    node_ref::node_init();
    driver d;
    d.every = check_every > 0 ? check_every : 1;
    // 0 means no limit on lookups.
    d.lookups_left = max_lookups > 0 ? max_lookups : SIZE_MAX;
    for (std::int32_t type : DRIVE_TYPES) {
        d.store_roots.push_back(node_createroot(type));
        d.ref_roots.push_back(node_ref::node_createroot(type));
    }
    d.compare_walk("start-up");

    const byte_view in(data, size);
    std::size_t at = 0;
    while (at < in.size() && d.fault.empty() && d.lookups_left > 0) {
        const std::uint8_t op = in.u8(at++);
        // The bytes 0x93 0x25 0x04 pick tree 9 % 5 = 4, IPv6 hosts, with key 5 and a count of 4 *
        // 7 = 28.
        const std::size_t t = (op >> 4) % NTYPES;
        switch (op & 0x0f) {
        case 0: case 1: case 2: case 3: {
            const std::uint32_t key[4] = {in.u8(at) & 0x0fu, 0, 0, 0};
            d.pair(t, key, in.u8(at + 1) * 7, true);
            at += 2;
            break;
        }
        case 4: {
            const std::uint32_t key[4] = {in.be16(at), 0, 0, 0};
            at += 2;
            d.pair(t, key, 1500, true);
            break;
        }
        case 5: {
            // This bit also belongs to the nibble that picks the tree: 0x15 and 0x65 both reach
            // tree 1, the first with ones in the upper words, the second with zeros.
            const std::uint32_t fill = (op & 0x10) ? ~0u : 0u;
            const std::uint32_t key[4] = {in.be32(at), fill, fill, fill};
            const auto len = static_cast<std::int32_t>(in.be32(at + 4) & 0x7fffffffu);
            at += 8;
            d.pair(t, key, len, true);
            break;
        }
        case 6: {
            const std::uint32_t key[4] = {~0u, ~0u, ~0u, ~0u};
            d.pair(t, key, in.u8(at++), true);
            break;
        }
        case 7: {
            const std::uint32_t key[4] = {in.u8(at++) & 0x0fu, 0, 0, 0};
            d.pair(t, key, 0, false);
            break;
        }
        case 8:
            d.walk((t & 1) ? 128 : 0, in.u8(at++));
            break;
        case 9:
            d.bump();
            break;
        case 10: case 11: {
            const int n = in.u8(at);
            const std::uint32_t base = in.be32(at + 1);
            at += 5;
            for (int i = 0; i < n; i++) {
                // Unsigned, so a falling sweep from 5 goes past 0 to 0xffffffff, which is -1 in
                // key order and still falling.
                const std::uint32_t k = (op & 0x0f) == 10 ? base + static_cast<std::uint32_t>(i)
                                                          : base - static_cast<std::uint32_t>(i);
                const std::uint32_t key[4] = {k, 0, 0, 0};
                d.pair(t, key, 60, true);
            }
            break;
        }
        case 12:
            // Moves both counters without ending the intervals in between; the bump then lands on
            // a multiple of NODE_GC_PERIOD and starts the collection in both stores.
            while ((current_time + 1) % NODE_GC_PERIOD != 0) {
                current_time++;
                node_ref::current_time++;
            }
            d.bump();
            break;
        case 13: {
            // Offsets 0 to 15 stay positive; from 16 on the key is 0x80000000 or more, which is
            // negative and jumps to the low end of the order.
            const std::uint32_t key[4] = {0x7ffffff0u + in.u8(at++) % 32, 0, 0, 0};
            d.pair(t, key, 64, true);
            break;
        }
        case 14:
            // Gives bounds from 100 to 2140. A bound below the current pool size removes nothing;
            // it only stops further growth.
            kep_max_nodes = 100 + 8 * in.u8(at++);
            break;
        default: {
            const int n = in.u8(at++);
            for (int i = 0; i < n; i++) {
                // The multiplier is odd, so within a flood different values of at + i always give
                // different keys modulo 2^32.
                const std::uint32_t key[4] = {0x9e3779b9u * static_cast<std::uint32_t>(at + static_cast<std::size_t>(i)),
                                              0, 0, 0};
                // The product is reduced before 60 is added, so counts run from 60 up to at most
                // 1514: i = 111 gives 1503 and i = 112 wraps to 61.
                d.pair(t, key, 60 + i * 13 % 1455, true);
            }
            break;
        }
        }
    }
    d.compare_state("the last operation");
    // The listed records go first, since node_destroyroot insists on a root without children.
    node_cleanup();
    node_ref::node_cleanup();
    for (std::size_t i = 0; i < NTYPES; i++) {
        node_destroyroot(d.store_roots[i]);
        node_ref::node_destroyroot(d.ref_roots[i]);
    }
    // Only now can the counts reach 0, because they include the roots. An earlier fault is kept,
    // as it says more than its aftermath.
    if (d.fault.empty() && (nodes_allocated[0] != 0 || nodes_allocated[1] != 0 ||
                            node_ref::nodes_allocated[0] != 0 || node_ref::nodes_allocated[1] != 0))
        d.fault = "records left after the teardown";
    kep_max_nodes = saved_bound;
    return d.fault;
}
