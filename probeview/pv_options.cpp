// The viewer's command line.
#include "pv_options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "rp_options.h"
#include "rp_probe_names.h"

// Turns argv into a pv_options or a one-line error text, and holds the help text. pv_parse_options
// sets defaults, then walks the arguments once, with rp_listen_option handling the receiving
// options. A -from value goes one of two ways: what from_network accepts falls through to
// rp_listen_option, and anything else is kept as a probe name. The strings kept point into argv,
// so argv must outlive the result.
const char PV_USAGE[] =
    "usage: probeview [options]\n"
    " options:\n"
    RP_LISTEN_USAGE
    "    [-from name]...                   take datagrams only from the probe of that name\n"
    "                                      (given in the -names file)\n"
    "    [-names file]                     names of probes, \"ADDRESS[:PORT] NAME\" a line;\n"
    "                                      read again on SIGHUP\n"
    "    [-keys file]                      take only reports signed with a key of the file,\n"
    "                                      \"NAME BASE64 [SENDERS]\" a line; read again on SIGHUP\n"
    "    [-json]                           one JSON object per report per line\n"
    "                                      (also when standard output is not a terminal)\n"
    "    [-resolve]                        show host names instead of addresses\n"
    "    [-count n]                        leave after n reports\n"
    "    [-help]                           print this text\n"
    " keys: Tab, Shift-Tab, n, p: next or previous probe; arrows, PgUp, PgDn, Home, End: scroll;\n"
    "       f: fleet list; Enter: open the probe under the cursor; s: sort the fleet; ?: keys;\n"
    "       q, Ctrl-C: quit\n";

namespace {

// What -from takes without a names file: a.b.c.d/len, an IPv6 prefix or an address.
bool from_network(const char *s)
{
    rp_net n{};
    return rp_net_parse(s, &n);
}

} // namespace

int pv_parse_options(int argc, char *const *argv, pv_options *o, char *err, std::size_t errsize)
{
    // The zeroing comes first, since it would wipe what rp_listen_defaults sets. It leaves names
    // and keys null and count 0, which stands for no limit.
    std::memset(o, 0, sizeof *o);
    rp_listen_defaults(o);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(a, "-help") == 0 || std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            // Does not end the walk: "-help -bogus" still returns -1, with help set.
            o->help = true;
        } else if (std::strcmp(a, "-from") == 0 && has_value && !from_network(argv[i + 1])) {
            // This branch has to stand before rp_listen_option, which would otherwise be handed
            // the name. A -from with no value skips it and goes on to that call.
            const char *v = argv[i + 1];
            std::string why;
            if (!rp_probe_name_ok(v, &why)) {
                std::snprintf(err, errsize, "-from needs a network a.b.c.d/len, an address or a probe's name: %s",
                              why.c_str());
                return -1;
            }
            // Tested before the store, so nfrom_names is a valid index into from_names.
            if (o->nfrom_names == RP_MAX_FROM) {
                std::snprintf(err, errsize, "-from: at most %d names", RP_MAX_FROM);
                return -1;
            }
            o->from_names[o->nfrom_names++] = v;
            i++;
        } else if (std::strcmp(a, "-names") == 0) {
            if (!has_value || argv[i + 1][0] == '\0') {
                std::snprintf(err, errsize, "-names needs a file");
                return -1;
            }
            o->names = argv[i + 1];
            i++;
        } else if (std::strcmp(a, "-keys") == 0) {
            if (!has_value || argv[i + 1][0] == '\0') {
                std::snprintf(err, errsize, "-keys needs a file");
                return -1;
            }
            o->keys = argv[i + 1];
            i++;
        } else if (const int t = rp_listen_option(argc, argv, &i, o, err, errsize); t != 0) {
            // A result of 0 means the argument is not a receiving option, and the tests below get
            // their turn.
            if (t < 0)
                return -1;
        } else if (std::strcmp(a, "-json") == 0) {
            o->json = true;
        } else if (std::strcmp(a, "-resolve") == 0) {
            o->resolve = true;
        } else if (std::strcmp(a, "-count") == 0) {
            std::uint64_t v = 0;
            // Zero is refused because a count of 0 already means running until stopped.
            if (!has_value || !rp_parse_number(argv[i + 1], UINT64_MAX, &v) || v == 0) {
                std::snprintf(err, errsize, "-count needs a number of reports above 0");
                return -1;
            }
            o->count = v;
            i++;
        } else {
            std::snprintf(err, errsize, "unknown argument: %s", a);
            return -1;
        }
    }
    // Waits until the loop is done, so that -names may follow -from on the command line.
    if (o->nfrom_names > 0 && o->names == nullptr) {
        std::snprintf(err, errsize, "-from %s: a probe's name needs -names file", o->from_names[0]);
        return -1;
    }
    return 0;
}
