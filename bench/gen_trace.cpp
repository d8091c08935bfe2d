// gen_trace: writes a synthetic pcap trace (mixed traffic or a scan) for the benchmarks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tracegen.h"

namespace {

// Turns command line options into a tracegen_opts, has tracegen_write produce the trace and prints
// a summary of what was written. The number parsers accept an argument only as a whole, and main
// stops at the first bad one, before any output is opened. Exit status 2 means a wrong command
// line, 1 a failed write and 0 success or a call for help. Messages and the summary go to standard
// error, which keeps them apart from a trace written to standard output.
void usage(FILE *out)
{
    std::fputs(
        "usage: gen_trace [options] -w FILE\n"
        "Writes a deterministic Ethernet pcap trace.\n"
        "  -w, --out FILE     output file (\"-\" for standard output)\n"
        "  -n, --frames N     number of frames (default 1000000)\n"
        "      --seed N       random seed (default 1)\n"
        "      --fps R        frames per second of capture time (default 100000)\n"
        "      --start SEC    time stamp of the first frame (default 1700000000)\n"
        "      --snaplen N    bytes kept per frame (default 88; 1514 or more keeps whole frames)\n"
        "      --scan         a scan: sequential target addresses and ports, small frames\n"
        "      --hosts4 N     distinct IPv4 hosts of a mixed trace (default 4000)\n"
        "      --hosts6 N     distinct IPv6 hosts of a mixed trace (default 1500)\n"
        "      --ports N      distinct client ports of a mixed trace (default 3000)\n"
        "      --zipf S       rank exponent of hosts and ports (default 1.0)\n"
        "      --ipv6 F       share of IP frames that are IPv6 (default 0.25)\n"
        "      --arp F        share of frames that are ARP (default 0.02)\n"
        "      --udp F        share of IP frames that are UDP (default 0.20)\n"
        "      --icmp F       share of IP frames that are ICMP/ICMPv6 (default 0.03)\n"
        "  -q, --quiet        no summary on standard error\n"
        "  -h, --help         this text\n",
        out);
}

// Accepts decimal text that is used up to its end, so "10k" and an empty string fail, and *v is
// set only on success. A leading minus is refused because strtoull would wrap it: -1 would become
// the largest 64-bit value.
bool to_u64(const char *s, std::uint64_t *v)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    const unsigned long long x = std::strtoull(s, &end, 10);
    if (errno || end == s || *end || *s == '-')
        return false;
    *v = x;
    return true;
}

// The range is tested before narrowing: 4294967296 is refused, where the cast alone would make it
// 0.
bool to_u32(const char *s, std::uint32_t *v)
{
    std::uint64_t x;
    if (!to_u64(s, &x) || x > UINT32_MAX)
        return false;
    *v = static_cast<std::uint32_t>(x);
    return true;
}

// Judges the form of the number and whether it fits a double, not whether it suits the option.
// Unlike the integer parsers it stores into *v even when it fails, so the caller must not go on
// after false.
bool to_double(const char *s, double *v)
{
    char *end = nullptr;
    errno = 0;
    *v = std::strtod(s, &end);
    return !errno && end != s && !*end;
}

} // namespace

int main(int argc, char **argv)
{
    tracegen_opts o;
    const char *out = nullptr;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Compares the argument with the short and the long spelling; options that have one
        // spelling pass it twice.
        auto is = [a](const char *s, const char *l) { return std::strcmp(a, s) == 0 || std::strcmp(a, l) == 0; };
        // Takes effect where it is met, so a mistake further left on the command line is reported
        // first.
        if (is("-h", "--help")) {
            usage(stdout);
            return 0;
        }
        if (is("-q", "--quiet")) {
            quiet = true;
            continue;
        }
        if (is("--scan", "--scan")) {
            o.mode = TRACEGEN_SCAN;
            continue;
        }
        // Options without a value were handled above, so whatever gets here needs one. An unknown
        // word in last place also ends here, hence the wording of the message.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gen_trace: %s needs a value (or is unknown)\n", a);
            usage(stderr);
            return 2;
        }
        const char *v = argv[++i];
        std::uint64_t start = 0;
        bool ok = true;
        if (is("-w", "--out"))
            out = v;
        else if (is("-n", "--frames"))
            ok = to_u64(v, &o.frames);
        else if (is("--seed", "--seed"))
            ok = to_u64(v, &o.seed);
        else if (is("--fps", "--fps"))
            ok = to_double(v, &o.fps);
        else if (is("--start", "--start")) {
            // The seconds field of a pcap record has 32 bits, so 4294967295 is the last start
            // accepted. This bounds the first frame's time stamp only.
            ok = to_u64(v, &start) && start < (1ULL << 32);
            o.start_sec = static_cast<std::int64_t>(start);
        } else if (is("--snaplen", "--snaplen"))
            ok = to_u32(v, &o.snaplen);
        else if (is("--hosts4", "--hosts4"))
            ok = to_u32(v, &o.hosts4);
        else if (is("--hosts6", "--hosts6"))
            ok = to_u32(v, &o.hosts6);
        else if (is("--ports", "--ports"))
            ok = to_u32(v, &o.ports);
        else if (is("--zipf", "--zipf"))
            ok = to_double(v, &o.zipf);
        else if (is("--ipv6", "--ipv6"))
            ok = to_double(v, &o.ipv6_share);
        else if (is("--arp", "--arp"))
            ok = to_double(v, &o.arp_share);
        else if (is("--udp", "--udp"))
            ok = to_double(v, &o.udp_share);
        else if (is("--icmp", "--icmp"))
            ok = to_double(v, &o.icmp_share);
        else {
            std::fprintf(stderr, "gen_trace: unknown option %s\n", a);
            usage(stderr);
            return 2;
        }
        // One check serves all the parsers above. A default already overwritten by a bad number
        // does no harm, as the run ends here.
        if (!ok) {
            std::fprintf(stderr, "gen_trace: bad value for %s: %s\n", a, v);
            return 2;
        }
    }
    if (!out) {
        std::fprintf(stderr, "gen_trace: no output file (-w FILE)\n");
        usage(stderr);
        return 2;
    }
    tracegen_stats st{};
    // May still be null after a failure, in which case the message falls back to a plain word.
    const char *why = nullptr;
    if (tracegen_write(out, o, &st, &why) != 0) {
        std::fprintf(stderr, "gen_trace: %s\n", why ? why : "failed");
        return 1;
    }
    if (!quiet) {
        // Percent per frame, so a count times f is its share: with 1000000 frames f is 0.0001 and
        // 20000 ARP frames give 2.0%. An empty trace gets 0 instead of a division by zero.
        const double f = st.frames ? 100.0 / static_cast<double>(st.frames) : 0;
        // All shares are of the whole trace, while --udp and --icmp are shares of the IP frames.
        // With the default 2% ARP, --udp 0.20 shows up as about 19.6%. The shortest length is
        // printed as 0 when there are no frames.
        std::fprintf(stderr,
                     "gen_trace: %s: %llu frames, %llu wire bytes (%llu captured), lengths %u..%u\n"
                     "  IPv4 %.1f%%  IPv6 %.1f%%  ARP %.1f%%  |  TCP %.1f%%  UDP %.1f%%  ICMP %.1f%%\n"
                     "  wire bytes: ipv4 %llu ipv6 %llu arp %llu\n",
                     out, static_cast<unsigned long long>(st.frames),
                     static_cast<unsigned long long>(st.wire_bytes),
                     static_cast<unsigned long long>(st.captured_bytes), st.frames ? st.min_len : 0, st.max_len,
                     static_cast<double>(st.ipv4) * f, static_cast<double>(st.ipv6) * f,
                     static_cast<double>(st.arp) * f, static_cast<double>(st.tcp) * f,
                     static_cast<double>(st.udp) * f, static_cast<double>(st.icmp) * f,
                     static_cast<unsigned long long>(st.ipv4_bytes), static_cast<unsigned long long>(st.ipv6_bytes),
                     static_cast<unsigned long long>(st.arp_bytes));
    }
    return 0;
}
