// floor_read: the floor of the replay benchmark, a libpcap read loop that does nothing per frame.
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

namespace {

struct totals {
    unsigned long long frames; // frames delivered
    unsigned long long bytes;  // their wire lengths, so the loop has a result to print
};

void count(u_char *user, const struct pcap_pkthdr *h, const u_char *)
{
    auto *t = reinterpret_cast<totals *>(user);
    t->frames++;
    t->bytes += h->len;
}

} // namespace

int main(int argc, char **argv)
{
    // -dispatch1 asks for one frame per library call, as a probe that
    // checks its report clock between frames does.
    bool one = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-dispatch1") == 0)
            one = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0 || path) {
            std::printf("usage: floor_read [-dispatch1] FILE\n");
            return std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: floor_read [-dispatch1] FILE\n");
        return 2;
    }
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path, err);
    if (!p) {
        std::fprintf(stderr, "floor_read: %s\n", err);
        return 1;
    }
    totals t{};
    int r;
    if (one) {
        while ((r = pcap_dispatch(p, 1, count, reinterpret_cast<u_char *>(&t))) > 0) {
        }
    } else {
        r = pcap_loop(p, -1, count, reinterpret_cast<u_char *>(&t));
    }
    if (r < 0) {
        std::fprintf(stderr, "floor_read: %s\n", pcap_geterr(p));
        pcap_close(p);
        return 1;
    }
    pcap_close(p);
    std::printf("frames %llu wire_bytes %llu\n", t.frames, t.bytes);
    return 0;
}
