// The terminal: full-screen drawing and keys through ncurses.
#pragma once

#include "pv_view.h"

// Takes over the terminal; false when it cannot be set up.
bool pv_screen_open();
// Gives the terminal back as it was.
void pv_screen_close();
constexpr int PV_KEY_RESIZE = 0x10000;  // the terminal changed size

// A waiting key (PV_KEY_RESIZE for a new size), or -1 when none; never waits.
int pv_screen_key();
int pv_screen_cols();
// Title on top, the rows below, the status line at the bottom.
void pv_screen_draw(const char *title, const pv_row *rows, int n, const char *status);
