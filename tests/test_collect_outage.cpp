// The engine stopped under a running collector with a small queue: what came before and after is stored once, the overflow is counted.
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "test_collect_common.h"
#include "viewer.h"

namespace {

// The HTTP port of this program's engine, one the kernel handed out.
std::uint16_t ch_http;
constexpr int RECORDS = 9;  // a report is 1 + 9 = 10 rows

wire report_of(std::uint32_t seq)
{
    std::vector<wrec> recs;
    for (int k = 0; k < RECORDS; k++)
        recs.push_back(wrec{17, seq * 10 + static_cast<std::uint32_t>(k), {static_cast<std::uint32_t>(1000 + k), 0, 0, 0}});
    return make_report(seq, 1700000000 + seq, seq * 3, recs);
}

std::string q(const std::string &sql)
{
    return one(ch_http, sql);
}

TEST(CollectOutage, EngineStoppedAndStartedAgainWithTheQueueOverflowing)
{
    REQUIRE_CLICKHOUSE();
    ch_server server;
    ch_config cfg;
    cfg.dir = temp_file("ch");
    std::string why;
    ASSERT_TRUE(ch_start(server, cfg, &why)) << why;
    ch_http = server.cfg.http_port;

    std::uint16_t port = free_udp_port();
    std::uint16_t http = free_tcp_port();
    bg_process c;
    // One writer and no spool: the batch in hand when the engine went is
    // one run, which the order of the drops below is checked against.
    ASSERT_TRUE(start_collector(c,
                                {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                 "-clickhouse", ch_url(server), "-database", "t_out", "-queue", "1000", "-writers", "1"},
                                true, &port, &http))
        << c.result.err;
    wsender s;
    // Before: 20 reports, 200 rows, stored.
    for (std::uint32_t k = 1; k <= 20; k++)
        ASSERT_TRUE(s.send(report_of(k), port));
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_out.records", "180"), "180");

    ch_stop(server);
    // While it is away: 200 reports, 2,000 rows, twice what the queue holds.
    for (std::uint32_t k = 21; k <= 220; k++)
        ASSERT_TRUE(s.send(report_of(k), port));
    ASSERT_EQ(wait_metric(http, "probecollect_datagrams_total", 220, 10000), 220);
    ASSERT_GE(wait_metric(http, "probecollect_rows_dropped_total", 1000, 10000), 1000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (http_request(http, "GET", "/healthz").status != 503 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(http_request(http, "GET", "/healthz").status, 503) << "health follows the engine";
    const std::string held = collector_metrics(http);
    EXPECT_LE(metric_value(held, "probecollect_queue_rows"), 1000);
    EXPECT_EQ(metric_value(held, "probecollect_engine_up"), 0);
    pump_output(c, 0);

    ASSERT_TRUE(ch_restart(server, &why)) << why;
    // After: 10 more.
    for (std::uint32_t k = 221; k <= 230; k++)
        ASSERT_TRUE(s.send(report_of(k), port));
    const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string dropped_events;
    while (std::chrono::steady_clock::now() < until2) {
        dropped_events = q("SELECT sum(count) FROM t_out.events WHERE kind = 'dropped'");
        if (q("SELECT max(seq) FROM t_out.reports") == "230" && dropped_events != "0" && !dropped_events.empty() &&
            metric_value(collector_metrics(http), "probecollect_queue_rows") == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(http_request(http, "GET", "/healthz").status, 200);
    const std::string m = collector_metrics(http);
    const double dropped = metric_value(m, "probecollect_rows_dropped_total");
    EXPECT_EQ(dropped_events, std::to_string(static_cast<long long>(dropped))) << "the loss is written down once";

    // Each report at most once, records with their reports, and every row either stored or counted dropped.
    EXPECT_EQ(q("SELECT count() = uniqExact(seq) FROM t_out.reports"), "1");
    EXPECT_EQ(q("SELECT count() FROM t_out.records"), std::to_string(std::stoll(q("SELECT count() FROM t_out.reports")) * RECORDS));
    const long long stored_rows =
        std::stoll(q("SELECT count() FROM t_out.reports")) + std::stoll(q("SELECT count() FROM t_out.records"));
    EXPECT_EQ(stored_rows + static_cast<long long>(dropped), 230LL * (1 + RECORDS));
    EXPECT_EQ(q("SELECT count() FROM t_out.reports WHERE seq <= 20 OR seq > 220"), "30") << "before and after, whole";
    // The oldest were dropped first: what is missing of the middle is one run
    // after the batch that was in hand when the engine went.
    std::vector<int> seqs;
    std::istringstream in(q("SELECT seq FROM t_out.reports WHERE seq > 20 AND seq <= 220 ORDER BY seq FORMAT TSV"));
    for (int v; in >> v;)
        seqs.push_back(v);
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.back(), 220) << "the newest are kept";
    int runs = 1;
    for (std::size_t i = 1; i < seqs.size(); i++)
        if (seqs[i] != seqs[i - 1] + 1)
            runs++;
    EXPECT_LE(runs, 2) << q("SELECT groupArray(seq) FROM t_out.reports");
    EXPECT_EQ(q("SELECT sum(bytes) FROM t_out.records_minute"), q("SELECT sum(bytes) FROM t_out.records"));

    // Stopped while the engine is away: it says how much it could not store, and stops in time.
    ch_stop(server);
    for (std::uint32_t k = 231; k <= 235; k++)
        ASSERT_TRUE(s.send(report_of(k), port));
    ASSERT_EQ(wait_metric(http, "probecollect_datagrams_total", 235, 10000), 235);
    const auto t = std::chrono::steady_clock::now();
    stop_program(c, 15, 15000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    EXPECT_EQ(c.result.status, 0) << c.result.err;
    EXPECT_LT(took, 6.0);
    EXPECT_NE(c.result.err.find("50 rows held in memory were lost"), std::string::npos) << c.result.err;
    // Failures are said, but not once per retry.
    std::size_t lines = 0;
    for (std::size_t p = c.result.err.find("trying again"); p != std::string::npos;
         p = c.result.err.find("trying again", p + 1))
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u) << c.result.err;
}

// The resident size of a process in bytes (VmRSS), or -1.
long long resident_bytes(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

TEST(CollectOutage, OneRowItemsWithTheEngineAwayStayWithinTheQueuesMemory)
{
    // No engine ever answers, no spool: everything waits in memory, under
    // the default -queue of 2,000,000 rows.
    std::uint16_t port = free_udp_port();
    std::uint16_t http = free_tcp_port();
    bg_process c;
    ASSERT_TRUE(start_collector(c,
                                {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                 "-clickhouse", "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/",
                                 "-database", "t_mem"},
                                false, &port, &http))
        << c.result.err;
    const long long at_start = resident_bytes(c.pid);
    ASSERT_GT(at_start, 0);
    // Reports without records: one row each, the smallest row an item can be.
    wsender s;
    constexpr std::uint32_t N = 300000;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t k = 1; k <= N; k++) {
        ASSERT_TRUE(s.send(make_report(k, 1700000000 + k / 1000, k, {}), port));
        if (k % 1000 == 0)
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(k / 50));  // 50,000 a second
    }
    const double got = wait_metric(http, "probecollect_datagrams_total", N, 30000);
    ASSERT_GT(got, N * 0.9) << "too few arrived to fill the queue's memory";
    const std::string m = collector_metrics(http);
    const long long grown = resident_bytes(c.pid) - at_start;
    const double held = metric_value(m, "probecollect_queue_rows");
    const double dropped = metric_value(m, "probecollect_rows_dropped_total");
    std::printf("%.0f one-row items arrived: %.0f held, %.0f dropped, resident size %.1f MB at the start, grown by "
                "%.1f MB\n",
                got, held, dropped, static_cast<double>(at_start) / 1e6, static_cast<double>(grown) / 1e6);
    // Memory is bounded as if every item were a full report of 21 rows:
    // 2,000,000 / 21 items at most, about 80 MB.
    EXPECT_LE(held, 2000000.0 / 21 + 1);
    EXPECT_EQ(held + dropped, got) << "what is not held was counted as dropped";
#ifndef __SANITIZE_ADDRESS__
    // (Under the address sanitizer the resident size also holds its shadow
    // and its quarantine of freed memory: only the count above says anything.)
    EXPECT_LT(grown, 120ll << 20);
#endif
    stop_program(c, 15, 15000);
}

} // namespace
