// The same reports into one server, a two-shard cluster and a replicated pair (with ZooKeeper): the same answers from each.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "test_collect_common.h"
#include "answer_cutter.h"
#include "joiner.h"
#include "store/clickhouse.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/spool.h"
#include "web/fleet.h"
#include "viewer.h"

namespace {

// Loopback ports the kernel handed out: ZooKeeper's, and each server's.
std::uint16_t zk_port;

struct server_ports {
    std::uint16_t http, tcp, interserver;
};
server_ports p_single, p_shard1, p_shard2, p_repl1, p_repl2;

ch_config config_of(const std::string &name, const server_ports &p, const std::string &shard,
                    const std::string &replica)
{
    ch_config c;
    c.dir = temp_file(name);
    std::filesystem::remove_all(c.dir);
    c.http_port = p.http;
    c.tcp_port = p.tcp;
    c.interserver_port = p.interserver;
    c.timezone = "America/St_Johns"; // a zone with a half hour in it
    if (shard.empty())
        return c;
    c.zookeeper_port = zk_port;
    c.shard = shard;
    c.replica = replica;
    c.clusters = {{"two_shards", {{{p_shard1.tcp}}, {{p_shard2.tcp}}}}, {"two_replicas", {{{p_repl1.tcp}, {p_repl2.tcp}}}}};
    return c;
}

struct servers {
    zk_server zk;
    ch_server single, s1, s2, r1, r2;
};

// ZooKeeper and the five servers. The cluster's servers name each other's
// native ports, so those are taken from the kernel before any of them
// starts; when another program took one first, all start again on new ones.
std::unique_ptr<servers> start_servers(std::string *why)
{
    constexpr int tries = 5;
    for (int attempt = 1; attempt <= tries; attempt++) {
        auto sv = std::make_unique<servers>();
        std::filesystem::remove_all(temp_file("zk"));
        if (!zk_start(sv->zk, temp_file("zk"), why))
            return nullptr;
        zk_port = sv->zk.port;
        p_single = {};
        for (server_ports *p : {&p_shard1, &p_shard2, &p_repl1, &p_repl2})
            *p = {0, free_tcp_port(), 0};
        const struct {
            ch_server *s;
            const char *name;
            server_ports *p;
            const char *shard, *replica;
        } list[] = {{&sv->single, "single", &p_single, "", ""},
                    {&sv->s1, "s1", &p_shard1, "01", "s1"},
                    {&sv->s2, "s2", &p_shard2, "02", "s2"},
                    {&sv->r1, "r1", &p_repl1, "01", "r1"},
                    {&sv->r2, "r2", &p_repl2, "01", "r2"}};
        bool ok = true;
        bool taken = false;
        for (const auto &e : list) {
            if (!ch_start(*e.s, config_of(e.name, *e.p, e.shard, e.replica), why, &taken)) {
                ok = false;
                break;
            }
            *e.p = {e.s->cfg.http_port, e.s->cfg.tcp_port, e.s->cfg.interserver_port};
        }
        if (ok)
            return sv;
        if (!taken)
            return nullptr;
    }
    return nullptr;
}

// A small deterministic stream of keys with a long tail, so that the top
// ten are well defined and sums differ per key.
struct keygen {
    std::uint64_t s = 88172645463325252ull;
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 32);
    }
};

std::vector<wrec> records_for(keygen &g)
{
    std::vector<wrec> r;
    const int np = 3 + static_cast<int>(g.next() % 8);
    for (int i = 0; i < np; i++) {
        const std::uint32_t port = 1 + g.next() % 40 * (g.next() % 3 + 1);
        r.push_back(wrec{i % 2 == 0 ? 16u : 17u, 100 + g.next() % 50000, {port, 0, 0, 0}});
    }
    const int nh = 2 + static_cast<int>(g.next() % 9);
    for (int i = 0; i < nh; i++) {
        if (i % 4 == 3)
            r.push_back(wrec{130, 100 + g.next() % 90000, {0x20010db8, 0, 0, g.next() % 30}});
        else
            r.push_back(wrec{129, 100 + g.next() % 90000, {0x0a000000u + g.next() % 60, 0, 0, 0}});
    }
    return r;
}

// The same questions to every setup; their answers as text.
const char *const QUERIES[] = {
    "SELECT count(), sum(records), uniqExact(probe), min(toUnixTimestamp(time)), max(toUnixTimestamp(time)) FROM pc.reports",
    "SELECT probe, count(), sum(received_delta), sum(dropped_delta), groupUniqArray(event) FROM "
    "(SELECT * FROM pc.reports ORDER BY seq) GROUP BY probe ORDER BY probe",
    "SELECT type, key, sum(bytes) AS b FROM pc.records GROUP BY type, key ORDER BY b DESC, type, key LIMIT 10",
    "SELECT type, key, sum(bytes) AS b FROM pc.records_minute GROUP BY type, key ORDER BY b DESC, type, key LIMIT 10",
    "SELECT probe, type, key, sum(bytes) AS b FROM pc.records_minute WHERE probe = (SELECT min(probe) FROM pc.reports) "
    "GROUP BY probe, type, key ORDER BY b DESC, type, key LIMIT 10",
    "SELECT toUnixTimestamp(minute), sum(bytes) FROM pc.records_minute GROUP BY minute ORDER BY minute",
    "SELECT kind, sum(count) FROM pc.events GROUP BY kind ORDER BY kind",
};

// The questions asked of database db instead of pc.
std::string in_db(const std::string &sql, const std::string &db)
{
    std::string out = sql;
    for (std::size_t p = out.find("pc."); p != std::string::npos; p = out.find("pc.", p + db.size() + 1))
        out.replace(p, 3, db + ".");
    return out;
}

std::string answers(std::uint16_t http, const std::string &db = "pc")
{
    std::string out;
    for (const char *qy : QUERIES)
        out += one(http, in_db(qy, db) + " FORMAT TSV") + "\n--\n";
    return out;
}

// The fleet's questions, as the collector puts them, over the roll-ups of
// each probe's newest report: their lines in order (the engine gives them
// in no particular one).
std::vector<std::string> fleet_answers(std::uint16_t http, const std::string &db = "pc")
{
    const pc_schema s{db, ""};
    const pc_probe_sel all;
    std::vector<std::string> out;
    for (const std::string &sql : {pc_fleet_reports_sql(s, all, 1700000000), pc_fleet_records_sql(s, all, 1700000000, true),
                                   pc_fleet_records_sql(s, all, 1700000000, false)}) {
        std::vector<std::string> l = ch_lines(http, sql);
        std::sort(l.begin(), l.end());
        out.insert(out.end(), l.begin(), l.end());
        out.push_back("--");
    }
    return out;
}

// Two shards of one replica each, with their zookeeper; the servers stop
// before it does.
struct two_shards {
    zk_server zk;
    ch_server s1, s2;
};

bool start_two_shards(two_shards &t, const std::string &name, std::string *why)
{
    if (!zk_start(t.zk, temp_file("zk_" + name), why))
        return false;
    zk_port = t.zk.port;
    // The shards name each other's native ports: those are the kernel's,
    // taken before either starts; the rest each takes as it starts.
    p_shard1 = {0, free_tcp_port(), 0};
    p_shard2 = {0, free_tcp_port(), 0};
    if (!ch_start(t.s1, config_of(name + "_s1", p_shard1, "01", "s1"), why) ||
        !ch_start(t.s2, config_of(name + "_s2", p_shard2, "02", "s2"), why))
        return false;
    p_shard1 = {t.s1.cfg.http_port, t.s1.cfg.tcp_port, t.s1.cfg.interserver_port};
    p_shard2 = {t.s2.cfg.http_port, t.s2.cfg.tcp_port, t.s2.cfg.interserver_port};
    return true;
}

TEST(CollectCluster, ShardsAndReplicasAnswerAsOneServerDoes)
{
    REQUIRE_CLICKHOUSE();
    REQUIRE_ZOOKEEPER();
    std::string why;
    const std::unique_ptr<servers> sv = start_servers(&why);
    ASSERT_NE(sv, nullptr) << why;
    ch_server &single = sv->single, &s1 = sv->s1, &r1 = sv->r1;

    // The fourth writes to the shards through a relay that loses the
    // engine's answers to its first three inserts: each was stored, and must
    // not be stored again when the collector retries.
    answer_cutter cut(p_shard1.http, 3);
    struct setup {
        const char *name;
        ch_server *entry;
        const char *cluster;
        const char *db;
        std::string url;
        bg_process p;
        std::uint16_t port = 0;
        std::uint16_t http = 0;
    };
    setup setups[] = {{"one server", &single, "", "pc", ch_url(single), {}},
                      {"two shards", &s1, "two_shards", "pc", ch_url(s1), {}},
                      {"two replicas", &r1, "two_replicas", "pc", ch_url(r1), {}},
                      {"two shards, answers lost", &s1, "two_shards", "pc_cut",
                       "http://127.0.0.1:" + std::to_string(cut.port()) + "/", {}}};
    for (setup &st : setups) {
        st.port = free_udp_port();
        st.http = free_tcp_port();
        std::vector<std::string> args = {"-port", std::to_string(st.port), "-http",
                                         "127.0.0.1:" + std::to_string(st.http), "-clickhouse", st.url,
                                         "-database", st.db};
        if (st.cluster[0] != '\0')
            args.insert(args.end(), {"-cluster", st.cluster});
        // Its schema goes to every server of the cluster through ZooKeeper: slow on two busy cores.
        ASSERT_TRUE(start_collector(st.p, args, true, &st.port, &st.http)) << st.name << ": " << st.p.result.err;
    }

    // 40 probes, 30 reports each, with a gap, a copy and a restart among them;
    // every datagram goes to all three collectors from the same sender.
    keygen g;
    std::vector<std::unique_ptr<wsender>> probes;
    for (int i = 0; i < 40; i++)
        probes.push_back(std::make_unique<wsender>());
    std::size_t reports = 0;
    for (std::uint32_t k = 1; k <= 30; k++) {
        for (std::size_t i = 0; i < probes.size(); i++) {
            std::uint32_t seq = k;
            std::uint32_t ts = 1700000000 + k * 7 + static_cast<std::uint32_t>(i);
            if (i == 3 && k == 10)
                continue; // lost
            if (i == 4 && k > 20)
                seq = k - 20; // restarted
            const wire w = make_report(seq, ts, k * 11 + static_cast<std::uint32_t>(i), records_for(g), k);
            for (const setup &st : setups)
                ASSERT_TRUE(probes[i]->send(w, st.port));
            if (i == 5 && k == 15) {
                for (const setup &st : setups)
                    ASSERT_TRUE(probes[i]->send(w, st.port)); // a copy
            }
            reports++;
        }
    }
    for (setup &st : setups) {
        ASSERT_EQ(wait_answer(st.entry->cfg.http_port, in_db("SELECT count() FROM pc.reports", st.db), std::to_string(reports)),
                  std::to_string(reports))
            << st.name << "\n" << st.p.result.err;
    }
    // Records and events follow their reports within a batch; the replica catches up on its own.
    const std::string want_records = one(p_single.http, "SELECT count() FROM pc.records");
    for (setup &st : setups) {
        ASSERT_EQ(wait_answer(st.entry->cfg.http_port, in_db("SELECT count() FROM pc.records", st.db), want_records),
                  want_records)
            << st.name;
    }
    ASSERT_EQ(wait_answer(p_single.http, "SELECT count() FROM pc.events", "3"), "3");
    for (setup &st : setups) {
        ASSERT_EQ(wait_answer(st.entry->cfg.http_port, in_db("SELECT count() FROM pc.events", st.db), "3"), "3")
            << st.name;
    }
    ASSERT_EQ(wait_answer(p_repl2.http, "SELECT count() FROM pc.records_local", want_records, 120000), want_records)
        << "the second replica holds every row";

    const std::string want = answers(p_single.http);
    ASSERT_EQ(ch_lines(p_single.http, QUERIES[2]).size(), 10u) << want;
    ASSERT_EQ(ch_lines(p_single.http, QUERIES[1]).size(), 40u) << want;
    EXPECT_EQ(answers(p_shard1.http), want) << "asked on the first shard";
    EXPECT_EQ(answers(p_shard2.http), want) << "asked on the second shard";
    EXPECT_EQ(answers(p_repl1.http), want) << "asked on the first replica";
    EXPECT_EQ(answers(p_repl2.http), want) << "asked on the second replica";
    EXPECT_EQ(cut.lost(), 3);
    EXPECT_EQ(answers(p_shard2.http, "pc_cut"), want) << "answers lost, nothing stored twice";
    // Each probe's newest report and tables, kept by the engine, read the same everywhere.
    const std::vector<std::string> fleet = fleet_answers(p_single.http);
    ASSERT_EQ(fleet.size(), 3 * 40 + 3u) << "a line per probe in each answer";
    EXPECT_EQ(fleet_answers(p_shard1.http), fleet) << "asked on the first shard";
    // The second replica fetches the roll-ups' parts on its own, as it does the records.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fleet_answers(p_repl2.http) != fleet && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fleet_answers(p_repl2.http), fleet) << "asked on the second replica";
    EXPECT_EQ(fleet_answers(p_shard2.http, "pc_cut"), fleet) << "answers lost";
    // Through a Distributed table a batch may not be readable yet when the
    // collector looks for it, and is then sent again; the replicas drop the
    // repeated block, as the answers above show. So some, not always all,
    // of the lost answers are found stored.
    EXPECT_LE(metric_value(collector_metrics(setups[3].http), "probecollect_retries_found_stored_total"), 3);
    // Both shards hold a part of the rows, together all of them.
    const long long a = std::stoll(one(p_shard1.http, "SELECT count() FROM pc.reports_local"));
    const long long b = std::stoll(one(p_shard2.http, "SELECT count() FROM pc.reports_local"));
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_EQ(a + b, static_cast<long long>(reports));
    EXPECT_EQ(one(p_repl2.http, "SELECT engine FROM system.tables WHERE database = 'pc' AND name = 'records_minute_local'"),
              "ReplicatedSummingMergeTree");
    EXPECT_EQ(one(p_shard2.http, "SELECT engine FROM system.tables WHERE database = 'pc' AND name = 'latest_reports_local'"),
              "ReplicatedAggregatingMergeTree");
    EXPECT_EQ(one(p_shard2.http, "SELECT engine FROM system.tables WHERE database = 'pc' AND name = 'latest_records'"),
              "Distributed");
    for (setup &st : setups) {
        stop_program(st.p);
        EXPECT_NE(st.p.result.err.find("0 rows held in memory were lost"), std::string::npos) << st.name << st.p.result.err;
    }
}

TEST(CollectCluster, OneShardRefusingInsertsForThirtySecondsUnderLoad)
{
    REQUIRE_CLICKHOUSE();
    REQUIRE_ZOOKEEPER();
    std::string why;
    two_shards shards;
    ASSERT_TRUE(start_two_shards(shards, "refuse", &why)) << why;
    ch_server &s1 = shards.s1;

    const std::string spool = temp_file("refuse_spool");
    std::filesystem::remove_all(spool);
    bg_process c;
    std::uint16_t port = free_udp_port();
    std::uint16_t http = free_tcp_port();
    ASSERT_TRUE(start_collector(c,
                                {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                 "-clickhouse", ch_url(s1), "-database", "pc_refuse", "-cluster", "two_shards",
                                 "-spool", spool},
                                true, &port, &http))
        << c.result.err;

    // 100 probes reporting twice a second, each report with its own
    // records, for 50 s; the first shard refuses inserts from 10 s to 40 s.
    constexpr int PROBES = 100;
    std::vector<std::unique_ptr<wsender>> probes;
    for (int i = 0; i < PROBES; i++)
        probes.push_back(std::make_unique<wsender>());
    std::atomic<std::uint32_t> rounds{0};
    std::atomic<long long> records{0};
    std::atomic<bool> stop{false};
    std::thread load([&] {
        keygen g;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t k = 1; !stop; k++) {
            for (int i = 0; i < PROBES; i++) {
                const std::vector<wrec> r = records_for(g);
                if (!probes[static_cast<std::size_t>(i)]->send(make_report(k, 1700000000 + k / 2, k, r, (k % 2) * 500000), port))
                    return;
                records += static_cast<long long>(r.size());
            }
            rounds = k;
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500) * k);
        }
    });
    const stop_and_join join_load{stop, load};
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // The tables of the collector's own shard go away while its server
    // stays up and answers, and passes the other shard its rows.
    for (const char *t : {"reports_local", "records_local"})
        ASSERT_EQ(ch_query(p_shard1.http, std::string("DETACH TABLE pc_refuse.") + t), "");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    for (const char *t : {"reports_local", "records_local"}) {
        bool ok = false;
        ch_query(p_shard1.http, std::string("ATTACH TABLE pc_refuse.") + t, &ok);
        ASSERT_TRUE(ok) << t;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    load.join();
    const long long reports = static_cast<long long>(rounds) * PROBES;
    ASSERT_EQ(wait_metric(http, "probecollect_datagrams_total", static_cast<double>(reports), 20000),
              static_cast<double>(reports));
    EXPECT_EQ(wait_answer(p_shard1.http, "SELECT count() FROM pc_refuse.reports", std::to_string(reports), 120000),
              std::to_string(reports))
        << c.result.err;
    pump_output(c, 0);
    const std::string m = collector_metrics(http);
    EXPECT_EQ(metric_value(m, "probecollect_spool_rows"), 0);
    EXPECT_EQ(metric_value(m, "probecollect_rows_dropped_total"), 0);
    EXPECT_GT(metric_value(m, "probecollect_insert_errors_total"), 0) << "the shard did refuse";
    // Every report once, on one shard only, and its records with it.
    for (const std::uint16_t h : {p_shard1.http, p_shard2.http}) {
        EXPECT_EQ(one(h, "SELECT count() = uniqExact(probe, seq) FROM pc_refuse.reports_local"), "1")
            << "copies on the shard of port " << h;
        EXPECT_GT(std::stoll(one(h, "SELECT count() FROM pc_refuse.reports_local")), 0);
    }
    EXPECT_EQ(one(p_shard1.http, "SELECT uniqExact(probe, seq) FROM pc_refuse.reports"), std::to_string(reports));
    EXPECT_EQ(one(p_shard1.http, "SELECT count() FROM pc_refuse.records"), std::to_string(records.load()));
    const std::string on1 = one(p_shard1.http, "SELECT groupUniqArray(probe) FROM pc_refuse.reports_local");
    EXPECT_EQ(one(p_shard2.http, "SELECT countIf(has(" + on1 + ", probe)) FROM pc_refuse.reports_local"), "0")
        << "each probe on one shard";
    std::printf("%lld reports from %d probes, %.0f failed inserts and look-ups while the shard refused\n", reports,
                PROBES, metric_value(m, "probecollect_insert_errors_total"));
    stop_program(c);
}


// Four probes' reports of one batch, each with three records: two probes
// whose rows the engine's sharding puts on the first shard, then two on the
// second, so each shard holds half of every table's rows. With from, the
// rows of the probes from that one on, under the batch id given.
pc_batch batch_of_probes(const std::vector<std::uint16_t> &ports, std::uint32_t seq, std::uint64_t id = 0,
                         std::size_t from = 0)
{
    pc_batch b;
    b.id = id != 0 ? id : pc_new_batch_id();
    for (std::size_t i = from; i < ports.size(); i++) {
        pc_item it{};
        it.r.addr = rp_ip_v4(0x7f000001);
        it.r.port = ports[i];
        it.r.event = RP_SEQ_NEXT;
        it.r.span = 1;
        it.r.rep.seq_no = seq;
        it.r.rep.ts_sec = 1700000000 + seq;
        it.r.rep.nproto = 3;
        for (int k = 0; k < 3; k++) {
            it.r.rep.rec[k].type = 17;
            it.r.rep.rec[k].id[0] = 53 + static_cast<std::uint32_t>(k);
            it.r.rep.rec[k].size = 1000 + seq;
        }
        pc_batch_add(b, it);
    }
    return b;
}

// Rows of a batch on one shard's local table.
long long rows_on(std::uint16_t http, const std::string &table, std::uint64_t batch)
{
    return std::stoll(one(http, "SELECT count() FROM pc_look." + table + "_local WHERE batch = " + std::to_string(batch)));
}

TEST(CollectCluster, TheLookUpCountsEachShardsRowsOfEachProbe)
{
    REQUIRE_CLICKHOUSE();
    REQUIRE_ZOOKEEPER();
    std::string why;
    two_shards shards;
    ASSERT_TRUE(start_two_shards(shards, "look", &why)) << why;
    ch_server &s1 = shards.s1, &s2 = shards.s2;

    // The schema as the collector makes it, through its own client.
    const pc_schema schema{"pc_look", "two_shards"};
    pc_clickhouse ch;
    ASSERT_TRUE(ch.open(ch_url(s1), &why)) << why;
    for (const std::string &sql : pc_schema_create(schema)) {
        const pc_ch_result r = ch.query(sql);
        ASSERT_TRUE(r.ok) << sql << ": " << r.error;
    }
    // Two senders of each shard, by the engine's own hash of the probe
    // column, which the Distributed tables shard by (two shards of weight
    // 1), the first shard's first.
    std::vector<std::uint16_t> by_shard[2];
    for (std::uint16_t port = 30000; by_shard[0].size() < 2 || by_shard[1].size() < 2; port++) {
        const int shard = std::stoi(one(s1.cfg.http_port, "SELECT cityHash64('127.0.0.1:" + std::to_string(port) + "') % 2"));
        if (by_shard[shard].size() < 2)
            by_shard[shard].push_back(port);
    }
    std::vector<std::uint16_t> ports = by_shard[0];
    ports.insert(ports.end(), by_shard[1].begin(), by_shard[1].end());
    // Through the Distributed tables, as the collector inserts.
    auto insert = [&](const pc_batch &b) {
        for (const auto &[k, part] : b.parts) {
            const pc_ch_result r = ch.insert(pc_insert_sql(schema, part.table), part.data, pc_insert_settings(schema));
            ASSERT_TRUE(r.ok) << r.error;
        }
    };
    // Into the second shard's own tables: the block that the Distributed
    // table hands that shard, the same rows in the same order, as a shard
    // that stored its block of an insert another shard refused holds it.
    pc_clickhouse ch2;
    ASSERT_TRUE(ch2.open(ch_url(s2), &why)) << why;
    auto insert_second = [&](const pc_batch &b, const std::string &settings) {
        for (const auto &[k, part] : b.parts) {
            std::string sql = pc_insert_sql(pc_schema{"pc_look", ""}, part.table);
            sql.insert(sql.find(" ("), "_local");
            const pc_ch_result r = ch2.insert(sql, part.data, settings);
            ASSERT_TRUE(r.ok) << r.error;
        }
    };
    // Stored whole; stored on the second shard alone; and that, with a copy
    // of the second shard's rows added there, so that the rows over both
    // shards add up to the batch's.
    const pc_batch whole = batch_of_probes(ports, 1);
    const pc_batch half = batch_of_probes(ports, 2);
    const pc_batch copies = batch_of_probes(ports, 3);
    insert(whole);
    insert_second(batch_of_probes(ports, 2, half.id, 2), "");
    insert_second(batch_of_probes(ports, 3, copies.id, 2), "");
    insert_second(batch_of_probes(ports, 3, copies.id, 2), "insert_deduplicate=0");
    // As the engine's hash said: half of each batch on each shard, the copies twice on the second.
    const struct {
        const pc_batch *b;
        long long s1_reports, s2_reports;
    } before[] = {{&whole, 2, 2}, {&half, 0, 2}, {&copies, 0, 4}};
    for (const auto &c : before) {
        ASSERT_EQ(rows_on(p_shard1.http, "reports", c.b->id), c.s1_reports);
        ASSERT_EQ(rows_on(p_shard2.http, "reports", c.b->id), c.s2_reports);
        ASSERT_EQ(rows_on(p_shard1.http, "records", c.b->id), 3 * c.s1_reports);
        ASSERT_EQ(rows_on(p_shard2.http, "records", c.b->id), 3 * c.s2_reports);
    }
    ASSERT_EQ(one(p_shard1.http, "SELECT count() FROM pc_look.reports WHERE batch = " + std::to_string(copies.id)), "4")
        << "over both shards, as many rows as the batch holds";

    // The three batches in a spool, as a collector stopped before their
    // answers came leaves them: each is looked up before it is sent.
    const std::string dir = temp_file("look_spool");
    std::filesystem::remove_all(dir);
    {
        pc_spool sp(dir, 1 << 30);
        ASSERT_TRUE(sp.open(&why)) << why;
        for (const pc_batch *b : {&whole, &half, &copies})
            ASSERT_TRUE(sp.append(*b, true));
    }
    bg_process c;
    std::uint16_t port = free_udp_port();
    std::uint16_t http = free_tcp_port();
    ASSERT_TRUE(start_collector(c,
                                {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                 "-clickhouse", ch_url(s1), "-database", "pc_look", "-cluster", "two_shards",
                                 "-spool", dir},
                                true, &port, &http))
        << c.result.err;
    // Each table's part of the copies is found with more rows than it has on
    // the second shard; the whole batch's parts are found stored.
    EXPECT_EQ(wait_metric(http, "probecollect_lookup_copies_total", 2, 60000), 2) << c.result.err;
    EXPECT_EQ(wait_metric(http, "probecollect_retries_found_stored_total", 2, 60000), 2);
    // The half batch is sent again: the second shard drops its block as one it has, the first stores it.
    EXPECT_EQ(wait_answer(p_shard1.http, "SELECT count() FROM pc_look.reports_local WHERE batch = " + std::to_string(half.id), "2",
                          60000),
              "2");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (metric_value(collector_metrics(http), "probecollect_spool_rows") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(metric_value(collector_metrics(http), "probecollect_spool_rows"), 0) << "every block done with";
    const struct {
        const pc_batch *b;
        long long s1_reports, s2_reports;
    } after[] = {{&whole, 2, 2}, {&half, 2, 2}, {&copies, 0, 4}};
    for (const auto &a : after) {
        EXPECT_EQ(rows_on(p_shard1.http, "reports", a.b->id), a.s1_reports) << a.b->id;
        EXPECT_EQ(rows_on(p_shard2.http, "reports", a.b->id), a.s2_reports) << a.b->id;
        EXPECT_EQ(rows_on(p_shard1.http, "records", a.b->id), 3 * a.s1_reports) << a.b->id;
        EXPECT_EQ(rows_on(p_shard2.http, "records", a.b->id), 3 * a.s2_reports) << a.b->id;
    }
    const std::string m = collector_metrics(http);
    EXPECT_EQ(metric_value(m, "probecollect_retries_found_stored_total"), 2) << "the copies are not called stored";
    EXPECT_GE(metric_value(m, "probecollect_insert_errors_total"), 2);
    stop_program(c);
    // Said once for the two parts; the metric counts both.
    std::size_t said = 0;
    for (std::size_t at = c.result.err.find("some are stored twice"); at != std::string::npos;
         at = c.result.err.find("some are stored twice", at + 1))
        said++;
    EXPECT_EQ(said, 1u) << c.result.err;
    EXPECT_NE(c.result.err.find(" on a shard, of "), std::string::npos) << "the probe and its counts are named";
    EXPECT_EQ(c.result.err.find("fewer inserted blocks"), std::string::npos) << "its tables keep the window it set";

    // Tables made without the window, as an earlier collector made them:
    // the server's window (100 blocks) holds for them, and the collector
    // names them with what to set.
    const pc_schema old{"pc_old", "two_shards"};
    const std::string window = " SETTINGS replicated_deduplication_window = " + std::to_string(PC_DEDUP_WINDOW);
    for (std::string sql : pc_schema_create(old)) {
        if (const auto at = sql.find(window); at != std::string::npos)
            sql.erase(at, window.size());
        const pc_ch_result r = ch.query(sql);
        ASSERT_TRUE(r.ok) << sql << ": " << r.error;
    }
    bg_process o;
    std::uint16_t old_port = free_udp_port();
    std::uint16_t old_http = free_tcp_port();
    ASSERT_TRUE(start_collector(o,
                                {"-port", std::to_string(old_port), "-http", "127.0.0.1:" + std::to_string(old_http),
                                 "-clickhouse", ch_url(s1), "-database", "pc_old", "-cluster", "two_shards"},
                                true, &old_port, &old_http))
        << o.result.err;
    stop_program(o);
    for (const char *t : {"alerts_local", "records_local", "records_minute_local", "reports_local", "signed_reports_local"})
        EXPECT_NE(o.result.err.find(t), std::string::npos) << t << " is named: " << o.result.err;
    EXPECT_NE(o.result.err.find("set replicated_deduplication_window to " + std::to_string(PC_DEDUP_WINDOW) +
                                " under merge_tree in each server's configuration"),
              std::string::npos)
        << o.result.err;
}

} // namespace
