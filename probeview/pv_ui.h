// Moving around the screen: the views, the keys, the chosen probe and scrolling, and the text of a whole screen.
#pragma once

#include <cstdint>

#include "pv_fleet.h"
#include "pv_view.h"

// Keys as the screen hands them over; printable keys ('\t', 'n', 'p', 'f',
// 's', '?', 'q') come as themselves.
enum pv_key : int {
    PV_KEY_RESIZE = 0x10000,  // the terminal changed size
    PV_KEY_UP,
    PV_KEY_DOWN,
    PV_KEY_PGUP,
    PV_KEY_PGDN,
    PV_KEY_HOME,
    PV_KEY_END,
    PV_KEY_BTAB,              // Shift-Tab
    PV_KEY_ENTER,
};

enum pv_mode : int {
    PV_MODE_ALL,    // every probe, one below the other
    PV_MODE_PROBE,  // the chosen probe alone
    PV_MODE_FLEET,  // one line per probe
};

constexpr int PV_SCREEN_ROWS = 512;  // body rows a screen can show

struct pv_ui {
    pv_mode mode;            // the view shown
    bool chosen;             // a key chose the view; until then the start view follows the probes
    pv_mode back;            // the view that f returns to from the fleet list
    bool have_cur;           // a probe has been chosen
    rp_ip cur_addr;          // the chosen probe, which is also the fleet list's cursor
    std::uint16_t cur_port;
    int scroll;              // first row shown of the probe views
    int fleet_top;           // first probe shown of the fleet list
    int fleet_lines;         // probes the fleet list showed at the last build
    pv_sort sort;
    bool help;               // the keys are shown on the status line
    bool quit;
    int page;                // body rows at the last build, for the paging keys
};

void pv_ui_init(pv_ui &ui);

// Applies a key. Returns true when the screen is to be drawn again.
bool pv_ui_key(pv_ui &ui, int key);

// What the title says besides the view.
struct pv_title_info {
    const char *where;           // "port 7288", "group 224.8.8.0 port 7288"
    std::uint64_t reports;       // good reports taken
    std::uint32_t socket_drops;  // datagrams the receive socket dropped
    std::uint64_t foreign;       // datagrams from outside the -from networks
    const char *message;         // the newest problem, or ""
    std::uint64_t refused;       // datagrams refused for their signature or as replays
};

struct pv_screen_text {
    char title[1024];
    char status[1024];
    int nrows;
    pv_row rows[PV_SCREEN_ROWS];  // the body as shown, from the line below the title
    int first;                    // which row of the whole view is the first shown, from 0
    int total;                    // rows of the whole view
};

// The screen at o.width × height, title and status line included. Until a
// key has chosen the view, every probe is shown while all of them fit (or
// there is only one), the fleet list once they do not; f then leaves the
// list for the probe under its cursor.
void pv_ui_build(pv_ui &ui, const pv_view_opts &o, int height, double now, const pv_title_info &t,
                 pv_screen_text *out);
