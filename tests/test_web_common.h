// Shared pieces of the web page's tests: a collector with or without the engine, real probes' reports fed to it, and the totals they must show.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "frames.h"
#include "reports.h"
#include "test_collect_common.h"
#include "udp.h"

// A collector with its UDP and HTTP ports; db empty: no engine.
struct web_collector {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
};

// Starts it on ports the kernel hands out, c.port and c.http.
inline bool web_start(web_collector &c, const std::string &ch_url, const std::string &db,
                      const std::vector<std::string> &extra = {})
{
    c.port = free_loopback_port(SOCK_DGRAM);
    c.http = free_tcp_port();
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http)};
    if (!db.empty())
        args.insert(args.end(), {"-clickhouse", ch_url, "-database", db});
    args.insert(args.end(), extra.begin(), extra.end());
    return start_collector(c.p, args, !db.empty(), &c.port, &c.http);
}

// GET path on the collector: status and parsed body (null when not JSON).
struct web_answer {
    int status = 0;
    nlohmann::json body;
    std::string text;
};

inline web_answer web_get(std::uint16_t http, const std::string &path)
{
    const http_answer a = http_request(http, "GET", path, "", 30000);
    web_answer w;
    w.status = a.status;
    w.text = a.body;
    w.body = nlohmann::json::parse(a.body, nullptr, false);
    if (w.body.is_discarded())
        w.body = nullptr;
    return w;
}

// A probe fed to the collector: the real probe's datagrams for a capture,
// passed on unchanged from a sender socket of the test's, so the test knows
// the probe's name and holds every report it sent.
struct fed_probe {
    std::string capture;
    std::unique_ptr<wsender> from;
    std::string name;             // "127.0.0.1:port", as the collector names it
    std::vector<report> reports;
    std::vector<wire> datagrams;
};

// "tcp 22" as the test names an entry; "tcp:22" as the page's data-key has it.
inline std::string page_key(const std::string &entry)
{
    std::string k = entry;
    k[k.find(' ')] = ':';
    return k;
}

// Bytes per "type key" over the reports of probes with time stamps in [from, to).
inline std::map<std::string, long long> totals_in(const std::vector<const fed_probe *> &probes, std::uint32_t from,
                                                  std::uint32_t to)
{
    std::map<std::string, long long> m;
    for (const fed_probe *p : probes)
        for (const report &r : p->reports)
            if (r.ts_sec >= from && r.ts_sec < to)
                add_report_totals(r, m);
    return m;
}

// The same for a series over [from, to): each report covers the seconds up
// to its time stamp, as many as its probe's interval measured from the
// previous report (whole seconds, 1 to 3600; 1 for the first), its bytes
// shared out second by second, the running share rounded down.
inline std::map<std::string, long long> spread_totals_in(const std::vector<const fed_probe *> &probes,
                                                         std::uint32_t from, std::uint32_t to)
{
    std::map<std::string, long long> m;
    for (const fed_probe *p : probes) {
        const report *prev = nullptr;
        long long span = 1;
        for (const report &r : p->reports) {
            if (prev != nullptr && r.seq_no > prev->seq_no) {
                const double dt = (static_cast<double>(r.ts_sec) - prev->ts_sec) +
                                  (static_cast<double>(r.ts_usec) - prev->ts_usec) / 1e6;
                if (dt > 0)
                    span = std::clamp(std::llround(dt / (r.seq_no - prev->seq_no)), 1LL, 3600LL);
            }
            prev = &r;
            std::map<std::string, long long> one;
            add_report_totals(r, one);
            for (const auto &[k, b] : one)
                for (long long j = 0; j < span; j++) {
                    const long long t = static_cast<long long>(r.ts_sec) + 1 - span + j;
                    if (t >= from && t < to)
                        m[k] += b * (j + 1) / span - b * j / span;
                }
        }
    }
    for (auto it = m.begin(); it != m.end();)
        it = it->second == 0 ? m.erase(it) : std::next(it);
    return m;
}

inline bool is_host_entry(const std::string &name)
{
    return name.rfind("host ", 0) == 0 || name.rfind("host6 ", 0) == 0;
}

// Replays the capture through the real probe into a receiver of the test's.
inline bool record_capture(fed_probe &f, const std::string &capture, std::string *why)
{
    f.capture = capture;
    udp_receiver rx;
    if (!udp_open(rx)) {
        *why = "no receiver";
        return false;
    }
    replay_run run;
    // A name of the shared corpus, or a file of the test's own.
    if (!replay(run, rx, capture.rfind('/', 0) == 0 ? capture : std::string(SHARED_PCAPS_DIR) + "/" + capture)) {
        *why = "probe did not start";
        return false;
    }
    if (!run.why.empty() || !run.ended || run.reports.empty()) {
        *why = capture + ": " + (run.why.empty() ? "no reports" : run.why) + run.p.result.err;
        return false;
    }
    f.reports = run.reports;
    return true;
}

// Sends the reports of f to the collector's port from a socket of its own.
inline bool feed(fed_probe &f, const fed_probe &recorded, std::uint16_t port)
{
    f.capture = recorded.capture;
    f.reports = recorded.reports;
    f.from = std::make_unique<wsender>();
    f.name = "127.0.0.1:" + std::to_string(f.from->port());
    for (const report &r : f.reports) {
        std::vector<wrec> recs;
        for (const report_record &rr : r.records)
            recs.push_back(wrec{static_cast<std::uint32_t>(rr.type), rr.size, {rr.id[0], rr.id[1], rr.id[2], rr.id[3]}});
        whdr h;
        std::copy(std::begin(r.localnet), std::end(r.localnet), h.localnet);
        h.recv = r.recv_pkts;
        h.drop = r.drop_pkts;
        h.seq = r.seq_no;
        h.ts_sec = r.ts_sec;
        h.ts_usec = r.ts_usec;
        const wire w = wreport(h, recs);
        f.datagrams.push_back(w);
        if (!f.from->send(w, port))
            return false;
        // Paced like a replay, so that nothing is lost in the socket buffers.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline bool shared_pcaps_present()
{
    struct stat st{};
    return stat(SHARED_PCAPS_DIR, &st) == 0;
}

#define REQUIRE_PCAPS()                                                                          \
    do {                                                                                         \
        if (!shared_pcaps_present()) {                                                           \
            if (running_in_ci())                                                                 \
                FAIL() << "the shared capture folder " << SHARED_PCAPS_DIR << " is absent, and CI=true"; \
            GTEST_SKIP() << "the shared capture folder " << SHARED_PCAPS_DIR << " is absent";    \
        }                                                                                        \
    } while (0)

// Waits until the collector has taken every report of each probe.
inline bool wait_taken(std::uint16_t http, const std::vector<const fed_probe *> &probes, int timeout_ms = 60000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool all = true;
        for (const fed_probe *p : probes) {
            const web_answer a = web_get(http, "/api/probe?probe=" + p->name);
            if (a.status != 200 || a.body["reports"].get<std::size_t>() != p->reports.size())
                all = false;
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
