// Debian's prometheus-alertmanager for tests: its own configuration and data directory, a loopback port, no clustering.
#include "alertmanager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine.h"
#include "udp.h"

// Runs a real Alertmanager as a child process. am_start writes the configuration and tries ports
// until launch sees the server ready; am_restart stops it and launches it again from what the
// am_server already holds. launch reads dir and port from that struct, so both must be set before
// it runs, and it puts a new process handle in a.p each time.
bool have_alertmanager()
{
    return access(ALERTMANAGER_BIN, X_OK) == 0;
}

namespace {

constexpr int START_TIMEOUT_S = 60;
constexpr int START_TRIES = 10;

bool launch(am_server &a, std::string *why)
{
    a.p = std::make_unique<bg_process>();
    // The parent-death signal ends it with a test program that dies first.
    if (!start_program(*a.p, {"setpriv", "--pdeathsig", "KILL", ALERTMANAGER_BIN, "--config.file=" + a.dir + "/am.yml",
                              "--storage.path=" + a.dir + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(a.port),
                              "--cluster.listen-address=", "--log.level=warn"})) {
        *why = "cannot start " + std::string(ALERTMANAGER_BIN);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(START_TIMEOUT_S);
    while (std::chrono::steady_clock::now() < until) {
        pump_output(*a.p, 0);
        // The end of the process is looked for before the port is asked, so an early exit is
        // reported with its own error text instead of running into the time limit.
        if (a.p->ended) {
            *why = "alertmanager ended: " + a.p->result.err;
            return false;
        }
        if (http_request(a.port, "GET", "/-/ready", "", 1000).status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "alertmanager did not get ready: " + a.p->result.err;
    return false;
}

} // namespace

bool am_start(am_server &a, const std::string &dir, const std::string &hook_url, std::string *why)
{
    a.dir = dir;
    a.hook_url = hook_url;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/data").c_str(), 0755);
    std::ofstream f(dir + "/am.yml");
    // Grouped per alert and sent without waiting, so a test sees each alert
    // as soon as Alertmanager has it.
    f << "route:\n"
         "  receiver: hook\n"
         "  group_by: ['alertname', 'probe', 'key']\n"
         "  group_wait: 0s\n"
         "  group_interval: 1s\n"
         "  repeat_interval: 1h\n"
         "receivers:\n"
         "  - name: hook\n"
         "    webhook_configs:\n"
         "      - url: '"
      << hook_url
      << "'\n"
         "        send_resolved: true\n";
    // Closed before the check: buffered text may reach the file only now, and a failed write would
    // otherwise go unseen.
    f.close();
    if (!f) {
        *why = "cannot write " + dir + "/am.yml";
        return false;
    }
    // A port that was free when asked for can be taken before Alertmanager binds it. Only that
    // failure, read from the reason launch left in why, leads to a new try.
    for (int attempt = 1;; attempt++) {
        a.port = free_loopback_port(SOCK_STREAM);
        if (launch(a, why))
            return true;
        if (!port_was_taken(*why) || attempt == START_TRIES)
            return false;
    }
}

bool am_restart(am_server &a, std::string *why)
{
    // The port stays the same, so the old process must let go of it first.
    am_stop(a);
    return launch(a, why);
}

void am_stop(am_server &a)
{
    if (a.p && !a.p->ended)
        stop_program(*a.p, 15, 5000);
}
