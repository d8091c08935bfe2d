// The fleet list: one line per probe, sorted, with the silent ones marked.
#include "pv_fleet.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pv_fit.h"
#include "pv_format.h"
#include "pv_names.h"
#include "rp_resolve.h"
#include "rp_names.h"

namespace {

constexpr int NAME_MIN = 8;     // a top entry shortened below this is left out instead
constexpr int HOST_LINE_FROM = 80;  // from this width up a host that cannot stay whole gets a line of its own
constexpr const char *HOST_LINE_LEAD = "    host ";
constexpr std::size_t NAME_TEXT = RP_PROBE_NAME_MAX + 1;  // room for a probe's name

enum fleet_col : int { C_PROBE, C_NET, C_INT, C_HEARD, C_RX, C_DROP, C_LOST, C_RST, C_BAD, NCOLS };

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
    char col[NCOLS][RP_SENDER_NAME_LEN];  // col[C_PROBE] is the sender's address and port
    char name[NAME_TEXT];                  // the probe's own name, or ""
    char proto[RP_NAME_MAX + 80];  // the biggest protocol entry of the newest report, or ""
    char host[RP_NAME_MAX + 80];   // and the biggest host entry
    int host_keep;                 // columns the host must keep: its address whole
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
    pv_probe_name(p, l->col[C_PROBE], sizeof l->col[C_PROBE]);
    if (const char *name = pv_names_of(p.addr, p.port))
        std::snprintf(l->name, sizeof l->name, "%s", name);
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
        if (r.nhost > 0) {
            const rp_record &h = r.rec[r.nproto];
            pv_entry_label(h, o.resolve, l->host, sizeof l->host);
            // A host name may shrink as far as the address it stands for would take.
            char key[64];
            rp_render_key(h, key, sizeof key);
            l->host_keep = std::min(pv_cols(l->host), pv_cols(key));
        }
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


// What gives way, in order, so that the addresses stay whole on a narrow terminal.
enum give_way : int {
    GW_NET,    // the local network
    GW_INT,    // the interval
    GW_ADDR,   // a named probe's address beside its name
    GW_PROTO,  // the biggest protocol entry
    GW_RST,    // then the counters, least telling first
    GW_BAD,
    GW_LOST,
    GW_DROP,
    GW_RX,
    GW_NAME,   // probe names shortened, no further than an address would take
    NGW
};

constexpr fleet_col GW_COL[NGW] = {C_NET, C_INT, C_PROBE, C_PROBE, C_RST, C_BAD, C_LOST, C_DROP, C_RX, C_PROBE};

// What the lines would take, each column as wide as its widest entry.
struct fleet_want {
    int col[NCOLS];   // the fixed columns
    int probe_full;   // names with their addresses
    int probe_short;  // names alone, addresses of probes without one
    int probe_keep;   // names no wider than their addresses
    int proto;
    int host;
    int host_keep;    // every host's address whole
};

struct fleet_layout {
    bool on[NCOLS];
    int probe;  // columns of the probe column
    bool addr;  // named probes show their address too
    int wp;     // protocol column, 0 without it
    int wh;     // host column, 0 without it
    bool host_line;  // each host on a line of its own below its probe's, wh columns of it
};

void probe_label(const fleet_line &l, bool addr, char *buf, std::size_t size)
{
    pv_line line{};
    pv_line_init(line, buf, size, INT_MAX);
    if (l.name[0] != '\0')
        pv_line_put(line, "", l.name);
    if (l.name[0] == '\0' || addr)
        pv_line_put(line, " ", l.col[C_PROBE]);
}

fleet_want measure(const fleet_line *lines, int n)
{
    fleet_want w{};
    for (int c = 0; c < NCOLS; c++)
        w.col[c] = pv_cols(HEADINGS[c]);
    w.probe_full = w.probe_short = w.probe_keep = w.col[C_PROBE];
    w.proto = pv_cols("PROTOCOL");
    w.host = w.host_keep = pv_cols("HOST");
    for (int i = 0; i < n; i++) {
        const fleet_line &l = lines[i];
        for (int c = 0; c < NCOLS; c++)
            w.col[c] = std::max(w.col[c], pv_cols(l.col[c]));
        const int addr = pv_cols(l.col[C_PROBE]);
        const int name = pv_cols(l.name);
        w.probe_full = std::max(w.probe_full, name > 0 ? name + 1 + addr : addr);
        w.probe_short = std::max(w.probe_short, name > 0 ? name : addr);
        w.probe_keep = std::max(w.probe_keep, name > 0 ? std::min(name, addr) : addr);
        w.proto = std::max(w.proto, pv_cols(l.proto));
        w.host = std::max(w.host, pv_cols(l.host));
        w.host_keep = std::max(w.host_keep, l.host_keep);
    }
    return w;
}

// The layout with the first steps of give_way taken; false when the hosts
// would still be cut (the layout then holds the best that can be done).
bool try_layout(const fleet_want &w, int width, int steps, fleet_layout *out)
{
    fleet_layout L{};
    for (bool &on : L.on)
        on = true;
    L.addr = true;
    bool proto = true;
    bool shrink = false;
    for (int s = 0; s < steps; s++) {
        if (s == GW_ADDR)
            L.addr = false;
        else if (s == GW_PROTO)
            proto = false;
        else if (s == GW_NAME)
            shrink = true;
        else
            L.on[GW_COL[s]] = false;
    }
    L.probe = L.addr ? w.probe_full : w.probe_short;
    // The cursor's mark, then each column with a blank before it.
    int used = 1 + 1 + (shrink ? w.probe_keep : L.probe);
    for (int c = C_PROBE + 1; c < NCOLS; c++)
        used += L.on[c] ? 1 + w.col[c] : 0;
    int room = width - used;
    if (shrink) {
        // Names get back what the host leaves over.
        const int extra = std::clamp(room - 1 - w.host_keep, 0, L.probe - w.probe_keep);
        L.probe = w.probe_keep + extra;
        room -= extra;
    }
    // The protocol is shortened before anything gives way; a host name,
    // unlike an address, may be too.
    if (proto) {
        if (room < 2 + w.host_keep + NAME_MIN)
            return false;
        const int avail = room - 2;
        L.wh = std::min(w.host, std::max(w.host_keep, avail - w.proto));
        L.wp = std::min(w.proto, avail - L.wh);
        *out = L;
        return true;
    }
    L.wp = 0;
    L.wh = std::min(w.host, room - 1);
    const bool whole = L.wh >= w.host_keep;
    // Only a terminal too narrow for an address gets here: shortened, or left out.
    if (L.wh < NAME_MIN)
        L.wh = 0;
    *out = L;
    return whole;
}

fleet_layout fit(const fleet_want &w, int width)
{
    fleet_layout L{};
    for (int steps = 0; steps <= NGW; steps++)
        if (try_layout(w, width, steps, &L))
            return L;
    // A long IPv6 probe beside a long IPv6 host can need more than 80 columns.
    // Rather than cut the host, give it a line of its own and lay out the probe's
    // line without it.
    const int lead = pv_cols(HOST_LINE_LEAD);
    if (width < HOST_LINE_FROM || lead + w.host_keep > width)
        return L;
    fleet_want alone = w;
    alone.host = alone.host_keep = 0;
    for (int steps = 0; steps <= NGW; steps++)
        if (try_layout(alone, width, steps, &L))
            break;
    L.host_line = true;
    L.wh = std::min(w.host, width - lead);
    return L;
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
                  int max, int *rows_per_probe)
{
    if (rows_per_probe != nullptr)
        *rows_per_probe = 1;
    if (max <= 0)
        return 0;
    static fleet_line lines[PV_MAX_PROBES];
    if (n > PV_MAX_PROBES)
        n = PV_MAX_PROBES;
    for (int i = 0; i < n; i++)
        make_line(*list[i], o, now, &lines[i]);
    const fleet_want w = measure(lines, n);
    const fleet_layout L = fit(w, o.width);
    const int wp = L.wp;
    const int wh = L.host_line ? 0 : L.wh;
    if (rows_per_probe != nullptr && L.host_line)
        *rows_per_probe = 2;

    int out = 0;
    pv_row *h = &rows[out++];
    h->kind = PV_ROW_HEAD;
    pv_line line{};
    pv_line_init(line, h->text, sizeof h->text, o.width);
    pv_line_put(line, "", " ");
    put_padded(line, HEADINGS[C_PROBE], L.probe, false);
    for (int c = C_PROBE + 1; c < NCOLS; c++)
        if (L.on[c])
            put_padded(line, HEADINGS[c], w.col[c], RIGHT[c]);
    if (wp > 0)
        put_padded(line, "PROTOCOL", wh > 0 ? wp : 0, false);
    if (wh > 0)
        put_padded(line, "HOST", 0, false);
    pv_rtrim(h->text);

    for (int i = 0; i < n && out < max; i++) {
        fleet_line &l = lines[i];
        const bool silent = pv_probe_silent(*list[i], now);
        pv_row *r = &rows[out++];
        r->kind = i == cursor ? PV_ROW_SELECTED : silent ? PV_ROW_SILENT : PV_ROW_ENTRY;
        pv_line_init(line, r->text, sizeof r->text, o.width);
        pv_line_put(line, "", i == cursor ? ">" : " ");
        char who[sizeof l.name + sizeof l.col[C_PROBE] + 2];
        probe_label(l, L.addr, who, sizeof who);
        pv_ellipsize(who, sizeof who, L.probe, o.utf8);
        put_padded(line, who, L.probe, false);
        for (int c = C_PROBE + 1; c < NCOLS; c++)
            if (L.on[c])
                put_padded(line, l.col[c], w.col[c], RIGHT[c]);
        if (wp > 0) {
            pv_ellipsize(l.proto, sizeof l.proto, wp, o.utf8);
            put_padded(line, l.proto[0] != '\0' ? l.proto : "-", wh > 0 ? wp : 0, false);
        }
        if (wh > 0) {
            pv_ellipsize(l.host, sizeof l.host, wh, o.utf8);
            put_padded(line, l.host[0] != '\0' ? l.host : "-", 0, false);
        }
        pv_rtrim(r->text);
        if (L.host_line && out < max) {
            pv_row *hr = &rows[out++];
            hr->kind = r->kind;
            pv_line_init(line, hr->text, sizeof hr->text, o.width);
            pv_ellipsize(l.host, sizeof l.host, L.wh, o.utf8);
            pv_line_put(line, "", HOST_LINE_LEAD);
            pv_line_put(line, "", l.host[0] != '\0' ? l.host : "-");
            pv_rtrim(hr->text);
        }
    }
    return out;
}
