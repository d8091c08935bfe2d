// Node store: the order of small keys, a bitmap beside a tree of ports or protocols that places new keys without a walk.
#include "node_internal.h"

#include <cstdint>
#include <cstdlib>

#include "common.h"

// In a search tree a new key's place is the empty child slot of one of its
// two neighbours in key order: the right slot of the greatest key below it
// when that slot is empty, else the left slot of the smallest key above it
// (which is then the lower of the two, and has none). The walk from the
// root ends in that same slot, so the tree comes out the same. The root's
// all-ones key is below every small key (word 0 compares as -1), so it is
// the neighbour below when the bitmap holds none. The neighbours' records
// come from the key index. Only a tree whose keys are all small is placed
// this way; one other key in it and its new keys walk until that key left.
key_order *key_orders[ORDER_TYPES];
bool orders_off;

void orders_init()
{
    for (key_order *&o : key_orders) {
        std::free(o);
        o = nullptr;
    }
    orders_off = false;
}

// Called after the root of type entered the type count: a second root of one
// type turns the bitmaps off.
void order_root_added(std::int32_t type)
{
    if (orders_off)
        return;
    if (shared_types != 0) {
        orders_off = true;
        return;
    }
    if (static_cast<std::uint32_t>(type) >= ORDER_TYPES)
        return;
    // Zeroed pages that the keys never reach are never touched.
    auto *o = static_cast<key_order *>(std::calloc(1, sizeof(key_order)));
    if (o == nullptr)
        fatal_error("b_allocate: can't get memory");
    key_orders[type] = o;
}

// The root of type goes, with an empty tree.
void order_root_removed(std::int32_t type)
{
    if (orders_off || static_cast<std::uint32_t>(type) >= ORDER_TYPES)
        return;
    std::free(key_orders[type]);
    key_orders[type] = nullptr;
}
