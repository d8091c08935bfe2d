// What signing and sealing cost: the probe's work per report, and the receivers' check of it against their keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "report_wire.h"
#include "rp_datagram.h"
#include "rp_keys.h"
#include "rp_trust.h"

namespace {

// A full report, the largest the probe sends: ten protocol records and ten IPv6 hosts.
std::size_t full_report(std::uint8_t *buf)
{
    std::memset(buf, 0, REPORT_MAX_LEN);
    put_be16(buf + HDR_MAGIC, REPORT_MAGIC);
    put_be16(buf + HDR_VERSION, REPORT_VERSION);
    put_be32(buf + HDR_SEQ_NO, 7);
    put_be32(buf + HDR_NRECORDS, 20);
    put_be32(buf + HDR_TS_SEC, 1700000000);
    std::size_t pos = REPORT_HDR_LEN;
    for (int i = 0; i < 10; i++, pos += REPORT_REC_LEN) {
        put_be32(buf + pos + REC_TYPE, static_cast<std::uint32_t>(TYPE_TCP));
        put_be32(buf + pos + REC_SIZE, 1000u - static_cast<std::uint32_t>(i));
        put_be32(buf + pos + REC_ID, 80u + static_cast<std::uint32_t>(i));
    }
    for (int i = 0; i < 10; i++, pos += REPORT_REC_V6_LEN) {
        put_be32(buf + pos + REC_TYPE, static_cast<std::uint32_t>(TYPE_HOSTV6));
        put_be32(buf + pos + REC_SIZE, 500u - static_cast<std::uint32_t>(i));
        put_be32(buf + pos + REC_ID, 0x20010db8);
        put_be32(buf + pos + REC_ID + 12, static_cast<std::uint32_t>(i));
    }
    return pos;
}

const rp_keyring &ring()
{
    static const rp_keyring r = [] {
        rp_keyring k;
        std::vector<std::string> errs;
        rp_keys_parse("site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n", "keys", nullptr, &k, &errs);
        return k;
    }();
    return r;
}

// The probe's step: the report is built, then signed or sealed in place.
void BM_ProbeSign(benchmark::State &state)
{
    const bool seal = state.range(0) != 0;
    std::uint8_t buf[4096];
    const std::size_t len = full_report(buf);
    const rp_key &k = ring().keys[0];
    for (auto _ : state) {
        put_be16(buf + HDR_VERSION, REPORT_VERSION);
        benchmark::DoNotOptimize(rp_sign(buf, len, sizeof buf, k.name, k.key.data(), 42, seal));
        benchmark::ClobberMemory();
    }
    state.SetLabel(seal ? "sealed, 392-byte report" : "signed, 392-byte report");
}
BENCHMARK(BM_ProbeSign)->Arg(0)->Arg(1);

// The receivers' check: plain as without -keys, then signed and sealed with them.
void BM_ReceiverCheck(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    std::uint8_t buf[4096];
    std::size_t len = full_report(buf);
    const rp_key &k = ring().keys[0];
    if (kind > 0)
        len = rp_sign(buf, len, sizeof buf, k.name, k.key.data(), 42, kind == 2);
    rp_peer from{};
    from.addr = rp_ip_v4(0x7f000001);
    from.port = 7301;
    rp_report out{};
    for (auto _ : state) {
        const rp_check_result r = kind == 0 ? rp_check_datagram(buf, len, &out)
                                            : rp_check_keyed(ring(), buf, len, from, nullptr, &out);
        benchmark::DoNotOptimize(r.verdict);
    }
    state.SetLabel(kind == 0 ? "plain, no keys" : kind == 1 ? "signed" : "sealed");
}
BENCHMARK(BM_ReceiverCheck)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
