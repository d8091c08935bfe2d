// Fuzz entry point: sequences of node-store operations against its own checks.
#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "fuzz.h"
#include "node.h"
#include "report_wire.h"

// Each input byte is an operation; some take the next bytes as arguments.
// Keys come from a small space (so records are found again) or a large one
// (so the pool runs dry, evicts and grows). The store aborts on any broken
// link or count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static constexpr std::int32_t types[] = {TYPE_ETH, TYPE_TCP, TYPE_UDPV6, TYPE_HOST, TYPE_HOSTV6};
    node_init();
    t_node *roots[std::size(types)];
    for (std::size_t i = 0; i < std::size(types); i++)
        roots[i] = node_createroot(types[i]);

    byte_view in(data, size);
    std::size_t at = 0;
    while (at < in.size()) {
        std::uint8_t op = in.u8(at++);
        std::size_t t = (op >> 4) % std::size(types);
        switch (op & 0x0f) {
        case 0: case 1: case 2: case 3: case 4: {
            std::uint32_t key[4] = {op & 0x07u, 0, 0, 0};
            node_addsize(node_findnode(roots[t], types[t], key), in.u8(at++) * 7);
            break;
        }
        case 5: case 6: { // a large key space; 0xff bytes reach the sentinel key
            std::uint32_t key[4] = {in.be32(at), (op & 1) ? ~0u : 0, (op & 1) ? ~0u : 0, (op & 1) ? ~0u : 0};
            at += 4;
            std::int32_t len = static_cast<std::int32_t>(in.be32(at) & 0x7fffffff);
            at += 4;
            node_addsize(node_findnode(roots[t], types[t], key), len);
            break;
        }
        case 7: case 8: { // a report walk, possibly cut short
            int limit = in.u8(at++);
            for (t_node *np = node_getbiggest(op & 1 ? 128 : 0); np != nullptr && limit-- > 0; np = node_getnext(np))
                if (np->t_size <= 0)
                    __builtin_trap();
            break;
        }
        case 9: case 10:
            node_bumptime();
            break;
        case 11: // jump to just before the next ageing and trimming
            while ((current_time + 1) % NODE_GC_PERIOD != 0)
                current_time++;
            node_bumptime();
            break;
        default: {
            std::uint32_t key[4] = {in.be16(at), 0, 0, 0};
            at += 2;
            node_addsize(node_findnode(roots[t], types[t], key), 1500);
            break;
        }
        }
    }
    node_cleanup();
    for (t_node *r : roots)
        node_destroyroot(r);
    if (nodes_allocated[0] != 0 || nodes_allocated[1] != 0)
        __builtin_trap();
    return 0;
}
