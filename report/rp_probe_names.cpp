// Names of probes from a -names file: "ADDRESS[:PORT] NAME" a line, looked up by the sender of a report.
#include "rp_probe_names.h"

#include <arpa/inet.h>

#include <cstring>

#include "rp_options.h"
#include "rp_senders.h"

namespace {

// The index key of an entry: a whole address under port 0.
rp_peer entry_key(const rp_probe_entry &e)
{
    // A whole-address key cannot equal the key of an entry with a port, because parse_port refuses
    // port 0.
    return rp_peer{e.addr, e.has_port ? e.port : std::uint16_t{0}};
}

// ":PORT" at p into e; false with why.
bool parse_port(const std::string &port, const std::string &s, rp_probe_entry *e, std::string *why)
{
    std::uint64_t p = 0;
    if (!rp_parse_number(port.c_str(), 65535, &p) || p == 0) {
        *why = "'" + port + "' in '" + s + "' is not a port from 1 to 65535";
        return false;
    }
    // The entry is touched only once the number has passed, so has_port is not set for a refused
    // port.
    e->has_port = true;
    e->port = static_cast<std::uint16_t>(p);
    return true;
}

// An IPv6 address into e; false with why.
bool parse_v6(const std::string &addr, rp_probe_entry *e, std::string *why)
{
    // An empty address, as in "[]:7288", fails here too.
    if (inet_pton(AF_INET6, addr.c_str(), e->addr.b.data()) != 1) {
        *why = "'" + addr + "' is not an IPv6 address";
        return false;
    }
    return true;
}

// ADDRESS[:PORT] into e: a.b.c.d[:port], [v6]:port, [v6] or a bare v6
// address (its colons cannot carry a port); false with why.
bool parse_address(const std::string &s, rp_probe_entry *e, std::string *why)
{
    if (!s.empty() && s[0] == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string::npos) {
            *why = "'" + s + "' has no ']': give [v6]:port";
            return false;
        }
        // In "[2001:db8::1]:40000" the bracket closes at index 12, so the address is the 11
        // characters from index 1 and the port begins at index 14.
        if (!parse_v6(s.substr(1, close - 1), e, why))
            return false;
        if (close + 1 == s.size())
            return true;
        if (s[close + 1] != ':') {
            *why = "'" + s + "': after ']' comes ':port' or nothing";
            return false;
        }
        return parse_port(s.substr(close + 2), s, e, why);
    }
    const std::size_t colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) != std::string::npos)
        return parse_v6(s, e, why);
    const std::string addr = s.substr(0, colon);
    in_addr a{};
    // inet_pton takes the dotted quad only: "10.1" or "010.0.0.1" would be
    // read differently by other tools, so they are refused here.
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
        *why = "'" + addr + "' is not an IPv4 address (a.b.c.d)";
        return false;
    }
    // inet_pton leaves network order, while rp_ip_v4 gets host order here and in the IPv4 overload
    // of rp_probe_name, so both arrive at the same key.
    e->addr = rp_ip_v4(ntohl(a.s_addr));
    if (colon == std::string::npos)
        return true;
    return parse_port(s.substr(colon + 1), s, e, why);
}

bool is_letter(char c)
{
    // ASCII ranges, unlike isalpha, do not depend on the locale, and a negative char is simply not
    // a letter.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// The first failed check alone is reported, and why is left untouched on success. "10.1" passes
// the length, character and first-character checks but has no letter; "p10.1" passes them all.
bool rp_probe_name_ok(const std::string &s, std::string *why)
{
    if (s.empty() || s.size() > RP_PROBE_NAME_MAX) {
        *why = "name '" + s + "' must have 1 to " + std::to_string(RP_PROBE_NAME_MAX) + " characters";
        return false;
    }
    bool letter = false;
    for (const char c : s) {
        if (!is_letter(c) && !is_digit(c) && c != '-' && c != '_' && c != '.') {
            *why = "name '" + s + "': letters, digits, '-', '_' and '.' only";
            return false;
        }
        letter = letter || is_letter(c);
    }
    if (!is_letter(s[0]) && !is_digit(s[0])) {
        *why = "name '" + s + "' must begin with a letter or a digit";
        return false;
    }
    if (!letter) {
        *why = "name '" + s + "' has no letter: it would read as an address or a number";
        return false;
    }
    return true;
}

// Works line by line: each line is parsed into a fresh entry, checked against the entries accepted
// before it, and stored only when it raised no error. A bad line does not stop the lines after it.
bool rp_probe_names_parse(const std::string &text, const std::string &file, rp_probe_names *out,
                          std::vector<std::string> *errs)
{
    // errs may already hold the caller's messages, so success is judged by whether it grew, not by
    // whether it is empty.
    const std::size_t errs_before = errs->size();
    *out = rp_probe_names{};
    rp_each_line(text, [&](int no, const std::vector<std::string> &w) {
        bool bad = false;
        const auto err = [&](const std::string &what) {
            errs->push_back(file + ":" + std::to_string(no) + ": " + what);
            bad = true;
        };
        rp_probe_entry e;
        e.line = no;
        std::string why;
        rp_probe_entry swapped;
        // w[0] exists because rp_each_line passes on only lines that have words. After an address
        // error the name is still checked, so one line can yield several messages.
        if (!parse_address(w[0], &e, &why)) {
            // NAME ADDRESS is the likeliest slip; saying so beats two puzzling messages.
            std::string ignored;
            if (w.size() == 2 && parse_address(w[1], &swapped, &ignored)) {
                err("'" + w[0] + " " + w[1] + "': the address comes first: ADDRESS[:PORT] NAME");
                return;
            }
            err(why);
        }
        if (w.size() < 2) {
            err("'" + w[0] + "' has no name: give ADDRESS[:PORT] NAME");
        } else {
            e.name = w[1];
            if (!rp_probe_name_ok(e.name, &why))
                err(why);
        }
        if (w.size() > 2) {
            std::string rest = w[2];
            for (std::size_t i = 3; i < w.size(); i++)
                rest += " " + w[i];
            err("'" + rest + "' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks");
        }
        if (!bad) {
            // Duplicates are looked up only for a line that is good so far, since a refused
            // address or name would give a meaningless key. Name and address are both checked, so
            // a repeated line gets both messages.
            const auto by_name = out->by_name.find(e.name);
            if (by_name != out->by_name.end())
                err("name '" + e.name + "' is used already on line " +
                    std::to_string(out->entries[by_name->second].line));
            const auto by_addr = out->by_addr.find(entry_key(e));
            if (by_addr != out->by_addr.end())
                err(rp_probe_entry_address(e) + " is named already on line " +
                    std::to_string(out->entries[by_addr->second].line));
        }
        if (bad)
            return;
        // Only otherwise good lines get here, so bad ones do not use up the limit.
        if (out->entries.size() >= RP_PROBE_NAMES_MAX) {
            err("more than " + std::to_string(RP_PROBE_NAMES_MAX) + " names");
            return;
        }
        // The size before push_back is the index the new entry will get. Both maps must be filled
        // first, because the move may leave e.name empty.
        out->by_name[e.name] = out->entries.size();
        out->by_addr[entry_key(e)] = out->entries.size();
        out->entries.push_back(std::move(e));
    });
    return errs->size() == errs_before;
}

bool rp_probe_names_load(const std::string &path, rp_probe_names *out, std::vector<std::string> *errs)
{
    std::string text;
    // When the file cannot be read the parser does not run, so out keeps what it held.
    return rp_read_text_file(path, &text, errs) && rp_probe_names_parse(text, path, out, errs);
}

const std::string *rp_probe_name(const rp_probe_names &n, std::uint32_t addr, std::uint16_t port)
{
    // The conversion gives the mapped form that the entries are stored in, so one index serves
    // both families.
    return rp_probe_name(n, rp_ip_v4(addr), port);
}

const rp_probe_entry *rp_probe_by_name(const rp_probe_names &n, const std::string &name)
{
    const auto it = n.by_name.find(name);
    // The pointer leads into n.entries and is good only as long as n lives unchanged.
    return it == n.by_name.end() ? nullptr : &n.entries[it->second];
}

std::string rp_probe_entry_address(const rp_probe_entry &e)
{
    char b[RP_SENDER_NAME_LEN];
    // Without a port an IPv6 address is written without brackets, a form parse_address also reads.
    if (e.has_port)
        rp_sender_name(e.addr, e.port, b, sizeof b);
    else
        rp_ip_text(e.addr, b, sizeof b);
    return b;
}

const std::string *rp_probe_name(const rp_probe_names &n, const rp_ip &addr, std::uint16_t port)
{
    if (n.entries.empty())
        return nullptr;
    auto it = n.by_addr.find(rp_peer{addr, port});
    if (it == n.by_addr.end())
        it = n.by_addr.find(rp_peer{addr, 0});
    return it == n.by_addr.end() ? nullptr : &n.entries[it->second].name;
}
