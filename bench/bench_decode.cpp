// Ethernet handler on a realistic frame mix, with the accounting tables behind it: ns per frame.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "account.h"
#include "decode_mix.h"
#include "net_read_link.h"
#include "node.h"

namespace {

constexpr std::size_t MIX_FRAMES = 1 << 16;
// About one report interval at a busy link's frame rate; the interval end
// (and every 300th, the store's ageing) is part of the measured work.
constexpr std::size_t FRAMES_PER_INTERVAL = 1 << 18;

void BM_ether_if_read_counted(benchmark::State &state)
{
    const std::vector<mix_frame> mix = make_decode_mix(MIX_FRAMES, state.range(0) == 0 ? MIX_NARROW : MIX_WIDE);
    netacc_init();
    std::size_t i = 0;
    std::size_t in_interval = 0;
    for (auto _ : state) {
        const mix_frame &f = mix[i];
        ether_if_read(nullptr, &f.h, f.bytes);
        i = (i + 1) & (MIX_FRAMES - 1);
        if (++in_interval == FRAMES_PER_INTERVAL) {
            node_bumptime();
            in_interval = 0;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("ns/frame = Time");
    netacc_cleanup();
}
BENCHMARK(BM_ether_if_read_counted)->ArgName("wide")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
