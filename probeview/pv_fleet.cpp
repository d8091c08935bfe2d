// The fleet list: one line per probe, sorted, with the silent ones marked.
#include "pv_fleet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pv_fit.h"
#include "pv_format.h"
#include "rp_resolve.h"
#include "rp_names.h"

namespace {

constexpr int NAME_MIN = 8;  // a top entry shortened below this is left out instead
constexpr int NCOLS = 9;     // fixed columns: probe, net, interval, heard, rx, drop, lost, restarts, bad

const char *const HEADINGS[NCOLS] = {"PROBE", "NET", "INT", "HEARD", "RX", "DROP", "LOST", "RST", "BAD"};
const bool RIGHT[NCOLS] = {false, false, true, true, true, true, true, true, true};

void ago_text(double secs, char *buf, std::size_t size)
{
    if (secs < 0)
        secs = 0;
    const auto s = static_cast<unsigned long long>(secs);
    if (s < 60)
        std::snprintf(buf, size, "%llus", s);
    else if (s < 3600)
        std::snprintf(buf, size, "%llum", s / 60);
    else if (s < 86400)
        std::snprintf(buf, size, "%lluh", s / 3600);
    else
        std::snprintf(buf, size, "%llud", s / 86400);
}

double interval_of(const pv_probe &p)
{
    return p.seq.interval > 0 ? p.seq.interval : PV_DEFAULT_INTERVAL;
}

std::uint64_t rx_per_interval(const pv_probe &p)
{
    return p.seq.have_delta ? p.seq.recv_delta : 0;
}

std::uint64_t drop_per_interval(const pv_probe &p)
{
    return p.seq.have_delta ? p.seq.drop_delta : 0;
}

bool by_address(const pv_probe *a, const pv_probe *b)
{
    return a->addr != b->addr ? a->addr < b->addr : a->port < b->port;
}

struct fleet_line {
    char col[NCOLS][RP_SENDER_NAME_LEN];
    char proto[RP_NAME_MAX + 80];  // the biggest protocol entry of the newest report, or ""
    char host[RP_NAME_MAX + 80];   // and the biggest host entry
};

// Kind and name, or kind and key where no name is known: "eth ip", "udp netbios-ns", "tcp 7876".
void proto_label(const rp_record &rec, char *buf, std::size_t size)
{
    char kind[16];
    char name[RP_NAME_MAX];
    rp_render_type(rec.type, kind, sizeof kind);
    rp_render_name(rec, name, sizeof name);
    if (name[0] == '\0')
        rp_render_key(rec, name, sizeof name);
    std::snprintf(buf, size, "%s %s", kind, name);
    pv_sanitize(buf);
}

void make_line(const pv_probe &p, const pv_view_opts &o, double now, fleet_line *l)
{
    std::memset(l, 0, sizeof *l);
    pv_probe_name(p, l->col[0], sizeof l->col[0]);
    if (!p.seq.have_last) {
        std::snprintf(l->col[1], sizeof l->col[1], "-");
        std::snprintf(l->col[2], sizeof l->col[2], "-");
        std::snprintf(l->col[3], sizeof l->col[3], "-");
    } else {
        const rp_report &r = p.last;
        std::snprintf(l->col[1], sizeof l->col[1], "%u.%u.%u.%u", r.localnet[0], r.localnet[1], r.localnet[2],
                      r.localnet[3]);
        const double iv = p.seq.interval;
        if (!(iv > 0))
            std::snprintf(l->col[2], sizeof l->col[2], "?");
        else if (iv < 9.995)
            std::snprintf(l->col[2], sizeof l->col[2], "%.2fs", iv);
        else if (iv < 99.95)
            std::snprintf(l->col[2], sizeof l->col[2], "%.1fs", iv);
        else
            std::snprintf(l->col[2], sizeof l->col[2], "%.0fs", iv);
        ago_text(now - p.last_rx, l->col[3], sizeof l->col[3]);
        // The mark keeps its own column, so the times stay aligned.
        std::strncat(l->col[3], pv_probe_silent(p, now) ? "!" : " ", sizeof l->col[3] - std::strlen(l->col[3]) - 1);
        if (r.nproto > 0)
            proto_label(r.rec[0], l->proto, sizeof l->proto);
        if (r.nhost > 0)
            pv_entry_label(r.rec[r.nproto], o.resolve, l->host, sizeof l->host);
    }
    if (p.seq.have_delta) {
        pv_format_count(p.seq.recv_delta, l->col[4], sizeof l->col[4]);
        pv_format_count(p.seq.drop_delta, l->col[5], sizeof l->col[5]);
    } else {
        std::snprintf(l->col[4], sizeof l->col[4], "-");
        std::snprintf(l->col[5], sizeof l->col[5], "-");
    }
    pv_format_count(p.seq.lost, l->col[6], sizeof l->col[6]);
    pv_format_count(p.seq.restarts, l->col[7], sizeof l->col[7]);
    pv_format_count(p.badc.bad, l->col[8], sizeof l->col[8]);
}

void put_padded(pv_line &line, const char *s, int width, bool right)
{
    char f[RP_NAME_MAX + 80];
    pv_pad(f, sizeof f, s, width, right);
    pv_line_put(line, " ", f);
}

} // namespace

const char *pv_sort_name(pv_sort s)
{
    switch (s) {
    case PV_SORT_ADDRESS:
        return "address";
    case PV_SORT_TRAFFIC:
        return "traffic";
    case PV_SORT_DROPS:
        return "drops";
    case PV_SORT_HEARD:
        return "last heard";
    case PV_NSORTS:
        break;
    }
    return "?";
}

bool pv_probe_silent(const pv_probe &p, double now)
{
    const double since = p.seq.have_last ? now - p.last_rx : now - p.last_heard;
    return since > PV_SILENT_INTERVALS * interval_of(p);
}

void pv_fleet_sort(pv_probe **list, int n, pv_sort s)
{
    auto before = [s](const pv_probe *a, const pv_probe *b) {
        switch (s) {
        case PV_SORT_TRAFFIC:
            if (rx_per_interval(*a) != rx_per_interval(*b))
                return rx_per_interval(*a) > rx_per_interval(*b);
            break;
        case PV_SORT_DROPS:
            if (drop_per_interval(*a) != drop_per_interval(*b))
                return drop_per_interval(*a) > drop_per_interval(*b);
            break;
        case PV_SORT_HEARD: {
            // A probe with no good report yet counts from its first datagram.
            const double ta = a->seq.have_last ? a->last_rx : a->last_heard;
            const double tb = b->seq.have_last ? b->last_rx : b->last_heard;
            if (ta != tb)
                return ta < tb;
            break;
        }
        case PV_SORT_ADDRESS:
        case PV_NSORTS:
            break;
        }
        return by_address(a, b);
    };
    std::stable_sort(list, list + n, before);
}

int pv_fleet_rows(pv_probe *const *list, int n, int cursor, const pv_view_opts &o, double now, pv_row *rows,
                  int max)
{
    if (max <= 0)
        return 0;
    static fleet_line lines[PV_MAX_PROBES];
    if (n > PV_MAX_PROBES)
        n = PV_MAX_PROBES;
    // Each column as wide as its widest figure, so no figure is ever cut.
    int w[NCOLS];
    for (int c = 0; c < NCOLS; c++)
        w[c] = pv_cols(HEADINGS[c]);
    int want_proto = 0;
    int want_host = 0;
    for (int i = 0; i < n; i++) {
        make_line(*list[i], o, now, &lines[i]);
        for (int c = 0; c < NCOLS; c++)
            w[c] = std::max(w[c], pv_cols(lines[i].col[c]));
        want_proto = std::max(want_proto, pv_cols(lines[i].proto));
        want_host = std::max(want_host, pv_cols(lines[i].host));
    }
    // The cursor's mark, then the columns with a blank before each.
    int used = 1;
    for (int c = 0; c < NCOLS; c++)
        used += 1 + w[c];
    want_proto = std::max(want_proto, pv_cols("PROTOCOL"));
    want_host = std::max(want_host, pv_cols("HOST"));
    // What is left goes to the two names; they are shortened, then the host
    // is left out, so that on a crowded line the protocol at least says something.
    const int room = o.width - used;
    const int avail = room - 2;
    int wp = std::min(want_proto, std::max(avail / 2, avail - want_host));
    int wh = std::min(want_host, avail - wp);
    if (wh < NAME_MIN) {
        wh = 0;
        wp = std::min(want_proto, room - 1);
    }
    if (wp < NAME_MIN)
        wp = 0;

    int out = 0;
    pv_row *h = &rows[out++];
    h->kind = PV_ROW_HEAD;
    pv_line line{};
    pv_line_init(line, h->text, sizeof h->text, o.width);
    pv_line_put(line, "", " ");
    for (int c = 0; c < NCOLS; c++)
        put_padded(line, HEADINGS[c], w[c], RIGHT[c]);
    if (wp > 0)
        put_padded(line, "PROTOCOL", wh > 0 ? wp : 0, false);
    if (wh > 0)
        put_padded(line, "HOST", 0, false);

    for (int i = 0; i < n && out < max; i++) {
        const bool silent = pv_probe_silent(*list[i], now);
        pv_row *r = &rows[out++];
        r->kind = i == cursor ? PV_ROW_SELECTED : silent ? PV_ROW_SILENT : PV_ROW_ENTRY;
        pv_line_init(line, r->text, sizeof r->text, o.width);
        pv_line_put(line, "", i == cursor ? ">" : " ");
        for (int c = 0; c < NCOLS; c++)
            put_padded(line, lines[i].col[c], w[c], RIGHT[c]);
        if (wp > 0) {
            pv_ellipsize(lines[i].proto, sizeof lines[i].proto, wp, o.utf8);
            put_padded(line, lines[i].proto[0] != '\0' ? lines[i].proto : "-", wh > 0 ? wp : 0, false);
        }
        if (wh > 0) {
            pv_ellipsize(lines[i].host, sizeof lines[i].host, wh, o.utf8);
            put_padded(line, lines[i].host[0] != '\0' ? lines[i].host : "-", 0, false);
        }
        pv_rtrim(r->text);
    }
    return out;
}
