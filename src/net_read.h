// Capture source: opens a live interface or a capture file and picks the per-frame handler.
#pragma once

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstdint>

extern pcap_t *pd;                      // handle of the open source
extern char errbuf[PCAP_ERRBUF_SIZE];   // the library's error texts
extern pcap_handler kep_netreader;      // per-frame handler for the source's link type
extern struct timeval kep_dumptime;     // time stamp of the last frame read from a file

struct printer {
    pcap_handler f; // absent (nullptr) ends the table
    int type;       // the library's DLT_ constant
};
extern const printer printers[];

int open_pf(const char *interface);
void close_pf();
int open_dump(const char *path, const char *dev);
void net_read();
int dumpfile_read();
void kep_dumpreader(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
int get_pcapstat(std::uint32_t *received, std::uint32_t *dropped, std::uint32_t *interface_dropped);
pcap_handler lookup_printer(int link_type);
