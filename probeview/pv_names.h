// The names of probes in force, read from the -names file and read again on SIGHUP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rp_addr.h"
#include "rp_probe_names.h"

// Reads path and, when it is good and every name in want_names is in it,
// puts its names in force. Otherwise the names in force stay as they were and
// errs holds every error, "FILE:LINE: what is wrong" a line.
bool pv_names_load(const char *path, const char *const *want_names, int nwant, std::vector<std::string> *errs);
// No names in force.
void pv_names_clear();

std::size_t pv_names_count();
// The names in force, for checking the probe names of a keys file.
std::shared_ptr<const rp_probe_names> pv_names_current();
// Changes whenever other names are put in force, so the screen knows to redraw.
std::uint64_t pv_names_generation();

// The name of the probe at addr:port, or nullptr.
const char *pv_names_of(const rp_ip &addr, std::uint16_t port);
// True when the probe at addr:port goes by one of the n names.
bool pv_names_match(const char *const *names, int n, const rp_ip &addr, std::uint16_t port);

// "uplink-3 10.3.0.1:40000" for a named probe, "10.3.0.1:40000" for another.
void pv_names_label(const rp_ip &addr, std::uint16_t port, char *buf, std::size_t bufsize);
