// Moving around the screen: the views, the keys, the chosen probe and scrolling, and the text of a whole screen.
#include "pv_ui.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pv_fit.h"
#include "pv_names.h"

namespace {

// Turns keys into view state, and view state into the text of a whole screen. pv_ui_init comes
// first; pv_ui_key then changes the mode, cursor, sort or scroll and says whether to redraw, and
// pv_ui_build lays out rows, title and status line. The two feed each other through pv_ui: the
// build stores the page sizes that the next paging key uses, and pulls back scroll positions that
// keys left out of range. Scratch lists and rows are static, so calls must not overlap.
constexpr int ALL_ROWS = 4096;  // rows of every probe together

// Scratch for one view at a time: view_all, the single probe and the fleet list all write here,
// and copy_rows then takes the visible part.
pv_row all_rows[ALL_ROWS];

int probes_by_address(pv_probe **list)
{
    return pv_probe_list(list, PV_MAX_PROBES);
}

int probes_by_sort(pv_probe **list, pv_sort s)
{
    const int n = probes_by_address(list);
    pv_fleet_sort(list, n, s);
    return n;
}

// Looks up by address and port because a record in pv_probes can be recycled for another sender,
// which a kept pointer would not show. -1 means that nothing is chosen or that the chosen probe is
// gone.
int index_of(const pv_ui &ui, pv_probe *const *list, int n)
{
    if (!ui.have_cur)
        return -1;
    for (int i = 0; i < n; i++)
        if (list[i]->addr == ui.cur_addr && list[i]->port == ui.cur_port)
            return i;
    return -1;
}

void choose(pv_ui &ui, const pv_probe *p)
{
    ui.have_cur = true;
    ui.cur_addr = p->addr;
    ui.cur_port = p->port;
}

// Tab and Shift-Tab: the next or previous probe by address, shown alone.
void step(pv_ui &ui, int d)
{
    static pv_probe *list[PV_MAX_PROBES];
    const int n = probes_by_address(list);
    ui.chosen = true;
    ui.mode = PV_MODE_PROBE;
    ui.scroll = 0;
    if (n == 0)
        return;
    int i = index_of(ui, list, n);
    if (i < 0)
        i = 0;
    // In C++ the result of % takes the sign of the left operand, hence the added n: from index 0
    // of 5, a step of -1 gives -1, then 4, the last probe.
    choose(ui, list[((i + d) % n + n) % n]);
}

void move_cursor(pv_ui &ui, int key)
{
    static pv_probe *list[PV_MAX_PROBES];
    const int n = probes_by_sort(list, ui.sort);
    if (n == 0)
        return;
    int i = std::max(index_of(ui, list, n), 0);
    // One less than the lines shown at the last build, so paging leaves the old cursor line in
    // view: with 10 lines it moves 9.
    const int page = std::max(ui.fleet_lines - 1, 1);
    switch (key) {
    case PV_KEY_UP:
        i--;
        break;
    case PV_KEY_DOWN:
        i++;
        break;
    case PV_KEY_PGUP:
        i -= page;
        break;
    case PV_KEY_PGDN:
        i += page;
        break;
    case PV_KEY_HOME:
        i = 0;
        break;
    default:
        i = n - 1;
        break;
    }
    // The cursor is stored as a probe, not as an index, so it follows that probe when the sort
    // changes the order.
    choose(ui, list[std::clamp(i, 0, n - 1)]);
}

void scroll(pv_ui &ui, int key)
{
    const int page = std::max(ui.page, 1);
    switch (key) {
    case PV_KEY_UP:
        ui.scroll = std::max(ui.scroll - 1, 0);
        break;
    case PV_KEY_DOWN:
        ui.scroll++;
        break;
    case PV_KEY_PGUP:
        ui.scroll = std::max(ui.scroll - page, 0);
        break;
    case PV_KEY_PGDN:
        ui.scroll += page;
        break;
    case PV_KEY_HOME:
        ui.scroll = 0;
        break;
    default:
        // Half of INT_MAX, so that Down or PgDn pressed before the next build can still add to it
        // without overflow.
        ui.scroll = INT_MAX / 2;  // the build takes it back to the last page
        break;
    }
}

// Enter in the fleet list: the probe under the cursor alone.
bool open_cursor(pv_ui &ui)
{
    static pv_probe *list[PV_MAX_PROBES];
    const int n = probes_by_sort(list, ui.sort);
    if (ui.mode != PV_MODE_FLEET || n == 0)
        return false;
    // The cursor stands on the first line until it is moved.
    if (index_of(ui, list, n) < 0)
        choose(ui, list[0]);
    ui.mode = PV_MODE_PROBE;
    ui.chosen = true;
    ui.scroll = 0;
    return true;
}

// back holds the view to return to, and scroll is left alone, so a second f keeps the place there.
// Setting chosen stops pv_ui_build from picking the view itself.
void fleet_toggle(pv_ui &ui)
{
    if (ui.mode == PV_MODE_FLEET) {
        ui.mode = ui.back;
    } else {
        ui.back = ui.mode;
        ui.mode = PV_MODE_FLEET;
    }
    ui.chosen = true;
}

int view_all(const pv_view_opts &o, pv_probe *const *list, int n)
{
    int rows = 0;
    for (int i = 0; i < n && rows < ALL_ROWS; i++) {
        if (i > 0)
            all_rows[rows++] = pv_row{PV_ROW_BLANK, ""};
        rows += pv_view_probe(*list[i], o, all_rows + rows, ALL_ROWS - rows);
    }
    return rows;
}

void put_title(pv_line &l, const char *field)
{
    pv_line_put(l, "  ", field);
}

void title(const pv_ui &ui, const pv_view_opts &o, const pv_title_info &t, pv_probe *const *list, int n, int cur,
           int silent, char *buf, std::size_t size)
{
    pv_line l{};
    pv_line_init(l, buf, size, o.width);
    put_title(l, "probeview");
    put_title(l, t.where);
    char f[128];
    if (ui.mode == PV_MODE_PROBE && cur >= 0) {
        char who[RP_SENDER_NAME_LEN];
        pv_probe_name(*list[cur], who, sizeof who);
        // A name says which probe as well as its address does, in fewer columns.
        const char *name = pv_names_of(list[cur]->addr, list[cur]->port);
        std::snprintf(f, sizeof f, "probe %d of %d: %s", cur + 1, n, name != nullptr ? name : who);
    } else if (ui.mode == PV_MODE_FLEET) {
        if (silent > 0)
            std::snprintf(f, sizeof f, "fleet of %d by %s, %d silent", n, pv_sort_name(ui.sort), silent);
        else
            std::snprintf(f, sizeof f, "fleet of %d by %s", n, pv_sort_name(ui.sort));
    } else {
        std::snprintf(f, sizeof f, "probes %d", n);
    }
    put_title(l, f);
    std::snprintf(f, sizeof f, "reports %llu", static_cast<unsigned long long>(t.reports));
    put_title(l, f);
    // Nought socket drops is worth the room only on a wide terminal.
    std::snprintf(f, sizeof f, "socket drops %u", t.socket_drops);
    if (t.socket_drops > 0)
        put_title(l, f);
    if (t.foreign > 0) {
        // A buffer of its own, because f must keep the socket drops text for the end of the title.
        char g[64];
        std::snprintf(g, sizeof g, "not from -from %llu", static_cast<unsigned long long>(t.foreign));
        put_title(l, g);
    }
    if (t.refused > 0) {
        char g[64];
        std::snprintf(g, sizeof g, "refused %llu", static_cast<unsigned long long>(t.refused));
        put_title(l, g);
    }
    put_title(l, "? keys");
    if (t.socket_drops == 0)
        put_title(l, f);
}

void help(const pv_view_opts &o, char *buf, std::size_t size)
{
    const char *const keys[] = {
        "Tab/S-Tab n/p probe",
        o.utf8 ? "\u2191\u2193 PgUp/Dn Home/End" : "Up/Dn PgUp/Dn Home/End",
        "f fleet",
        "Enter open",
        "s sort",
        "q quit",
    };
    pv_line l{};
    pv_line_init(l, buf, size, o.width);
    for (const char *k : keys)
        pv_line_put(l, "  ", k);
}

// The message on the left, where the view stands on the right when there is room.
void status(const pv_ui &ui, const pv_view_opts &o, const pv_title_info &t, const char *where, char *buf,
            std::size_t size)
{
    if (ui.help) {
        help(o, buf, size);
        return;
    }
    std::snprintf(buf, size, "%s", t.message);
    pv_ellipsize(buf, size, o.width, o.utf8);
    if (where[0] == '\0')
        return;
    // Counted in columns, while len below is in bytes, since the two differ for UTF-8 text. With a
    // width of 80, a message of 30 and a where of 20, the gap is 30 and where ends at the right
    // edge. Next to a message it needs at least 2 blanks, else it is left out.
    const int gap = o.width - pv_cols(buf) - pv_cols(where);
    if (gap < (buf[0] != '\0' ? 2 : 0))
        return;
    const std::size_t len = std::strlen(buf);
    std::snprintf(buf + len, size - len, "%*s%s", gap, "", where);
}

void copy_rows(pv_screen_text *out, const pv_row *rows, int n)
{
    n = std::min(n, PV_SCREEN_ROWS - out->nrows);
    for (int i = 0; i < n; i++)
        out->rows[out->nrows++] = rows[i];
}

} // namespace

void pv_ui_init(pv_ui &ui)
{
    ui = pv_ui{};
    ui.mode = PV_MODE_ALL;
    ui.back = PV_MODE_ALL;
    ui.sort = PV_SORT_ADDRESS;
    ui.page = 1;
    ui.fleet_lines = 1;
}

bool pv_ui_key(pv_ui &ui, int key)
{
    if (key == '?') {
        ui.help = !ui.help;
        return true;
    }
    const bool had_help = ui.help;
    ui.help = false;
    switch (key) {
    case 'q':
    case 'Q':
        ui.quit = true;
        return true;
    case PV_KEY_RESIZE:
        return true;
    case '\t':
    case 'n':
        step(ui, 1);
        return true;
    case PV_KEY_BTAB:
    case 'p':
        step(ui, -1);
        return true;
    case 'f':
        fleet_toggle(ui);
        return true;
    case 's':
        ui.sort = static_cast<pv_sort>((ui.sort + 1) % PV_NSORTS);
        return true;
    case PV_KEY_ENTER:
        // open_cursor has to come first: with had_help on the left, || would skip the call and
        // Enter would only close the help.
        return open_cursor(ui) || had_help;
    case PV_KEY_UP:
    case PV_KEY_DOWN:
    case PV_KEY_PGUP:
    case PV_KEY_PGDN:
    case PV_KEY_HOME:
    case PV_KEY_END:
        ui.chosen = true;
        if (ui.mode == PV_MODE_FLEET)
            move_cursor(ui, key);
        else
            scroll(ui, key);
        return true;
    default:
        // A key without a meaning needs a redraw only if it closed the help.
        return had_help;
    }
}

void pv_ui_build(pv_ui &ui, const pv_view_opts &o, int height, double now, const pv_title_info &t,
                 pv_screen_text *out)
{
    static pv_probe *byaddr[PV_MAX_PROBES];
    static pv_probe *sorted[PV_MAX_PROBES];
    const int n = probes_by_address(byaddr);
    // Title and status take a line each: a height of 24 leaves 22, and a height of 1 gives 0
    // rather than -1.
    const int page = std::clamp(height - 2, 0, PV_SCREEN_ROWS);
    ui.page = page;
    out->nrows = 0;
    out->first = 0;
    out->total = 0;

    int silent = 0;
    for (int i = 0; i < n; i++)
        silent += pv_probe_silent(*byaddr[i], now) ? 1 : 0;

    int nall = -1;
    // Until a key sets chosen, the view is picked again at each build, so probes that turn up
    // later can change it from all probes to the fleet list.
    if (!ui.chosen) {
        nall = view_all(o, byaddr, n);
        // A single probe scrolls; several that do not fit start as a list.
        const bool fits = nall <= page || n <= 1;
        ui.mode = fits ? PV_MODE_ALL : PV_MODE_FLEET;
        ui.back = fits ? PV_MODE_ALL : PV_MODE_PROBE;
    }
    int cur = index_of(ui, byaddr, n);
    char where[64] = "";
    if (n == 0) {
        out->rows[out->nrows++] = pv_row{PV_ROW_NOTE, "waiting for reports ..."};
        out->total = 1;
    } else if (ui.mode == PV_MODE_FLEET) {
        // Sorted as a copy, because cur is an index into byaddr and title reads it there.
        std::copy(byaddr, byaddr + n, sorted);
        pv_fleet_sort(sorted, n, ui.sort);
        int c = index_of(ui, sorted, n);
        if (c < 0)
            c = 0;
        int per = 1;
        const int total = pv_fleet_rows(sorted, n, c, o, now, all_rows, ALL_ROWS, &per);
        // The heading stays; the probes below it follow the cursor.
        const int lines = std::max((page - 1) / per, 1);
        ui.fleet_lines = lines;
        if (c < ui.fleet_top)
            ui.fleet_top = c;
        // With 10 lines and the top at 0, a cursor at 12 moves the top to 3, so probes 3 to 12
        // show.
        if (c >= ui.fleet_top + lines)
            ui.fleet_top = c - lines + 1;
        // Fewer probes or a taller terminal can leave the top too far down: 15 probes on 10 lines
        // allow 5 at most.
        ui.fleet_top = std::clamp(ui.fleet_top, 0, std::max(n - lines, 0));
        copy_rows(out, all_rows, std::min(total, 1));
        // Row 0 is the heading, so a top of 3 with 2 rows a probe starts at row 7.
        const int from = 1 + ui.fleet_top * per;
        copy_rows(out, all_rows + from, std::clamp(total - from, 0, lines * per));
        // Here first and total count probes; in the other views they count rows.
        out->first = ui.fleet_top;
        out->total = n;
        if (n > lines)
            std::snprintf(where, sizeof where, "probes %d-%d of %d", ui.fleet_top + 1,
                          std::min(ui.fleet_top + lines, n), n);
    } else {
        int total = 0;
        if (ui.mode == PV_MODE_PROBE) {
            if (cur < 0) {
                // The chosen probe is gone (recycled for a new one): the first takes its place.
                cur = 0;
                choose(ui, byaddr[0]);
            }
            total = pv_view_probe(*byaddr[cur], o, all_rows, ALL_ROWS);
        } else {
            // When nall is not -1, all_rows still holds the rows built above, so they are not
            // built twice.
            total = nall >= 0 ? nall : view_all(o, byaddr, n);
        }
        // Stored back in ui, so that keys go on from what is shown: 100 rows with a page of 22
        // stop at 78 after End, and the next Up goes to 77.
        ui.scroll = std::clamp(ui.scroll, 0, std::max(total - page, 0));
        copy_rows(out, all_rows + ui.scroll, std::min(total - ui.scroll, page));
        out->first = ui.scroll;
        out->total = total;
        if (total > page)
            std::snprintf(where, sizeof where, "rows %d-%d of %d", ui.scroll + 1, std::min(ui.scroll + page, total),
                          total);
    }
    title(ui, o, t, byaddr, n, cur, silent, out->title, sizeof out->title);
    status(ui, o, t, where, out->status, sizeof out->status);
}
