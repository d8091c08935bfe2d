// Small capture files of crafted frames for tests, written with the capture library.
#include "pcapwrite.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

// Builds capture files and gives tests a place to put them. write_pcap pushes the records through
// a dead capture handle, which needs no device and only carries link type and snaplen.
// test_temp_dir makes one directory on its first call, shares it through a file-level string and
// registers its removal at exit.
bool write_pcap(const std::string &path, int dlt, const std::vector<pcap_record> &recs, int snaplen)
{
    pcap_t *p = pcap_open_dead(dlt, snaplen);
    if (p == nullptr)
        return false;
    pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
    if (d == nullptr) {
        pcap_close(p);
        return false;
    }
    for (const pcap_record &r : recs) {
        struct pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(r.sec);
        h.ts.tv_usec = r.usec;
        std::size_t cap = r.bytes.size();
        if (cap > static_cast<std::size_t>(snaplen))
            cap = static_cast<std::size_t>(snaplen);
        h.caplen = static_cast<bpf_u_int32>(cap);
        // With snaplen 60, a record of 100 bytes and len 0 gets caplen 60 and len 100.
        h.len = r.len != 0 ? r.len : static_cast<bpf_u_int32>(r.bytes.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &h, r.bytes.data());
    }
    // pcap_dump reports no error, so a failed write shows up here; the flush must come before the
    // close, which returns nothing.
    bool ok = pcap_dump_flush(d) == 0;
    pcap_dump_close(d);
    pcap_close(p);
    return ok;
}

namespace {

std::string temp_dir_path;
pid_t temp_dir_owner; // children that exit must not remove the parent's files

void remove_temp_dir()
{
    std::error_code ec;
    if (!temp_dir_path.empty() && getpid() == temp_dir_owner)
        std::filesystem::remove_all(temp_dir_path, ec);
}

} // namespace

const std::string &test_temp_dir()
{
    if (temp_dir_path.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        temp_dir_path = tmpl;
        temp_dir_owner = getpid();
        std::atexit(remove_temp_dir);
    }
    return temp_dir_path;
}

std::string temp_file(const std::string &name)
{
    return test_temp_dir() + "/" + name;
}
