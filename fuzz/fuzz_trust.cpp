// Fuzz entry point: the signed and sealed check, with the keys of a receiver, over any bytes and over reports signed here and then changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "rp_datagram.h"
#include "rp_keys.h"
#include "rp_trust.h"

namespace {

// The first byte's low bits say what to do with the rest:
//   0: the keyed check of the bytes as they are, then the plain one;
//   1, 2: sign (1) or seal (2) the bytes as a plain report, then check: a
//         report the plain check takes must open and give the same fields;
//   3: sign or seal (the next byte's low bit), then change the byte at the
//      offset of the two bytes after it: the check must refuse it.
const rp_keyring &ring()
{
    static const rp_keyring r = [] {
        rp_keyring k;
        std::vector<std::string> errs;
        if (!rp_keys_parse("site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n"
                           "site-b QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A= 10.0.0.0/8\n",
                           "keys", nullptr, &k, &errs))
            __builtin_trap();
        return k;
    }();
    return r;
}

rp_peer sender()
{
    rp_peer p{};
    p.addr = rp_ip_v4(0x7f000001);
    p.port = 7301;
    return p;
}

void check_described(const rp_check_result &c)
{
    char msg[512];
    rp_describe(c, msg, sizeof msg);
    if (std::strlen(msg) == 0 || rp_verdict_name(c.verdict)[0] == '\0')
        __builtin_trap();
}

bool same_report(const rp_report &a, const rp_report &b)
{
    if (a.seq_no != b.seq_no || a.ts_sec != b.ts_sec || a.ts_usec != b.ts_usec || a.recv_pkts != b.recv_pkts ||
        a.drop_pkts != b.drop_pkts || a.nproto != b.nproto || a.nhost != b.nhost ||
        std::memcmp(a.localnet, b.localnet, sizeof a.localnet) != 0)
        return false;
    for (int i = 0; i < a.nproto + a.nhost; i++)
        if (a.rec[i].type != b.rec[i].type || a.rec[i].size != b.rec[i].size ||
            std::memcmp(a.rec[i].id, b.rec[i].id, sizeof a.rec[i].id) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static rp_replay_table replay;
    const int mode = data[0] & 3;
    const std::uint8_t *body = data + 1;
    std::size_t len = size - 1;
    static rp_report rep;
    static rp_report plain;

    if (mode == 0) {
        // A heap copy of exactly the bytes, so that a read past them shows.
        std::vector<std::uint8_t> copy(body, body + len);
        rp_epoch_event ev = RP_EPOCH_FIRST;
        const rp_check_result c =
            rp_check_trusted(&ring(), &replay, copy.data(), copy.size(), sender(), nullptr, &rep, &ev);
        check_described(c);
        if (c.verdict == RP_OK && (!rep.verified || rep.nproto + rep.nhost > RP_MAX_RECORDS))
            __builtin_trap();
        check_described(rp_check_datagram(copy.data(), copy.size(), &plain));
        if (replay.states.size() > 4096)
            replay.states.clear();
        return 0;
    }

    // The rest as a plain report, signed or sealed here.
    std::size_t skip = mode == 3 ? 3 : 0;
    if (len < skip)
        return 0;
    const bool seal = mode == 2 || (mode == 3 && (body[0] & 1) != 0);
    const std::size_t at = mode == 3 ? (std::size_t{body[1]} << 8 | body[2]) : 0;
    const std::uint8_t flip = mode == 3 ? static_cast<std::uint8_t>(data[0] | 1) : 0;
    body += skip;
    len -= skip;
    if (len > REPORT_MAX_LEN)
        return 0;
    const rp_check_result pc = rp_check_plain(body, len, &plain);
    if (pc.verdict != RP_OK)
        return 0;
    std::vector<std::uint8_t> w(body, body + len);
    w.resize(len + TRL_SEALED_LEN);
    const rp_key &k = ring().keys[0];
    const std::size_t n = rp_sign(w.data(), len, w.size(), k.name, k.key.data(), 0x0123456789abcdefull, seal);
    if (n == 0)
        __builtin_trap();
    w.resize(n);
    if (mode == 3)
        w[at % n] ^= flip;
    std::vector<std::uint8_t> copy(w);
    const rp_check_result c = rp_check_keyed(ring(), copy.data(), copy.size(), sender(), nullptr, &rep);
    check_described(c);
    if (mode == 3) {
        if (c.verdict == RP_OK)
            __builtin_trap();
        return 0;
    }
    if (c.verdict != RP_OK || !rep.verified || rep.epoch != 0x0123456789abcdefull || !same_report(rep, plain))
        __builtin_trap();
    // Without keys, a signed report reads the same and a sealed one is refused.
    const rp_check_result p = rp_check_datagram(copy.data(), copy.size(), &rep);
    if (seal ? p.verdict != RP_SEALED : (p.verdict != RP_OK || !same_report(rep, plain)))
        __builtin_trap();
    return 0;
}
