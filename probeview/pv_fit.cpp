// Fitting text to the terminal: display columns, ellipses, and lines of whole fields that fold.
#include "pv_fit.h"

#include <cstdio>
#include <cstring>

namespace {

// Measures UTF-8 text in display columns, where continuation bytes add nothing, and builds rows
// from those measures. pv_cols underlies the shortening, padding and line building. pv_line_put
// adds whole fields while both column width and byte size hold out, and pv_fold chains such lines
// through an array of fixed-size slots. A pv_line must go through pv_line_init before its first
// put, because put reads the buffer and the count.
bool continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

} // namespace

int pv_cols(const char *s)
{
    int cols = 0;
    for (; *s != '\0'; s++)
        cols += continuation(*s) ? 0 : 1;
    return cols;
}

void pv_cut(char *s, int width)
{
    if (width < 0)
        width = 0;
    int cols = 0;
    for (char *c = s; *c != '\0'; c++) {
        if (continuation(*c))
            continue;
        // Tested only at the first byte of a character, so a sequence is never split: with width
        // 1, "éa" keeps both bytes of "é" and ends at "a".
        if (cols == width) {
            *c = '\0';
            return;
        }
        cols++;
    }
}

void pv_ellipsize(char *s, std::size_t size, int width, bool utf8)
{
    if (pv_cols(s) <= width)
        return;
    if (width <= 0) {
        s[0] = '\0';
        return;
    }
    pv_cut(s, width - 1);
    const char *mark = utf8 ? "\u2026" : "~";
    const std::size_t len = std::strlen(s);
    const std::size_t ml = std::strlen(mark);
    // Losing columns can still add bytes: "abc" at width 2 becomes "a" plus a three-byte mark, 5
    // bytes with the NUL. Without that room the text stays cut and unmarked.
    if (len + ml < size)
        std::memcpy(s + len, mark, ml + 1);
}

void pv_pad(char *buf, std::size_t size, const char *s, int width, bool right)
{
    // Counted in columns because printf's own width for %s counts bytes and would pad "é" one
    // blank short.
    const int fill = width - pv_cols(s);
    if (fill <= 0)
        std::snprintf(buf, size, "%s", s);
    else if (right)
        std::snprintf(buf, size, "%*s%s", fill, "", s);
    else
        std::snprintf(buf, size, "%s%*s", s, fill, "");
}

void pv_rtrim(char *s)
{
    std::size_t len = std::strlen(s);
    while (len > 0 && s[len - 1] == ' ')
        s[--len] = '\0';
}

void pv_line_init(pv_line &l, char *buf, std::size_t size, int width)
{
    l.buf = buf;
    l.size = size;
    l.width = width;
    l.cols = 0;
    if (size > 0)
        buf[0] = '\0';
}

bool pv_line_put(pv_line &l, const char *sep, const char *field)
{
    const bool first = l.cols == 0 && l.buf[0] == '\0';
    const int add = (first ? 0 : pv_cols(sep)) + pv_cols(field);
    const std::size_t len = std::strlen(l.buf);
    const std::size_t bytes = (first ? 0 : std::strlen(sep)) + std::strlen(field);
    // Both limits are checked before anything is copied, so a refused field leaves the line
    // untouched. The >= keeps a byte for the NUL.
    if (l.cols + add > l.width || len + bytes >= l.size)
        return false;
    if (!first)
        std::memcpy(l.buf + len, sep, std::strlen(sep));
    std::memcpy(l.buf + len + bytes - std::strlen(field), field, std::strlen(field) + 1);
    l.cols += add;
    return true;
}

int pv_fold(const char *const *fields, int n, int width, const char *sep, const char *indent, char *lines,
            std::size_t linesize, int maxlines)
{
    if (maxlines <= 0 || n <= 0)
        return 0;
    int used = 1;
    pv_line l{};
    pv_line_init(l, lines, linesize, width);
    // With width 8, a one-blank separator and a two-blank indent, "aaa", "bbb", "ccc" give "aaa
    // bbb" (7 columns), then "  ccc".
    for (int i = 0; i < n; i++) {
        if (pv_line_put(l, sep, fields[i]))
            continue;
        const bool empty_line = l.buf[0] == '\0' || std::strcmp(l.buf, indent) == 0;
        if (!empty_line) {
            if (used == maxlines)
                return used;
            // used is still the index of the next free slot here, so lines must hold maxlines *
            // linesize bytes.
            pv_line_init(l, lines + static_cast<std::size_t>(used) * linesize, linesize, width);
            used++;
            pv_line_put(l, "", indent);
            // The indent counts as the line's start, so the field follows it without a separator.
            if (pv_line_put(l, "", fields[i]))
                continue;
        }
        // Wider than a line on its own: as much of it as there is room for.
        const std::size_t len = std::strlen(l.buf);
        std::size_t fl = std::strlen(fields[i]);
        if (fl > linesize - len - 1)
            fl = linesize - len - 1;
        std::memcpy(l.buf + len, fields[i], fl);
        l.buf[len + fl] = '\0';
        pv_cut(l.buf, width);
        // The copy above bypassed pv_line_put, so the count is taken afresh for the next field's
        // test.
        l.cols = pv_cols(l.buf);
    }
    return used;
}
