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
// agree with the reference's; after every 64 the two stores must agree
// walked side by side, and at the end the whole snapshots must be equal and
// every tree stay ordered with good parent links. The store's own checks
// abort on a broken link or count.
//
// Under libFuzzer an input makes at most FUZZ_NODE_LOOKUPS lookups. Under
// the sanitizers a lookup in both stores costs a few microseconds, and one
// byte can ask for a flood of 255: the bound keeps an input near a
// millisecond, while still leaving room to fill a table, grow its pool once
// and recycle its records. The committed corpus, run as a test, is played
// whole (0: no bound), long inputs included.
#ifdef FUZZ_NODE_BOUNDED
constexpr std::size_t FUZZ_NODE_LOOKUPS = 256;
#else
constexpr std::size_t FUZZ_NODE_LOOKUPS = 0;
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string fault = node_differential(data, size, 64, FUZZ_NODE_LOOKUPS);
    if (!fault.empty()) {
        std::fprintf(stderr, "node store and reference differ: %s\n", fault.c_str());
        __builtin_trap();
    }
    return 0;
}
