// The alert rules file: one rule a line, parsed by tables of watches, units and clauses, every error kept.
#include "alerts/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "keys.h"
#include "rp_names.h"
#include "rp_options.h"
#include "rp_probe_names.h"
#include "rp_senders.h"

namespace {

// Which suffixes a watch's numbers take.
enum unit_class : int { UNITS_RATE, UNITS_PERCENT, UNITS_TIME, UNITS_NONE };

// The number before suffix is multiplied by factor, and cls says which watches may use it.
// Suffixes are told apart by case: "5M" is 5,000,000 of a rate while "5m" is 300 seconds.
struct unit {
    const char *suffix;
    double factor;
    unit_class cls;
};

// Rates in powers of 1,000, as line rates are given; time in seconds.
constexpr unit UNITS[] = {
    {"k", 1e3, UNITS_RATE}, {"M", 1e6, UNITS_RATE}, {"G", 1e9, UNITS_RATE}, {"%", 1, UNITS_PERCENT},
    {"s", 1, UNITS_TIME},   {"m", 60, UNITS_TIME},  {"h", 3600, UNITS_TIME},
};

// Indexed by unit_class, so the order here must stay that of the enum, and a new class needs a
// phrase here.
constexpr const char *UNIT_WORDS[] = {
    "a number with an optional k, M or G (bits per second: 100M)",
    "a per cent figure such as 1% or 0.5",
    "a time with an optional s, m or h (30s, 5m)",
    "a plain number (0 for any restart)",
};

// A probe's own figures, by the word that names them.
struct probe_watch {
    const char *word;
    pc_watch watch;
    unit_class units;
};
// Matched as whole words before any colon is looked for, so these watches carry no key.
constexpr probe_watch PROBE_WATCHES[] = {
    {"packets", PC_WATCH_PACKETS, UNITS_RATE},
    {"drops", PC_WATCH_DROPS, UNITS_PERCENT},
    {"restart", PC_WATCH_RESTART, UNITS_NONE},
    {"silent", PC_WATCH_SILENT, UNITS_TIME},
};

// Labels the collector sets itself on every alert it sends.
constexpr const char *RESERVED_LABELS[] = {"alertname", "probe", "name", "key", "severity"};

// One is made for each line of the file. errs is shared by the whole parse, while bad covers this
// line alone and decides whether its rule is kept. file is a reference, so the context must not
// outlive the string it was built from.
struct line_ctx {
    const std::string &file;
    int line;
    std::vector<std::string> *errs;
    bool bad = false;
    const rp_probe_names *names = nullptr;  // for scopes that name probes; none without -names

    // Reporting does not stop the parse: callers carry on where they can, so one line may add
    // several errors.
    void err(const std::string &what)
    {
        errs->push_back(file + ":" + std::to_string(line) + ": " + what);
        bad = true;
    }
};

// Compares ASCII ranges directly, so the locale has no say and any byte of a UTF-8 letter is
// refused. An empty string fails too.
bool word_ok(const std::string &s, std::size_t max)
{
    if (s.empty() || s.size() > max)
        return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Prometheus' label names: a letter or _, then letters, digits and _.
bool label_name_ok(const std::string &s)
{
    if (s.empty() || s.size() > 64 || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    // rfind with position 0 can match only at the very start, which makes this a prefix test:
    // "__x" is refused, "_x" and "a__b" pass.
    return s.rfind("__", 0) != 0;
}

// A number and its unit; false when it is not one of the class's forms.
bool parse_value(const std::string &s, unit_class cls, double *out)
{
    // n becomes the length of the numeric part once a suffix is cut off; without a suffix the
    // factor stays 1, so "30" and "30s" are both 30 seconds.
    std::size_t n = s.size();
    double factor = 1;
    for (const unit &u : UNITS) {
        const std::size_t ul = std::strlen(u.suffix);
        // n > ul asks for at least one character before the suffix, so a bare "k" is left whole
        // and then fails the digit test below.
        if (n > ul && s.compare(n - ul, ul, u.suffix) == 0) {
            // A known suffix of another class ends the parse: "5m" is no rate. UNITS_NONE has no
            // suffix in the table, so a restart threshold must be a plain number.
            if (u.cls != cls)
                return false;
            factor = u.factor;
            n -= ul;
            break;
        }
    }
    const std::string num = s.substr(0, n);
    // Checked before strtod, which would otherwise also take signs, exponents, hex, "inf" and
    // "nan". What is left is digits with at most one point, not leading: "0.5" passes, ".5" and
    // "-1" do not.
    if (num.empty() || num.find_first_not_of("0123456789.") != std::string::npos || num[0] == '.' ||
        num.find('.') != num.rfind('.'))
        return false;
    char *end = nullptr;
    const double v = std::strtod(num.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v * factor;
    // Tested again after scaling, since a finite number times its factor can still overflow to
    // infinity.
    return std::isfinite(*out);
}

// Zero is refused because a run of no reports could not be counted; *out is written only on
// success, so the rule keeps its default otherwise.
bool parse_count(const std::string &s, std::uint32_t *out)
{
    std::uint64_t n = 0;
    if (!rp_parse_number(s.c_str(), PC_RULE_FOR_MAX, &n) || n == 0)
        return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
}

// len must be from 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined in C++. For example, 8 gives 0xff000000.
std::uint32_t v4_mask(int len)
{
    return len == 0 ? 0 : 0xffffffffu << (32 - len);
}

// host:10.0.0.0/8 or host6:2001:db8::/32 into the rule.
bool parse_prefix(const std::string &type, const std::string &rest, pc_rule *r, std::string *why)
{
    // The caller has seen a '/' in rest, so slash is a valid position. Anything after the first
    // '/' goes into len, and so a second '/' is left for the number parser.
    const std::size_t slash = rest.find('/');
    const std::string addr = rest.substr(0, slash);
    const std::string len = rest.substr(slash + 1);
    const bool v6 = type == "host6";
    if (!v6 && type != "host") {
        *why = "a prefix is of host or host6 addresses, not of " + type;
        return false;
    }
    std::uint64_t n = 0;
    if (!rp_parse_number(len.c_str(), v6 ? 128 : 32, &n)) {
        *why = "'" + len + "' is not a prefix length from 0 to " + (v6 ? "128" : "32");
        return false;
    }
    r->prefix_len = static_cast<int>(n);
    // Starts from an all-zero key, so the words an IPv4 prefix does not use are zero and compare
    // equal in signatures.
    r->key = rp_record{};
    if (!v6) {
        in_addr a{};
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
            *why = "'" + addr + "' is not an IPv4 address";
            return false;
        }
        r->key.type = TYPE_HOST;
        r->key.id[0] = ntohl(a.s_addr);
        if ((r->key.id[0] & ~v4_mask(r->prefix_len)) != 0) {
            *why = "host:" + rest + " has address bits set past its length /" + len;
            return false;
        }
        return true;
    }
    std::uint8_t b[16];
    if (inet_pton(AF_INET6, addr.c_str(), b) != 1) {
        *why = "'" + addr + "' is not an IPv6 address";
        return false;
    }
    r->key.type = TYPE_HOSTV6;
    // Builds each 32-bit word from four network-order bytes, then checks it against its own share
    // of the prefix length.
    for (int w = 0; w < 4; w++) {
        r->key.id[w] = static_cast<std::uint32_t>(b[4 * w]) << 24 | static_cast<std::uint32_t>(b[4 * w + 1]) << 16 |
                       static_cast<std::uint32_t>(b[4 * w + 2]) << 8 | b[4 * w + 3];
        // The bits of the prefix that fall in word w, clamped to 0 to 32 as v4_mask needs. A /48
        // gives 32, 16, 0 and 0, so the last two words must be zero.
        const int bits = std::min(32, std::max(0, r->prefix_len - 32 * w));
        if ((r->key.id[w] & ~v4_mask(bits)) != 0) {
            *why = "host6:" + rest + " has address bits set past its length /" + len;
            return false;
        }
    }
    return true;
}

// The WATCH word into the rule; false with why.
bool parse_watch(const std::string &w, pc_rule *r, unit_class *units, std::string *why)
{
    for (const probe_watch &p : PROBE_WATCHES) {
        if (w == p.word) {
            r->watch = p.watch;
            *units = p.units;
            return true;
        }
    }
    *units = UNITS_RATE;
    // Splits at the first colon only, so "host6:2001:db8::/32" gives the type "host6" and leaves
    // the address' own colons in rest.
    const std::size_t colon = w.find(':');
    if (colon == std::string::npos || colon == 0) {
        *why = "'" + w + "' is not a watch: give TYPE:KEY (tcp:443, host:192.0.2.1), TYPE:* (udp:*), a prefix "
               "(host:10.0.0.0/8), packets, drops, restart or silent";
        return false;
    }
    const std::string type = w.substr(0, colon);
    const std::string rest = w.substr(colon + 1);
    if (rest == "*") {
        // The type's number is found by asking for the name of each value from 0 to 255; values
        // without a name return null and are passed over.
        for (std::uint32_t t = 0; t < 256; t++) {
            const char *name = rp_type_name(t);
            if (name != nullptr && type == name) {
                r->watch = PC_WATCH_TYPE;
                r->key = rp_record{};
                r->key.type = t;
                return true;
            }
        }
        *why = "'" + type + "' is not an entry type (eth, ip, tcp, udp, ip6, udp6, tcp6, host, host6)";
        return false;
    }
    // A '/' decides for a prefix before the type is looked at, so "tcp:1/2" gets the message about
    // host and host6 rather than one about a bad key.
    if (rest.find('/') != std::string::npos) {
        r->watch = PC_WATCH_PREFIX;
        return parse_prefix(type, rest, r, why);
    }
    std::string e;
    if (!pc_parse_key(w, &r->key, &e)) {
        // The API's words, without its parameter name.
        *why = e.rfind("key: ", 0) == 0 ? e.substr(5) : e;
        return false;
    }
    r->watch = PC_WATCH_KEY;
    return true;
}

// Entries are appended to out as they are read, so on false it may hold those before the bad item.
// The one caller then marks the line bad and its rule is dropped.
bool parse_scope(const std::string &list, const rp_probe_names *names, std::vector<pc_scope> *out, std::string *bad)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        pc_scope s{};
        // A probe is named as the collector names it (a.b.c.d:port,
        // [v6]:port); anything else is an address or a prefix, IPv6 ones
        // bare, since their colons cannot carry a port.
        rp_peer p{};
        if (rp_peer_parse(item.c_str(), &p)) {
            s.has_port = true;
            s.port = p.port;
            // A length of 128 means this one address, for IPv4 senders as well, as both families
            // share one address type here.
            s.net = rp_net{p.addr, 128};
            out->push_back(s);
            if (comma == std::string::npos)
                return true;
            start = comma + 1;
            continue;
        }
        // A name has no ':' and no '/', so it cannot be taken for an address or a prefix.
        const rp_probe_entry *named = item.find_first_of(":/") == std::string::npos && names != nullptr
                                          ? rp_probe_by_name(*names, item)
                                          : nullptr;
        if (named != nullptr) {
            // The name is turned into its address now; nothing of the name stays in the scope, so
            // a later change of the names does not reach a parsed rule.
            s.net = rp_net{named->addr, 128};
            s.has_port = named->has_port;
            s.port = named->port;
            if (!named->has_port)
                for (const rp_probe_entry &e : names->entries)
                    if (e.has_port && e.addr == named->addr)
                        s.except.push_back(e.port);
        } else if (item.empty() || !rp_net_parse(item.c_str(), &s.net)) {
            *bad = item;
            return false;
        }
        out->push_back(s);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// 17 significant digits tell any two different doubles apart, so rules with different thresholds
// cannot share a signature through rounding.
std::string number_text(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string scope_text(const rp_net &n)
{
    char a[64];
    rp_ip_text(n.addr, a, sizeof a);
    return std::string(a) + "/" + std::to_string(n.len);
}

// Built from parsed values, so "100M" and "100000000" give the same text. The rule's name, its
// line and the watch as written are not in it. Scopes and labels go in as ordered in the file, so
// reordering them changes the signature, and so does a new address behind a probe's name.
std::string signature(const pc_rule &r)
{
    std::string s = std::to_string(r.watch) + " " + std::to_string(r.key.type);
    for (const std::uint32_t w : r.key.id)
        s += " " + std::to_string(w);
    s += " /" + std::to_string(r.prefix_len) + " > " + number_text(r.threshold) + " for " + std::to_string(r.for_n) +
         " clear " + number_text(r.clear) + " for " + std::to_string(r.clear_n) + " on";
    for (const pc_scope &sc : r.scope) {
        s += " " + scope_text(sc.net) + ":" +
             (sc.has_port ? std::to_string(sc.port) : "*");
        for (const std::uint16_t p : sc.except)
            s += "-" + std::to_string(p);
    }
    s += " severity " + r.severity;
    for (const auto &[k, v] : r.labels)
        s += " label " + k + "=" + v;
    return s;
}

using clause_fn = void (*)(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class units,
                           line_ctx &c, std::map<std::string, int> &seen);

// The clause's argument, or an error saying what it needs.
const std::string *arg(const std::vector<std::string> &w, std::size_t *i, line_ctx &c, const char *needs)
{
    // On success *i moves onto the argument, which the loop in parse_line then steps past. The
    // next word is taken whatever it is: in "for clear 5" the argument of for is "clear".
    if (*i + 1 >= w.size()) {
        c.err(std::string("'") + w[*i] + "' needs " + needs);
        return nullptr;
    }
    (*i)++;
    return &w[*i];
}

bool once(const std::vector<std::string> &w, std::size_t i, line_ctx &c, std::map<std::string, int> &seen)
{
    // operator[] starts a new word at 0, so only the first use sees 0 before the increment.
    if (seen[w[i]]++ > 0) {
        c.err("'" + w[i] + "' is given twice");
        return false;
    }
    return true;
}

void clause_for(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class, line_ctx &c,
                std::map<std::string, int> &seen)
{
    // The argument is fetched even when the clause is a repeat; left in place, it would be
    // reported a second time as an unknown clause. The other clauses that call once do the same.
    const bool first = once(w, *i, c, seen);
    const std::string *a = arg(w, i, c, "a number of reports from 1 to 100000");
    if (a == nullptr || !first)
        return;
    if (!parse_count(*a, &r->for_n))
        c.err("for '" + *a + "': give a number of reports from 1 to 100000");
}

void clause_clear(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class units, line_ctx &c,
                  std::map<std::string, int> &seen)
{
    const bool first = once(w, *i, c, seen);
    const std::string *a = arg(w, i, c, UNIT_WORDS[units]);
    if (a == nullptr)
        return;
    double v = 0;
    if (!parse_value(*a, units, &v))
        c.err("clear '" + *a + "' is not a value for " + r->watch_text + ": give " + UNIT_WORDS[units]);
    else if (first)
        r->clear = v;
    // Marks that a value was given, for the check against the threshold at the end of parse_line.
    // The key is no clause word, so it cannot clash with those that once counts.
    seen["clear-value"] = 1;
    // "clear VALUE for M": this for belongs to clear.
    if (*i + 1 < w.size() && w[*i + 1] == "for") {
        (*i)++;
        const std::string *m = arg(w, i, c, "a number of reports from 1 to 100000");
        if (m != nullptr && !parse_count(*m, &r->clear_n))
            c.err("clear ... for '" + *m + "': give a number of reports from 1 to 100000");
    }
}

void clause_on(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class, line_ctx &c,
               std::map<std::string, int> &seen)
{
    const bool first = once(w, *i, c, seen);
    const std::string *a = arg(w, i, c, "probes: address:port, address, prefix or a probe's name, comma-separated");
    if (a == nullptr || !first)
        return;
    std::string bad;
    if (!parse_scope(*a, c.names, &r->scope, &bad))
        c.err("on: '" + bad +
              "' is not a probe's address:port ([v6]:port), an address, a prefix (a.b.c.d/len, v6/len) or a name of " +
              (c.names != nullptr ? "the -names file" : "a probe (no -names file is given)"));
}

void clause_severity(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class, line_ctx &c,
                     std::map<std::string, int> &seen)
{
    const bool first = once(w, *i, c, seen);
    const std::string *a = arg(w, i, c, "a word (page, warning, ...)");
    if (a == nullptr || !first)
        return;
    if (!word_ok(*a, 64))
        c.err("severity '" + *a + "': one word of letters, digits, - and _");
    else
        r->severity = *a;
}

// The one clause that may be repeated, which is why it ignores seen and looks for duplicate names
// among the labels already stored.
void clause_label(const std::vector<std::string> &w, std::size_t *i, pc_rule *r, unit_class, line_ctx &c,
                  std::map<std::string, int> &)
{
    const std::string *a = arg(w, i, c, "KEY=VALUE");
    if (a == nullptr)
        return;
    // Splits at the first '=', so "a=b=c" is label a with the value "b=c". An empty value is
    // refused here; an empty name, as in "=x", falls to label_name_ok.
    const std::size_t eq = a->find('=');
    if (eq == std::string::npos || eq + 1 >= a->size()) {
        c.err("label '" + *a + "' is not KEY=VALUE");
        return;
    }
    const std::string k = a->substr(0, eq);
    if (!label_name_ok(k)) {
        c.err("label name '" + k + "': a letter or _, then letters, digits and _ (not starting with __)");
        return;
    }
    for (const char *res : RESERVED_LABELS) {
        if (k == res) {
            c.err("label '" + k + "' is set by the collector itself");
            return;
        }
    }
    for (const auto &l : r->labels) {
        if (l.first == k) {
            c.err("label '" + k + "' is given twice");
            return;
        }
    }
    if (r->labels.size() >= static_cast<std::size_t>(PC_RULE_LABELS_MAX)) {
        c.err("more than " + std::to_string(PC_RULE_LABELS_MAX) + " labels");
        return;
    }
    r->labels.emplace_back(k, a->substr(eq + 1));
}

struct clause {
    const char *word;
    clause_fn fn;
};

// What may follow the threshold, in any order.
constexpr clause CLAUSES[] = {
    {"for", clause_for},           {"clear", clause_clear},     {"on", clause_on},
    {"severity", clause_severity}, {"label", clause_label},
};

// w must hold at least one word, since w[0] is read before the size is checked. After those first
// two checks, mistakes are gathered rather than returned on, and r may be half filled: it is
// usable only if c.bad is still false.
void parse_line(const std::vector<std::string> &w, pc_rule *r, line_ctx &c)
{
    if (w[0] != "alert") {
        c.err("a rule starts with 'alert', not '" + w[0] + "'");
        return;
    }
    if (w.size() < 5) {
        c.err("a rule is: alert NAME WATCH > THRESHOLD [for N] [clear VALUE [for M]] [on SCOPE] [severity WORD] "
              "[label KEY=VALUE]...");
        return;
    }
    r->name = w[1];
    if (!word_ok(r->name, PC_RULE_NAME_MAX))
        c.err("rule name '" + r->name + "': letters, digits, - and _ only, at most " +
              std::to_string(PC_RULE_NAME_MAX));
    r->watch_text = w[2];
    unit_class units = UNITS_RATE;
    std::string why;
    const bool watch_ok = parse_watch(w[2], r, &units, &why);
    if (!watch_ok)
        c.err(why);
    // The '>' has to be a word of its own; "tcp:443>100M" is not taken apart.
    if (w[3] != ">")
        c.err("expected '>' after the watch, found '" + w[3] + "'");
    if (watch_ok && !parse_value(w[4], units, &r->threshold))
        c.err("threshold '" + w[4] + "' is not a value for " + w[2] + ": give " + UNIT_WORDS[units]);
    // Without a watch the unit is unknown, but a threshold that is no value
    // of any watch is a mistake of its own, said now rather than after the fix.
    bool some_unit = false;
    // Runs only when the watch was bad, trying the threshold against every unit class in turn; one
    // that fits is enough to say nothing more about it.
    for (int u = UNITS_RATE; u <= UNITS_NONE && !watch_ok; u++) {
        double v = 0;
        some_unit = some_unit || parse_value(w[4], static_cast<unit_class>(u), &v);
    }
    if (!watch_ok && !some_unit)
        c.err("threshold '" + w[4] + "' is not a value of any watch: give a rate (100M), a per cent figure (1%), "
              "a time (30s) or a plain number");
    // Set before the clauses run so that clause_clear can overwrite it; a clear whose value does
    // not parse leaves the threshold in place.
    r->clear = r->threshold;
    std::map<std::string, int> seen;
    for (std::size_t i = 5; i < w.size(); i++) {
        const clause *cl = nullptr;
        for (const clause &k : CLAUSES)
            if (w[i] == k.word)
                cl = &k;
        if (cl == nullptr) {
            // The words up to the next clause, said once: "every 5" is one mistake.
            std::string bad = w[i];
            // In "every 5 for 3" this gathers "every 5" and stops before for, which is then parsed
            // as usual. i ends on the last word gathered, and the loop's own step moves past it.
            while (i + 1 < w.size() &&
                   std::none_of(std::begin(CLAUSES), std::end(CLAUSES), [&](const clause &k) { return w[i + 1] == k.word; }))
                bad += " " + w[++i];
            c.err("'" + bad + "' is not a clause: after the threshold come for, clear, on, severity and label");
            continue;
        }
        cl->fn(w, &i, r, units, c, seen);
    }
    if (!seen.count("clear"))
        r->clear = r->threshold;
    // Has to wait until the clauses are read, as they may come in any order.
    if (r->watch == PC_WATCH_SILENT && (seen.count("for") || seen.count("clear")))
        c.err("a silent rule fires once the silence passes its threshold and resolves when the probe reports "
              "again: it takes no for or clear");
    // Equal values are allowed: a report fires only above the threshold and clears at or below
    // clear, so none counts for both.
    if (watch_ok && seen.count("clear-value") && r->clear > r->threshold)
        c.err("clear " + pc_watch_value_text(r->watch, r->clear) + " is above the threshold " +
              pc_watch_value_text(r->watch, r->threshold) + ": the alert would resolve while still over it");
}

} // namespace

// Replaces the rules in out but adds to errs, so the result compares the error count with that on
// entry. On false, out still holds the rules that parsed well; a caller wanting all or nothing
// must look at the result.
bool pc_rules_parse(const std::string &text, const std::string &file, pc_rule_set *out,
                    std::vector<std::string> *errs, const rp_probe_names *probes)
{
    const std::size_t errs_before = errs->size();
    out->rules.clear();
    std::map<std::string, int> names;
    rp_each_line(text, [&](int no, const std::vector<std::string> &w) {
        line_ctx c{file, no, errs};
        c.names = probes;
        pc_rule r;
        r.line = no;
        parse_line(w, &r, c);
        // Names are noted before bad lines are dropped, so a second use is reported even if the
        // first rule had other mistakes. The first line keeps the name, and later repeats all
        // point to it.
        if (!r.name.empty() && w[0] == "alert") {
            const auto it = names.find(r.name);
            if (it != names.end())
                c.err("rule name '" + r.name + "' is used already on line " + std::to_string(it->second));
            else
                names[r.name] = no;
        }
        if (c.bad)
            return;
        // Counts accepted rules only; once the limit is reached, every further good rule adds an
        // error of its own.
        if (out->rules.size() >= PC_RULES_MAX) {
            c.err("more than " + std::to_string(PC_RULES_MAX) + " rules");
            return;
        }
        // Taken last, when all fields are final, and before the rule is moved into the set.
        r.signature = signature(r);
        out->rules.push_back(std::move(r));
    });
    return errs->size() == errs_before;
}

bool pc_rules_load(const std::string &path, pc_rule_set *out, std::vector<std::string> *errs,
                   const rp_probe_names *probes)
{
    std::string text;
    // The && leaves out untouched when the file cannot be read, whereas a file that parses badly
    // has already replaced its rules.
    return rp_read_text_file(path, &text, errs) && pc_rules_parse(text, path, out, errs, probes);
}

bool pc_rule_applies(const pc_rule &r, const rp_ip &addr, std::uint16_t port)
{
    if (r.scope.empty())
        return true;
    for (const pc_scope &s : r.scope)
        if (rp_net_contains(s.net, addr) && (!s.has_port || s.port == port) &&
            std::find(s.except.begin(), s.except.end(), port) == s.except.end())
            return true;
    return false;
}

const char *pc_watch_unit(pc_watch w)
{
    switch (w) {
    case PC_WATCH_PACKETS:
        return "packets/s";
    case PC_WATCH_DROPS:
        return "%";
    case PC_WATCH_RESTART:
        return "";
    case PC_WATCH_SILENT:
        return "s";
    // The three key watches share this case, as each measures a bit rate; a new watch with another
    // unit needs a case of its own.
    default:
        return "b/s";
    }
}

const char *pc_watch_name(pc_watch w)
{
    switch (w) {
    case PC_WATCH_PACKETS:
        return "packets";
    case PC_WATCH_DROPS:
        return "drops";
    case PC_WATCH_RESTART:
        return "restart";
    case PC_WATCH_SILENT:
        return "silent";
    default:
        return "";
    }
}

std::string pc_watch_value_text(pc_watch w, double v)
{
    char b[64] = "";
    if (w == PC_WATCH_DROPS) {
        std::snprintf(b, sizeof b, "%.3g %%", v);
        return b;
    }
    if (w == PC_WATCH_SILENT) {
        std::snprintf(b, sizeof b, "%.0f s", v);
        return b;
    }
    if (w == PC_WATCH_RESTART) {
        std::snprintf(b, sizeof b, "%.0f", v);
        return b;
    }
    // Rates the way line rates are said: three figures and a power of 1,000.
    static constexpr struct {
        double f;
        const char *p;
    } STEPS[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""}};
    const bool packets = w == PC_WATCH_PACKETS;
    for (const auto &s : STEPS) {
        // The first step not above v is used: 812,000,000 passes over G and gives "812 Mb/s". The
        // last step takes whatever is left, so 0 and fractions below 1 are still written.
        if (v >= s.f || s.f == 1) {
            // The power goes with the number for packets ("1.5k packets/s") and with the unit for
            // bits ("1.5 kb/s").
            if (packets)
                std::snprintf(b, sizeof b, "%.3g%s packets/s", v / s.f, s.p);
            else
                std::snprintf(b, sizeof b, "%.3g %sb/s", v / s.f, s.p);
            break;
        }
    }
    return b;
}
