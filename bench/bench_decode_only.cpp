// Ethernet handler on the same frame mix with the accounting reduced to a sum: the decoders' own ns per frame.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "account.h"
#include "decode_mix.h"
#include "net_read_link.h"

// This program defines the accounting entry points itself, so the linker
// takes these instead of the tables' object from the library: the decoders
// run unchanged, and each count only adds its length to a sum that is
// printed, so no call can be left out.
namespace {
std::uint64_t counted_calls;
std::uint64_t counted_bytes;
std::uint32_t value_mix; // keeps every value live

void sink(std::uint32_t value, std::uint32_t len)
{
    counted_calls++;
    counted_bytes += len;
    value_mix ^= value;
}
} // namespace

void netacc_init() {}
void netacc_cleanup() {}
void eth_addsize(std::uint32_t type, std::uint32_t len) { sink(type, len); }
void ip_addsize(std::uint32_t proto, std::uint32_t len) { sink(proto, len); }
void udp_addsize(std::uint32_t port, std::uint32_t len) { sink(port, len); }
void tcp_addsize(std::uint32_t port, std::uint32_t len) { sink(port, len); }
void host_addsize(std::uint32_t addr, std::uint32_t len) { sink(addr, len); }
void ipv6_addsize(std::uint32_t proto, std::uint32_t len) { sink(proto, len); }
void udpv6_addsize(std::uint32_t port, std::uint32_t len) { sink(port, len); }
void tcpv6_addsize(std::uint32_t port, std::uint32_t len) { sink(port, len); }
void hostv6_addsize(const std::uint32_t key[4], std::uint32_t len) { sink(key[3], len); }

namespace {

constexpr std::size_t MIX_FRAMES = 1 << 16;

void BM_ether_if_read_decode_only(benchmark::State &state)
{
    const std::vector<mix_frame> mix = make_decode_mix(MIX_FRAMES, state.range(0) == 0 ? MIX_NARROW : MIX_WIDE);
    counted_calls = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const mix_frame &f = mix[i];
        ether_if_read(nullptr, &f.h, f.bytes);
        i = (i + 1) & (MIX_FRAMES - 1);
    }
    benchmark::DoNotOptimize(counted_bytes);
    benchmark::DoNotOptimize(value_mix);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["counts_per_frame"] =
        static_cast<double>(counted_calls) / static_cast<double>(state.iterations());
    state.SetLabel("ns/frame = Time");
}
BENCHMARK(BM_ether_if_read_decode_only)->ArgName("wide")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
