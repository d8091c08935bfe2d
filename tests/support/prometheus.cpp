// Debian's prometheus for tests: a server of its own configuration and data directory on a loopback port, and promtool's check of a scrape.
#include "prometheus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine.h"
#include "udp.h"
#include "store/clickhouse.h"

// Runs a real prometheus under a test and talks to it over loopback HTTP. prom_start lays out the
// directory and configuration, then launches on a fresh port until one attempt gets ready. The
// process and its port stay in the prom_server, which prom_query and prom_stop then use. The
// promtool check stands apart and needs no running server.
bool have_prometheus()
{
    return access(PROMETHEUS_BIN, X_OK) == 0 && access(PROMTOOL_BIN, X_OK) == 0;
}

namespace {

constexpr int START_TRIES = 10;

bool launch(prom_server &s, std::string *why)
{
    // Each attempt gets a new bg_process, so the end of the attempt before is not taken for the
    // end of this one.
    s.p = std::make_unique<bg_process>();
    if (!start_program(*s.p, {"setpriv", "--pdeathsig", "KILL", PROMETHEUS_BIN,
                              "--config.file=" + s.dir + "/prometheus.yml", "--storage.tsdb.path=" + s.dir + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(s.port), "--log.level=warn"})) {
        *why = "cannot start " + std::string(PROMETHEUS_BIN);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pump_output(*s.p, 0);
        // An early end is reported at once, with the error output in *why, where prom_start looks
        // for a taken port.
        if (s.p->ended) {
            *why = "prometheus ended: " + s.p->result.err;
            return false;
        }
        if (http_request(s.port, "GET", "/-/ready", "", 1000).status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "prometheus did not get ready: " + s.p->result.err;
    return false;
}

} // namespace

bool prom_start(prom_server &s, const std::string &dir, const std::string &scrape_configs, std::string *why)
{
    s.dir = dir;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/data").c_str(), 0755);
    {
        std::ofstream f(dir + "/prometheus.yml");
        f << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" << scrape_configs;
        if (!f) {
            *why = "cannot write " + dir + "/prometheus.yml";
            return false;
        }
    }
    // A port the kernel hands out, again when another program took it first.
    for (int attempt = 1;; attempt++) {
        s.port = free_loopback_port(SOCK_STREAM);
        if (launch(s, why))
            return true;
        // Only a taken port is worth another try; any other failure, or the tenth taken port,
        // returns with the last *why.
        if (!port_was_taken(*why) || attempt == START_TRIES)
            return false;
    }
}

void prom_stop(prom_server &s)
{
    // A server never started, or one already ended, is left alone.
    if (s.p && !s.p->ended)
        stop_program(*s.p, 15, 10000);
}

std::string prom_query(const prom_server &s, const std::string &promql)
{
    if (s.p)
        pump_output(*s.p, 0);
    return http_request(s.port, "GET", "/api/v1/query?query=" + pc_url_encode(promql), "", 5000).body;
}

proc_result promtool_check_metrics(const std::string &text, const std::string &dir)
{
    const std::string path = dir + "/scrape.txt";
    {
        // The inner scope closes the file, so the text is written out before promtool reads it.
        std::ofstream f(path);
        f << text;
    }
    return run_program({"sh", "-c", std::string(PROMTOOL_BIN) + " check metrics < '" + path + "'"});
}
