// Fuzz entry point: any bytes through the viewer's datagram check, and what passes on through its state and output.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz.h"
#include "rp_datagram.h"
#include "pv_json.h"
#include "pv_state.h"
#include "pv_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready;
    if (!ready) {
        pv_state_reset();
        ready = true;
    }
    static rp_report rep;
    rp_check_result c = rp_check_datagram(data, size, &rep);
    char msg[512];
    rp_describe(c, msg, sizeof msg);
    if (std::strlen(msg) == 0)
        __builtin_trap();
    // The first byte picks one of a few senders, so sequences of inputs build up state.
    const std::uint16_t port = static_cast<std::uint16_t>(1000 + (size > 0 ? data[0] % 4 : 0));
    if (c.verdict != RP_OK) {
        (void)pv_take_bad(rp_ip_v4(0x7f000001), port, c, 0, msg, sizeof msg);
        return 0;
    }
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), port, static_cast<double>(size));
    if (rep.nproto < 0 || rep.nhost < 0 || rep.nproto + rep.nhost > RP_MAX_RECORDS)
        __builtin_trap();
    const rp_seq_event ev = pv_take_report(p, rep, static_cast<double>(rep.seq_no));
    static char line[16384];
    pv_jbuf j{};
    pv_j_init(j, line, sizeof line);
    if (!pv_json_report(j, *p, rep, ev, nullptr))
        __builtin_trap();
    static pv_row rows[64];
    pv_view_opts o{};
    o.width = 120;
    o.utf8 = true;
    (void)pv_view_probe(*p, o, rows, 64);
    return 0;
}
