// Fuzz entry point: a whole capture file through the replay path.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

#include "account.h"
#include "common.h"
#include "fuzz.h"
#include "net_read.h"
#include "node.h"

// The file is opened from memory, its link type looked up in the probe's
// table (an unknown one ends here, as the probe would stop), and replayed
// one interval at a time with the interval ending after each, as `-read`
// does. Reports are not sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = false;
    if (!ready) {
        netacc_init();
        kep_interval = 10;
        ready = true;
    }
    FILE *f = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
    if (f == nullptr)
        return 0;
    char err[PCAP_ERRBUF_SIZE];
    pd = pcap_fopen_offline(f, err);
    if (pd == nullptr) {
        std::fclose(f);
        return 0;
    }
    int type = pcap_datalink(pd);
    kep_netreader = nullptr;
    for (const printer *p = printers; p->f != nullptr; p++)
        if (p->type == type) {
            kep_netreader = p->f;
            break;
        }
    if (kep_netreader != nullptr) {
        // Half the inputs look through VLAN tags.
        kep_vlan = (size & 1) != 0;
        kep_dumptime = {};
        for (int i = 0; i < 100000; i++) {
            int r = dumpfile_read();
            node_bumptime();
            if (r <= 0)
                break;
        }
    }
    pcap_close(pd); // closes f too
    pd = nullptr;
    return 0;
}
