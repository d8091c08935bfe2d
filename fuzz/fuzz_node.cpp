// Fuzz entry point: sequences of node-store operations, checked against a plain reference store.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz.h"
#include "node_ref.h"

// The bytes are operations (see node_differential for the encoding): keys
// from small and large spaces, sweeps, floods, equal sizes, the all-ones
// key, walks, interval ends, ageing and trimming, a changed pool bound.
// After each one the record returned must carry the key asked for and
// agree with the reference's; after every 256 and at the end the store must
// hold exactly what the reference holds, and every tree must stay ordered
// with good parent links. The store's own checks abort on a broken link or
// count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string fault = node_differential(data, size, 256);
    if (!fault.empty()) {
        std::fprintf(stderr, "node store and reference differ: %s\n", fault.c_str());
        __builtin_trap();
    }
    return 0;
}
