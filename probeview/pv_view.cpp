// The full-screen view as rows of text, built without a terminal so it can be checked.
#include "pv_view.h"

#include <cstdio>
#include <cstring>

#include "pv_format.h"
#include "rp_names.h"
#include "rp_resolve.h"

namespace {

struct layout {
    int label;  // width of the key and name column
    int bar;    // cells of the share bar
    int spark;  // cells of the sparkline
};

constexpr int KIND_W = 5;
constexpr int BYTES_W = 9;
constexpr int RATE_W = 11;
constexpr int PCT_W = 4;

layout make_layout(int width, int hist)
{
    layout l{};
    l.label = width >= 140 ? 40 : 24;
    l.bar = width >= 100 ? 20 : 10;
    const int fixed = KIND_W + 1 + l.label + 1 + BYTES_W + 1 + RATE_W + 1 + PCT_W + 1 + l.bar + 1;
    l.spark = width - fixed;
    if (l.spark > hist)
        l.spark = hist;
    if (l.spark < 0)
        l.spark = 0;
    return l;
}

pv_row *next_row(pv_row *rows, int max, int *n, pv_row_kind kind)
{
    if (*n >= max)
        return nullptr;
    pv_row *r = &rows[(*n)++];
    r->kind = kind;
    r->text[0] = '\0';
    return r;
}

// Ends s after width columns; a UTF-8 sequence counts once, by its lead byte.
void cut(char *s, int width)
{
    int cols = 0;
    for (char *c = s; *c != '\0'; c++) {
        if ((static_cast<unsigned char>(*c) & 0xc0) == 0x80)
            continue;
        if (cols == width) {
            *c = '\0';
            return;
        }
        cols++;
    }
}

void entry_label(const rp_record &rec, bool resolve, char *buf, std::size_t bufsize)
{
    char key[64];
    char name[RP_NAME_MAX];
    rp_render_key(rec, key, sizeof key);
    name[0] = '\0';
    if (rp_is_host(rec.type)) {
        if (resolve && rp_resolve_host(rec, name, sizeof name)) {
            std::snprintf(buf, bufsize, "%s", name);
            return;
        }
        std::snprintf(buf, bufsize, "%s", key);
        return;
    }
    rp_render_name(rec, name, sizeof name);
    if (name[0] != '\0')
        std::snprintf(buf, bufsize, "%s %s", key, name);
    else
        std::snprintf(buf, bufsize, "%s", key);
}

void table(const pv_probe &p, const pv_view_opts &o, const layout &l, int from, int count, const char *title,
           pv_row *rows, int max, int *n)
{
    pv_row *h = next_row(rows, max, n, PV_ROW_HEAD);
    if (h == nullptr)
        return;
    std::snprintf(h->text, sizeof h->text, "%-*s %-*s %*s %*s %*s %-*s %s", KIND_W, "KIND", l.label, title, BYTES_W,
                  "BYTES", RATE_W, "RATE", PCT_W, "SHARE", l.bar, "", l.spark > 0 ? "LAST MINUTE" : "");
    cut(h->text, o.width);
    if (count == 0) {
        pv_row *r = next_row(rows, max, n, PV_ROW_NOTE);
        if (r != nullptr)
            std::snprintf(r->text, sizeof r->text, "      (none in this interval)");
        return;
    }
    std::uint64_t total = 0;
    for (int i = from; i < from + count; i++)
        total += p.last.rec[i].size;
    for (int i = from; i < from + count; i++) {
        const rp_record &rec = p.last.rec[i];
        pv_row *r = next_row(rows, max, n, PV_ROW_ENTRY);
        if (r == nullptr)
            return;
        char kind[16];
        char label[RP_NAME_MAX + 80];
        char bytes[24];
        char rate[24];
        char bar[64];
        char spark[PV_HIST * 4 + 1];
        rp_render_type(rec.type, kind, sizeof kind);
        cut(kind, KIND_W);
        entry_label(rec, o.resolve, label, sizeof label);
        pv_sanitize(label);
        cut(label, l.label);
        pv_format_bytes(rec.size, bytes, sizeof bytes);
        const double bps = pv_rate(p, rec.size);
        if (bps >= 0)
            pv_format_rate(bps, rate, sizeof rate);
        else
            std::snprintf(rate, sizeof rate, "-");
        const double share = total > 0 ? static_cast<double>(rec.size) / static_cast<double>(total) : 0.0;
        pv_format_bar(share, l.bar, bar, sizeof bar);
        spark[0] = '\0';
        if (l.spark > 0) {
            std::uint32_t hist[PV_HIST];
            const int hn = pv_entry_history(p, rec, hist, PV_HIST);
            pv_format_spark(hist, hn, l.spark, o.utf8, spark, sizeof spark);
        }
        std::snprintf(r->text, sizeof r->text, "%-*s %-*s %*s %*s %3.0f%% %s %s", KIND_W, kind, l.label, label,
                      BYTES_W, bytes, RATE_W, rate, share * 100.0, bar, spark);
        cut(r->text, o.width);
    }
}

} // namespace

void pv_sanitize(char *s)
{
    for (; *s != '\0'; s++) {
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c >= 0x7f)
            *s = '?';
    }
}

int pv_view_probe(const pv_probe &p, const pv_view_opts &o, pv_row *rows, int max)
{
    int n = 0;
    char who[32];
    pv_probe_name(p, who, sizeof who);
    pv_row *h = next_row(rows, max, &n, PV_ROW_PROBE);
    if (h == nullptr)
        return n;
    if (!p.seq.have_last) {
        std::snprintf(h->text, sizeof h->text, "probe %s  no good report yet  bad %llu", who,
                      static_cast<unsigned long long>(p.badc.bad));
    } else {
        const rp_report &r = p.last;
        char interval[32];
        if (p.seq.interval > 0)
            std::snprintf(interval, sizeof interval, "%.2f s", p.seq.interval);
        else
            std::snprintf(interval, sizeof interval, "?");
        char delta[64];
        if (p.seq.have_delta)
            std::snprintf(delta, sizeof delta, "rx %u (+%u)  drop %u (+%u)", r.recv_pkts, p.seq.recv_delta, r.drop_pkts,
                          p.seq.drop_delta);
        else
            std::snprintf(delta, sizeof delta, "rx %u  drop %u", r.recv_pkts, r.drop_pkts);
        std::snprintf(h->text, sizeof h->text,
                      "probe %s  net %u.%u.%u.%u  interval %s  %s  seq %u  lost %llu  restarts %llu  bad %llu", who,
                      r.localnet[0], r.localnet[1], r.localnet[2], r.localnet[3], interval, delta, r.seq_no,
                      static_cast<unsigned long long>(p.seq.lost), static_cast<unsigned long long>(p.seq.restarts),
                      static_cast<unsigned long long>(p.badc.bad));
        if (p.seq.late + p.seq.duplicates > 0) {
            const std::size_t len = std::strlen(h->text);
            std::snprintf(h->text + len, sizeof h->text - len, "  late %llu  dup %llu",
                          static_cast<unsigned long long>(p.seq.late), static_cast<unsigned long long>(p.seq.duplicates));
        }
    }
    cut(h->text, o.width);
    if (p.badc.bad > 0) {
        pv_row *b = next_row(rows, max, &n, PV_ROW_NOTE);
        if (b != nullptr) {
            std::snprintf(b->text, sizeof b->text, "  newest bad datagram: %s", p.badc.last);
            cut(b->text, o.width);
        }
    }
    if (!p.seq.have_last)
        return n;
    const layout l = make_layout(o.width, pv_history_len(p));
    table(p, o, l, 0, p.last.nproto, "PROTOCOL", rows, max, &n);
    table(p, o, l, p.last.nproto, p.last.nhost, "HOST", rows, max, &n);
    return n;
}
