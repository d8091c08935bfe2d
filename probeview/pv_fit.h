// Fitting text to the terminal: display columns, ellipses, and lines of whole fields that fold.
#pragma once

#include <cstddef>

// Display columns of s: one per character, a UTF-8 sequence counting once.
int pv_cols(const char *s);

// Ends s after width columns.
void pv_cut(char *s, int width);

// Shortens s to width columns when it is longer, its last column becoming an
// ellipsis ("…" in UTF-8, "~" otherwise), so a shortened name says it is one.
void pv_ellipsize(char *s, std::size_t size, int width, bool utf8);

// Writes s padded with blanks to width columns, on the left when right is set.
void pv_pad(char *buf, std::size_t size, const char *s, int width, bool right);

// Drops trailing blanks, which say nothing at the end of a row.
void pv_rtrim(char *s);

// A line being built from whole fields; a field that would run past the width is left out.
struct pv_line {
    char *buf;
    std::size_t size;
    int width;  // columns the line may take
    int cols;   // columns taken so far
};

void pv_line_init(pv_line &l, char *buf, std::size_t size, int width);
// Appends sep (unless the line is empty) and field when both fit whole.
// Returns false, leaving the line as it was, when they do not.
bool pv_line_put(pv_line &l, const char *sep, const char *field);

// Lays fields out on as many lines as they need, joined by sep; lines after
// the first begin with indent. A field wider than a line on its own is cut.
// Returns the lines written, at most maxlines; fields beyond them are left out.
int pv_fold(const char *const *fields, int n, int width, const char *sep, const char *indent, char *lines,
            std::size_t linesize, int maxlines);
