// Node store: the key index, a hash of each table's tree records beside the trees.
#include "node_internal.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common.h"

// The trees are not balanced, and a frame makes several lookups. Beside the
// trees, one hash index per table maps a type and a key to the record that
// holds it: an entry is made when a record enters its tree and removed when
// it leaves (t_remtree is the only way out), so an entry is exactly the
// record that the walk from the root would find, and a key that has none is
// not in the tree. Open addressing with linear probing, at most a third
// full, since probes past other keys cost more than the room; the capacity
// follows the pool whenever it grows. A slot holds the hash and the record
// together, four slots to a cache line: a lookup reads one line, and at a
// quarter full a probe seldom runs past it. The hash is keyed at start-up so that traffic
// cannot aim its keys at one run of slots.
key_index key_idx[NTABLES];
std::uint64_t key_seed;

// Callers name each tree by its own type, and make one tree per type, so a
// record's type tells its tree. Should two live roots share a type, a found
// record's tree is checked by climbing to its root.
struct root_count {
    std::int32_t type;
    std::int32_t n;
};
constexpr int ROOT_TYPES = 32;
static root_count root_types[ROOT_TYPES];
int shared_types;

void root_types_add(std::int32_t type, int delta)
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

// Climbs from a record found under a shared type to its tree's root.
bool root_in_tree(const t_node *np, const t_node *root)
{
    while (np->t_parent != nullptr)
        np = np->t_parent;
    return np == root;
}

static void *alloc_or_die(std::size_t bytes)
{
    void *p = ::operator new(bytes, std::nothrow);
    if (p == nullptr)
        fatal_error("b_allocate: can't get memory");
    return p;
}

// Room for every record of a table at most a third full; rehashes on growth.
void key_index_reserve(int tab, std::int32_t records)
{
    key_index &x = key_idx[tab];
    std::uint32_t want = 256;
    while (want < 3u * static_cast<std::uint32_t>(records))
        want *= 2;
    if (x.slot != nullptr && want <= x.mask + 1)
        return;
    key_index old = x;
    x.slot = static_cast<key_slot *>(alloc_or_die(sizeof(key_slot) * want));
    x.mask = want - 1;
    std::memset(static_cast<void *>(x.slot), 0, sizeof(key_slot) * want);
    if (old.slot != nullptr) {
        for (std::uint32_t i = 0; i <= old.mask; i++)
            if (old.slot[i].hash != 0)
                key_place(x, old.slot[i].hash, old.slot[i].np);
        ::operator delete(old.slot);
    }
}

void key_index_clear(int tab)
{
    key_index &x = key_idx[tab];
    if (x.slot != nullptr)
        for (std::uint32_t i = 0; i <= x.mask; i++)
            x.slot[i].hash = 0;
}

// The hash is keyed afresh at every start, and no type shares a root yet.
void key_index_init()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed)) * 0x9e3779b97f4a7c15u;
    key_seed = seed;
    for (root_count &r : root_types)
        r = root_count{};
    shared_types = 0;
}
