// probeview: receives the probe's report datagrams, checks them and shows them.
#include <arpa/inet.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rp_datagram.h"
#include "rp_keys.h"
#include "rp_senders.h"
#include "rp_trust.h"
#include "pv_json.h"
#include "pv_names.h"
#include "pv_options.h"
#include "rp_recv.h"
#include "rp_resolve.h"
#include "pv_screen.h"
#include "pv_state.h"
#include "pv_ui.h"

namespace {

constexpr int DRAIN_MAX = 20000;       // datagrams read before the screen gets a turn
constexpr int POLL_MS = 500;           // wake-up for names that arrived and for keys
constexpr int MIN_GOOD_RCVBUF = 1 << 20;
constexpr double REDRAW_S = 1.0;      // the fleet's last-heard times and silent marks move on
constexpr int SUMMARY_SENDERS = 5;     // senders of junk named on the way out

volatile std::sig_atomic_t stop_signal;
volatile std::sig_atomic_t reload_signal;

struct viewer {
    pv_options opt;
    bool json;            // JSON lines rather than the screen
    bool screen;          // the screen is up
    bool stderr_free;     // standard error is not the terminal the screen is drawn on
    std::uint64_t shown;  // good reports taken
    bool done;
    bool dirty;
    bool out_failed;      // standard output is gone (a closed pipe)
    std::uint32_t kernel_drops;
    std::uint64_t foreign;  // datagrams from outside the -from networks
    char status[256];
    char line[16384];
    pv_ui ui;          // the view, the chosen probe, scrolling
    double drawn_at;   // monotonic seconds of the last redraw
};

viewer V;

// The keys in force with -keys, and what each key and sender sent last.
std::shared_ptr<const rp_keyring> keys;
rp_replay_table replay;

void on_signal(int sig)
{
    stop_signal = sig;
}

void on_reload(int)
{
    reload_signal = 1;
}

double now_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void problem(const char *msg)
{
    if (!V.screen || V.stderr_free)
        std::fprintf(stderr, "probeview: %s\n", msg);
    if (V.screen)
        std::snprintf(V.status, sizeof V.status, "%s", msg);
}

bool namer(const rp_record &rec, char *buf, std::size_t bufsize)
{
    return V.opt.resolve && rp_resolve_host(rec, buf, bufsize);
}

// The -from networks and the probes -from named: any of them lets a datagram in.
bool from_allows(const rp_ip &addr, std::uint16_t port)
{
    if (V.opt.nfrom_names == 0)
        return rp_from_allows(V.opt.from, V.opt.nfrom, addr);
    return (V.opt.nfrom > 0 && rp_from_allows(V.opt.from, V.opt.nfrom, addr)) ||
           pv_names_match(V.opt.from_names, V.opt.nfrom_names, addr, port);
}

// Says how reading a file again went: how many of what it holds, or every
// error and that those in force are kept.
void say_reload(const char *file, const char *what, bool ok, std::size_t count, const std::vector<std::string> &errs)
{
    V.dirty = true;
    if (ok) {
        char msg[sizeof V.status];
        std::snprintf(msg, sizeof msg, "%s: %zu %s read again", file, count, what);
        if (!V.screen || V.stderr_free)
            std::fprintf(stderr, "probeview: %s\n", msg);
        if (V.screen)
            std::snprintf(V.status, sizeof V.status, "%s", msg);
        return;
    }
    // Every error where there is room for them all; the status line has room for the first.
    if (!V.screen || V.stderr_free)
        for (const std::string &e : errs)
            std::fprintf(stderr, "probeview: %s\n", e.c_str());
    if (!V.screen)
        std::fprintf(stderr, "probeview: %s: the old %s are kept\n", file, what);
    else if (errs.size() == 1)
        std::snprintf(V.status, sizeof V.status, "old %s kept: %s", what, errs[0].c_str());
    else
        std::snprintf(V.status, sizeof V.status, "old %s kept, %zu errors: %s", what, errs.size(),
                      errs.empty() ? "" : errs[0].c_str());
}

// Reads the names file again; a bad one leaves the names in force and says why.
void reload_names()
{
    std::vector<std::string> errs;
    const bool ok = pv_names_load(V.opt.names, V.opt.from_names, V.opt.nfrom_names, &errs);
    say_reload(V.opt.names, "names", ok, ok ? pv_names_count() : 0, errs);
}

// Reads the keys file; the probe names of its senders must be in the names in force.
bool load_keys(std::vector<std::string> *errs)
{
    auto next = std::make_shared<rp_keyring>();
    const auto names = pv_names_current();
    if (!rp_keys_load(V.opt.keys, V.opt.names != nullptr ? names.get() : nullptr, next.get(), errs))
        return false;
    keys = std::move(next);
    return true;
}

// Reads the keys file again; a bad one leaves the keys in force and says every error.
void reload_keys()
{
    std::vector<std::string> errs;
    const bool ok = load_keys(&errs);
    say_reload(V.opt.keys, "keys", ok, ok ? keys->keys.size() : 0, errs);
}

void on_datagram(void *, const std::uint8_t *data, std::size_t len, const rp_peer &from)
{
    if (V.done)
        return;
    const rp_ip &addr = from.addr;
    const std::uint16_t port = from.port;
    if (!from_allows(addr, port)) {
        V.foreign++;
        V.dirty = true;
        return;
    }
    const double now = now_mono();
    static rp_report rep;
    rp_epoch_event epoch = RP_EPOCH_FIRST;
    const rp_check_result c =
        rp_check_trusted(keys.get(), &replay, data, len, from, pv_names_of(addr, port), &rep, &epoch);
    V.dirty = true;
    if (c.verdict != RP_OK) {
        char msg[384];
        if (pv_take_bad(addr, port, c, now, msg, sizeof msg))
            problem(msg);
        return;
    }
    pv_probe *p = pv_probe_get(addr, port, now);
    const rp_seq_event ev = pv_take_report(p, rep, now, epoch);
    V.shown++;
    if (V.json && !V.out_failed) {
        pv_jbuf j{};
        pv_j_init(j, V.line, sizeof V.line - 1);
        if (pv_json_report(j, *p, rep, ev, namer)) {
            V.line[j.len] = '\n';
            if (std::fwrite(V.line, 1, j.len + 1, stdout) != j.len + 1)
                V.out_failed = true;
        }
    }
    if (V.opt.count > 0 && V.shown >= V.opt.count)
        V.done = true;
}

void draw()
{
    pv_view_opts vo{};
    vo.width = pv_screen_cols();
    vo.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    vo.resolve = V.opt.resolve;
    char where[128];
    rp_listen_where(V.opt, where, sizeof where);
    pv_title_info t{};
    t.where = where;
    t.reports = V.shown;
    t.socket_drops = V.kernel_drops;
    t.foreign = V.foreign;
    for (int v = RP_OK; v < RP_NVERDICTS; v++)
        if (rp_verdict_is_trust(static_cast<rp_verdict>(v)))
            t.refused += pv_bad_senders.by[v];
    t.message = V.status;
    static pv_screen_text text;
    pv_ui_build(V.ui, vo, pv_screen_lines(), now_mono(), t, &text);
    pv_screen_draw(text);
    V.drawn_at = now_mono();
}

// Counts that nothing else showed, said once on the way out.
void leaving_counts()
{
    if (V.kernel_drops > 0)
        std::fprintf(stderr, "probeview: the receive socket dropped %u datagrams for want of buffer space\n",
                     V.kernel_drops);
    if (V.foreign > 0)
        std::fprintf(stderr, "probeview: %llu datagrams came from outside the -from networks and were dropped\n",
                     static_cast<unsigned long long>(V.foreign));
}

// After the screen is gone: what was said only on the status line goes to standard error.
void summary()
{
    for (const pv_probe &p : pv_probes) {
        if (!p.used || p.badc.bad == 0 || V.stderr_free)
            continue;
        char who[RP_PROBE_NAME_MAX + RP_SENDER_NAME_LEN];
        pv_names_label(p.addr, p.port, who, sizeof who);
        std::fprintf(stderr, "probeview: %s sent %llu bad datagrams, the newest: %s\n", who,
                     static_cast<unsigned long long>(p.badc.bad), p.badc.last);
    }
    // Junk may come from thousands of senders: name a few, count the rest.
    int named = 0;
    for (const rp_bad_sender &b : pv_bad_senders.lru) {
        if (V.stderr_free || named == SUMMARY_SENDERS)
            break;
        char who[RP_SENDER_NAME_LEN];
        rp_sender_name(b.addr, b.port, who, sizeof who);
        std::fprintf(stderr, "probeview: %s sent %llu bad datagrams and no good report, the newest: %s\n", who,
                     static_cast<unsigned long long>(b.c.bad), b.c.last);
        named++;
    }
    const std::size_t others = pv_bad_senders.lru.size() - static_cast<std::size_t>(named) + pv_bad_senders.forgotten;
    if (!V.stderr_free && others > 0)
        std::fprintf(stderr, "probeview: %zu more senders sent only bad datagrams\n", others);
    leaving_counts();
}

int run(int fd)
{
    pollfd pf[2]{};
    pf[0].fd = fd;
    pf[0].events = POLLIN;
    // Keys come only from a terminal; /dev/null or a file would read as
    // ready for ever and spin the loop.
    pf[1].fd = isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : -1;
    pf[1].events = POLLIN;
    const nfds_t nfds = V.screen ? 2 : 1;
    std::uint64_t seen_generation = rp_resolve_generation() + pv_names_generation();
    if (V.screen)
        draw();
    while (!V.done && stop_signal == 0) {
        if (reload_signal != 0) {
            reload_signal = 0;
            if (V.opt.names != nullptr)
                reload_names();
            if (V.opt.keys != nullptr)
                reload_keys();
        }
        const int r = poll(pf, nfds, POLL_MS);
        if (r < 0 && errno != EINTR) {
            problem(std::strerror(errno));
            return 1;
        }
        if (r > 0 && (pf[0].revents & POLLIN) != 0) {
            // Empty the socket before anything is drawn, so a burst of reports
            // never waits behind the terminal.
            if (rp_drain(fd, DRAIN_MAX, on_datagram, nullptr, &V.kernel_drops) < 0) {
                char msg[128];
                std::snprintf(msg, sizeof msg, "recvmsg: %s", std::strerror(errno));
                problem(msg);
            }
            if (V.json && std::fflush(stdout) != 0)
                V.out_failed = true;
            if (V.out_failed)
                return 0;
        }
        if (V.screen) {
            for (int c = pv_screen_key(); c >= 0; c = pv_screen_key()) {
                if (pv_ui_key(V.ui, c))
                    V.dirty = true;
                if (V.ui.quit)
                    return 0;
            }
            if (now_mono() - V.drawn_at >= REDRAW_S)
                V.dirty = true;
            // With a names file SIGHUP reads it again, so the terminal's own
            // hang-up is seen here: with the terminal gone there is nothing to show.
            if ((pf[1].revents & (POLLHUP | POLLERR)) != 0) {
                if (V.opt.names != nullptr || V.opt.keys != nullptr)
                    return 0;
                pf[1].fd = -1;
            }
            const std::uint64_t g = rp_resolve_generation() + pv_names_generation();
            if (g != seen_generation) {
                seen_generation = g;
                V.dirty = true;
            }
            if (V.dirty) {
                V.dirty = false;
                draw();
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    char err[256];
    if (pv_parse_options(argc, argv, &V.opt, err, sizeof err) != 0) {
        std::fprintf(stderr, "probeview: %s\n%s", err, PV_USAGE);
        return 1;
    }
    if (V.opt.help) {
        std::fputs(PV_USAGE, stdout);
        return 0;
    }
    if (V.opt.names != nullptr) {
        std::vector<std::string> errs;
        if (!pv_names_load(V.opt.names, V.opt.from_names, V.opt.nfrom_names, &errs)) {
            for (const std::string &e : errs)
                std::fprintf(stderr, "probeview: %s\n", e.c_str());
            return 1;
        }
    }
    if (V.opt.keys != nullptr) {
        std::vector<std::string> errs;
        if (!load_keys(&errs)) {
            for (const std::string &e : errs)
                std::fprintf(stderr, "probeview: %s\n", e.c_str());
            return 1;
        }
    }
    std::setlocale(LC_ALL, "");
    pv_state_reset();
    pv_ui_init(V.ui);

    int rcvbuf = 0;
    const int fd = rp_open_socket(rp_listen_of(V.opt), &rcvbuf, err, sizeof err);
    if (fd < 0) {
        std::fprintf(stderr, "probeview: %s\n", err);
        return 1;
    }
    if (err[0] != '\0')
        std::fprintf(stderr, "probeview: warning: %s\n", err);
    if (rcvbuf < MIN_GOOD_RCVBUF)
        std::fprintf(stderr,
                     "probeview: the receive buffer is only %d bytes; a burst of reports may overflow it "
                     "(net.core.rmem_max limits it)\n",
                     rcvbuf);

    // Our handlers go in before the screen library starts, so it leaves them be
    // and a Ctrl-C still restores the terminal on the way out.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With a names or keys file, SIGHUP reads them again; otherwise it ends the viewer as a hang-up does.
    if (V.opt.names != nullptr || V.opt.keys != nullptr) {
        struct sigaction hup{};
        hup.sa_handler = on_reload;
        sigemptyset(&hup.sa_mask);
        sigaction(SIGHUP, &hup, nullptr);
    } else {
        sigaction(SIGHUP, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    V.json = V.opt.json || isatty(STDOUT_FILENO) == 0;
    if (V.opt.resolve)
        rp_resolve_start(nullptr);
    if (V.json) {
        // Tells a person, or a script waiting to send, that the socket is ready.
        char where[128];
        rp_listen_where(V.opt, where, sizeof where);
        std::fprintf(stderr, "probeview: receiving on %s\n", where);
        static char outbuf[1 << 20];
        std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
    } else {
        V.stderr_free = isatty(STDERR_FILENO) == 0;
        if (!pv_screen_open()) {
            const char *term = std::getenv("TERM");
            std::fprintf(stderr, "probeview: cannot set up the terminal (TERM=%s); -json writes lines instead\n",
                         term != nullptr ? term : "");
            return 1;
        }
        V.screen = true;
    }

    const int status = run(fd);

    if (V.screen) {
        pv_screen_close();
        V.screen = false;
        summary();
    } else {
        leaving_counts();
    }
    if (!V.out_failed)
        std::fflush(stdout);
    std::fflush(stderr);
    close(fd);
    if (V.opt.resolve) {
        // A lookup stuck on a name server must not keep us from leaving.
        rp_resolve_abandon();
        _exit(status);
    }
    return status;
}
