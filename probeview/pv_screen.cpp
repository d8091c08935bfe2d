// The terminal: full-screen drawing and keys through ncurses.
#include "pv_screen.h"

#include <curses.h>

#include <cstdio>

namespace {

bool open_now;

attr_t attr_of(pv_row_kind k)
{
    switch (k) {
    case PV_ROW_PROBE:
        return A_BOLD;
    case PV_ROW_HEAD:
        return A_UNDERLINE;
    case PV_ROW_NOTE:
        return A_DIM;
    case PV_ROW_ENTRY:
    case PV_ROW_BLANK:
        break;
    }
    return A_NORMAL;
}

} // namespace

bool pv_screen_open()
{
    // Unlike initscr, newterm returns on an unknown terminal type instead of
    // ending the process, so the caller can say what went wrong.
    if (newterm(nullptr, stdout, stdin) == nullptr)
        return false;
    open_now = true;
    cbreak();
    noecho();
    nonl();
    nodelay(stdscr, TRUE);
    keypad(stdscr, TRUE);
    curs_set(0);
    return true;
}

void pv_screen_close()
{
    if (!open_now)
        return;
    open_now = false;
    curs_set(1);
    endwin();
}

int pv_screen_key()
{
    const int c = getch();
    if (c == KEY_RESIZE)
        return PV_KEY_RESIZE;
    return c == ERR ? -1 : c;
}

int pv_screen_cols()
{
    return COLS;
}

void pv_screen_draw(const char *title, const pv_row *rows, int n, const char *status)
{
    erase();
    attrset(A_REVERSE);
    mvhline(0, 0, ' ', COLS);
    mvaddnstr(0, 0, title, COLS);
    attrset(A_NORMAL);
    // The last line belongs to the status; rows that do not fit are left out.
    const int last = LINES - 1;
    int y = 1;
    for (int i = 0; i < n && y < last; i++, y++) {
        attrset(attr_of(rows[i].kind));
        mvaddstr(y, 0, rows[i].text);
        attrset(A_NORMAL);
    }
    if (status != nullptr && status[0] != '\0' && last > 0) {
        attrset(A_BOLD);
        mvaddnstr(last, 0, status, COLS);
        attrset(A_NORMAL);
    }
    refresh();
}
