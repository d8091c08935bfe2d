// Command-line options every reader of reports takes: -port, -multicast, -group6, -from.
#include "rp_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "report_wire.h"

namespace {

bool is_dotted(const char *s)
{
    in_addr a{};
    return inet_pton(AF_INET, s, &a) == 1;
}

} // namespace

bool rp_parse_number(const char *s, std::uint64_t max, std::uint64_t *out)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number.
    // Asking for a digit first shuts that out, and the empty string with it.
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // errno catches a number too big for the type, which strtoull returns as the largest value and
    // which a max that high would let through. The test of *end refuses "80x". On failure out is
    // not written.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

void rp_listen_defaults(rp_listen_opts *o)
{
    // Zeroing turns both multicast flags off and empties the interface and the -from list. The
    // groups are filled in all the same, so that -multicast or -group6 without an address has one
    // to use.
    std::memset(o, 0, sizeof *o);
    o->port = REPORT_DEFAULT_PORT;
    std::snprintf(o->group, sizeof o->group, "%s", REPORT_DEFAULT_GROUP);
    std::snprintf(o->group6, sizeof o->group6, "%s", REPORT_DEFAULT_GROUP6);
}

rp_listen rp_listen_of(const rp_listen_opts &o)
{
    // The result borrows the texts inside o rather than copying them, so o must outlive it and
    // stay unchanged meanwhile. A nullptr group means that family joins none.
    rp_listen l{};
    l.port = o.port;
    l.group = o.multicast ? o.group : nullptr;
    l.ifaddr = o.multicast && o.ifaddr[0] != '\0' ? o.ifaddr : nullptr;
    l.group6 = o.multicast6 ? o.group6 : nullptr;
    return l;
}

void rp_listen_where(const rp_listen_opts &o, char *buf, std::size_t bufsize)
{
    if (o.multicast && o.multicast6)
        std::snprintf(buf, bufsize, "groups %s and %s port %u", o.group, o.group6, o.port);
    else if (o.multicast || o.multicast6)
        std::snprintf(buf, bufsize, "group %s port %u", o.multicast ? o.group : o.group6, o.port);
    else
        std::snprintf(buf, bufsize, "port %u", o.port);
}

int rp_listen_option(int argc, char *const *argv, int *ip, rp_listen_opts *o, char *err, std::size_t errsize)
{
    // Returns 1 when the option was taken, 0 when it is not one of these, and -1 with err filled
    // in. *ip is left on the last argument used, so the caller's own step moves on to the next:
    // after "-port 9000" it stands on 9000.
    int &i = *ip;
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    if (std::strcmp(a, "-port") == 0) {
        std::uint64_t v = 0;
        if (!has_value || !rp_parse_number(argv[i + 1], 65535, &v) || v == 0) {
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
    } else if (std::strcmp(a, "-group6") == 0) {
        o->multicast6 = true;
        // The group is optional: an argument that is not an option is it.
        if (i + 1 < argc && argv[i + 1][0] != '-') {
            const char *v = argv[++i];
            in6_addr g{};
            unsigned ifindex = 0;
            char why[128];
            // Parsed only to check it: g and ifindex are dropped and the text is what gets stored.
            // Hence the length test below, as snprintf would silently cut a long text into a
            // different address.
            if (!rp_group6_parse(v, &g, &ifindex, why, sizeof why)) {
                std::snprintf(err, errsize, "-group6: %s", why);
                return -1;
            }
            if (std::strlen(v) >= sizeof o->group6) {
                std::snprintf(err, errsize, "-group6: %.40s... is too long", v);
                return -1;
            }
            std::snprintf(o->group6, sizeof o->group6, "%s", v);
        }
    } else if (std::strcmp(a, "-from") == 0) {
        rp_net net{};
        if (!has_value || !rp_net_parse(argv[i + 1], &net)) {
            std::snprintf(err, errsize,
                          "-from needs a network (a.b.c.d/len, or an IPv6 prefix such as 2001:db8::/32) or an address");
            return -1;
        }
        // Tested before the write, since from[] has room for RP_MAX_FROM entries and nfrom is the
        // next free one.
        if (o->nfrom == RP_MAX_FROM) {
            std::snprintf(err, errsize, "-from: at most %d networks", RP_MAX_FROM);
            return -1;
        }
        o->from[o->nfrom++] = net;
        i++;
    } else {
        return 0;
    }
    return 1;
}

std::vector<std::string> rp_line_words(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string t;
    // Words split at any white space, so the carriage return of a CRLF line vanishes. A # starts a
    // comment only at the start of a word: "a #b" gives "a", while "a#b" stays whole.
    while (in >> t) {
        if (t[0] == '#')
            break;
        w.push_back(t);
    }
    return w;
}

bool rp_read_text_file(const std::string &path, std::string *text, std::vector<std::string> *errs)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        errs->push_back(path + ": cannot be read: " + std::strerror(errno));
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    // Only bad() counts as failure. Copying an empty file sets the fail bit of s, not of f, so an
    // empty file gives an empty text and true.
    if (f.bad()) {
        errs->push_back(path + ": cannot be read");
        return false;
    }
    *text = s.str();
    return true;
}

void rp_each_line(const std::string &text, const std::function<void(int no, const std::vector<std::string> &words)> &fn)
{
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are passed over, so no is the line's true number
        // in the file, from 1.
        no++;
        const std::vector<std::string> w = rp_line_words(line);
        if (!w.empty())
            fn(no, w);
    }
}
