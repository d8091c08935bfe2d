// alert_latency: from sending the report that completes an alert rule to the alert being held by a real Alertmanager, n times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "report_wire.h"

namespace {

// Times how long a collector takes to turn a report into an alert that Alertmanager holds. The
// program sends hand-built UDP reports from one socket, each timed one under a port number not
// used before in the run, then polls Alertmanager's HTTP API until an alert with that key shows
// up. One sequence counter drives both the sequence numbers and the time stamps, so the reports
// must go out in order. The times are printed as median, 99th percentile and maximum, with alerts
// that did not show up in time counted apart.
const char USAGE[] =
    "usage: alert_latency -to addr:port -am port [-from addr] [-n count] [-base port]\n"
    "    -to addr:port   the collector\n"
    "    -am port        Alertmanager on 127.0.0.1\n"
    "    -from addr      the loopback address the reports come from (default 127.0.0.2);\n"
    "                    the collector's rule 'alert latency udp:* > 1G on <addr>' fires on them\n"
    "    -n count        alerts timed (default 200)\n"
    "    -base port      the first UDP port used as the key; each alert has the next (default 20000)\n";

using clock_type = std::chrono::steady_clock;

// One report with one udp record of bytes at port, a second after the last.
std::size_t build(std::uint8_t *out, std::uint32_t seq, std::uint32_t ts, std::uint32_t port, std::uint32_t bytes)
{
    std::memset(out, 0, REPORT_HDR_LEN + REPORT_REC_LEN);
    put_be16(out + HDR_MAGIC, REPORT_MAGIC);
    put_be16(out + HDR_VERSION, REPORT_VERSION);
    put_be32(out + HDR_RECV_PKTS, seq * 1000);
    put_be32(out + HDR_SEQ_NO, seq);
    put_be32(out + HDR_NRECORDS, 1);
    put_be32(out + HDR_TS_SEC, ts);
    put_be32(out + REPORT_HDR_LEN + REC_TYPE, TYPE_UDP);
    put_be32(out + REPORT_HDR_LEN + REC_SIZE, bytes);
    put_be32(out + REPORT_HDR_LEN + REC_ID, port);
    return REPORT_HDR_LEN + REPORT_REC_LEN;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    std::string to;
    std::uint16_t to_port = 0;
    int am_port = 0;
    std::string from = "127.0.0.2";
    int n = 200;
    std::uint32_t base = 20000;
    // Options come as name and value pairs; an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "-to") {
            const char *c = std::strrchr(v, ':');
            if (c == nullptr)
                break;
            to.assign(v, static_cast<std::size_t>(c - v));
            to_port = static_cast<std::uint16_t>(std::atoi(c + 1));
        } else if (a == "-am") {
            am_port = std::atoi(v);
        } else if (a == "-from") {
            from = v;
        } else if (a == "-n") {
            n = std::atoi(v);
        } else if (a == "-base") {
            base = static_cast<std::uint32_t>(std::atoi(v));
        }
    }
    // atoi gives 0 for text that is not a number, so such a port or count ends here too.
    if (to.empty() || to_port == 0 || am_port <= 0 || n <= 0) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to_port);
    // The source port stays 0, so the kernel picks one; binding fixes the source address, which
    // the collector's rule matches.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&src), sizeof src) != 0 ||
        inet_pton(AF_INET, to.c_str(), &dst.sin_addr) != 1) {
        std::perror("alert_latency: socket");
        return 1;
    }
    httplib::Client am("127.0.0.1", am_port);
    am.set_keep_alive(true);
    am.set_tcp_nodelay(true);
    const auto ts0 = static_cast<std::uint32_t>(std::time(nullptr));
    std::uint8_t buf[REPORT_MAX_LEN];
    std::uint32_t seq = 1;
    // The time stamp moves on one second per report however little real time has passed, so the
    // byte count is also a rate per second.
    auto send_report = [&](std::uint32_t port, std::uint32_t bytes) {
        const std::size_t len = build(buf, seq, ts0 + seq, port, bytes);
        seq++;
        return sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) ==
               static_cast<ssize_t>(len);
    };
    // Its key, base - 1, lies outside the timed range, and the pause lets it arrive before the
    // first timed report.
    send_report(base - 1, 1000);  // the first report is never judged
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < n; i++) {
        const std::uint32_t port = base + static_cast<std::uint32_t>(i);
        // The closing quote makes the match exact: udp:2000 is not found in udp:20005.
        const std::string want = "\"key\":\"udp:" + std::to_string(port) + "\"";
        // 2 Gb/s over one second; the alert of the previous key resolves with it.
        const auto t0 = clock_type::now();
        if (!send_report(port, 250000000)) {
            std::perror("alert_latency: sendto");
            return 1;
        }
        bool seen = false;
        // A failed request or another status is just tried again until ten seconds are up. The
        // time found includes the last request and up to about a millisecond of sleep.
        while (clock_type::now() - t0 < std::chrono::seconds(10)) {
            auto res = am.Get("/api/v2/alerts?filter=alertname%3D%22latency%22&silenced=false&inhibited=false");
            if (res && res->status == 200 && res->body.find(want) != std::string::npos) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double d = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        if (seen)
            ms.push_back(d);
        else
            missed++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // percentile() and max_element below need at least one value.
    if (ms.empty()) {
        std::fprintf(stderr, "alert_latency: no alert arrived (%d missed)\n", missed);
        return 1;
    }
    std::printf("alerts %zu missed %d median_ms %.1f p99_ms %.1f max_ms %.1f\n", ms.size(), missed,
                percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    return missed == 0 ? 0 : 1;
}
