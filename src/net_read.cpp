// Capture source: opens a live interface or a capture file and picks the frame handler.
#include "net_read.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "net_read_link.h"
#include "netname.h"
#include "privdrop.h"

pcap_t *pd = nullptr;
char errbuf[PCAP_ERRBUF_SIZE];
pcap_handler kep_netreader = nullptr;
struct timeval kep_dumptime = {0, 0};

// Keyed by the library's own constants: DLT_PPP_BSDOS, for one, is 16 on
// Linux and 14 on the BSDs. DLT_NULL is 0, so the end is the absent handler.
const printer printers[] = {
    {ether_if_read, DLT_EN10MB},
    {fddi_if_read, DLT_FDDI},
    {atm_if_read, DLT_ATM_RFC1483},
    {sl_if_print, DLT_SLIP},
    {ppp_if_read, DLT_PPP},
    {ppp_bsdos_if_read, DLT_PPP_BSDOS},
    {null_if_read, DLT_NULL},
    // Linux links: cooked captures ("any", and many capture files), and
    // raw IP from tun devices. Capture files of link type 101 arrive as
    // the library's DLT_RAW.
    {sll_if_read, DLT_LINUX_SLL},
    {sll2_if_read, DLT_LINUX_SLL2},
    {raw_if_read, DLT_RAW},
    {raw_if_read, DLT_IPV4},
    {raw_if_read, DLT_IPV6},
    {nullptr, 0},
};

namespace {

// The interface in use, or whose network a capture file reports.
const char *device = nullptr;

constexpr int PF_SNAPLEN = 88;

// The capture ring. A frame of 88 captured bytes takes about 176 bytes of
// ring with its headers, so at a million frames a second 16 MiB holds some
// 0.1 s of traffic: enough to ride out a report being built or the process
// being descheduled, where the library's 2 MiB default fills in 12 ms.
constexpr int PF_BUFFER_SIZE = 16 * 1024 * 1024;

// Room for the name of the device in use; the library's device list that
// may hold it is freed before the capture is opened.
char device_name[256];

// The kernel hands a partly filled ring block over only when the read
// timeout runs out, so the timeout bounds how late a frame on a quiet link
// reaches the counts. It stays well below the report interval, so that a
// frame is counted in the interval in which it arrived.
int read_timeout_ms()
{
    int t = kep_interval / 4;
    if (t > 100)
        t = 100;
    if (t < 1)
        t = 1;
    return t;
}

// The library's default device: the first device it lists, which is what
// its deprecated default-device call returns. nullptr when there is none,
// with the reason in errbuf.
const char *default_device()
{
    pcap_if_t *all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0)
        return nullptr;
    if (all == nullptr) {
        std::snprintf(errbuf, sizeof errbuf, "no suitable device found");
        return nullptr;
    }
    std::snprintf(device_name, sizeof device_name, "%s", all->name);
    pcap_freealldevs(all);
    // The listing probes device families this system may lack and leaves
    // their errors behind; none of them is ours to report later.
    errno = 0;
    return device_name;
}

void print_network(std::uint32_t localnet, std::uint32_t netmask)
{
    // inet_ntoa keeps its text in one static buffer: one call per printf.
    struct in_addr a = {};
    a.s_addr = localnet;
    std::printf("local network is %s", inet_ntoa(a));
    a.s_addr = netmask;
    std::printf(" netmask is %s\n", inet_ntoa(a));
}

void warn_no_promisc(const char *dev)
{
    std::fprintf(stderr, "warning: promiscuous mode is not available on %s: capturing without it\n", dev);
}

// Opens dev as the library's one-call live open would (same snapshot
// length, promiscuous mode and read timeout), but with a buffer size of
// our own, since Linux has no request to ask a descriptor for it.
pcap_t *open_live(const char *dev)
{
    pcap_t *p = pcap_create(dev, errbuf);
    if (p == nullptr)
        fatal_error("%s", errbuf);
    // "any" captures every interface in the mode it is in: the library
    // cannot make them all promiscuous, and says so only sometimes.
    const bool promisc = std::strcmp(dev, "any") != 0;
    if (!promisc)
        warn_no_promisc(dev);
    if (pcap_set_snaplen(p, PF_SNAPLEN) != 0 || pcap_set_promisc(p, promisc ? 1 : 0) != 0 ||
        pcap_set_timeout(p, read_timeout_ms()) != 0 || pcap_set_buffer_size(p, PF_BUFFER_SIZE) != 0)
        fatal_error("%s", pcap_geterr(p));
    int status = pcap_activate(p);
    if (status == PCAP_WARNING_PROMISC_NOTSUP) {
        warn_no_promisc(dev);
    } else if (status > 0) {
        std::fprintf(stderr, "warning: %s: %s\n", dev,
                     status == PCAP_WARNING ? pcap_geterr(p) : pcap_statustostr(status));
    }
    if (status < 0) {
        // Worded as the one-call open words its failures.
        if (status == PCAP_ERROR)
            std::snprintf(errbuf, sizeof errbuf, "%s", pcap_geterr(p));
        else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
                 status == PCAP_ERROR_PROMISC_PERM_DENIED)
            std::snprintf(errbuf, sizeof errbuf, "%s: %s (%s)", dev, pcap_statustostr(status),
                          pcap_geterr(p));
        else
            std::snprintf(errbuf, sizeof errbuf, "%s: %s", dev, pcap_statustostr(status));
        pcap_close(p);
        fatal_error("%s", errbuf);
    }
    // After select has said the descriptor is readable, a dispatch must
    // never sit waiting in the library for a block that is not there yet.
    if (pcap_setnonblock(p, 1, errbuf) != 0)
        fatal_error("%s", errbuf);
    return p;
}

// Sets the capture filter, if one was asked for, on the open source. The
// netmask only matters to expressions that test for IPv4 broadcasts;
// without one the library is told so, and such expressions fail.
void set_capfilter(bpf_u_int32 netmask, bool have_netmask)
{
    if (kep_capfilter == nullptr)
        return;
    struct bpf_program prog = {};
    // A failure below is the expression's, not a system call's.
    errno = 0;
    if (pcap_compile(pd, &prog, kep_capfilter, 1, have_netmask ? netmask : PCAP_NETMASK_UNKNOWN) != 0)
        fatal_error("bad capture filter \"%s\": %s", kep_capfilter, pcap_geterr(pd));
    if (pcap_setfilter(pd, &prog) != 0) {
        char why[PCAP_ERRBUF_SIZE];
        std::snprintf(why, sizeof why, "%s", pcap_geterr(pd));
        pcap_freecode(&prog);
        fatal_error("can't set capture filter \"%s\": %s", kep_capfilter, why);
    }
    pcap_freecode(&prog);
}

} // namespace

int open_pf(const char *interface)
{
    if (interface != nullptr) {
        device = interface;
    } else {
        device = default_device();
        if (device == nullptr)
            fatal_error("%s", errbuf);
    }
    std::printf("packet filter: using device %s\n", device);

    pd = open_live(device);

    // The network only labels the reports. A monitor port (a mirror port,
    // a veth end) usually has no IPv4 address, and is captured all the same.
    bpf_u_int32 localnet = 0;
    bpf_u_int32 netmask = 0;
    if (pcap_lookupnet(device, &localnet, &netmask, errbuf) < 0) {
        std::fprintf(stderr, "warning: no IPv4 network on %s (%s): local network 0.0.0.0 is reported\n",
                     device, errbuf);
        localnet = 0;
        netmask = 0;
        errno = 0;
    }
    netname_init(localnet, netmask);
    print_network(localnet, netmask);
    set_capfilter(netmask, netmask != 0);

    priv_drop(kep_user);

    kep_netreader = lookup_printer(pcap_datalink(pd));
    int fd = pcap_fileno(pd);

    std::printf("bpf buffer size is %d\n", PF_BUFFER_SIZE);
    return fd;
}

void close_pf()
{
    if (pd != nullptr)
        pcap_close(pd);
    pd = nullptr;
}

// The library reads a file through stdio, two reads a frame (its header, then
// its bytes), from a buffer of one file-system block: a 4 KB refill every
// few dozen small frames. A larger buffer makes the refills rare. Standard
// input and every failure go the library's own way, with its messages.
constexpr std::size_t DUMP_BUFFER = 64 * 1024;
static char dump_buffer[DUMP_BUFFER];

static pcap_t *open_offline(const char *path)
{
    if (std::strcmp(path, "-") == 0)
        return pcap_open_offline(path, errbuf);
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::snprintf(errbuf, sizeof errbuf, "%s: %s", path, std::strerror(errno));
        return nullptr;
    }
    std::setvbuf(f, dump_buffer, _IOFBF, sizeof dump_buffer);
    __fsetlocking(f, FSETLOCKING_BYCALLER); // one thread reads it: no lock per read
    pcap_t *p = pcap_fopen_offline(f, errbuf);
    if (p == nullptr)
        std::fclose(f);
    return p;
}

int open_dump(const char *path, const char *dev)
{
    std::printf("packet filter: using dump file %s\n", path);
    pd = open_offline(path);
    if (pd == nullptr)
        fatal_error("%s", errbuf);

    bpf_u_int32 localnet = 0;
    bpf_u_int32 netmask = 0xffffffffu;
    bool have_netmask = false;
    device = dev != nullptr ? dev : default_device();
    if (device != nullptr)
        have_netmask = pcap_lookupnet(device, &localnet, &netmask, errbuf) == 0 && netmask != 0;
    netname_init(localnet, netmask);
    print_network(localnet, netmask);
    set_capfilter(netmask, have_netmask);

    kep_netreader = lookup_printer(pcap_datalink(pd));
    FILE *f = pcap_file(pd);
    return f != nullptr ? fileno(f) : -1;
}

void net_read()
{
    if (pcap_dispatch(pd, 1, kep_netreader, nullptr) < 0)
        std::fprintf(stderr, "pcap_dispatch:%s\n", pcap_geterr(pd));
}

void kep_dumpreader(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    kep_dumptime = h->ts;
    kep_netreader(user, h, bytes);
}

int dumpfile_read()
{
    struct timeval target = kep_dumptime;
    target.tv_sec += kep_interval / 1000;
    target.tv_usec += (kep_interval % 1000) * 1000;
    if (target.tv_usec >= 1000000) {
        target.tv_usec -= 1000000;
        target.tv_sec += 1;
    }
    for (;;) {
        int r = pcap_dispatch(pd, 1, kep_dumpreader, nullptr);
        if (r == 0)
            return 0;
        if (r < 0) {
            std::fprintf(stderr, "pcap_dispatch:%s\n", pcap_geterr(pd));
            return r;
        }
        if (kep_dumptime.tv_sec > target.tv_sec ||
            (kep_dumptime.tv_sec == target.tv_sec && kep_dumptime.tv_usec >= target.tv_usec))
            return r;
    }
}

int get_pcapstat(std::uint32_t *received, std::uint32_t *dropped, std::uint32_t *interface_dropped)
{
    struct pcap_stat st = {};
    if (pd == nullptr || pcap_stats(pd, &st) != 0)
        return -1;
    *received = st.ps_recv;
    *dropped = st.ps_drop;
    *interface_dropped = 0;
    return 0;
}

pcap_handler lookup_printer(int link_type)
{
    for (const printer *p = printers; p->f != nullptr; ++p)
        if (p->type == link_type)
            return p->f;
    fatal_error("lookup_printer: unknown data link type 0x%x", static_cast<unsigned>(link_type));
}
