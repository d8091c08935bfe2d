// The terminal: full-screen drawing and keys through ncurses.
#include "pv_screen.h"

#include <curses.h>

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
    case PV_ROW_SILENT:
        return A_DIM;
    case PV_ROW_SELECTED:
        return A_REVERSE;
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
    switch (const int c = getch()) {
    case ERR:
        return -1;
    case KEY_RESIZE:
        return PV_KEY_RESIZE;
    case KEY_UP:
        return PV_KEY_UP;
    case KEY_DOWN:
        return PV_KEY_DOWN;
    case KEY_PPAGE:
        return PV_KEY_PGUP;
    case KEY_NPAGE:
        return PV_KEY_PGDN;
    // Terminals differ in what they call the keys above the arrows.
    case KEY_HOME:
    case KEY_FIND:
    case KEY_A1:
        return PV_KEY_HOME;
    case KEY_END:
    case KEY_SELECT:
    case KEY_C1:
        return PV_KEY_END;
    case KEY_BTAB:
        return PV_KEY_BTAB;
    case KEY_ENTER:
    case '\r':
    case '\n':
        return PV_KEY_ENTER;
    default:
        return c;
    }
}

int pv_screen_cols()
{
    return COLS;
}

int pv_screen_lines()
{
    return LINES;
}

void pv_screen_draw(const pv_screen_text &s)
{
    erase();
    attrset(A_REVERSE);
    mvhline(0, 0, ' ', COLS);
    mvaddstr(0, 0, s.title);
    attrset(A_NORMAL);
    // The last line belongs to the status; the body was cut to the lines between.
    const int last = LINES - 1;
    int y = 1;
    for (int i = 0; i < s.nrows && y < last; i++, y++) {
        attrset(attr_of(s.rows[i].kind));
        mvaddstr(y, 0, s.rows[i].text);
        attrset(A_NORMAL);
    }
    if (s.status[0] != '\0' && last > 0) {
        attrset(A_BOLD);
        mvaddstr(last, 0, s.status);
        attrset(A_NORMAL);
    }
    refresh();
}
