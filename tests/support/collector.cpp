// Helpers for tests of the collector: starting it, reading its /metrics, sending crafted reports.
#include "collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine.h"
#include "udp.h"

// Starts the collector for tests and reads its counters back over HTTP. start_collector follows
// the program's output and, when a port turns out to be taken, puts another in the arguments and
// starts again, so callers must go on with the ports it writes back. wait_metric polls the
// /metrics page through collector_metrics and picks out one sample with metric_value.
std::uint16_t free_tcp_port()
{
    return free_loopback_port(SOCK_STREAM);
}

// The socket is bound but does not listen, so connections to the port are refused, and holding it
// keeps other programs from listening there.
refused_port::refused_port()
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_addr(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        return;
    socklen_t l = sizeof a;
    // Binding to port 0 let the kernel choose, so the number has to be read back.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
}

refused_port::~refused_port()
{
    if (fd >= 0)
        close(fd);
}

namespace {

constexpr int START_TRIES = 10;
constexpr int RECEIVING_TIMEOUT_MS = 30000;

// Puts a new port in the value after option (a port, or address:port).
bool replace_port(std::vector<std::string> &args, const char *option, std::uint16_t port)
{
    // The bound leaves out an option that stands last without a value.
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] != option)
            continue;
        std::string &v = args[i + 1];
        // The last colon ends the address, so colons inside an IPv6 address stay: with 9200,
        // "[::1]:9100" becomes "[::1]:9200" and "9100" becomes "9200".
        const std::size_t colon = v.rfind(':');
        v = (colon == std::string::npos ? "" : v.substr(0, colon + 1)) + std::to_string(port);
        return true;
    }
    return false;
}

} // namespace

bool start_collector(bg_process &c, const std::vector<std::string> &args, bool wait_for_engine, std::uint16_t *port,
                     std::uint16_t *http)
{
    std::vector<std::string> now = args;
    for (int attempt = 1;; attempt++) {
        // The parent-death signal ends the collector with a test program that dies before it could stop it.
        std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", PROBECOLLECT_BIN};
        argv.insert(argv.end(), now.begin(), now.end());
        if (!start_program(c, argv))
            return false;
        // Once this line is seen the ports are held, so a failure to reach the engine afterwards
        // is returned without another try.
        if (wait_for_output(c, "probecollect: receiving on", RECEIVING_TIMEOUT_MS, true))
            return !wait_for_engine || wait_for_output(c, "probecollect: storing in", COLLECTOR_SCHEMA_TIMEOUT_MS, true);
        wait_program(c, 5000);
        const std::string &err = c.result.err;
        if (attempt == START_TRIES || err.find("Address already in use") == std::string::npos)
            return false;
        // The message tells which of the two ports was taken, and only that one is replaced. A
        // null pointer means the caller cannot be told of a new port, so there is no retry.
        if (err.find("for HTTP") != std::string::npos) {
            if (http == nullptr || !replace_port(now, "-http", *http = free_tcp_port()))
                return false;
        } else if (port == nullptr || !replace_port(now, "-port", *port = free_loopback_port(SOCK_DGRAM))) {
            return false;
        }
        stop_program(c);
    }
}

double metric_value(const std::string &text, const std::string &sample)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // The space must follow at once, or "a_total" would also match the line "a_total_x 3".
        // Labels are part of sample and have to be written as the page prints them.
        if (l.size() > sample.size() && l.compare(0, sample.size(), sample) == 0 && l[sample.size()] == ' ')
            return std::strtod(l.c_str() + sample.size() + 1, nullptr);
    }
    // A missing sample gives -1, which keeps it apart from a counter at 0.
    return -1;
}

std::string collector_metrics(std::uint16_t http_port, const std::string &address)
{
    return http_request_at(address, http_port, "GET", "/metrics", "", 5000).body;
}

double wait_metric(std::uint16_t http_port, const std::string &sample, double want, int timeout_ms,
                   const std::string &address)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    double v = -1;
    for (;;) {
        v = metric_value(collector_metrics(http_port, address), sample);
        // The last value is returned on a time-out too, so the caller has to compare it with want.
        // A value past want also ends the wait.
        if (v >= want || std::chrono::steady_clock::now() >= until)
            return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
