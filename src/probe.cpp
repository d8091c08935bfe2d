// Probe driver: command line, sender socket, the report loop and the report datagram.
#include "probe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "account.h"
#include "bytes.h"
#include "common.h"
#include "group6.h"
#include "net_read.h"
#include "privdrop.h"
#include "remote.h"
#include "report_wire.h"
#include "rp_keys.h"
#include "rp_trust.h"

int sockfd = -1;
struct sockaddr_storage view_addr;
socklen_t view_addrlen = sizeof(struct sockaddr_in);
std::uint8_t buffer[4096];
std::uint32_t f_localnet = 0;
std::uint32_t f_netmask = 0;

// The key reports are signed with, when -key named one.
std::string kep_key_name;
std::uint8_t kep_key[KEY_LEN];
bool kep_signed = false;
bool kep_seal = false;
std::uint64_t probe_epoch = 0; // drawn at each start, so receivers tell a restart from a replay

void netname_init(std::uint32_t localnet, std::uint32_t netmask)
{
    f_localnet = localnet;
    f_netmask = netmask;
}

// ---- report datagram ------------------------------------------------------

int write_record(const t_node *np, std::uint8_t *out)
{
    put_be32(out + REC_TYPE, static_cast<std::uint32_t>(np->t_type));
    put_be32(out + REC_SIZE, static_cast<std::uint32_t>(np->t_size));
    put_be32(out + REC_ID, np->t_id[0]);
    if (np->t_type != TYPE_HOSTV6)
        return static_cast<int>(REPORT_REC_LEN);
    put_be32(out + REC_ID + 4, np->t_id[1]);
    put_be32(out + REC_ID + 8, np->t_id[2]);
    put_be32(out + REC_ID + 12, np->t_id[3]);
    return static_cast<int>(REPORT_REC_V6_LEN);
}

namespace {

// Writes up to max records of one table, biggest first, from pos on.
// Returns the number written and moves pos past them.
int write_table(std::int32_t table, int max, std::size_t *pos)
{
    int n = 0;
    t_node *np = node_getbiggest(table);
    while (np != nullptr) {
        *pos += static_cast<std::size_t>(write_record(np, buffer + *pos));
        if (++n == max)
            break;
        np = node_getnext(np);
    }
    return n;
}

} // namespace

int send_report(int sock, std::uint32_t seq, struct timeval now)
{
    put_be16(buffer + HDR_MAGIC, REPORT_MAGIC);
    put_be16(buffer + HDR_VERSION, REPORT_VERSION);
    // Already in network byte order, as the capture library gave it.
    std::memcpy(buffer + HDR_LOCALNET, &f_localnet, 4);

    std::uint32_t received = 0;
    std::uint32_t dropped = 0;
    std::uint32_t ifdropped = 0;
    if (get_pcapstat(&received, &dropped, &ifdropped) != 0) {
        received = 0;
        dropped = 0;
    }
    put_be32(buffer + HDR_RECV_PKTS, received);
    put_be32(buffer + HDR_DROP_PKTS, dropped);
    put_be32(buffer + HDR_SEQ_NO, seq);
    put_be32(buffer + HDR_TS_SEC, static_cast<std::uint32_t>(now.tv_sec));
    put_be32(buffer + HDR_TS_USEC, static_cast<std::uint32_t>(now.tv_usec));

    std::size_t pos = REPORT_HDR_LEN;
    int n = write_table(0, REPORT_MAX_PROTO_RECS, &pos);
    n += write_table(TYPE_HOSTFLAG, REPORT_MAX_HOST_RECS, &pos);
    put_be32(buffer + HDR_NRECORDS, static_cast<std::uint32_t>(n));

    // The interval ends whether or not the datagram gets out: its counts
    // are not carried into the next report.
    node_bumptime();

    // An unsigned report would be refused by every keyed receiver: none goes out.
    if (kep_signed) {
        pos = rp_sign(buffer, pos, sizeof buffer, kep_key_name, kep_key, probe_epoch, kep_seal);
        if (pos == 0) {
            std::fprintf(stderr, "sign: the report cannot be signed\n");
            return -1;
        }
    }

    ssize_t r = sendto(sock, buffer, pos, 0, reinterpret_cast<const struct sockaddr *>(&view_addr), view_addrlen);
    if (r < 0)
        std::perror("sendto");
    return static_cast<int>(r);
}

// ---- report loop ----------------------------------------------------------

namespace {

// Frames handled between two looks at the clock inside one dispatch. At a
// million frames a second that is a look every 64 us, for about 0.5 ns a frame.
constexpr unsigned CLOCK_CHECK_EVERY = 64;

struct timeval time_sum(struct timeval now, struct timeval step)
{
    struct timeval t;
    t.tv_usec = now.tv_usec + step.tv_usec;
    if (t.tv_usec > 999999) {
        t.tv_usec -= 1000000;
        t.tv_sec = now.tv_sec + step.tv_sec + 1;
    } else {
        t.tv_sec = now.tv_sec + step.tv_sec;
        if (t.tv_sec > 0 && t.tv_usec < 0) {
            t.tv_usec += 1000000;
            t.tv_sec -= 1;
        }
    }
    return t;
}

struct timeval time_diff(struct timeval next, struct timeval now)
{
    struct timeval t;
    t.tv_usec = next.tv_usec - now.tv_usec;
    if (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec = next.tv_sec - now.tv_sec - 1;
    } else {
        t.tv_sec = next.tv_sec - now.tv_sec;
    }
    return t;
}

bool report_due(struct timeval now, struct timeval next)
{
    return now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_usec >= next.tv_usec);
}

// The schedule runs on the monotonic clock: a step of the wall clock must
// neither silence reports for its length nor bunch them up.
struct timeval monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval t;
    t.tv_sec = ts.tv_sec;
    t.tv_usec = ts.tv_nsec / 1000;
    return t;
}

struct timeval loop_next;     // when the next report is due (monotonic)
unsigned loop_batch_frames;   // frames since the clock was last read

// Hands the frame on and ends the batch once the report is due, so that
// the report goes out on time even while frames keep coming.
void loop_reader(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    kep_netreader(user, h, bytes);
    if (++loop_batch_frames % CLOCK_CHECK_EVERY == 0 && report_due(monotonic_now(), loop_next))
        pcap_breakloop(pd);
}

} // namespace

void probe_loop(int fd, int sock)
{
    (void)sock; // the same socket as sockfd, through which reports go
    const int interval = kep_interval;
    struct timeval step;
    step.tv_sec = interval / 1000;
    step.tv_usec = (interval % 1000) * 1000;

    // With no interval to speak of every pass is due, so a batch is one
    // frame, as each report then covers at most one frame.
    const int batch = interval > 0 ? -1 : 1;

    struct timeval now = monotonic_now();
    loop_next = time_sum(now, step);
    // The number on the wire is 32 bits wide and wraps after 2^32 reports.
    std::uint32_t seq = 1;

    std::fflush(stdout);
    for (;;) {
        now = monotonic_now();
        if (report_due(now, loop_next)) {
            struct timeval tod;
            gettimeofday(&tod, nullptr);
            if (send_report(sockfd, seq, tod) > 0)
                ++seq;
            loop_next = time_sum(now, step);
        }
        struct timeval wait = time_diff(loop_next, now);

        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(fd, &readset);
        int r = select(fd + 1, &readset, nullptr, nullptr, &wait);
        if (r == -1) {
            std::perror("select");
            continue;
        }
        if (r > 0 && FD_ISSET(fd, &readset)) {
            loop_batch_frames = 0;
            int d = pcap_dispatch(pd, batch, loop_reader, nullptr);
            // A batch cut short by the report time is no error.
            if (d < 0 && d != PCAP_ERROR_BREAK)
                std::fprintf(stderr, "pcap_dispatch:%s\n", pcap_geterr(pd));
        }
    }
}

int dump_loop(int sock)
{
    // The number on the wire is 32 bits wide and wraps after 2^32 reports.
    std::uint32_t seq = 1;
    for (;;) {
        int r = dumpfile_read();
        if (send_report(sock, seq, kep_dumptime) > 0)
            ++seq;
        if (r <= 0)
            return r < 0 ? 1 : 0;
    }
}

// ---- start-up -------------------------------------------------------------

void usage()
{
    std::printf("usage: probe [options] dest\n");
    std::printf(" or    probe [options] -multicast\n");
    std::printf(" options:\n");
    std::printf("    [-interface device]\n");
    std::printf("    [-port dest_port]\n");
    std::printf("    [-ttl time-to-live]\n");
    std::printf("    [-interval msec]\n");
    std::printf("    [-group6 [group[%%interface]]]\n");
    std::printf("    [-read capture_file]\n");
    std::printf("    [-user account]\n");
    std::printf("    [-vlan]\n");
    std::printf("    [-filter expression]\n");
    std::printf("    [-source-port src_port]\n");
    std::printf("    [-4 | -6]\n");
    std::printf("    [-key key_file [-seal]]\n");
    std::printf("    [-genkey name]\n");
    std::exit(1);
}

void probe_cleanup()
{
    close(sockfd);
    sockfd = -1;
    close_pf();
    netacc_cleanup();
}

namespace {

// Decimal, leniently: white space, a sign, then digits up to the first
// non-digit; no digits read as 0. Digits past the range wrap modulo 2^32
// rather than overflow.
std::int32_t read_number(const char *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    std::uint32_t v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10u + static_cast<std::uint32_t>(*s++ - '0');
    if (negative)
        v = 0u - v;
    return static_cast<std::int32_t>(v);
}

// A port number written plainly: one to five digits, at most 65535. Unlike
// the other numbers it is strict, as a port the probe would quietly read as
// another one (or as 0, any port) would defeat the point of fixing it.
bool read_port(const char *s, int *port)
{
    int v = 0;
    int n = 0;
    for (; s[n] >= '0' && s[n] <= '9'; ++n) {
        if (n == 5)
            return false;
        v = v * 10 + (s[n] - '0');
    }
    if (n == 0 || s[n] != '\0' || v > 65535)
        return false;
    *port = v;
    return true;
}

bool is_multicast(const struct sockaddr_storage &a)
{
    if (a.ss_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr);
    return (ntohl(reinterpret_cast<const struct sockaddr_in *>(&a)->sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;
}

// Splits -group6's "GROUP[%INTERFACE]" into the viewer's address and the
// index of the interface to send through, 0 for the system's choice.
unsigned group6_setup(const char *text, int port)
{
    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xffffu));
    unsigned ifindex = 0;
    std::size_t glen = 0;
    switch (group6_parse(text, &in6.sin6_addr, &ifindex, &glen)) {
    case group6_fault::not_a_group:
        fatal_error("-group6: %.*s is not an IPv6 multicast group", static_cast<int>(glen), text);
    case group6_fault::no_interface:
        fatal_error("-group6: no interface %s", text + glen + 1);
    case group6_fault::none:
        break;
    }
    // A link-local group is known only together with its interface.
    in6.sin6_scope_id = ifindex;
    std::memcpy(&view_addr, &in6, sizeof in6);
    view_addrlen = sizeof in6;
    return ifindex;
}

// Reads the one key of a -key file; the file must be its owner's alone.
void key_setup(const char *path)
{
    std::vector<std::string> errs;
    rp_keyring ring;
    errno = 0;
    if (!rp_keys_load(path, nullptr, &ring, &errs)) {
        for (std::size_t i = 0; i + 1 < errs.size(); ++i)
            std::fprintf(stderr, "%s\n", errs[i].c_str());
        errno = 0;
        fatal_error("-key: %s", errs.empty() ? path : errs.back().c_str());
    }
    if (ring.keys.size() != 1) {
        errno = 0;
        fatal_error("-key: %s holds %zu keys; a probe signs with one, a line \"NAME BASE64\"", path,
                    ring.keys.size());
    }
    kep_key_name = ring.keys[0].name;
    std::memcpy(kep_key, ring.keys[0].key.data(), KEY_LEN);
    kep_signed = true;
    probe_epoch = rp_new_epoch();
}

} // namespace

int probe_main(int argc, char **argv)
{
    // Start-up and error lines must reach a file, a pipe or a journal at
    // once, not when a block of output has filled up.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *dest = nullptr;
    int port = REPORT_DEFAULT_PORT;
    std::uint8_t ttl = 1;
    const char *dump_file = nullptr;
    int source_port = 0; // 0: the system chooses one at every start
    int family = AF_UNSPEC; // of a destination name: either, IPv4 preferred
    bool group6 = false;    // dest is -group6's GROUP[%INTERFACE]
    const char *key_file = nullptr;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // An option that stands last takes no value and is read as a
        // destination like any other word.
        const bool value = i + 1 < argc;
        if (value && std::strcmp(arg, "-interface") == 0) {
            kep_interface = argv[++i];
        } else if (std::strncmp(arg, "-multicast", 4) == 0) {
            dest = REPORT_DEFAULT_GROUP;
            group6 = false;
        } else if (std::strcmp(arg, "-group6") == 0) {
            // The group is optional, so a word that is no option is it.
            dest = value && argv[i + 1][0] != '-' ? argv[++i] : REPORT_DEFAULT_GROUP6;
            group6 = true;
        } else if (std::strcmp(arg, "-4") == 0 || std::strcmp(arg, "-6") == 0) {
            family = arg[1] == '4' ? AF_INET : AF_INET6;
        } else if (value && std::strncmp(arg, "-port", 4) == 0) {
            port = read_number(argv[++i]);
        } else if (value && std::strcmp(arg, "-interval") == 0) {
            kep_interval = read_number(argv[++i]);
        } else if (value && std::strcmp(arg, "-ttl") == 0) {
            ttl = static_cast<std::uint8_t>(read_number(argv[++i]));
        } else if (value && std::strcmp(arg, "-read") == 0) {
            dump_file = argv[++i];
        } else if (value && std::strcmp(arg, "-user") == 0) {
            kep_user = argv[++i];
        } else if (std::strcmp(arg, "-vlan") == 0) {
            kep_vlan = true;
        } else if (value && std::strcmp(arg, "-filter") == 0) {
            kep_capfilter = argv[++i];
        } else if (value && std::strcmp(arg, "-source-port") == 0) {
            const char *v = argv[++i];
            if (!read_port(v, &source_port)) {
                std::printf("-source-port \"%s\" is not a port number from 0 to 65535\n", v);
                usage();
            }
        } else if (value && std::strcmp(arg, "-genkey") == 0) {
            std::string why;
            const std::string line = rp_key_line(argv[++i], &why);
            if (line.empty()) {
                std::printf("-genkey: %s\n", why.c_str());
                usage();
            }
            std::printf("%s\n", line.c_str());
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        } else if (value && std::strcmp(arg, "-key") == 0) {
            key_file = argv[++i];
        } else if (std::strcmp(arg, "-seal") == 0) {
            kep_seal = true;
        } else if (dest == nullptr) {
            dest = arg;
        } else {
            usage();
        }
    }
    if (dest == nullptr) {
        std::printf("no destination specified!\n");
        usage();
    }
    if (kep_seal && key_file == nullptr) {
        std::printf("-seal needs -key key_file\n");
        usage();
    }
    if (key_file != nullptr)
        key_setup(key_file);

    unsigned ifindex6 = 0;
    if (group6)
        ifindex6 = group6_setup(dest, port);
    else if (name2sockaddr(dest, port, family, &view_addr, &view_addrlen) < 0) {
        // The resolver leaves errno as it likes; these messages say all there is.
        if (family != AF_UNSPEC || std::strchr(dest, ':') != nullptr)
            errno = 0;
        if (family != AF_UNSPEC)
            fatal_error("can't get viewer's address! %s has no IPv%c address", dest, family == AF_INET ? '4' : '6');
        if (std::strchr(dest, ':') != nullptr)
            fatal_error("can't get viewer's address! %s is not an IPv6 address", dest);
        fatal_error("can't get viewer's address!");
    }
    const bool v6 = view_addr.ss_family == AF_INET6;
    const bool multicast = is_multicast(view_addr);
    struct sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    if (!v6) {
        if (name2sockaddrin(nullptr, source_port, reinterpret_cast<struct sockaddr_in *>(&local)) < 0)
            fatal_error("can't get my address!");
    } else {
        auto *l6 = reinterpret_cast<struct sockaddr_in6 *>(&local);
        l6->sin6_family = AF_INET6;
        l6->sin6_addr = in6addr_any;
        l6->sin6_port = htons(static_cast<std::uint16_t>(source_port));
    }

    sockfd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (sockfd < 0)
        fatal_error("sender: can't open socket");
    // The IPv6 hop limit is an int where the IPv4 TTL is a byte.
    const int hops = ttl;
    if (multicast && ttl != 1 &&
        (v6 ? setsockopt(sockfd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops)
            : setsockopt(sockfd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl)) < 0)
        fatal_error("can't set ttl");
    if (ifindex6 != 0 && setsockopt(sockfd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex6, sizeof ifindex6) < 0)
        fatal_error("-group6: can't send through interface %s", std::strchr(dest, '%') + 1);
    // Viewers and collectors know a probe by its address and source port, so
    // a fixed port keeps its identity across restarts. No SO_REUSEADDR: two
    // probes on one port would be taken for one.
    if (bind(sockfd, reinterpret_cast<const struct sockaddr *>(&local), view_addrlen) < 0) {
        if (source_port != 0)
            fatal_error("sender: can't bind source port %d", source_port);
        fatal_error("sender: can't bind");
    }

    netacc_init();

    int fd = dump_file != nullptr ? open_dump(dump_file, kep_interface) : open_pf(kep_interface);

    char to[INET6_ADDRSTRLEN];
    if (v6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&view_addr)->sin6_addr, to, sizeof to);
    std::printf(v6 ? "probe started. sending to [%s]:%d ....\n" : "probe started. sending to %s:%d ....\n",
                v6 ? to : inet_ntoa(reinterpret_cast<const struct sockaddr_in *>(&view_addr)->sin_addr), port);
    std::fflush(stdout);

    if (dump_file != nullptr) {
        // A capture file is replayed as fast as it reads, one report per
        // interval of capture time, and the probe ends with the file.
        int status = dump_loop(sockfd);
        probe_cleanup();
        return status;
    }
    probe_loop(fd, sockfd);
}
