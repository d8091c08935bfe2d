// The collector's web server against idle, slow, oversized and too many clients: the real program on loopback, raw sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector.h"
#include "engine.h"
#include "http_crowd.h"
#include "http/server.h"
#include "proc.h"
#include "tcp_raw.h"
#include "udp.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct collector {
    bg_process p;
    std::uint16_t http = 0;
};

// The collector with -http on a loopback port the kernel handed out, no
// engine, started again on others when a program took one first; prefix
// runs it under another program (prlimit).
bool start_http(collector &c, const std::vector<std::string> &prefix = {})
{
    for (int tries = 0; tries < 10; tries++) {
        c.http = free_tcp_port();
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"setpriv", "--pdeathsig", "KILL", PROBECOLLECT_BIN, "-port",
                                 std::to_string(free_loopback_port(SOCK_DGRAM)), "-http",
                                 "127.0.0.1:" + std::to_string(c.http)});
        if (!start_program(c.p, argv))
            return false;
        if (wait_for_output(c.p, "probecollect: web page at", 30000, true))
            return true;
        wait_program(c.p, 5000);
        if (c.p.result.err.find("Address already in use") == std::string::npos)
            return false;
        stop_program(c.p);
    }
    return false;
}

// Waits until the collector holds at least n sockets (its connections and its own two), up to timeout_ms.
int wait_sockets(const collector &c, int n, int timeout_ms)
{
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int have = files_of(c.p.pid, true);
    while (have < n && clock_type::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        have = files_of(c.p.pid, true);
    }
    return have;
}

// True when none of fds is ended by the server within ms.
bool all_stay_open(const std::vector<int> &fds, int ms)
{
    std::vector<pollfd> p;
    for (const int fd : fds)
        p.push_back(pollfd{fd, POLLIN, 0});
    return poll(p.data(), p.size(), ms) == 0;
}

void stop_cleanly(collector &c)
{
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

// The paths a monitor and a browser need, and a piece of what each answers.
struct path_case {
    const char *path;
    const char *contains;
};
const path_case PATHS[] = {
    {"/", "<script type=\"module\""},
    {"/metrics", "probecollect_datagrams_total"},
    {"/healthz", "ok"},
    {"/api/probes", "\"probes\""},
};

TEST(CollectHttp, AnswersWithinASecondWhileAThousandIdleAndTwoHundredSlowClientsAreOpen)
{
    ASSERT_GE(raise_open_files(4096), 2048u);
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    // 50 from each of 24 addresses, within the per-address bound.
    http_crowd crowd({c.http, 1000, 200, 50, "127.0.1.1"});
    std::string why;
    ASSERT_TRUE(crowd.start(&why)) << why;
    // Taken by the collector, not just waiting in the kernel's backlog.
    ASSERT_GE(wait_sockets(c, 1200, 5000), 1200);

    struct timing {
        double worst = 0;
        std::vector<double> all;
    };
    timing t[std::size(PATHS)];
    int least_open = crowd.open_now();
    // Through a whole timeout and beyond, so that the server's closing of
    // the crowd and the crowd's coming back fall among the measurements.
    const auto start = clock_type::now();
    while (seconds_since(start) < PC_HTTP_TIMEOUT + 4) {
        for (std::size_t i = 0; i < std::size(PATHS); i++) {
            const auto t0 = clock_type::now();
            const http_answer a = http_request(c.http, "GET", PATHS[i].path, "", 5000);
            const double s = seconds_since(t0);
            EXPECT_EQ(a.status, 200) << PATHS[i].path;
            EXPECT_NE(a.body.find(PATHS[i].contains), std::string::npos) << PATHS[i].path;
            EXPECT_LT(s, 1.0) << PATHS[i].path << " took " << s << " s";
            t[i].worst = std::max(t[i].worst, s);
            t[i].all.push_back(s);
        }
        least_open = std::min(least_open, crowd.open_now());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::size_t i = 0; i < std::size(PATHS); i++) {
        std::sort(t[i].all.begin(), t[i].all.end());
        std::printf("%-12s %zu answers, median %.1f ms, worst %.1f ms\n", PATHS[i].path, t[i].all.size(),
                    1000 * t[i].all[t[i].all.size() / 2], 1000 * t[i].worst);
    }
    std::printf("crowd: %ld ends by the server, %ld bytes trickled, at least %d open at each round\n",
                crowd.closed_by_server(), crowd.bytes_sent(), least_open);
    std::fflush(stdout);
    // Every idle and every slow connection was ended once by the timeouts, and came back.
    EXPECT_GE(crowd.closed_by_server(), 1200);
    EXPECT_EQ(crowd.reopen_failures(), 0);
    EXPECT_GE(crowd.bytes_sent(), 200 * 4);
    EXPECT_GE(files_of(c.p.pid, true), 1200);
    crowd.stop();
    stop_cleanly(c);
}

// What a connection does before the server is to end it.
struct close_case {
    const char *name;
    const char *sends;  // at once
    bool trickles;      // then one byte of a request head every 2 s
    bool answered;      // the server answers first
};
const close_case CLOSES[] = {
    {"idle", "", false, false},
    {"slow head", "G", true, false},
    {"answered, then idle", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, true},
};

TEST(CollectHttp, IdleAndSlowConnectionsAreEndedAfterTheTimeout)
{
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    constexpr int EACH = 5;
    struct conn {
        const close_case *k;
        int fd;
        std::string got;
        double ended = -1;  // seconds after the start
    };
    std::vector<conn> conns;
    const auto start = clock_type::now();
    for (const close_case &k : CLOSES)
        for (int i = 0; i < EACH; i++) {
            const int fd = tcp_connect_from("127.0.0.7", c.http);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(send(fd, k.sends, std::strlen(k.sends), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(k.sends)));
            conns.push_back({&k, fd, "", -1});
        }
    const std::string rest = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: still-coming\r\n";
    std::size_t pos = 0;
    auto next = start + std::chrono::seconds(2);
    while (seconds_since(start) < PC_HTTP_TIMEOUT + 4 &&
           std::any_of(conns.begin(), conns.end(), [](const conn &x) { return x.ended < 0; })) {
        std::vector<pollfd> p;
        for (const conn &x : conns)
            p.push_back(pollfd{x.ended < 0 ? x.fd : -1, POLLIN, 0});
        poll(p.data(), p.size(), 50);
        for (std::size_t i = 0; i < conns.size(); i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                conns[i].got.append(buf, static_cast<std::size_t>(n));
            else
                conns[i].ended = seconds_since(start);
        }
        if (clock_type::now() >= next && pos < rest.size()) {
            for (const conn &x : conns)
                if (x.k->trickles && x.ended < 0)
                    send(x.fd, &rest[pos], 1, MSG_NOSIGNAL);
            pos++;
            next += std::chrono::seconds(2);
        }
    }
    for (const conn &x : conns) {
        SCOPED_TRACE(x.k->name);
        // Not before the timeout (the trickle kept the daemon's own silence
        // timer from ever running out), and not long after it.
        EXPECT_GE(x.ended, PC_HTTP_TIMEOUT - 0.5);
        EXPECT_LE(x.ended, PC_HTTP_TIMEOUT + 2.0);
        EXPECT_EQ(x.got.rfind("HTTP/1.1 200", 0) == 0, x.k->answered) << x.got.substr(0, 100);
        close(x.fd);
    }
    EXPECT_EQ(http_request(c.http, "GET", "/healthz", "", 5000).status, 200);
    stop_cleanly(c);
}

// A request of exact bytes and what may come back; 0 among the statuses:
// the connection may end with no answer.
struct limit_case {
    const char *name;
    std::string request;
    std::vector<int> statuses;
};

std::string get(const std::string &target, const std::string &headers = "", const std::string &body = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

std::string with_method(const char *method)
{
    return std::string(method) + " /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
}

std::string chunked(std::size_t bytes)
{
    std::string s;
    for (std::size_t left = bytes; left > 0; left -= std::min<std::size_t>(left, 1024)) {
        const std::size_t n = std::min<std::size_t>(left, 1024);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        s += len + std::string(n, 'b') + "\r\n";
    }
    return s + "0\r\n\r\n";
}

TEST(CollectHttp, SizeLimitsAndMethods)
{
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    std::string many_lines;
    for (int i = 0; i < 3000; i++)
        many_lines += "X-Line-" + std::to_string(i) + ": x\r\n";
    const limit_case CASES[] = {
        {"a head of 8 KiB", get("/healthz", "X-Pad: " + std::string(8000, 'a') + "\r\n"), {200}},
        {"a head of 64 KiB", get("/healthz", "X-Pad: " + std::string(65536, 'a') + "\r\n"), {431, 413, 0}},
        {"3000 header lines", get("/healthz", many_lines), {431, 413, 0}},
        {"a target of 8000 bytes", get("/api/probes?q=" + std::string(7980, 'q')), {200}},
        {"a target of 10000 bytes", get("/api/probes?q=" + std::string(10000, 'q')), {414}},
        {"a body of 100 bytes", get("/healthz", "Content-Length: 100\r\n", std::string(100, 'b')), {200}},
        {"a body of 1 MiB announced", get("/healthz", "Content-Length: 1048576\r\n", std::string(65536, 'b')), {413, 0}},
        {"a chunked body of 8 KiB", get("/healthz", "Transfer-Encoding: chunked\r\n", chunked(8192)), {413, 0}},
        {"a small chunked body", get("/healthz", "Transfer-Encoding: chunked\r\n", chunked(16)), {200}},
        {"POST", with_method("POST"), {405}},
        {"PUT", with_method("PUT"), {405}},
        {"DELETE", with_method("DELETE"), {405}},
        {"PATCH", with_method("PATCH"), {405}},
        {"OPTIONS", with_method("OPTIONS"), {405}},
        {"TRACE", with_method("TRACE"), {405}},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {200}},
    };
    for (const limit_case &k : CASES) {
        SCOPED_TRACE(k.name);
        const raw_answer a = tcp_exchange(c.http, k.request, 5000);
        EXPECT_TRUE(a.closed);
        EXPECT_NE(std::find(k.statuses.begin(), k.statuses.end(), a.status), k.statuses.end())
            << a.text.substr(0, 200);
        if (a.status == 405) {
            EXPECT_EQ(raw_header(a, "Allow"), "GET, HEAD");
        }
        if (std::string(k.name) == "HEAD") {
            EXPECT_NE(raw_header(a, "Content-Type").find("text/plain"), std::string::npos);
            EXPECT_EQ(a.text.substr(a.text.find("\r\n\r\n") + 4), "");
        }
    }
    // None of it hurt the server.
    EXPECT_EQ(http_request(c.http, "GET", "/healthz", "", 5000).status, 200);
    stop_cleanly(c);
}

// Bytes sent as a request, and what must come back: the status, and for a
// refusal a part of its JSON error; for an answer a part of its body.
struct answer_case {
    const char *name;
    std::string request;
    int status;
    const char *says;
};

std::string query_of(int n)
{
    std::string q;
    for (int i = 0; i < n; i++)
        q += (i == 0 ? "p" : "&p") + std::to_string(i) + "=" + std::to_string(i);
    return q;
}

std::string header_lines(int n)
{
    std::string h;
    for (int i = 0; i < n; i++)
        h += "X-Line-" + std::to_string(i) + ": x\r\n";
    return h;
}

// A target of exactly n bytes.
std::string target_of(std::size_t n)
{
    const std::string head = "/healthz?q=";
    return head + std::string(n - head.size(), 'q');
}

TEST(CollectHttp, EveryRequestIsAnsweredAndEveryRefusalInJson)
{
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    const std::string port = std::to_string(c.http);
    const auto absolute = [&](const std::string &target, const std::string &host = "Host: 127.0.0.1\r\n") {
        return "GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    };
    const std::string nul(1, '\0');
    // Host and Connection are two of the lines.
    const answer_case CASES[] = {
        {"64 parameters", get("/healthz?" + query_of(64)), 200, "ok"},
        {"65 parameters", get("/api/probes?" + query_of(65)), 400, "64 query parameters at most; this one has 65"},
        {"4000 parameters in 8000 bytes", get("/api/probes?" + [] {
             std::string q = "a";
             for (int i = 1; i < 4000; i++)
                 q += "&a";
             return q;
         }()), 400, "this one has 4000"},
        {"a target of 8192 bytes", get(target_of(8192)), 200, "ok"},
        {"a target of 8193 bytes", get(target_of(8193)), 414, "longer than 8192 bytes"},
        {"a target of 40000 bytes", get(target_of(40000)), 414, "longer than 8192 bytes"},
        {"100 header lines", get("/healthz", header_lines(98)), 200, "ok"},
        {"101 header lines", get("/api/probes", header_lines(99)), 431, "100 header lines"},
        {"400 header lines", get("/healthz", header_lines(398)), 431, "this one has 400"},
        {"a head of 15 KiB", get("/healthz", "X-Pad: " + std::string(15 * 1024, 'a') + "\r\n"), 200, "ok"},
        {"a head of 20 KiB", get("/api/probes", "X-Pad: " + std::string(20 * 1024, 'a') + "\r\n"), 431,
         "16384 bytes of head"},
        {"%00 in a parameter", get("/api/top?from=%00x"), 400, "NUL byte (%00)"},
        {"%00 in a parameter's name", get("/api/probes?q%00=x"), 400, "NUL byte (%00)"},
        {"%00 in the path", get("/api/pro%00bes"), 400, "NUL byte (%00)"},
        {"%00 in the page's path", get("/static/app.js%00.html"), 400, "NUL byte (%00)"},
        {"a raw NUL in a parameter", get("/api/probes?q=a" + nul + "b"), 400, "NUL byte"},
        {"a raw NUL in the path", get("/api/pro" + nul + "bes"), 400, "NUL byte"},
        {"a raw NUL at the end of the target", get("/healthz" + nul), 400, "NUL byte"},
        {"absolute-form", absolute("http://127.0.0.1:" + port + "/api/probes?limit=5"), 200, "\"probes\""},
        {"absolute-form in capitals", absolute("HTTP://127.0.0.1:" + port + "/healthz"), 200, "ok"},
        {"absolute-form without a path", absolute("http://127.0.0.1:" + port), 200, "<script type=\"module\""},
        {"absolute-form without the port", absolute("http://127.0.0.1/metrics"), 200, "probecollect_datagrams_total"},
        {"absolute-form whose Host header names another server",
         absolute("http://127.0.0.1:" + port + "/healthz", "Host: evil.example\r\n"), 200, "ok"},
        {"absolute-form naming another server", absolute("http://evil.example:" + port + "/api/probes"), 400,
         "names another server"},
        {"absolute-form naming another port", absolute("http://127.0.0.1:1/api/probes"), 400,
         "names another server"},
        {"absolute-form of https to a plain server", absolute("https://127.0.0.1:" + port + "/api/probes"), 400,
         "answers http://, not https://"},
        {"absolute-form with a user", absolute("http://u@127.0.0.1:" + port + "/api/probes"), 400,
         "must be host or host:port"},
        {"absolute-form without a Host header", absolute("http://127.0.0.1:" + port + "/api/probes", ""), 400,
         "needs a Host header"},
        {"no Host header", "GET /api/probes HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "needs a Host header"},
        {"POST to the API", "POST /api/probes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Length: 0\r\n\r\n", 405, "POST is not answered here"},
        {"no such endpoint", get("/api/nothing"), 404, "no such endpoint: /api/nothing"},
        {"an unknown probe's health", get("/api/probe?probe=192.0.2.9:1"), 404, "no probe 192.0.2.9:1"},
        {"an unknown probe's top", get("/api/top?probe=192.0.2.9:1"), 404, "no probe 192.0.2.9:1 is known here"},
        {"an unknown probe's series", get("/api/series?probe=192.0.2.9:1"), 404, "no probe 192.0.2.9:1 is known"},
        {"an unknown probe's alerts", get("/api/alerts?probe=192.0.2.9:1"), 404, "no probe 192.0.2.9:1 is known"},
        {"an unknown probe's past alerts", get("/api/alerts?state=all&probe=192.0.2.9:1"), 404,
         "no probe 192.0.2.9:1 is known"},
    };
    for (const answer_case &k : CASES) {
        SCOPED_TRACE(k.name);
        const raw_answer a = tcp_exchange(c.http, k.request, 5000);
        EXPECT_TRUE(a.closed);
        ASSERT_EQ(a.status, k.status) << a.text.substr(0, 300);
        const std::string body = raw_body(a);
        if (k.status < 400) {
            EXPECT_NE(body.find(k.says), std::string::npos) << body.substr(0, 300);
            continue;
        }
        EXPECT_EQ(raw_header(a, "Content-Type"), "application/json; charset=utf-8");
        const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << body.substr(0, 300);
        EXPECT_EQ(j.value("status", 0), k.status);
        EXPECT_NE(j.value("error", "").find(k.says), std::string::npos) << body.substr(0, 300);
    }
    // Several at once on one connection: each answered in turn, and a
    // refusal of a request's head ends the connection after saying so.
    std::string pipelined;
    for (const char *t : {"/api/probes?" , "/api/pro%00bes", "/healthz"})
        pipelined += "GET " + std::string(t) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int fd = tcp_connect_from("127.0.0.1", c.http);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipelined.size()));
    shutdown(fd, SHUT_WR);
    const raw_answer all = tcp_read_answer(fd, 5000);
    close(fd);
    std::vector<std::string> lines;
    for (std::size_t at = all.text.find("HTTP/1.1 "); at != std::string::npos; at = all.text.find("HTTP/1.1 ", at + 1))
        lines.push_back(all.text.substr(at, 12));
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 400"})) << all.text;
    EXPECT_TRUE(all.closed);
    EXPECT_NE(all.text.find("Connection: close", all.text.find("HTTP/1.1 400")), std::string::npos) << all.text;
    EXPECT_EQ(http_request(c.http, "GET", "/healthz", "", 5000).status, 200);
    stop_cleanly(c);
}

// One keep-alive request on fd, its whole answer read: true on a 200. The
// server's workers accept in turns of their own and count a connection
// against its address only after accepting it, so an answer, not the
// kernel's handshake, shows that the server holds this connection.
bool answered_and_kept(int fd, int timeout_ms)
{
    const std::string ask = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()))
        return false;
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    raw_answer a;
    for (;;) {
        const std::size_t head_end = a.text.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::string length = raw_header(a, "Content-Length");
            if (!length.empty() && a.text.size() >= head_end + 4 + std::stoul(length))
                return a.text.rfind("HTTP/1.1 200", 0) == 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (r > 0)
            a.text.append(buf, static_cast<std::size_t>(r));
    }
}

TEST(CollectHttp, ConnectionsPerAddressAndInAll)
{
    ASSERT_GE(raise_open_files(PC_HTTP_CONNECTIONS + 1024), PC_HTTP_CONNECTIONS + 512);
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    const int own = files_of(c.p.pid, true);
    std::vector<int> mine;
    for (unsigned i = 0; i < PC_HTTP_PER_ADDRESS; i++) {
        mine.push_back(tcp_connect_from("127.0.0.3", c.http));
        ASSERT_GE(mine.back(), 0);
        ASSERT_TRUE(answered_and_kept(mine.back(), 5000)) << i;
    }
    // Past the bound the server takes the connection and ends it at once.
    const int extra = tcp_connect_from("127.0.0.3", c.http);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(tcp_wait_closed(extra, 2000));
    close(extra);
    EXPECT_TRUE(all_stay_open(mine, 500));
    // Another address still gets in.
    EXPECT_EQ(tcp_exchange(c.http, get("/healthz"), 5000, "127.0.0.4").status, 200);
    // A connection of the full address closed makes room for one more.
    close(mine.back());
    mine.pop_back();
    const int one_gone = own + static_cast<int>(PC_HTTP_PER_ADDRESS) - 1;
    const auto gone_by = clock_type::now() + std::chrono::seconds(5);
    while (files_of(c.p.pid, true) > one_gone && clock_type::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LE(files_of(c.p.pid, true), one_gone) << "the server kept the closed connection";
    mine.push_back(tcp_connect_from("127.0.0.3", c.http));
    EXPECT_TRUE(answered_and_kept(mine.back(), 5000));
    EXPECT_FALSE(tcp_wait_closed(mine.back(), 1000));

    // All taken: from addresses of 64 each, up to the bound in all.
    std::vector<int> rest;
    for (unsigned i = 0; mine.size() + rest.size() < PC_HTTP_CONNECTIONS; i++) {
        const std::string src = "127.0.2." + std::to_string(1 + i / PC_HTTP_PER_ADDRESS);
        rest.push_back(tcp_connect_from(src.c_str(), c.http));
        ASSERT_GE(rest.back(), 0) << src;
    }
    const int full_server = own + static_cast<int>(PC_HTTP_CONNECTIONS);
    ASSERT_GE(wait_sockets(c, full_server, 5000), full_server);
    EXPECT_TRUE(all_stay_open(rest, 300));
    // Past the bound in all, a new connection waits in the kernel's queue,
    // unanswered, until one of those taken goes.
    const int over = tcp_connect_from("127.0.3.1", c.http);
    ASSERT_GE(over, 0);
    const std::string ask = get("/healthz");
    ASSERT_EQ(send(over, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    EXPECT_TRUE(all_stay_open({over}, 1000));
    for (int i = 0; i < 10; i++) {
        close(rest.back());
        rest.pop_back();
    }
    EXPECT_EQ(tcp_read_answer(over, 5000).status, 200);
    close(over);
    EXPECT_EQ(tcp_exchange(c.http, get("/healthz"), 5000).status, 200);
    for (const int fd : mine)
        close(fd);
    for (const int fd : rest)
        close(fd);
    stop_cleanly(c);
}

// The collector's soft open-file limit, from /proc/PID/limits.
long soft_open_files(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("Max open files", 0) == 0) {
            std::istringstream w(l.substr(14));
            long soft = -1;
            w >> soft;
            return soft;
        }
    return -1;
}

struct nofile_case {
    long soft, hard;      // given to the collector
    bool note;            // it says that its connections are fewer
    unsigned connections; // taken at once
};

TEST(CollectHttp, RaisesItsOpenFileLimitAndFitsTheConnectionsIntoIt)
{
    ASSERT_GE(raise_open_files(8192), 8192u);
    const nofile_case CASES[] = {
        {1024, 8192, false, PC_HTTP_CONNECTIONS},
        // 512 less the 64 kept for the collector's other files.
        {256, 512, true, 448},
    };
    for (const nofile_case &k : CASES) {
        SCOPED_TRACE(std::to_string(k.soft) + ":" + std::to_string(k.hard));
        collector c;
        ASSERT_TRUE(start_http(c, {"prlimit", "--nofile=" + std::to_string(k.soft) + ":" + std::to_string(k.hard)}))
            << c.p.result.err;
        EXPECT_EQ(soft_open_files(c.p.pid), k.hard);
        const bool noted = c.p.result.err.find("the open-file limit is 512 (hard limit 512)") != std::string::npos &&
                           c.p.result.err.find("448 are taken at once") != std::string::npos;
        EXPECT_EQ(noted, k.note) << c.p.result.err;
        if (k.connections < PC_HTTP_CONNECTIONS) {
            std::vector<int> fds;
            for (unsigned i = 0; i < k.connections; i++) {
                const std::string src = "127.0.4." + std::to_string(1 + i / PC_HTTP_PER_ADDRESS);
                fds.push_back(tcp_connect_from(src.c_str(), c.http));
                ASSERT_GE(fds.back(), 0);
            }
            EXPECT_GE(wait_sockets(c, static_cast<int>(k.connections), 5000), static_cast<int>(k.connections));
            EXPECT_TRUE(all_stay_open(fds, 300));
            // One more waits, unanswered, until one goes.
            const int over = tcp_connect_from("127.0.5.1", c.http);
            const std::string ask = get("/healthz");
            ASSERT_EQ(send(over, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
            EXPECT_TRUE(all_stay_open({over}, 1000));
            close(fds.back());
            fds.pop_back();
            EXPECT_EQ(tcp_read_answer(over, 5000).status, 200);
            close(over);
            for (const int fd : fds)
                close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(http_request(c.http, "GET", "/healthz", "", 5000).status, 200);
        stop_cleanly(c);
    }
}

// Query strings as a browser or a script writes them, and the value the API
// is given: the same as the server before this one decoded them.
struct query_case {
    const char *query;
    const char *error;  // a part of the API's answer
};
const query_case QUERIES[] = {
    {"from=a+b%20c", "from: 'a b c' is not a time"},
    {"from=%2B1", "from: '+1' is not a time"},
    {"from=%zz", "from: '%zz' is not a time"},
    {"from=%41%4", "from: 'A%4' is not a time"},
    {"fr%6Fm=x", "from: 'x' is not a time"},
    {"from", "from: '' is not a time"},
    {"&&from=x&", "from: 'x' is not a time"},
    {"from=x&from=x", "from: 'x' is not a time"},
    {"from=x&from=y", "parameter 'from' given more than once"},
    {"from=%00x", "the request target holds a NUL byte (%00)"},
};

TEST(CollectHttp, QueryParametersAreDecodedAsBefore)
{
    collector c;
    ASSERT_TRUE(start_http(c)) << c.p.result.err;
    for (const query_case &k : QUERIES) {
        const http_answer a = http_request(c.http, "GET", std::string("/api/top?") + k.query, "", 5000);
        EXPECT_EQ(a.status, 400) << k.query;
        EXPECT_NE(a.body.find(k.error), std::string::npos) << k.query << ": " << a.body;
    }
    // Repeated keys reach the API in the order given.
    const http_answer a = http_request(c.http, "GET", "/api/series?key=tcp:1&key=x:2", "", 5000);
    EXPECT_NE(a.body.find("key: 'x' is not an entry type"), std::string::npos) << a.body;
    stop_cleanly(c);
}

// The server in this process: a port taken gives a clear message, and a
// stopped server leaves the port and no descriptor behind.
TEST(CollectHttp, BindErrorsAndStop)
{
    std::uint16_t port = 0;
    pc_http_sources src;
    src.metrics = [](std::string &out) { out = "m 1\n"; };
    src.engine_ok = [] { return true; };
    src.engine_state = [] { return std::string("ok"); };
    const int before = files_of(getpid(), false);
    {
        pc_http h(src);
        std::string err;
        // The kernel's port, another when a program took it before the bind.
        bool opened = false;
        for (int tries = 0; tries < 10 && !opened; tries++) {
            port = free_tcp_port();
            err.clear();
            opened = h.open("127.0.0.1", port, &err);
            if (!opened && err.find("Address already in use") == std::string::npos)
                break;
        }
        ASSERT_TRUE(opened) << err;
        h.start();
        EXPECT_EQ(http_request(port, "GET", "/metrics", "", 5000).body, "m 1\n");
        EXPECT_EQ(http_request(port, "GET", "/elsewhere", "", 5000).status, 404);
        pc_http second(src);
        EXPECT_FALSE(second.open("127.0.0.1", port, &err));
        EXPECT_EQ(err, "cannot listen on 127.0.0.1:" + std::to_string(port) + " for HTTP: Address already in use");
        h.stop();
    }
    EXPECT_EQ(files_of(getpid(), false), before);
    pc_http again(src);
    std::string err;
    EXPECT_TRUE(again.open("127.0.0.1", port, &err)) << err;
    again.stop();
    pc_http bad(src);
    EXPECT_FALSE(bad.open("192.0.2.300", port, &err));
    EXPECT_EQ(err, "cannot listen on 192.0.2.300:" + std::to_string(port) + " for HTTP: not an IPv4 or IPv6 address");
    EXPECT_FALSE(bad.open("2001:db8::1", port, &err));
    EXPECT_EQ(err, "cannot listen on [2001:db8::1]:" + std::to_string(port) +
                       " for HTTP: Cannot assign requested address");
}

// Which families reach a server on each kind of address: :: takes IPv4
// clients as well, whatever the host's default for IPv6 sockets.
TEST(CollectHttp, ServesTheFamiliesOfItsAddress)
{
    struct family_case {
        const char *address;
        bool v4, v6;
    };
    const family_case CASES[] = {
        // IPv4 first: a host without IPv6 loopback skips at the IPv6 cases.
        {"127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"::1", false, true},
        {"::", true, true},
    };
    pc_http_sources src;
    src.metrics = [](std::string &out) { out = "m 1\n"; };
    src.engine_ok = [] { return true; };
    src.engine_state = [] { return std::string("ok"); };
    for (const family_case &k : CASES) {
        SCOPED_TRACE(k.address);
        // The port is free on 127.0.0.1; on every address, as [::] takes it,
        // it may not be while other tests come and go: another one is tried.
        std::uint16_t port = 0;
        pc_http h(src);
        std::string err;
        bool opened = false;
        for (int tries = 0; tries < 20 && !opened; tries++) {
            port = free_tcp_port();
            err.clear();
            opened = h.open(k.address, port, &err);
            if (!opened && err.find("Address already in use") == std::string::npos)
                break;
        }
        if (!opened) {
            if (std::strchr(k.address, ':') != nullptr && err.find("Cannot assign") != std::string::npos)
                GTEST_SKIP() << "this host has no IPv6 loopback: " << err;
            FAIL() << err;
        }
        h.start();
        EXPECT_EQ(http_request_at("127.0.0.1", port, "GET", "/metrics", "", 2000).status, k.v4 ? 200 : 0);
        EXPECT_EQ(http_request_at("::1", port, "GET", "/metrics", "", 2000).status, k.v6 ? 200 : 0);
        h.stop();
    }
}

} // namespace
