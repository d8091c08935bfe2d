// The collector's web server while its engine hangs (stopped by SIGSTOP): what needs no engine answers within a second, questions to the engine end in 503 within their time, none unanswered, and all are answered again once it runs.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http/server.h"
#include "web/fleet.h"
#include "tcp_raw.h"
#include "udp.h"
#include "test_collect_common.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The process root and every process below it, from /proc: the engine's
// server with whatever it started.
std::vector<pid_t> tree_of(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    if (DIR *d = opendir("/proc")) {
        while (const dirent *e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // pid (name) state ppid ...: the name may hold blanks and parentheses.
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parents.emplace_back(pid, ppid);
        }
        closedir(d);
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); i++)
        for (const auto &[pid, ppid] : parents)
            if (ppid == tree[i])
                tree.push_back(pid);
    return tree;
}

void signal_all(const std::vector<pid_t> &pids, int sig)
{
    for (const pid_t p : pids)
        kill(p, sig);
}

// One GET on a connection of its own: status, type, body, the Retry-After
// header, and how long the answer took.
struct timed_answer {
    int status = 0;  // 0: no answer
    std::string type;
    std::string body;
    std::string retry_after;
    double seconds = 0;
};

timed_answer timed_get(std::uint16_t port, const std::string &path, int timeout_ms)
{
    const auto t0 = clock_type::now();
    const raw_answer a = tcp_exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout_ms);
    timed_answer t;
    t.seconds = seconds_since(t0);
    t.status = a.status;
    t.type = raw_header(a, "Content-Type");
    t.body = raw_body(a);
    t.retry_after = raw_header(a, "Retry-After");
    return t;
}

constexpr int WAITING = 50;  // questions to the engine at once while it hangs

TEST(CollectStall, AHangingEngineStallsNothingElseAndItsQuestionsEndIn503WithinTheirTime)
{
    REQUIRE_CLICKHOUSE();
    ch_server server;
    ch_config cfg;
    cfg.dir = temp_file("ch");
    std::string why;
    ASSERT_TRUE(ch_start(server, cfg, &why)) << why;

    std::uint16_t port = free_loopback_port(SOCK_DGRAM);
    std::uint16_t http = free_tcp_port();
    bg_process c;
    ASSERT_TRUE(start_collector(c,
                                {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                 "-clickhouse", ch_url(server), "-database", "t_stall"},
                                true, &port, &http))
        << c.result.err;

    // A probe reporting four times a second throughout, so that it stays
    // live in memory while the engine hangs.
    wsender s;
    const std::string probe = "127.0.0.1:" + std::to_string(s.port());
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        for (std::uint32_t seq = 1; !stop; seq++) {
            const auto wall = std::chrono::system_clock::now().time_since_epoch();
            const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
            s.send(make_report(seq, static_cast<std::uint32_t>(usec / 1000000), 100 * seq,
                               {{16, 1000 + seq % 7, {443, 0, 0, 0}}, {129, 900, {0xc0000201, 0, 0, 0}}},
                               static_cast<std::uint32_t>(usec % 1000000)),
                   port);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    const std::string question = "/api/top?span=600&probe=" + probe;
    // The engine answers: its question is answered from it.
    timed_answer before;
    const auto ready = clock_type::now() + std::chrono::seconds(120);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        before = timed_get(http, question, 30000);
    } while ((before.status != 200 || before.body.find("tcp") == std::string::npos) && clock_type::now() < ready);
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_NE(before.body.find("\"source\":\"r"), std::string::npos) << before.body;  // raw or rollup: the engine

    // The fleet as the engine held it just before it hangs: that answer is
    // too old to stand well before the hang ends.
    const timed_answer fleet_before = timed_get(http, "/api/probes", 30000);
    ASSERT_EQ(fleet_before.status, 200) << fleet_before.body;
    ASSERT_NE(fleet_before.body.find("\"store\":\"ok\""), std::string::npos) << fleet_before.body;
    const auto fleet_held = clock_type::now();

    // The engine hangs: its sockets still take connections, nothing answers.
    const std::vector<pid_t> engine = tree_of(server.p->pid);
    // Run again however the test ends, so that the engine can be stopped.
    struct resume_at_end {
        const std::vector<pid_t> &pids;
        ~resume_at_end() { signal_all(pids, SIGCONT); }
    } const resume{engine};
    signal_all(engine, SIGSTOP);
    // The signal stops every thread of it, each as it is next scheduled.
    const auto stopping = clock_type::now();
    while (http_request(server.cfg.http_port, "GET", "/ping", "", 500).status != 0 && seconds_since(stopping) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(http_request(server.cfg.http_port, "GET", "/ping", "", 500).status, 0) << "the engine still answers";
    const auto stalled = clock_type::now();

    std::vector<timed_answer> asked(WAITING);
    std::vector<std::thread> askers;
    for (int i = 0; i < WAITING; i++)
        askers.emplace_back([&, i] { asked[static_cast<std::size_t>(i)] = timed_get(http, question, 60000); });

    // Meanwhile, until every question has been answered, what needs no
    // engine answers within a second, over and over.
    struct memory_case {
        std::string path;
        std::set<int> statuses;  // /healthz says how the engine is, within the second
        std::string says;
        double from = 0;  // seconds after the fleet's answer was held that it is first asked
    };
    const memory_case MEMORY[] = {
        {"/healthz", {200, 503}, "engine"},
        {"/metrics", {200}, "probecollect_datagrams_total"},
        {"/", {200}, "<script type=\"module\""},
        {"/static/app.js", {200}, "import"},
        {"/api/probe?probe=" + probe, {200}, "\"source\":\"live\""},
        {"/api/alerts", {200}, "\"alerts\""},
        // Once the held answer is too old to give, the list is answered
        // from memory, saying the engine is away, rather than waiting on it.
        {"/api/probes", {200}, "\"store\":\"away\"", PC_FLEET_STALE + 0.5},
    };
    std::map<std::string, double> worst;
    std::map<std::string, int> rounds;
    const auto all_in = [&] {
        return std::all_of(asked.begin(), asked.end(), [](const timed_answer &a) { return a.seconds > 0; });
    };
    std::atomic<int> done{0};
    std::thread waiter([&] {
        for (std::thread &t : askers)
            t.join();
        done = 1;
    });
    while (done == 0 && seconds_since(stalled) < 60) {
        for (const memory_case &m : MEMORY) {
            if (seconds_since(fleet_held) < m.from)
                continue;
            const timed_answer a = timed_get(http, m.path, 5000);
            EXPECT_EQ(m.statuses.count(a.status), 1u) << m.path << ": " << a.status << " " << a.body.substr(0, 200);
            EXPECT_NE(a.body.find(m.says), std::string::npos) << m.path << ": " << a.body.substr(0, 200);
            worst[m.path] = std::max(worst[m.path], a.seconds);
            rounds[m.path]++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waiter.join();
    ASSERT_TRUE(all_in());
    for (const memory_case &m : MEMORY) {
        std::printf("while the engine hung: %-40s answered %d times, the slowest in %.0f ms\n", m.path.c_str(),
                    rounds[m.path], 1000 * worst[m.path]);
        EXPECT_LT(worst[m.path], 1.0) << m.path;
        EXPECT_GE(rounds[m.path], 10) << m.path;
    }

    // Every question is answered: 503 in JSON, at once (within a bound for a
    // busy machine) for those past what the pool holds, and within their
    // time (allowing for a busy machine) for those it took; none of these
    // within the connection's own timeout, which must not have cut them.
    const std::size_t held = std::size_t{PC_HTTP_WEB_THREADS} * (1 + PC_HTTP_WEB_QUEUE);
    std::size_t at_once = 0, in_time = 0;
    double first_late = 1e9, last_late = 0;
    for (const timed_answer &a : asked) {
        EXPECT_EQ(a.status, 503) << a.body.substr(0, 200);
        EXPECT_EQ(a.type, "application/json; charset=utf-8");
        const nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.value("status", 0) == 503) << a.body;
        EXPECT_FALSE(a.retry_after.empty());
        if (a.body.find("under way or waiting") != std::string::npos) {
            at_once++;
            EXPECT_LT(a.seconds, 2.0);
        } else {
            in_time++;
            first_late = std::min(first_late, a.seconds);
            last_late = std::max(last_late, a.seconds);
            EXPECT_NE(a.body.find("has not answered within " + std::to_string(PC_HTTP_ANSWER_SECONDS)),
                      std::string::npos)
                << a.body;
            EXPECT_GE(a.seconds, PC_HTTP_ANSWER_SECONDS - 1.0);
            EXPECT_GT(a.seconds, PC_HTTP_TIMEOUT + 1.0);
            EXPECT_LE(a.seconds, 25.0);
        }
    }
    std::printf("%d questions while the engine hung: %zu refused at once, %zu answered 503 after %.1f to %.1f s\n",
                WAITING, at_once, in_time, first_late, last_late);
    EXPECT_EQ(at_once, WAITING - held);
    EXPECT_EQ(in_time, held);

    // The engine runs again: its questions are answered again, many at once.
    signal_all(engine, SIGCONT);
    const auto resumed = clock_type::now();
    timed_answer again;
    do {
        again = timed_get(http, question, 30000);
        if (again.status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (again.status != 200 && seconds_since(resumed) < 60);
    EXPECT_EQ(again.status, 200) << again.body;
    std::printf("after SIGCONT the first question was answered 200 within %.1f s\n", seconds_since(resumed));
    std::vector<timed_answer> after(20);
    std::vector<std::thread> more;
    for (std::size_t i = 0; i < after.size(); i++)
        more.emplace_back([&, i] { after[i] = timed_get(http, question, 30000); });
    for (std::thread &t : more)
        t.join();
    for (const timed_answer &a : after) {
        EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
        EXPECT_NE(a.body.find("tcp"), std::string::npos) << a.body.substr(0, 200);
    }

    stop = true;
    reporter.join();
    stop_program(c);
    EXPECT_EQ(c.result.status, 0) << c.result.err;
    ch_stop(server);
}

} // namespace
