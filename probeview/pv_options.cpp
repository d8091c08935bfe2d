// The viewer's command line.
#include "pv_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report_wire.h"

const char PV_USAGE[] =
    "usage: probeview [options]\n"
    " options:\n"
    "    [-port port]                      UDP port to receive reports on (default 7288)\n"
    "    [-multicast [group [interface]]]  join a multicast group (default 224.8.8.0),\n"
    "                                      through the interface with that local address\n"
    "    [-json]                           one JSON object per report per line\n"
    "                                      (also when standard output is not a terminal)\n"
    "    [-resolve]                        show host names instead of addresses\n"
    "    [-count n]                        leave after n reports\n"
    "    [-from cidr]...                   take datagrams only from these networks\n"
    "                                      (a.b.c.d/len or an address; repeatable)\n"
    "    [-help]                           print this text\n"
    " keys: q quits\n";

namespace {

bool is_dotted(const char *s)
{
    in_addr a{};
    return inet_pton(AF_INET, s, &a) == 1;
}

// Whole decimal numbers only: a typo must not silently become 0.
bool parse_number(const char *s, std::uint64_t max, std::uint64_t *out)
{
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int pv_parse_options(int argc, char *const *argv, pv_options *o, char *err, std::size_t errsize)
{
    std::memset(o, 0, sizeof *o);
    o->port = REPORT_DEFAULT_PORT;
    std::snprintf(o->group, sizeof o->group, "%s", REPORT_DEFAULT_GROUP);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(a, "-help") == 0 || std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            o->help = true;
        } else if (std::strcmp(a, "-port") == 0) {
            std::uint64_t v = 0;
            if (!has_value || !parse_number(argv[i + 1], 65535, &v) || v == 0) {
                std::snprintf(err, errsize, "-port needs a port number from 1 to 65535");
                return -1;
            }
            o->port = static_cast<std::uint16_t>(v);
            i++;
        } else if (std::strcmp(a, "-multicast") == 0) {
            o->multicast = true;
            // The group and the interface are optional; each is taken only
            // when the next argument is an address.
            if (i + 1 < argc && is_dotted(argv[i + 1])) {
                in_addr g{};
                inet_pton(AF_INET, argv[i + 1], &g);
                if (!IN_MULTICAST(ntohl(g.s_addr))) {
                    std::snprintf(err, errsize, "-multicast: %s is not a multicast group", argv[i + 1]);
                    return -1;
                }
                std::snprintf(o->group, sizeof o->group, "%s", argv[++i]);
                if (i + 1 < argc && is_dotted(argv[i + 1]))
                    std::snprintf(o->ifaddr, sizeof o->ifaddr, "%s", argv[++i]);
            } else if (i + 1 < argc && argv[i + 1][0] != '-') {
                std::snprintf(err, errsize, "-multicast: %s is not a dotted group address", argv[i + 1]);
                return -1;
            }
        } else if (std::strcmp(a, "-json") == 0) {
            o->json = true;
        } else if (std::strcmp(a, "-resolve") == 0) {
            o->resolve = true;
        } else if (std::strcmp(a, "-count") == 0) {
            std::uint64_t v = 0;
            if (!has_value || !parse_number(argv[i + 1], UINT64_MAX, &v) || v == 0) {
                std::snprintf(err, errsize, "-count needs a number of reports above 0");
                return -1;
            }
            o->count = v;
            i++;
        } else if (std::strcmp(a, "-from") == 0) {
            rp_net net{};
            if (!has_value || !rp_net_parse(argv[i + 1], &net)) {
                std::snprintf(err, errsize, "-from needs a network a.b.c.d/len or an address");
                return -1;
            }
            if (o->nfrom == RP_MAX_FROM) {
                std::snprintf(err, errsize, "-from: at most %d networks", RP_MAX_FROM);
                return -1;
            }
            o->from[o->nfrom++] = net;
            i++;
        } else {
            std::snprintf(err, errsize, "unknown argument: %s", a);
            return -1;
        }
    }
    return 0;
}
