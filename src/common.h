// Process-wide settings and the fatal-error exit shared by every module.
#pragma once

#include <cstdint>

extern std::int32_t kep_interval;   // report interval in milliseconds
extern const char *kep_interface;   // capture interface; nullptr picks the library's default
extern std::uint32_t kep_filter;    // bits of counts to leave out (see the decoders)
extern bool kep_vlan;               // look through 802.1Q/802.1ad tags to the EtherType inside
extern const char *kep_capfilter;   // capture filter expression, or nullptr for every frame

// Unlinked list pointers point nowhere useful: in the sanitizer and fuzzing
// builds they are set to an address that faults, so that a stale use shows
// at once instead of quietly walking a list the record has left.
template <typename T>
inline void poison_link(T *&link)
{
#ifdef PROBE_POISON
    link = reinterpret_cast<T *>(static_cast<std::uintptr_t>(0xdeadbeef));
#else
    (void)link;
#endif
}

// Prints the message on standard error and exits with status 1. When errno is
// set, the system's text for it comes first, on a line of its own.
[[noreturn]] void fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
