// Settings with their built-in defaults, and the fatal-error exit.
#include "common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::int32_t kep_interval = 1000;
const char *kep_interface = nullptr;
std::uint32_t kep_filter = 0;
bool kep_vlan = false;
const char *kep_capfilter = nullptr;

void fatal_error(const char *fmt, ...)
{
    // errno is deliberately not cleared by callers: it is whatever the last
    // failing system call left, which is usually the cause.
    if (errno != 0)
        std::perror("fatal_error");
    else
        std::fputs("fatal_error: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}
