// The local network of the capture source, which labels the report header: kept by the probe, filled by the capture source.
#pragma once

#include <cstdint>

extern std::uint32_t f_localnet; // capture network, network byte order
extern std::uint32_t f_netmask;  // its mask, network byte order

void netname_init(std::uint32_t localnet, std::uint32_t netmask);
