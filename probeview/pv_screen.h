// The terminal: full-screen drawing and keys through ncurses.
#pragma once

#include "pv_ui.h"

// Takes over the terminal; false when it cannot be set up.
bool pv_screen_open();
// Gives the terminal back as it was.
void pv_screen_close();

// A waiting key as a pv_key or a character, or -1 when none; never waits.
int pv_screen_key();
int pv_screen_cols();
int pv_screen_lines();
// Title on top, the body below, the status line at the bottom.
void pv_screen_draw(const pv_screen_text &s);
