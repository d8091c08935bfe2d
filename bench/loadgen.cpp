// probe_loadgen: simulates many probes sending report datagrams, at a set rate or as fast as it goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loadgen_report.h"
#include "report_wire.h"
#include "rp_keys.h"
#include "rp_trust.h"

namespace {

// Plays the part of many probes from one thread, building each report and sending it over UDP.
// main checks destination and key, binds the sockets, then goes through the rounds, every probe
// once per round. For each report it waits for the due time, moves the probe's state on, builds
// and possibly signs the datagram, and then drops or sends it. One seeded generator supplies the
// random draws made here and is handed to the report builder, so adding or reordering a draw
// changes all reports after it.
const char USAGE[] =
    "usage: probe_loadgen [options]\n"
    "    -to addr:port     where the reports go (default 127.0.0.1:7288)\n"
    "    -probes n         simulated probes (default 1000); each sends from an address and port of its own\n"
    "    -reports n        reports per probe (default 60)\n"
    "    -rate r           reports per second per probe (default 1); 0 sends as fast as it goes,\n"
    "                      with time stamps one second apart from -start\n"
    "    -pps n            with -rate 0, at most n datagrams a second (default: no limit)\n"
    "    -start t          time stamp of each probe's first report, Unix seconds (default: now)\n"
    "    -loss p           share of reports not sent, counted as lost (default 0)\n"
    "    -restart p        chance per report that a probe starts again at 1 (default 0)\n"
    "    -keys n           distinct keys per kind, drawn with Zipf's law (default 5000)\n"
    "    -seed n           same seed, same reports (default 1)\n"
    "    -key file         sign every report with the key of the file, each probe with an epoch of its own\n"
    "    -seal             with -key, seal them as well\n";

constexpr int SOCKETS_MAX = 8000;  // source ports; more probes than that share a port and differ by address

// Zero is a marker in three fields: rate 0 turns pacing by probe off, pps 0 means no cap, and
// start 0 is replaced by the current time.
struct options {
    std::string to = "127.0.0.1";
    std::uint16_t to_port = REPORT_DEFAULT_PORT;
    std::uint32_t probes = 1000;
    std::uint32_t reports = 60;
    double rate = 1.0;
    double pps = 0;
    std::int64_t start = 0;
    double loss = 0;
    double restart = 0;
    std::uint32_t keys = 5000;
    std::uint64_t seed = 1;
    std::string key;
    bool seal = false;
};

// The test is written as !(v >= 0) so that NaN, which fails every comparison, is refused along
// with negative values. Exponents work, so 1e6 is a valid count.
bool number(const char *s, double *out)
{
    char *end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= 0))
        return false;
    *out = v;
    return true;
}

// Asking for help returns false like a mistake does, so both print the usage and exit with 1.
bool parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-help" || a == "--help")
            return false;
        if (a == "-seal") {
            o->seal = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "-key") {
            o->key = v;
            continue;
        }
        double d = 0;
        if (a == "-to") {
            // Splits at the last colon. The address part is only copied here; main finds out
            // whether it is valid.
            const char *colon = std::strrchr(v, ':');
            if (colon == nullptr)
                return false;
            o->to.assign(v, static_cast<std::size_t>(colon - v));
            if (!number(colon + 1, &d) || d < 1 || d > 65535)
                return false;
            o->to_port = static_cast<std::uint16_t>(d);
            continue;
        }
        // The casts below drop fractions: -probes 2.9 gives 2, while 0.5 is refused because it is
        // below 1.
        if (!number(v, &d))
            return false;
        if (a == "-probes" && d >= 1 && d <= 1e7)
            o->probes = static_cast<std::uint32_t>(d);
        else if (a == "-reports" && d >= 1 && d <= 1e8)
            o->reports = static_cast<std::uint32_t>(d);
        else if (a == "-rate")
            o->rate = d;
        else if (a == "-pps")
            o->pps = d;
        else if (a == "-start")
            o->start = static_cast<std::int64_t>(d);
        else if (a == "-loss" && d <= 1)
            o->loss = d;
        else if (a == "-restart" && d <= 1)
            o->restart = d;
        else if (a == "-keys" && d >= 1 && d <= 1e7)
            o->keys = static_cast<std::uint32_t>(d);
        else if (a == "-seed")
            o->seed = static_cast<std::uint64_t>(d);
        else
            return false;
    }
    return true;
}

// The steady clock serves pacing and the final rate, since it does not jump when the system time
// is set. Time stamps in reports use the system clock.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(o.to_port);
    // Takes numeric IPv4 only; host names are not looked up.
    if (inet_pton(AF_INET, o.to.c_str(), &dst.sin_addr) != 1) {
        std::fprintf(stderr, "probe_loadgen: not a dotted address: %s\n", o.to.c_str());
        return 1;
    }
    rp_keyring ring;
    if (!o.key.empty()) {
        std::vector<std::string> errs;
        // A file that yields no key ends the run as well, because an empty ring means "send
        // unsigned" further down.
        if (!rp_keys_load(o.key, nullptr, &ring, &errs) || ring.keys.empty()) {
            for (const std::string &e : errs)
                std::fprintf(stderr, "probe_loadgen: %s\n", e.c_str());
            return 1;
        }
    }
    // The first key signs for all probes. The pointer leads into ring, which must stay unchanged
    // while it is used. Without a key file it is null, and -seal then has no effect.
    const rp_key *key = ring.keys.empty() ? nullptr : &ring.keys[0];
    const bool loopback = (ntohl(dst.sin_addr.s_addr) >> 24) == 127;
    const int nsock = static_cast<int>(std::min<std::uint32_t>(o.probes, SOCKETS_MAX));
    if (!loopback && o.probes > static_cast<std::uint32_t>(nsock)) {
        std::fprintf(stderr, "probe_loadgen: more than %d probes need a loopback destination (they differ by source address)\n",
                     SOCKETS_MAX);
        return 1;
    }
    std::vector<int> socks;
    for (int i = 0; i < nsock; i++) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            std::perror("probe_loadgen: socket");
            return 1;
        }
        // Asks for a 1 MiB send buffer to absorb bursts. The result is ignored, as the program
        // also works with the default size.
        int buf = 1 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Address and port are zero, so the kernel assigns each socket a free port, fixed before
        // the first report is sent.
        if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            std::perror("probe_loadgen: bind");
            return 1;
        }
        socks.push_back(fd);
    }
    const std::int64_t start = o.start != 0 ? o.start
                                            : std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count();
    std::vector<probe_state> probes(o.probes);
    for (std::uint32_t i = 0; i < o.probes; i++)
        probes[i].localnet = 0xc0a80000u | (i & 0xffff);
    std::vector<std::uint64_t> epochs(o.probes);
    // Epochs do not come from g, so making them leaves the seeded report contents unchanged.
    for (std::uint64_t &e : epochs)
        e = rp_new_epoch();
    const keyspace ks(o.keys);
    std::mt19937_64 g(o.seed);
    // Sized for the signed form; rp_sign works in place and is given this size as its limit.
    std::uint8_t buf[REPORT_MAX_SIGNED_LEN];
    std::uint64_t sent = 0;
    std::uint64_t skipped = 0;
    std::uint64_t restarts = 0;
    std::uint64_t errors = 0;

    const double t0 = now_s();
    const double per_round = o.rate > 0 ? 1.0 / o.rate : 0;
    // Seconds between two datagrams of the whole run: 1000 probes at rate 1 give 1 ms, and rate 0
    // with -pps 5000 gives 0.2 ms. Zero means no waiting. With a rate set, pps has no influence.
    const double gap = o.rate > 0 ? per_round / o.probes : (o.pps > 0 ? 1.0 / o.pps : 0);
    std::uint64_t slot = 0;
    for (std::uint32_t k = 0; k < o.reports; k++) {
        // slot advances in the loop header, so a report left out as lost still uses up its time
        // and the pace of the others holds.
        for (std::uint32_t i = 0; i < o.probes; i++, slot++) {
            if (gap > 0) {
                // Due times count from t0 and not from the previous send, so delays do not add up;
                // a sender that falls behind goes on without waiting until it has caught up.
                const double due = t0 + static_cast<double>(slot) * gap;
                double t = now_s();
                // Sleeps until 1 ms before the due time, to allow for waking late: 5 ms ahead
                // means a sleep of 4 ms. At 2 ms or less it sends at once, so datagrams may leave
                // slightly early and in small groups.
                if (due - t > 0.002)
                    std::this_thread::sleep_for(std::chrono::duration<double>(due - t - 0.001));
            }
            probe_state &p = probes[i];
            // A probe cannot restart before its first report. With the option at 0 the draw is
            // skipped altogether, which keeps the stream equal to a run without it.
            if (o.restart > 0 && k > 0 && std::uniform_real_distribution<double>(0, 1)(g) < o.restart) {
                p.seq = 0;
                p.recv = 0;
                p.drop = 0;
                // The new epoch goes with the reset counters, so the fresh numbering is not signed
                // under the old one.
                epochs[i] = rp_new_epoch();
                restarts++;
            }
            lg_advance(p, g);
            // Paced reports carry the wall clock, as a probe's do, so that a
            // probe's time stamps never run backwards when the sender catches
            // up; unpaced ones one second apart from start, drawn microseconds.
            const std::int64_t wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
            const auto ts = static_cast<std::uint32_t>(o.rate > 0 ? wall_us / 1000000 : start + k);
            // A wall clock of 1700000000250000 us is split into second 1700000000 and 250000 us;
            // unpaced reports pass -1 in place of the microseconds.
            std::size_t len = lg_build(buf, p, ts, ks, g, o.rate > 0 ? wall_us % 1000000 : -1);
            // Signing changes the length, so the returned one must be used for sending.
            if (key != nullptr)
                len = rp_sign(buf, len, sizeof buf, key->name, key->key.data(), epochs[i], o.seal);
            // Decided only after the probe's state has moved on, so a skipped report is missing
            // from its sequence as a lost datagram would be.
            if (o.loss > 0 && std::uniform_real_distribution<double>(0, 1)(g) < o.loss) {
                skipped++;
                continue;
            }
            const int fd = socks[i % static_cast<std::uint32_t>(nsock)];
            ssize_t r = 0;
            // Beyond loopback there are never more probes than sockets, so the plain send covers
            // them all. On loopback, probe 8000 reuses the first socket and sends from 127.0.0.2.
            if (i < static_cast<std::uint32_t>(nsock) || !loopback) {
                r = sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst);
            } else {
                // The same port as an earlier probe, from another loopback address.
                const std::uint32_t host = 0x7f000001u + i / static_cast<std::uint32_t>(nsock);
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
                iovec iov{buf, len};
                msghdr mh{};
                mh.msg_name = &dst;
                mh.msg_namelen = sizeof dst;
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = control;
                mh.msg_controllen = sizeof control;
                // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both have to be set
                // before it.
                cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo pi{};
                // When sending, ipi_spec_dst sets the source address of this one datagram, leaving
                // the socket's binding alone. The interface index stays 0, so routing picks the
                // interface.
                pi.ipi_spec_dst.s_addr = htonl(host);
                // Copied bytewise because CMSG_DATA need not be aligned for the structure.
                std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
                r = sendmsg(fd, &mh, 0);
            }
            // A failed send is counted and not repeated; the run continues, but its exit status
            // becomes 1.
            if (r < 0)
                errors++;
            else
                sent++;
        }
    }
    const double took = now_s() - t0;
    std::printf("probe_loadgen: %u probes, %llu datagrams sent in %.2f s (%.0f a second), %llu left out as lost, "
                "%llu restarts, %llu send errors\n",
                o.probes, static_cast<unsigned long long>(sent), took, static_cast<double>(sent) / took,
                static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(restarts),
                static_cast<unsigned long long>(errors));
    return errors > 0 ? 1 : 0;
}
