// Fuzz entry point: one frame of any supported link type, counted for real.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "account.h"
#include "bytes.h"
#include "common.h"
#include "fuzz.h"
#include "net_read.h"
#include "node.h"

// Input: byte 0 picks the link type in its low seven bits and, in its top
// bit, whether VLAN tags are looked through; bytes 1-4 are the wire length
// (which may be smaller or larger than the bytes), the rest is the captured
// frame.
// The tables live on across inputs, as in a running probe, and an interval
// ends every so often so that ageing, eviction and trimming all happen.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = false;
    static unsigned frames = 0;
    if (!ready) {
        netacc_init();
        ready = true;
    }
    byte_view in(data, size);
    if (in.size() < 5)
        return 0;
    std::size_t n = 0;
    while (printers[n].f != nullptr)
        n++;
    const printer &pr = printers[(in.u8(0) & 0x7f) % n];
    kep_vlan = (in.u8(0) & 0x80) != 0;

    byte_view frame = in.sub(5);
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(frame.size());
    h.len = in.be32(1);
    pr.f(nullptr, &h, frame.b.data());
    if (++frames % 64 == 0)
        node_bumptime();
    return 0;
}
