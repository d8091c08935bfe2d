// The full-screen view as rows of text, built without a terminal so it can be checked.
#include "pv_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pv_fit.h"
#include "pv_format.h"
#include "pv_names.h"
#include "rp_names.h"
#include "rp_resolve.h"

namespace {

// Turns one probe's state into rows of text: a folded header, a remark on the newest bad datagram,
// and a table each for protocols and hosts. pv_view_probe sets the order, since make_labels must
// measure the names before make_layout can share out the columns, and table needs both results.
// Rows are claimed through next_row, so a full array ends the output early instead of being
// overrun. Header lines and labels sit in static buffers that later calls overwrite, so two views
// must not be built at the same time.
constexpr int KIND_W = 5;
constexpr int BYTES_W = 9;
constexpr int RATE_W = 11;
// Four columns hold "100%", the widest share.
constexpr int PCT_W = 4;
constexpr int LABEL_MAX = 40;  // a longer name is shortened even on a wide terminal
constexpr int LABEL_MIN = 10;  // below this the share bar gives way before the names do
constexpr int BAR_W = 10;      // the share bar on 80 columns
constexpr int BAR_WIDE = 20;   // and on 100 and more
constexpr int BAR_MIN = 4;     // a narrower bar says nothing; it goes altogether
// Also the width of MIN, the shortest heading, so a sparkline that is kept has a heading that
// fits.
constexpr int SPARK_MIN = 3;
constexpr int HEADER_LINES = 3;
constexpr const char *SEP = "  ";

// Widths in terminal columns, used by the headings and the entries of both tables so that they
// line up.
struct layout {
    int label;  // width of the key and name column
    int bar;    // cells of the share bar, 0 without one
    int spark;  // cells of the sparkline, 0 without one
};

// Columns of the fixed fields: kind, bytes, rate and share, with their separators.
constexpr int FIXED_W = KIND_W + 1 + 1 + BYTES_W + 1 + RATE_W + 1 + PCT_W;

// The sparkline gives way first, then the names, then the bar. The bar
// grows by one cell for every two columns above 80, so that on a narrowing
// terminal the sparkline keeps shrinking steadily and never grows back.
layout make_layout(int width, int hist, int want_label)
{
    // Width 80 gives a bar of 10 cells, 90 gives 15, and 100 or more gives 20.
    layout l{};
    l.bar = std::clamp(BAR_W + (width - 80) / 2, BAR_W, BAR_WIDE);
    if (want_label > LABEL_MAX)
        want_label = LABEL_MAX;
    // A pass that does not end the loop takes at least one cell off the bar, so it finishes. With
    // width 50 and want_label 20, room is 50 - 33 - 11 = 6 and so is the label; the bar drops by 4
    // to 6, room becomes 10, and a label of 10 is enough.
    for (;;) {
        const int room = width - FIXED_W - (l.bar > 0 ? 1 + l.bar : 0);
        // The 1 is the separator before the sparkline, which gets only what the names leave over.
        l.spark = room - want_label - 1;
        if (l.spark > hist)
            l.spark = hist;
        if (l.spark < SPARK_MIN)
            l.spark = 0;
        l.label = room - (l.spark > 0 ? 1 + l.spark : 0);
        if (l.label > want_label)
            l.label = want_label;
        // Names that have all the width they want are fine even below LABEL_MIN.
        if (l.label >= LABEL_MIN || l.label >= want_label || l.bar == 0)
            break;
        // The bar gives up just what the names lack. At width 45 room is 1, so the bar falls from
        // 10 to 1, which is under BAR_MIN; it goes together with its separator and room becomes
        // 12.
        l.bar -= LABEL_MIN - l.label;
        if (l.bar < BAR_MIN)
            l.bar = 0;
    }
    // On a very narrow terminal room is zero or negative even without the bar.
    if (l.label < 1)
        l.label = 1;
    return l;
}

// Claims the next free row with its text emptied, or returns null and leaves *n alone once max
// rows are used. Callers must test for null before writing.
pv_row *next_row(pv_row *rows, int max, int *n, pv_row_kind kind)
{
    if (*n >= max)
        return nullptr;
    pv_row *r = &rows[(*n)++];
    r->kind = kind;
    r->text[0] = '\0';
    return r;
}

// Tried from longest to shortest, needing 11, 8 and 3 columns, so the first that fits is the
// fullest. An empty string means that none fits.
const char *spark_heading(int cells)
{
    for (const char *h : {"LAST MINUTE", "LAST MIN", "MIN"})
        if (pv_cols(h) <= cells)
            return h;
    return "";
}

// The widths and their order must match those table gives the entries, or the headings drift from
// their columns.
void heading(const layout &l, const char *title, int width, pv_row *h)
{
    char f[128];
    pv_line line{};
    pv_line_init(line, h->text, sizeof h->text, width);
    pv_pad(f, sizeof f, "KIND", KIND_W, false);
    pv_line_put(line, " ", f);
    pv_pad(f, sizeof f, title, l.label, false);
    pv_line_put(line, " ", f);
    pv_pad(f, sizeof f, "BYTES", BYTES_W, true);
    pv_line_put(line, " ", f);
    pv_pad(f, sizeof f, "RATE", RATE_W, true);
    pv_line_put(line, " ", f);
    // SHARE stands over the percentage and the bar. The padded form is put only when a sparkline
    // heading follows; at the end of the line the bare word avoids trailing blanks.
    pv_pad(f, sizeof f, "SHARE", PCT_W + (l.bar > 0 ? 1 + l.bar : 0), false);
    if (l.spark > 0 && spark_heading(l.spark)[0] != '\0') {
        pv_line_put(line, " ", f);
        pv_line_put(line, " ", spark_heading(l.spark));
    } else {
        pv_line_put(line, " ", "SHARE");
    }
}

// text[i] belongs to record i of the probe's last report; widest is in terminal columns, not
// bytes.
struct labels {
    char text[RP_MAX_RECORDS][RP_NAME_MAX + 80];
    int widest;
};

void make_labels(const pv_probe &p, const pv_view_opts &o, labels *lb)
{
    // Starting from the heading's own width keeps the column wide enough for PROTOCOL when the
    // names are short or there are none.
    lb->widest = pv_cols("PROTOCOL");
    for (int i = 0; i < p.last.nproto + p.last.nhost; i++) {
        pv_entry_label(p.last.rec[i], o.resolve, lb->text[i], sizeof lb->text[i]);
        const int c = pv_cols(lb->text[i]);
        if (c > lb->widest)
            lb->widest = c;
    }
}

// Draws the records from .. from + count - 1 as one table under its heading, and stops quietly
// when the rows run out.
void table(const pv_probe &p, const pv_view_opts &o, const layout &l, labels *lb, int from, int count,
           const char *title, pv_row *rows, int max, int *n)
{
    pv_row *h = next_row(rows, max, n, PV_ROW_HEAD);
    if (h == nullptr)
        return;
    heading(l, title, o.width, h);
    if (count == 0) {
        pv_row *r = next_row(rows, max, n, PV_ROW_NOTE);
        if (r != nullptr) {
            // Six blanks, the kind column and its separator, put the remark under the names.
            std::snprintf(r->text, sizeof r->text, "      (none in this interval)");
            pv_ellipsize(r->text, sizeof r->text, o.width, o.utf8);
        }
        return;
    }
    // Shares are of this table alone, and entries that no longer fit on the screen still count.
    // Sizes 300 and 100 give 75% and 25%; a total of 0 gives 0% throughout instead of a division
    // by zero.
    std::uint64_t total = 0;
    for (int i = from; i < from + count; i++)
        total += p.last.rec[i].size;
    for (int i = from; i < from + count; i++) {
        const rp_record &rec = p.last.rec[i];
        pv_row *r = next_row(rows, max, n, PV_ROW_ENTRY);
        if (r == nullptr)
            return;
        char f[RP_NAME_MAX + 96];
        char kind[16];
        char bytes[24];
        char rate[24];
        pv_line line{};
        pv_line_init(line, r->text, sizeof r->text, o.width);

        rp_render_type(rec.type, kind, sizeof kind);
        pv_ellipsize(kind, sizeof kind, KIND_W, o.utf8);
        pv_pad(f, sizeof f, kind, KIND_W, false);
        pv_line_put(line, " ", f);
        // Shortens the stored label itself, so the labels must be made afresh for the next view,
        // when the column may be wider.
        pv_ellipsize(lb->text[i], sizeof lb->text[i], l.label, o.utf8);
        pv_pad(f, sizeof f, lb->text[i], l.label, false);
        pv_line_put(line, " ", f);
        pv_format_bytes(rec.size, bytes, sizeof bytes);
        pv_pad(f, sizeof f, bytes, BYTES_W, true);
        pv_line_put(line, " ", f);
        // A negative rate means that none is known, and is shown as "-".
        const double bps = pv_rate(p, rec.size);
        if (bps >= 0)
            pv_format_rate(bps, rate, sizeof rate);
        else
            std::snprintf(rate, sizeof rate, "-");
        pv_pad(f, sizeof f, rate, RATE_W, true);
        pv_line_put(line, " ", f);
        const double share = total > 0 ? static_cast<double>(rec.size) / static_cast<double>(total) : 0.0;
        std::snprintf(f, sizeof f, "%3.0f%%", share * 100.0);
        pv_line_put(line, " ", f);
        if (l.bar > 0) {
            pv_format_bar(share, l.bar, f, sizeof f);
            pv_line_put(line, " ", f);
        }
        if (l.spark > 0) {
            std::uint32_t hist[PV_HIST];
            // Room for PV_HIST cells of up to four bytes each and the terminator.
            char spark[PV_HIST * 4 + 1];
            const int hn = pv_entry_history(p, rec, hist, PV_HIST);
            pv_format_spark(hist, hn, l.spark, o.utf8, spark, sizeof spark);
            pv_line_put(line, " ", spark);
        }
        // The bar and the sparkline end in blanks for small values.
        pv_rtrim(r->text);
    }
}

// The header's fields, each a figure with its name, folded as a whole.
int header(const pv_probe &p, const pv_view_opts &o, pv_row *rows, int max, int *n)
{
    char who[RP_SENDER_NAME_LEN];
    pv_probe_name(p, who, sizeof who);
    // At most 13 fields are filled: two for the name, nine for the report and its signature or
    // seal, one for bad, and late with dup would exceed that only if a further field were added,
    // so a new one must be counted against 14.
    char f[14][RP_PROBE_NAME_MAX + 48];
    int nf = 0;
    const char *name = pv_names_of(p.addr, p.port);
    if (name == nullptr) {
        std::snprintf(f[nf++], sizeof f[0], "probe %s", who);
    } else {
        // Name and address together while they fit on a line; the address folds first.
        std::snprintf(f[nf], sizeof f[0], "probe %s %s", name, who);
        if (pv_cols(f[nf]) > o.width) {
            std::snprintf(f[nf], sizeof f[0], "probe %s", name);
            std::snprintf(f[++nf], sizeof f[0], "%s", who);
        }
        nf++;
    }
    // p.last is read only once a good report has been taken.
    if (!p.seq.have_last) {
        std::snprintf(f[nf++], sizeof f[0], "no good report yet");
    } else {
        const rp_report &r = p.last;
        std::snprintf(f[nf++], sizeof f[0], "net %u.%u.%u.%u", r.localnet[0], r.localnet[1], r.localnet[2],
                      r.localnet[3]);
        if (p.seq.interval > 0)
            std::snprintf(f[nf++], sizeof f[0], "interval %.2f s", p.seq.interval);
        else
            std::snprintf(f[nf++], sizeof f[0], "interval ?");
        if (p.seq.have_delta) {
            std::snprintf(f[nf++], sizeof f[0], "rx %u (+%u)", r.recv_pkts, p.seq.recv_delta);
            std::snprintf(f[nf++], sizeof f[0], "drop %u (+%u)", r.drop_pkts, p.seq.drop_delta);
        } else {
            std::snprintf(f[nf++], sizeof f[0], "rx %u", r.recv_pkts);
            std::snprintf(f[nf++], sizeof f[0], "drop %u", r.drop_pkts);
        }
        std::snprintf(f[nf++], sizeof f[0], "seq %u", r.seq_no);
        std::snprintf(f[nf++], sizeof f[0], "lost %llu", static_cast<unsigned long long>(p.seq.lost));
        std::snprintf(f[nf++], sizeof f[0], "restarts %llu", static_cast<unsigned long long>(p.seq.restarts));
    }
    pv_bad_text(p.badc, f[nf++], sizeof f[0]);
    // A signature read without -keys was not checked, and says so.
    if (p.seq.have_last && p.last.auth != RP_AUTH_NONE)
        std::snprintf(f[nf++], sizeof f[0], "%s %s%s", p.last.auth == RP_AUTH_SEALED ? "sealed" : "signed",
                      p.last.key, p.last.verified ? "" : " (not checked)");
    if (p.seq.late + p.seq.duplicates > 0) {
        std::snprintf(f[nf++], sizeof f[0], "late %llu", static_cast<unsigned long long>(p.seq.late));
        std::snprintf(f[nf++], sizeof f[0], "dup %llu", static_cast<unsigned long long>(p.seq.duplicates));
    }
    const char *fields[14];
    for (int i = 0; i < nf; i++)
        fields[i] = f[i];
    // Each line is as large as a row's text, so the memcpy below can copy the whole array.
    static char lines[HEADER_LINES][sizeof(pv_row{}.text)];
    const int nl = pv_fold(fields, nf, o.width, SEP, SEP, lines[0], sizeof lines[0], HEADER_LINES);
    for (int i = 0; i < nl; i++) {
        pv_row *h = next_row(rows, max, n, PV_ROW_PROBE);
        if (h == nullptr)
            break;
        std::memcpy(h->text, lines[i], sizeof h->text);
    }
    return nl;
}

} // namespace

// Builds the text piece by piece, with n as the length so far. sep also records whether a reason
// was written: it is " (" before the first and ", " after it.
void pv_bad_text(const rp_bad_counts &c, char *buf, std::size_t bufsize)
{
    int n = std::snprintf(buf, bufsize, "bad %llu", static_cast<unsigned long long>(c.bad));
    // The refusals of the keys, by reason: a replay and a forgery call for different answers.
    const char *sep = " (";
    for (int v = RP_OK; v < RP_NVERDICTS; v++) {
        const auto verdict = static_cast<rp_verdict>(v);
        // snprintf returns the length it wanted, so n can reach bufsize or more after a cut; going
        // on would make the remaining size wrap around.
        if (!rp_verdict_is_trust(verdict) || c.by[v] == 0 || n < 0 || static_cast<std::size_t>(n) >= bufsize)
            continue;
        n += std::snprintf(buf + n, bufsize - static_cast<std::size_t>(n), "%s%s %llu", sep, rp_verdict_name(verdict),
                           static_cast<unsigned long long>(c.by[v]));
        sep = ", ";
    }
    // Closes the bracket only if one was opened: "bad 5" stays as it is, while "bad 5 (replay 3"
    // gets its ")".
    if (sep[0] == ',' && n >= 0 && static_cast<std::size_t>(n) < bufsize)
        std::snprintf(buf + n, bufsize - static_cast<std::size_t>(n), ")");
}

void pv_sanitize(char *s)
{
    for (; *s != '\0'; s++) {
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c >= 0x7f)
            *s = '?';
    }
}

void pv_entry_label(const rp_record &rec, bool resolve, char *buf, std::size_t bufsize)
{
    char key[64];
    char name[RP_NAME_MAX];
    rp_render_key(rec, key, sizeof key);
    name[0] = '\0';
    if (rp_is_host(rec.type)) {
        // Without resolve no lookup is made; when a lookup yields nothing the address stands in
        // for the name.
        if (resolve && rp_resolve_host(rec, name, sizeof name))
            std::snprintf(buf, bufsize, "%s", name);
        else
            std::snprintf(buf, bufsize, "%s", key);
    } else {
        rp_render_name(rec, name, sizeof name);
        if (name[0] != '\0')
            std::snprintf(buf, bufsize, "%s %s", key, name);
        else
            std::snprintf(buf, bufsize, "%s", key);
    }
    // Done last, so that it covers keys and names from every branch above.
    pv_sanitize(buf);
}

// The header and the bad datagram remark come before the check for a report, so a probe that has
// sent only bad datagrams still shows why.
int pv_view_probe(const pv_probe &p, const pv_view_opts &o, pv_row *rows, int max)
{
    int n = 0;
    header(p, o, rows, max, &n);
    if (p.badc.bad > 0) {
        pv_row *b = next_row(rows, max, &n, PV_ROW_NOTE);
        if (b != nullptr) {
            std::snprintf(b->text, sizeof b->text, "  newest bad datagram: %s", p.badc.last);
            // Must come before the shortening, since the ellipsis may be UTF-8 and would be turned
            // into question marks.
            pv_sanitize(b->text);
            pv_ellipsize(b->text, sizeof b->text, o.width, o.utf8);
        }
    }
    if (!p.seq.have_last)
        return n;
    static labels lb;
    make_labels(p, o, &lb);
    // One layout serves both tables, from the widest label of either, so their columns line up.
    const layout l = make_layout(o.width, pv_history_len(p), lb.widest);
    // Protocol records come first in rec and hosts start at index nproto, an order that
    // rp_check_plain enforces.
    table(p, o, l, &lb, 0, p.last.nproto, "PROTOCOL", rows, max, &n);
    table(p, o, l, &lb, p.last.nproto, p.last.nhost, "HOST", rows, max, &n);
    return n;
}
