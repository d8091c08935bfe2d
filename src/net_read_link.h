// Link-layer decoders: one per-frame handler per link type, as the capture library calls them.
#pragma once

#include <pcap/pcap.h>

// Each handler sets packet_length (net_read_ip.h) to the frame's wire length
// before anything else; every count of the frame adds it.
void ether_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void fddi_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void atm_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sl_if_print(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void ppp_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void ppp_bsdos_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void null_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void raw_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sll_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sll2_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
