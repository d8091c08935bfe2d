// Expected per-key totals of the shared real captures, worked out outside this code; used by every test that reads them.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

struct pcap_totals {
    const char *file;
    int dlt;                               // what the capture library reports for the file
    std::map<std::string, long long> want; // "kind key" -> bytes, every entry the file holds
    bool vlan = false;                     // counted with -vlan
};

// Names the case in test listings instead of dumping its totals.
void PrintTo(const pcap_totals &t, std::ostream *os);

// Every file of the table, in a fixed order.
const std::vector<pcap_totals> &pcap_totals_table();
// The totals of one file (counted without -vlan unless vlan); a file not in
// the table is a mistake in the test and aborts it.
const std::map<std::string, long long> &pcap_totals_of(const std::string &file, bool vlan = false);
