// Helpers for tests of the viewer.
#include "viewer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "netns.h"
#include "pcapwrite.h"
#include "udp.h"

// Drives the viewer and the probe as child programs for tests and turns their results into values
// a test can compare. A test starts a viewer on a port, has collect_reports run a real probe into
// p.rx, then has forward_reports resend the kept datagrams from that same socket, so collecting
// must come before forwarding. The viewer's JSON output goes through jq, and json_totals adds up
// its records. Ports are passed by reference because start_viewer may replace one that is taken.
std::uint16_t free_udp_port()
{
    return free_loopback_port(SOCK_DGRAM);
}

bool have_jq() { return run_program({"jq", "--version"}).status == 0; }

std::vector<std::string> jq(const std::string &text, const std::vector<std::string> &args)
{
    // jq takes its input from a file named after all of args, so the filter and options come first
    // in args. A nonzero exit is recorded as a test failure, but the lines read so far are still
    // returned.
    const std::string path = temp_file("viewer.json");
    FILE *f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::vector<std::string> argv = {"jq"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    const proc_result r = run_program(argv);
    EXPECT_EQ(r.status, 0) << "jq: " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

bool start_viewer(bg_process &v, std::uint16_t &port, const std::vector<std::string> &extra, const netns *ns)
{
    constexpr int tries = 10;
    for (int attempt = 1;; attempt++) {
        std::vector<std::string> argv = {PROBEVIEW_BIN, "-json", "-port", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (ns != nullptr)
            argv = netns_argv(*ns, argv);
        if (!start_program(v, argv))
            return false;
        if (wait_for_output(v, "probeview: receiving on", 30000, true))
            return true;
        // The viewer gets up to 5 s to exit before its error text is searched. A port that is in
        // use leads to another attempt, ten in all; other failures return at once.
        wait_program(v, 5000);
        if (attempt == tries || v.result.err.find("Address already in use") == std::string::npos)
            return false;
        stop_program(v);
        port = free_udp_port();
    }
}

bool collect_reports(relayed_probe &p)
{
    if (p.rx.fd < 0 && !udp_open(p.rx))
        return false;
    std::vector<std::string> argv = {PROBE_BIN, "-read", p.file, "-port", std::to_string(p.rx.port)};
    argv.insert(argv.end(), p.extra.begin(), p.extra.end());
    argv.push_back("127.0.0.1");
    bg_process probe;
    if (!start_program(probe, argv))
        return false;
    p.sent = udp_recv_while(p.rx, probe, 200, 60000);
    if (!wait_program(probe, 10000) || probe.result.status != 0) {
        ADD_FAILURE() << "probe -read " << p.file << ": " << probe.result.out << probe.result.err;
        return false;
    }
    return !p.sent.empty();
}

bool forward_reports(const relayed_probe &p, const std::vector<std::uint16_t> &ports)
{
    for (const udp_datagram &d : p.sent) {
        // Each report goes to every port before the next one is sent, so the viewers advance
        // together.
        for (const std::uint16_t port : ports) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            if (sendto(p.rx.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(d.bytes.size()))
                return false;
        }
    }
    return true;
}

std::map<std::string, long long> json_totals(const std::string &json)
{
    std::map<std::string, long long> t;
    for (const std::string &l : jq(json, {"-r", ".records[] | \"\\(.type_name) \\(.key) \\(.bytes)\""})) {
        // The split is at the last blank, so a key may hold blanks itself: "a b 40" and later "a b
        // 60" give "a b" = 100.
        const std::size_t sp = l.rfind(' ');
        t[l.substr(0, sp)] += std::stoll(l.substr(sp + 1));
    }
    return t;
}
