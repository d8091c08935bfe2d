// Small capture files of crafted frames for tests, written with the capture library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pcap_record {
    std::vector<std::uint8_t> bytes; // the captured bytes
    std::uint32_t len = 0;           // length on the wire; 0: the number of bytes
    std::int64_t sec = 0;            // time stamp
    std::int32_t usec = 0;
};

// Writes a classic capture file of link type dlt (a DLT_ constant) holding
// recs in order. A record with more bytes than snaplen is cut to it, as a
// capture would be. False when the file cannot be written.
bool write_pcap(const std::string &path, int dlt, const std::vector<pcap_record> &recs,
                int snaplen = 65535);

// A fresh, empty directory of this test process under the system's temporary
// directory, removed with everything in it when the process ends. Files
// written by tests go there.
const std::string &test_temp_dir();
// test_temp_dir() + "/" + name.
std::string temp_file(const std::string &name);
