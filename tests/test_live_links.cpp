// Live capture on the links a probe is put on under Linux: address-less monitor ports, "any", tun, VLAN trunks, capture filters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "live.h"
#include "netns.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

using namespace std::chrono_literals;
using totals = std::map<std::string, long long>;

// Frames sent to a MAC address that is none of the namespace's, so that its
// stack drops them and answers nothing.
const frame V4_UDP = udp_frame("198.51.100.1", "198.51.100.2", 5000, 53, 30);
const frame V6_TCP = ether(0x86dd, ipv6(6, "2001:db8::1", "2001:db8::2", tcp(40000, 443, 100)));
const frame V4_ICMP = ether(0x0800, ipv4(1, "198.51.100.3", "198.51.100.1", zeros(56)));

// The entries of one of the frames above, each with n times its size.
totals want_v4_udp(long long n)
{
    const long long b = n * static_cast<long long>(V4_UDP.size());
    return {{"host 198.51.100.1", b}, {"host 198.51.100.2", b}, {"udp 5000", b}, {"udp 53", b}};
}
totals want_v6_tcp(long long n)
{
    const long long b = n * static_cast<long long>(V6_TCP.size());
    return {{"host6 2001:db8::1", b}, {"host6 2001:db8::2", b}, {"tcp6 40000", b}, {"tcp6 443", b}};
}
totals merged(std::initializer_list<totals> parts)
{
    totals t;
    for (const totals &p : parts)
        for (const auto &[k, v] : p)
            t[k] += v;
    return t;
}

// A frame with its Ethernet header taken off: what a tun device carries.
frame ip_only(const frame &f) { return frame(f.begin() + 14, f.end()); }

// Ethernet addresses of the frame, then the tags (each 4 bytes: tag
// protocol, VLAN 11, ...), then the untagged frame's type and payload.
frame with_tags(const frame &f, std::initializer_list<std::uint16_t> tpids)
{
    frame out(f.begin(), f.begin() + 12);
    std::uint16_t vid = 11;
    for (std::uint16_t t : tpids) {
        out.insert(out.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0x00,
                               static_cast<std::uint8_t>(vid++)});
    }
    out.insert(out.end(), f.begin() + 12, f.end());
    return out;
}

class LinkTest : public ::testing::Test {
protected:
    netns ns;
    udp_receiver rx; // 127.0.0.1 inside the namespace

    void SetUp() override
    {
        REQUIRE_ROOT();
        std::string why;
        ASSERT_TRUE(netns_create(ns, "links", &why)) << why;
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(udp_open(rx, "127.0.0.1", 0));
    }

    // Starts the probe in the namespace and waits for its start line.
    void start(bg_process &p, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {PROBE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-interval", "200", "-port", std::to_string(rx.port), "127.0.0.1"});
        ASSERT_TRUE(start_program(p, netns_argv(ns, argv)));
        ASSERT_TRUE(wait_for_output(p, "probe started", 10000))
            << "out: " << p.result.out << "\nerr: " << p.result.err;
    }
    std::string started() const { return "probe started. sending to 127.0.0.1:" + std::to_string(rx.port) + " ....\n"; }
};

// An injector on one interface, opened in the namespace it lives in.
struct injector {
    pcap_t *p = nullptr;
    ~injector()
    {
        if (p != nullptr)
            pcap_close(p);
    }
};
void open_injector(injector &inj, const netns &where, const char *dev)
{
    netns_enter in(where);
    ASSERT_TRUE(in.ok);
    char eb[PCAP_ERRBUF_SIZE];
    inj.p = pcap_open_live(dev, 256, 0, 10, eb);
    ASSERT_NE(inj.p, nullptr) << eb;
}
void send_frames(injector &inj, const frame &f, int n)
{
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(pcap_inject(inj.p, f.data(), f.size()), static_cast<int>(f.size())) << pcap_geterr(inj.p);
        std::this_thread::sleep_for(2ms);
    }
}

// A veth pair in ns: the probe's end cap (with the address cidr, unless
// empty), and its peer, on which inj sends.
void veth_with_injector(const netns &ns, const char *cap, const char *peer, const char *cidr, injector &inj)
{
    std::string why;
    ASSERT_TRUE(netns_add_veth(ns, cap, peer, cidr, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(open_injector(inj, ns, peer));
}

// The reports until the probe has been quiet for a while, then the probe stopped.
std::vector<timed_report> finish(udp_receiver &rx, bg_process &p)
{
    std::vector<timed_report> reps = collect(rx, 800ms);
    stop_program(p);
    return reps;
}

TEST_F(LinkTest, MonitorPortWithoutAnAddress)
{
    injector inj;
    ASSERT_NO_FATAL_FAILURE(veth_with_injector(ns, "mon0", "tap0", "", inj));
    bg_process p;
    start(p, {"-interface", "mon0"});
    EXPECT_EQ(p.result.out, "packet filter: using device mon0\n"
                            "local network is 0.0.0.0 netmask is 0.0.0.0\n"
                            "bpf buffer size is 16777216\n" + started());
    send_frames(inj, V4_UDP, 10);
    send_frames(inj, V6_TCP, 5);
    std::vector<timed_report> reps = finish(rx, p);
    EXPECT_EQ(p.result.err, "warning: no IPv4 network on mon0 (mon0: no IPv4 address assigned): "
                            "local network 0.0.0.0 is reported\n");
    ASSERT_FALSE(reps.empty());
    for (const timed_report &t : reps)
        EXPECT_EQ(std::vector<std::uint8_t>(t.r.localnet, t.r.localnet + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const totals want = merged({want_v4_udp(10), want_v6_tcp(5),
                                {{"eth 0x0800", 10 * static_cast<long long>(V4_UDP.size())},
                                 {"eth 0x86dd", 5 * static_cast<long long>(V6_TCP.size())}}});
    EXPECT_EQ(totals_of(reps), want);
}

TEST_F(LinkTest, AnyCountsTheTrafficOfEveryInterface)
{
    // The probe's namespace has two links, whose far ends live in a second
    // namespace, so that each frame crosses exactly one interface that the
    // probe sees. The filter leaves out the reports on the loopback device.
    netns far;
    std::string why;
    ASSERT_TRUE(netns_create(far, "far", &why)) << why;
    ASSERT_TRUE(netns_add_veth(ns, "up0", "peer0", "192.0.2.1/24", &why)) << why;
    ASSERT_TRUE(netns_add_veth(ns, "up1", "peer1", "", &why)) << why;
    for (const char *peer : {"peer0", "peer1"}) {
        ASSERT_TRUE(netns_cmd(ns, {"ip", "link", "set", peer, "netns", far.name}, &why)) << why;
        ASSERT_TRUE(netns_cmd(far, {"ip", "link", "set", peer, "up"}, &why)) << why;
    }
    injector inj0, inj1;
    ASSERT_NO_FATAL_FAILURE(open_injector(inj0, far, "peer0"));
    ASSERT_NO_FATAL_FAILURE(open_injector(inj1, far, "peer1"));

    bg_process p;
    start(p, {"-interface", "any", "-filter", "not host 127.0.0.1"});
    EXPECT_EQ(p.result.out, "packet filter: using device any\n"
                            "local network is 0.0.0.0 netmask is 0.0.0.0\n"
                            "bpf buffer size is 16777216\n" + started());
    send_frames(inj0, V4_UDP, 10);
    send_frames(inj1, V6_TCP, 7);
    send_frames(inj1, V4_ICMP, 3);
    std::vector<timed_report> reps = finish(rx, p);
    EXPECT_EQ(p.result.err, "warning: promiscuous mode is not available on any: capturing without it\n");

    // On "any" the library hands over each frame behind a 16-byte cooked
    // header in place of the 14-byte Ethernet one, and counts that in its
    // length: every frame counts 2 bytes more than it had on the wire.
    auto bytes = [](const frame &f, long long n) { return n * (static_cast<long long>(f.size()) - 14 + 16); };
    const long long udp4 = bytes(V4_UDP, 10);
    const long long tcp6 = bytes(V6_TCP, 7);
    const long long icmp = bytes(V4_ICMP, 3);
    const totals want = {
        {"eth 0x0800", udp4 + icmp},        {"eth 0x86dd", tcp6},
        {"host 198.51.100.1", udp4 + icmp}, {"host 198.51.100.2", udp4}, {"host 198.51.100.3", icmp},
        {"udp 5000", udp4},                 {"udp 53", udp4},            {"ip 1", icmp},
        {"host6 2001:db8::1", tcp6},        {"host6 2001:db8::2", tcp6}, {"tcp6 40000", tcp6}, {"tcp6 443", tcp6},
    };
    EXPECT_EQ(totals_of(reps), want);
}

TEST_F(LinkTest, TunDeviceCarriesRawIp)
{
    int fd = -1;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct ifreq ifr = {};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "tun0");
        ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    }
    std::string why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "link", "set", "tun0", "up"}, &why)) << why;

    bg_process p;
    start(p, {"-interface", "tun0"});
    EXPECT_EQ(p.result.out, "packet filter: using device tun0\n"
                            "local network is 0.0.0.0 netmask is 0.0.0.0\n"
                            "bpf buffer size is 16777216\n" + started());
    // What is written to the descriptor arrives on the device.
    const frame v4 = ip_only(V4_UDP);
    const frame v6 = ip_only(V6_TCP);
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(write(fd, v4.data(), v4.size()), static_cast<ssize_t>(v4.size()));
        ASSERT_EQ(write(fd, v6.data(), v6.size()), static_cast<ssize_t>(v6.size()));
        std::this_thread::sleep_for(2ms);
    }
    std::vector<timed_report> reps = finish(rx, p);
    close(fd);
    EXPECT_EQ(p.result.err, "warning: no IPv4 network on tun0 (tun0: no IPv4 address assigned): "
                            "local network 0.0.0.0 is reported\n");
    // No link header, so no EtherType: hosts and ports only, each counted
    // with the IP packet's own length.
    totals want;
    const long long b4 = 8 * static_cast<long long>(v4.size());
    const long long b6 = 8 * static_cast<long long>(v6.size());
    want = {{"host 198.51.100.1", b4}, {"host 198.51.100.2", b4}, {"udp 5000", b4}, {"udp 53", b4},
            {"host6 2001:db8::1", b6}, {"host6 2001:db8::2", b6}, {"tcp6 40000", b6}, {"tcp6 443", b6}};
    EXPECT_EQ(totals_of(reps), want);
}

TEST_F(LinkTest, VlanTrunk)
{
    injector inj;
    ASSERT_NO_FATAL_FAILURE(veth_with_injector(ns, "trunk0", "sw0", "192.0.2.1/24", inj));
    const frame q = with_tags(V4_UDP, {0x8100});
    const frame qinq = with_tags(V6_TCP, {0x88a8, 0x8100});
    const long long bq = 6 * static_cast<long long>(q.size());
    const long long bqinq = 4 * static_cast<long long>(qinq.size());

    struct run {
        const char *name;
        std::vector<std::string> args;
        totals want;
    };
    const run runs[] = {
        {"without -vlan: the outer tag's type only", {}, {{"eth 0x8100", bq}, {"eth 0x88a8", bqinq}}},
        {"with -vlan: the inner type, the hosts and the ports",
         {"-vlan"},
         {{"eth 0x0800", bq}, {"host 198.51.100.1", bq}, {"host 198.51.100.2", bq}, {"udp 5000", bq},
          {"udp 53", bq}, {"eth 0x86dd", bqinq}, {"host6 2001:db8::1", bqinq}, {"host6 2001:db8::2", bqinq},
          {"tcp6 40000", bqinq}, {"tcp6 443", bqinq}}},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"-interface", "trunk0"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        bg_process p;
        start(p, args);
        send_frames(inj, q, 6);
        send_frames(inj, qinq, 4);
        std::vector<timed_report> reps = finish(rx, p);
        EXPECT_EQ(p.result.err, "");
        EXPECT_EQ(totals_of(reps), r.want);
    }
}

TEST_F(LinkTest, CaptureFilterOnALiveInterface)
{
    injector inj;
    ASSERT_NO_FATAL_FAILURE(veth_with_injector(ns, "cap0", "inj0", "192.0.2.1/24", inj));
    bg_process p;
    start(p, {"-interface", "cap0", "-filter", "udp and dst port 53"});
    send_frames(inj, V4_UDP, 9);
    send_frames(inj, V6_TCP, 9);
    send_frames(inj, V4_ICMP, 9);
    std::vector<timed_report> reps = finish(rx, p);
    EXPECT_EQ(p.result.err, "");
    const totals want = merged({want_v4_udp(9), {{"eth 0x0800", 9 * static_cast<long long>(V4_UDP.size())}}});
    EXPECT_EQ(totals_of(reps), want);
    // The library counts only the frames the filter let through.
    ASSERT_FALSE(reps.empty());
    EXPECT_EQ(reps.back().r.recv_pkts, 9u);
}

} // namespace
