// Text forms of figures: bit rates, byte counts, share bars and sparklines.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits per second in decimal units: "0 b/s", "950 b/s", "12.3 kb/s", "1.25 Mb/s", "3.40 Gb/s".
void pv_format_rate(double bits_per_s, char *buf, std::size_t bufsize);

// Bytes in decimal units: "999 B", "12.3 kB", "1.25 MB", "3.40 GB".
void pv_format_bytes(std::uint64_t bytes, char *buf, std::size_t bufsize);

// A count in at most five columns: as it is up to 9999, then three figures
// with k, M, G, T, P or E: "9999", "12.3k", "123k", "2.00G".
void pv_format_count(std::uint64_t v, char *buf, std::size_t bufsize);

// A bar of width cells for a share from 0 to 1: '#' for the share, ' ' for the rest.
void pv_format_bar(double share, int width, char *buf, std::size_t bufsize);

// One cell per sample, scaled to the largest; when there are more samples than
// cells, each cell shows the largest of its group. UTF-8 uses the eighth-block
// characters, otherwise ASCII. Writes at most width cells; returns the cells written.
int pv_format_spark(const std::uint32_t *vals, int n, int width, bool utf8, char *buf, std::size_t bufsize);
