// Host names looked up by a worker thread, so that a display or a page never waits on a name server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_datagram.h"

constexpr int RP_RESOLVE_CACHE = 1024;  // addresses remembered, recycled round-robin
constexpr int RP_RESOLVE_QUEUE = 256;   // lookups waiting; more are dropped and asked again later
constexpr std::size_t RP_NAME_MAX = 256;

// The lookup the worker runs: fills name for a 4- or 16-byte address and
// returns true, or false when the address has no name. Blocking is fine here.
using rp_lookup_fn = bool (*)(const std::uint8_t *addr, int len, char *name, std::size_t namesize);

// Starts the worker. lookup nullptr means the system's reverse lookup.
void rp_resolve_start(rp_lookup_fn lookup);
// Stops and joins the worker and forgets every name. A lookup in progress is
// waited for; with the system's lookup that can take the resolver's time-out.
void rp_resolve_stop();
// Lets the worker go without waiting for it, for a program about to leave
// through _exit: a slow name server must not hold up quitting.
void rp_resolve_abandon();

// Never blocks: true with the name when it is known; otherwise the address
// is queued for the worker (once) and false is returned.
bool rp_resolve_host(const rp_record &rec, char *buf, std::size_t bufsize);

// Goes up each time the worker finishes a lookup, so the display knows to redraw.
std::uint64_t rp_resolve_generation();
