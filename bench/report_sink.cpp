// report_sink: receives the probe's report datagrams and prints one line per report (benchmarks).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bytes.h"
#include "report_wire.h"

namespace {

// Binds one IPv4 UDP socket and turns each datagram that arrives into one line on stdout: a hex
// dump, a junk notice, or the decoded header with its records if asked for. The socket is bound
// before the port file appears, so a script that sees the file can send at once. The receive loop
// ends only on an idle time-out (status 0) or a receive error (status 1); a bad command line gives
// 2.
void usage()
{
    std::fprintf(stderr, "usage: report_sink [-v | -x] [-idle SEC] [-portfile FILE] ADDRESS PORT\n"
                         "Prints \"report seq=S recv=R drop=D nrecords=N ts=SEC.USEC rx=SEC.NSEC\" per datagram\n"
                         "(rx: arrival, monotonic clock);\n"
                         "-v adds the records as type:id=bytes; -x prints each datagram whole in hex instead,\n"
                         "one line each, to compare two builds byte for byte;\n"
                         "-idle ends after SEC seconds without one;\n"
                         "PORT 0 takes one the kernel hands out, and -portfile writes the port bound to FILE.\n");
}

} // namespace

int main(int argc, char **argv)
{
    bool verbose = false;
    bool hex = false;
    long idle = 0;
    const char *addr = nullptr, *port = nullptr, *portfile = nullptr;
    // Words that match no option fill the address, then the port, so options may stand before,
    // between or after them; a third such word ends in the usage text.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else if (std::strcmp(argv[i], "-x") == 0)
            hex = true;
        else if (std::strcmp(argv[i], "-idle") == 0 && i + 1 < argc)
            idle = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "-portfile") == 0 && i + 1 < argc)
            portfile = argv[++i];
        else if (!addr)
            addr = argv[i];
        else if (!port)
            port = argv[i];
        else {
            usage();
            return 2;
        }
    }
    if (!addr || !port) {
        usage();
        return 2;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
    // inet_pton takes only a numeric IPv4 address here, so a host name ends the program too.
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        std::fprintf(stderr, "report_sink: bad address %s\n", addr);
        return 2;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("report_sink: bind");
        return 1;
    }
    if (portfile != nullptr) {
        // Written whole under another name and renamed, so that a script
        // waiting for the file never reads half a number.
        socklen_t len = sizeof sa;
        // Overwrites sa with the address really bound: after PORT 0, sin_port now holds the
        // kernel's choice.
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
        const std::string tmp = std::string(portfile) + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        // The order matters: fclose can be the first to report a failed write, as on a full disk,
        // and the rename happens only once it has succeeded.
        if (f == nullptr || std::fprintf(f, "%u\n", ntohs(sa.sin_port)) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), portfile) != 0) {
            std::perror("report_sink: -portfile");
            return 1;
        }
    }
    if (idle > 0) {
        timeval tv{};
        tv.tv_sec = idle;
        // The time-out starts afresh with each recv, so it limits the gap between datagrams and
        // not the whole run.
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::uint8_t buf[2048];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0; // idle time-out
            std::perror("report_sink: recv");
            return 1;
        }
        timespec rx{};
        // Stamped before any decoding or printing, so that this datagram's own output cost stays
        // out of rx.
        clock_gettime(CLOCK_MONOTONIC, &rx);
        const byte_view d(buf, static_cast<std::size_t>(n));
        // Comes before the header check, so -x also dumps datagrams that would count as junk, and
        // it wins over -v.
        if (hex) {
            for (std::size_t i = 0; i < d.size(); i++)
                std::printf("%02x", d.u8(i));
            std::printf("\n");
            std::fflush(stdout);
            continue;
        }
        // The length is tested first, so the magic is read only from a complete header; an empty
        // datagram prints as "junk 0 bytes".
        if (!d.has(0, REPORT_HDR_LEN) || d.be16(HDR_MAGIC) != REPORT_MAGIC) {
            std::printf("junk %zd bytes\n", n);
            std::fflush(stdout);
            continue;
        }
        const std::uint32_t nrec = d.be32(HDR_NRECORDS);
        std::printf("report seq=%u recv=%u drop=%u nrecords=%u ts=%u.%06u rx=%lld.%09ld", d.be32(HDR_SEQ_NO),
                    d.be32(HDR_RECV_PKTS), d.be32(HDR_DROP_PKTS), nrec, d.be32(HDR_TS_SEC), d.be32(HDR_TS_USEC),
                    static_cast<long long>(rx.tv_sec), rx.tv_nsec);
        if (verbose) {
            std::size_t off = REPORT_HDR_LEN;
            // nrec is only the sender's claim. The walk stops at the count or at the end of the
            // bytes, whichever comes first: a header claiming 1000 records with two behind it
            // prints two.
            for (std::uint32_t i = 0; i < nrec && d.has(off, REPORT_REC_LEN); i++) {
                const std::uint32_t type = d.be32(off + REC_TYPE);
                const std::size_t rl = report_rec_len(type);
                // The loop's test covers only the shorter record; once the type is known, a longer
                // IPv6 record needs its own test before its four id words are read.
                if (!d.has(off, rl))
                    break;
                if (rl == REPORT_REC_V6_LEN)
                    std::printf(" %u:%08x%08x%08x%08x=%u", type, d.be32(off + REC_ID), d.be32(off + REC_ID + 4),
                                d.be32(off + REC_ID + 8), d.be32(off + REC_ID + 12), d.be32(off + REC_SIZE));
                else
                    std::printf(" %u:%u=%u", type, d.be32(off + REC_ID), d.be32(off + REC_SIZE));
                off += rl;
            }
        }
        std::printf("\n");
        // Flushed per line, since stdout into a pipe or file is otherwise held back until its
        // buffer fills.
        std::fflush(stdout);
    }
}
