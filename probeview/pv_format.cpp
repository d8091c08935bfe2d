// Text forms of figures: bit rates, byte counts, share bars and sparklines.
#include "pv_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Three significant digits from 1 k up; whole numbers below.
void scaled(double v, const char *unit, char *buf, std::size_t bufsize)
{
    static constexpr const char *PREFIX[] = {"", "k", "M", "G", "T", "P"};
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(v >= 0) || std::isinf(v))
        v = 0;
    std::size_t p = 0;
    // Round first, so 999.96 k reads 1.00 M rather than 1000 k.
    while (p + 1 < sizeof PREFIX / sizeof PREFIX[0] && v >= 999.5) {
        v /= 1000;
        p++;
    }
    // The limits sit where rounding would add a digit: 9.996 with two decimals would read 10.00,
    // so it goes to the one-decimal form as 10.0. For example, 12345 is divided once to 12.345 and
    // reads "12.3 k" before the unit.
    if (p == 0)
        std::snprintf(buf, bufsize, "%.0f %s", v, unit);
    else if (v >= 99.95)
        std::snprintf(buf, bufsize, "%.0f %s%s", v, PREFIX[p], unit);
    else if (v >= 9.995)
        std::snprintf(buf, bufsize, "%.1f %s%s", v, PREFIX[p], unit);
    else
        std::snprintf(buf, bufsize, "%.2f %s%s", v, PREFIX[p], unit);
}

constexpr const char *SPARK_UTF8[] = {" ", "\u2581", "\u2582", "\u2583", "\u2584",
                                      "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr const char SPARK_ASCII[] = " _.-:=+*#";
// Both tables hold this many glyphs plus the blank at index 0, and pv_format_spark uses one level
// to index either, so the three must change together.
constexpr int SPARK_LEVELS = 8; // levels above blank

} // namespace

void pv_format_rate(double bits_per_s, char *buf, std::size_t bufsize)
{
    scaled(bits_per_s, "b/s", buf, bufsize);
}

void pv_format_bytes(std::uint64_t bytes, char *buf, std::size_t bufsize)
{
    scaled(static_cast<double>(bytes), "B", buf, bufsize);
}

void pv_format_count(std::uint64_t v, char *buf, std::size_t bufsize)
{
    if (v < 10000) {
        std::snprintf(buf, bufsize, "%llu", static_cast<unsigned long long>(v));
        return;
    }
    static constexpr const char *PREFIX = "kMGTPE";
    double d = static_cast<double>(v);
    // Starts before the first prefix, so one division lands on 'k'. Values here are at least
    // 10000, so the loop runs at least once and p is never -1 when it is used as an index. The cap
    // of 5 stops at 'E', enough for the largest 64-bit count, about 18.4E.
    int p = -1;
    // Round first, so 999.96 k reads 1.00M rather than 1000k.
    while (d >= 999.5 && p < 5) {
        d /= 1000;
        p++;
    }
    if (d >= 99.95)
        std::snprintf(buf, bufsize, "%.0f%c", d, PREFIX[p]);
    else if (d >= 9.995)
        std::snprintf(buf, bufsize, "%.1f%c", d, PREFIX[p]);
    else
        std::snprintf(buf, bufsize, "%.2f%c", d, PREFIX[p]);
}

void pv_format_bar(double share, int width, char *buf, std::size_t bufsize)
{
    if (bufsize == 0)
        return;
    // Catches NaN as well as negatives, which keeps lround below on a defined value.
    if (!(share >= 0))
        share = 0;
    if (share > 1)
        share = 1;
    if (width < 0)
        width = 0;
    // Narrowed so that the NUL written at buf[width] stays inside the buffer.
    if (static_cast<std::size_t>(width) >= bufsize)
        width = static_cast<int>(bufsize - 1);
    // Any non-zero share gets at least one cell, so a small entry stays visible.
    int fill = static_cast<int>(std::lround(share * width));
    if (fill == 0 && share > 0 && width > 0)
        fill = 1;
    for (int i = 0; i < width; i++)
        buf[i] = i < fill ? '#' : ' ';
    buf[width] = '\0';
}

int pv_format_spark(const std::uint32_t *vals, int n, int width, bool utf8, char *buf, std::size_t bufsize)
{
    if (bufsize == 0)
        return 0;
    buf[0] = '\0';
    if (n <= 0 || width <= 0)
        return 0;
    // Never more cells than samples, so each cell's group below holds at least one sample.
    const int cells = n < width ? n : width;
    std::uint32_t top = 0;
    for (int i = 0; i < n; i++)
        if (vals[i] > top)
            top = vals[i];
    std::size_t len = 0;
    int written = 0;
    for (int c = 0; c < cells; c++) {
        // Cell c covers samples [c*n/cells, (c+1)*n/cells).
        const int from = static_cast<int>(static_cast<long long>(c) * n / cells);
        // Ten samples in four cells split at 0, 2, 5, 7 and 10, leaving none out. The product is
        // taken in 64 bits so that it cannot overflow int.
        const int to = static_cast<int>(static_cast<long long>(c + 1) * n / cells);
        std::uint32_t v = 0;
        for (int i = from; i < to; i++)
            if (vals[i] > v)
                v = vals[i];
        // With a top of 100, a value of 1 gives (8 + 99) / 100 = 1, 50 gives 4 and 100 gives 8, so
        // the index stays within the tables.
        int level = 0;
        if (v > 0 && top > 0) {
            // Rounded up: the largest fills the cell, the smallest non-zero still shows.
            level = static_cast<int>((std::uint64_t{v} * SPARK_LEVELS + top - 1) / top);
        }
        const char *glyph = utf8 ? SPARK_UTF8[level] : nullptr;
        const char ascii[2] = {SPARK_ASCII[level], '\0'};
        if (glyph == nullptr)
            glyph = ascii;
        const std::size_t gl = std::strlen(glyph);
        // Stops before a glyph that would not fit whole with the NUL. Block glyphs take three
        // bytes and a blank one, which is why cells are counted apart from len.
        if (len + gl + 1 > bufsize)
            break;
        std::memcpy(buf + len, glyph, gl);
        len += gl;
        written++;
    }
    buf[len] = '\0';
    return written;
}
