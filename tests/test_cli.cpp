// The command line of the real probe program: output, error lines and exit status, case by case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "netns.h"
#include "pcapwrite.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

// Compared in full wherever a case expects it, so a change to the probe's option list or its
// spacing has to be made here as well.
const std::string USAGE = "usage: probe [options] dest\n"
                          " or    probe [options] -multicast\n"
                          " options:\n"
                          "    [-interface device]\n"
                          "    [-port dest_port]\n"
                          "    [-ttl time-to-live]\n"
                          "    [-interval msec]\n"
                          "    [-group6 [group[%interface]]]\n"
                          "    [-read capture_file]\n"
                          "    [-user account]\n"
                          "    [-vlan]\n"
                          "    [-filter expression]\n"
                          "    [-source-port src_port]\n"
                          "    [-4 | -6]\n"
                          "    [-key key_file [-seal]]\n"
                          "    [-genkey name]\n";

// Where a case runs and where its reports go.
enum where {
    ON_HOST,     // directly; reports, if any, to 127.0.0.1:{port}
    IN_NAMESPACE // inside a namespace of its own; reports to the group 224.8.8.0:{mport}
};

// Both markers are negative because 0 is a real expectation: the ttl_0_on_multicast case wants
// datagrams that arrive with TTL 0.
constexpr int TTL_ANY = -1;     // not checked
constexpr int TTL_DEFAULT = -2; // the system's unicast default

// The table fills these fields by position, so their order matters. A new field belongs at the end
// with a default, or every row has to change.
struct cli_case {
    const char *name;
    std::vector<std::string> args; // {file} {port} {port+65536} {mport} {sport} are filled in
    int status;
    std::string out;   // the whole of standard output, filled in the same way
    std::string fatal; // "": standard error is empty; else the fatal_error message, filled in too
    where run = ON_HOST;
    // The count must match exactly, so the default of 0 also checks that a failing run sent
    // nothing.
    int reports = 0;   // datagrams the receiver gets
    int ttl = TTL_ANY; // IP TTL of those datagrams
    std::string cause = "";  // "": not checked; else the system's error text before the message
    bool from_sport = false; // the datagrams come from source port {sport}
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const cli_case &c, std::ostream *os)
{
    *os << c.name;
}

// The capture file replayed by the cases that get through start-up: two
// frames 0.3 s apart, so that the interval decides how many reports go out
// (one at 1000 ms, three at 250 ms, three at 0 ms).
const std::vector<std::string> REPLAY = {"-interface", "lo", "-read", "{file}"};

// The position of a is kept in front of b, which matters to cases that test the order of options
// and destination.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result still holds {file}, and often {port} or {mport} from its argument. They are replaced
// only when the case runs, since the table is built before any port is known.
std::string started(const std::string &to)
{
    return "packet filter: using dump file {file}\n"
           "local network is 127.0.0.0 netmask is 255.0.0.0\n"
           "probe started. sending to " + to + " ....\n";
}

const cli_case CASES[] = {
    {"no_arguments", {}, 1, "no destination specified!\n" + USAGE, ""},
    {"seal_without_key", {"-seal", "127.0.0.1"}, 1, "-seal needs -key key_file\n" + USAGE, ""},
    {"genkey_bad_name", {"-genkey", "a/b"}, 1, "-genkey: key name 'a/b': letters, digits, '-', '_' and '.' only\n" + USAGE, ""},
    {"key_missing_file", {"-key", "/nonexistent/probe.key", "127.0.0.1"}, 1, "",
     "-key: /nonexistent/probe.key: cannot be read: No such file or directory"},
    {"port_alone_is_a_destination", {"-port"}, 1, "", "can't get viewer's address!"},
    {"interface_last_is_a_second_destination", {"127.0.0.1", "-interface"}, 1, USAGE, ""},
    {"two_destinations", {"127.0.0.1", "127.0.0.2"}, 1, USAGE, ""},
    {"destination_then_multicast", with({"127.0.0.1", "-multicast", "-port", "{mport}"}, REPLAY), 0,
     started("224.8.8.0:{mport}"), "", IN_NAMESPACE, 1, 1},
    {"multicast_then_destination", {"-multicast", "127.0.0.1"}, 1, USAGE, ""},
    {"mul_prefix_is_multicast", with({"-mulch", "-port", "{mport}"}, REPLAY), 0, started("224.8.8.0:{mport}"), "",
     IN_NAMESPACE, 1, 1},
    {"mu_is_a_destination", {"-mu", "127.0.0.1"}, 1, USAGE, ""},
    {"mu_alone_is_resolved", {"-mu"}, 1, "", "can't get viewer's address!"},
    {"por_prefix_is_port", with({"-porridge", "{port}", "127.0.0.1"}, REPLAY), 0, started("127.0.0.1:{port}"), "",
     ON_HOST, 1},
    {"po_is_a_destination", {"-po", "{port}", "127.0.0.1"}, 1, USAGE, ""},
    {"inter_is_a_destination", {"-inter", "250", "127.0.0.1"}, 1, USAGE, ""},
    {"interval_sets_the_report_interval", with({"-interval", "250", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 3},
    {"interval_without_digits_reads_zero", with({"-interval", "abc", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 3},
    {"interval_read_leniently", with({"-interval", " \t+250ms", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 3},
    {"default_interval", with({"-port", "{port}", "127.0.0.1"}, REPLAY), 0, started("127.0.0.1:{port}"), "", ON_HOST,
     1},
    {"interval_last_is_a_second_destination", {"127.0.0.1", "-interval"}, 1, USAGE, ""},
    {"ttl_257_keeps_the_low_byte", with({"-multicast", "-ttl", "257", "-port", "{mport}"}, REPLAY), 0,
     started("224.8.8.0:{mport}"), "", IN_NAMESPACE, 1, 1},
    {"ttl_0_on_multicast", with({"-multicast", "-ttl", "0", "-port", "{mport}"}, REPLAY), 0,
     started("224.8.8.0:{mport}"), "", IN_NAMESPACE, 1, 0},
    {"ttl_on_multicast", with({"-ttl", "6", "-multicast", "-port", "{mport}"}, REPLAY), 0,
     started("224.8.8.0:{mport}"), "", IN_NAMESPACE, 1, 6},
    {"ttl_on_unicast_has_no_effect", with({"127.0.0.1", "-ttl", "7", "-port", "{port}"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1, TTL_DEFAULT},
    {"ttl_alone_is_resolved", {"-ttl"}, 1, "", "can't get viewer's address!"},
    {"port_above_65535_keeps_its_low_16_bits", with({"-port", "{port+65536}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port+65536}"), "", ON_HOST, 1},
    {"port_read_leniently", with({"-port", "  +{port}xyz", "127.0.0.1"}, REPLAY), 0, started("127.0.0.1:{port}"),
     "", ON_HOST, 1},
    {"repeated_option_keeps_the_last", with({"-port", "9", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1},
    {"read_last_is_a_second_destination", {"127.0.0.1", "-read"}, 1, USAGE, ""},
    {"read_alone_is_resolved", {"-read"}, 1, "", "can't get viewer's address!"},
    {"user_last_is_a_second_destination", {"127.0.0.1", "-user"}, 1, USAGE, ""},
    {"vlan_takes_no_value", with({"-vlan", "-port", "{port}", "127.0.0.1"}, REPLAY), 0, started("127.0.0.1:{port}"), "",
     ON_HOST, 1},
    {"vla_is_a_destination", {"-vla", "127.0.0.1"}, 1, USAGE, ""},
    {"filter_takes_one_value", with({"-filter", "udp port 9", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1},
    {"filter_last_is_a_second_destination", {"127.0.0.1", "-filter"}, 1, USAGE, ""},
    {"filter_alone_is_resolved", {"-filter"}, 1, "", "can't get viewer's address!"},
    {"bad_filter_is_fatal", with({"-filter", "udp prot 9", "-port", "{port}", "127.0.0.1"}, REPLAY), 1,
     "packet filter: using dump file {file}\nlocal network is 127.0.0.0 netmask is 255.0.0.0\n",
     "bad capture filter \"udp prot 9\": can't parse filter expression: syntax error"},
    {"source_port_is_the_reports_source", with({"-source-port", "{sport}", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1, TTL_ANY, "", true},
    {"source_port_0_lets_the_system_choose", with({"-source-port", "0", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1},
    {"source_port_repeated_keeps_the_last",
     with({"-source-port", "1", "-source-port", "{sport}", "-port", "{port}", "127.0.0.1"}, REPLAY), 0,
     started("127.0.0.1:{port}"), "", ON_HOST, 1, TTL_ANY, "", true},
    // The receiver holds {port}, so the probe cannot have it too.
    {"source_port_in_use_is_fatal", with({"-source-port", "{port}", "-port", "{port}", "127.0.0.1"}, REPLAY), 1, "",
     "sender: can't bind source port {port}", ON_HOST, 0, TTL_ANY, "Address already in use"},
    {"source_port_above_65535", {"-source-port", "65536", "127.0.0.1"}, 1,
     "-source-port \"65536\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_not_a_number", {"-source-port", "http", "127.0.0.1"}, 1,
     "-source-port \"http\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_with_a_tail", {"-source-port", "7301x", "127.0.0.1"}, 1,
     "-source-port \"7301x\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_negative", {"-source-port", "-1", "127.0.0.1"}, 1,
     "-source-port \"-1\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_with_a_blank", {"-source-port", " 7301", "127.0.0.1"}, 1,
     "-source-port \" 7301\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_empty", {"-source-port", "", "127.0.0.1"}, 1,
     "-source-port \"\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_of_many_digits", {"-source-port", "0000007301", "127.0.0.1"}, 1,
     "-source-port \"0000007301\" is not a port number from 0 to 65535\n" + USAGE, ""},
    {"source_port_last_is_a_second_destination", {"127.0.0.1", "-source-port"}, 1, USAGE, ""},
    {"source_port_alone_is_resolved", {"-source-port"}, 1, "", "can't get viewer's address!"},
    // Written in full only: a shortened form is a destination.
    {"source_is_a_destination", {"-source", "7301", "127.0.0.1"}, 1, USAGE, ""},
    {"unresolvable_destination", {"-no-such-host", "-read", "{file}"}, 1, "", "can't get viewer's address!"},
    // IPv6: a destination or group that cannot be used names itself.
    {"bad_ipv6_destination", {"2001:db8::zz"}, 1, "", "can't get viewer's address! 2001:db8::zz is not an IPv6 address"},
    {"ipv6_destination_with_its_port", {"[2001:db8::1]:7288"}, 1, "",
     "can't get viewer's address! [2001:db8::1]:7288 is not an IPv6 address"},
    {"ipv4_only_of_an_ipv6_address", {"-4", "::1"}, 1, "", "can't get viewer's address! ::1 has no IPv4 address"},
    {"ipv6_only_of_an_ipv4_address", {"-6", "127.0.0.1"}, 1, "",
     "can't get viewer's address! 127.0.0.1 has no IPv6 address"},
    {"ipv6_only_of_an_unknown_host", {"-6", "-no-such-host"}, 1, "",
     "can't get viewer's address! -no-such-host has no IPv6 address"},
    {"group6_unicast_address", {"-group6", "2001:db8::1"}, 1, "", "-group6: 2001:db8::1 is not an IPv6 multicast group"},
    {"group6_ipv4_group", {"-group6", "224.8.8.0"}, 1, "", "-group6: 224.8.8.0 is not an IPv6 multicast group"},
    {"group6_not_an_address", {"-group6", "ff05::zz%lo"}, 1, "", "-group6: ff05::zz is not an IPv6 multicast group"},
    {"group6_no_such_interface", {"-group6", "ff05::7288%nosuch0"}, 1, "", "-group6: no interface nosuch0",
     ON_HOST, 0, TTL_ANY, "No such device"},
    {"group6_then_destination", {"-group6", "ff05::7288", "127.0.0.1"}, 1, USAGE, ""},
    {"group6_group_then_destination", {"-group6", "127.0.0.1"}, 1, "",
     "-group6: 127.0.0.1 is not an IPv6 multicast group"},
    {"family_alone_is_no_destination", {"-6"}, 1, "no destination specified!\n" + USAGE, ""},
};

// fatal_error output: the message after "fatal_error: ", or on the line
// after the system's error text when the error number was set.
bool fatal_matches(const std::string &err, const std::string &msg)
{
    // Two shapes are accepted: "fatal_error: MSG" on one line, or "fatal_error: SYSTEM TEXT" with
    // MSG as everything after the first newline. The system text is not looked at here, so a case
    // that cares about it sets cause. Extra output after the message fails both.
    const std::string prefix = "fatal_error: ";
    if (err == prefix + msg + "\n")
        return true;
    std::size_t nl = err.find('\n');
    return err.rfind(prefix, 0) == 0 && nl != std::string::npos && err.substr(nl + 1) == msg + "\n";
}

// Read from /proc, because the default is a setting of the machine and need not be 64. Gives -1
// when the file cannot be opened. The setting belongs to a network namespace, so the value fits
// cases run on the host.
int default_ttl()
{
    std::ifstream f("/proc/sys/net/ipv4/ip_default_ttl");
    int t = -1;
    f >> t;
    return t;
}

// The capture, the sockets and the namespace are made once and shared by all cases, since a
// namespace for each row would be slow. The price is that datagrams can be left in a shared
// socket, so each case empties its receiver first.
class CliTest : public ::testing::TestWithParam<cli_case> {
protected:
    static std::string file;
    static std::unique_ptr<udp_receiver> host_rx;
    static std::unique_ptr<netns> ns;
    static std::unique_ptr<udp_receiver> group_rx;
    // Why the namespace cannot be used; empty when set-up went well or was not tried. Cases that
    // run on the host do not look at it.
    static std::string ns_why;
    // Changes during the run: a case that finds the port taken picks another, and later cases go
    // on with that one.
    static std::uint16_t sport;

    static void SetUpTestSuite()
    {
        sport = free_loopback_port(SOCK_DGRAM);
        file = temp_file("two-frames.pcap");
        // An IPv4 frame (type 0x0800) carrying UDP (protocol 17). The write below stamps it at
        // 500000 and 800000 microseconds, which makes the 0.3 s gap the report counts in the table
        // depend on.
        const frame f = ether(0x0800, ipv4(17, "192.0.2.1", "192.0.2.2", udp(1000, 2000, 20)));
        write_pcap(file, DLT_EN10MB, {{f, 0, 0, 500000}, {f, 0, 0, 800000}});
        host_rx = std::make_unique<udp_receiver>();
        // The result is not checked here; each case asserts that the descriptor is valid before it
        // uses it.
        udp_open(*host_rx, "127.0.0.1", 0);
        // Creating a namespace takes root. Without it ns and group_rx stay null, and the cases on
        // the host still run.
        if (geteuid() != 0)
            return;
        ns = std::make_unique<netns>();
        group_rx = std::make_unique<udp_receiver>();
        // A failure is kept as text and not asserted, so that it fails the namespace cases alone,
        // with its reason.
        if (!netns_create(*ns, "cli", &ns_why) || !netns_multicast_on_lo(*ns, &ns_why))
            return;
        // A socket belongs to the namespace its thread is in when it is opened, so the group must
        // be joined while this object is alive. Afterwards the test can read the socket from
        // outside.
        netns_enter in(*ns);
        if (!in.ok || !udp_open_multicast(*group_rx, "224.8.8.0", "127.0.0.1", 0))
            ns_why = "cannot receive 224.8.8.0 inside the namespace";
    }
    static void TearDownTestSuite()
    {
        // The group socket goes first, as it lives inside the namespace that is given up next.
        group_rx.reset();
        ns.reset();
        host_rx.reset();
    }

    // Replaces every placeholder in an argument or expected text. It reads the ports as they are
    // at the time of the call, so text filled before a change of sport would be out of date.
    std::string fill(std::string s) const
    {
        const std::string port = std::to_string(host_rx->port);
        // The closing brace keeps {port} from matching inside {port+65536}. The sum is done in int
        // and so can pass 65535: port 40000 gives "105536". {mport} becomes 0 when there is no
        // group socket.
        const std::pair<std::string, std::string> subs[] = {
            {"{file}", file},
            {"{port+65536}", std::to_string(host_rx->port + 65536)},
            {"{port}", port},
            {"{mport}", std::to_string(group_rx ? group_rx->port : 0)},
            {"{sport}", std::to_string(sport)},
        };
        // Each placeholder is searched from the start again until none is left, so a value must
        // not contain its own placeholder, or the loop would not end.
        for (const auto &[from, to] : subs)
            for (std::size_t at; (at = s.find(from)) != std::string::npos;)
                s.replace(at, from.size(), to);
        return s;
    }
};

std::string CliTest::file;
std::unique_ptr<udp_receiver> CliTest::host_rx;
std::unique_ptr<netns> CliTest::ns;
std::unique_ptr<udp_receiver> CliTest::group_rx;
std::string CliTest::ns_why;
std::uint16_t CliTest::sport;

// Runs one row of the table: empty the receiver, run the probe to its end, compare status and both
// outputs, then read and check the datagrams. The probe has finished by the time they are read, so
// they are waiting in the socket's buffer.
TEST_P(CliTest, Runs)
{
    const cli_case &c = GetParam();
    ASSERT_GE(host_rx->fd, 0);
    if (c.run == IN_NAMESPACE) {
        // Root comes first: without it the set-up returned early and ns_why is empty although
        // there is no namespace.
        REQUIRE_ROOT();
        ASSERT_TRUE(ns_why.empty()) << ns_why;
    }
    udp_receiver &rx = c.run == IN_NAMESPACE ? *group_rx : *host_rx;
    udp_recv_all(rx, 0, 1000); // nothing left from an earlier case

    // Only rows that name {sport} may be retried. The source_port_in_use_is_fatal row uses {port}
    // and expects the very same message, so there it is the result and not bad luck.
    bool uses_sport = false;
    for (const std::string &a : c.args)
        uses_sport = uses_sport || a.find("{sport}") != std::string::npos;
    proc_result r;
    // The source port is the kernel's, let go again; when a program took it
    // since, the probe cannot bind it, and runs again on another.
    for (int tries = 0; tries < 10; tries++) {
        // Built anew on each try, so that fill puts in the source port chosen after the last
        // failure.
        std::vector<std::string> argv = {PROBE_BIN};
        for (const std::string &a : c.args)
            argv.push_back(fill(a));
        r = c.run == IN_NAMESPACE ? netns_run(*ns, argv, 20000) : run_program(argv, 20000);
        if (!uses_sport || r.err.find("can't bind source port " + std::to_string(sport)) == std::string::npos)
            break;
        // Whatever the failed try may have sent is thrown away, or it would be counted with the
        // reports of the next one. If all ten tries fail, the last result goes on to the checks
        // below and fails there.
        udp_recv_all(rx, 100, 1000);
        sport = free_loopback_port(SOCK_DGRAM);
    }

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    // Filled after the loop, with the ports that the last run was given.
    EXPECT_EQ(r.out, fill(c.out));
    if (c.fatal.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(fatal_matches(r.err, fill(c.fatal))) << "standard error: " << r.err;
    }
    // The first line must be exactly the system's error text, the part that fatal_matches lets
    // pass unread.
    if (!c.cause.empty()) {
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "fatal_error: " + c.cause);
    }

    // Ends after 100 ms without a datagram. Rows that expect none wait that long too, so a report
    // sent by mistake is noticed.
    std::vector<udp_datagram> got = udp_recv_all(rx, 100, 5000);
    ASSERT_EQ(static_cast<int>(got.size()), c.reports);
    for (std::size_t i = 0; i < got.size(); i++) {
        report rep;
        std::string why;
        ASSERT_TRUE(parse_report(got[i].bytes, &rep, &why)) << why;
        // Reports are numbered from 1, so the first datagram must hold 1 and the third 3. A lost,
        // repeated or reordered report fails here even when the count is right.
        EXPECT_EQ(rep.seq_no, i + 1);
        if (c.from_sport) {
            // The sender's port is in network byte order and sport in host order, hence ntohs.
            EXPECT_EQ(ntohs(got[i].from.sin_port), sport);
        }
        if (c.ttl == TTL_DEFAULT) {
            EXPECT_EQ(got[i].ttl, default_ttl());
        } else if (c.ttl != TTL_ANY) {
            EXPECT_EQ(got[i].ttl, c.ttl);
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CliTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<cli_case> &i) { return std::string(i.param.name); });

// Installs the build into a temporary prefix and runs the probe from there, which shows that the
// install rules put a working program in sbin. Without arguments it must print the same text and
// return the same status as the no_arguments row, with no need for a network or root.
TEST(Cli, ProbeIsInstalledByCmake)
{
    const std::string dest = temp_file("install");
    proc_result r = run_program({"cmake", "--install", PROBE_BINARY_DIR, "--prefix", dest}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream f(dest + "/sbin/probe");
    EXPECT_TRUE(f.good()) << "no sbin/probe under the install prefix";
    proc_result u = run_program({dest + "/sbin/probe"});
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.out, "no destination specified!\n" + USAGE);
}

} // namespace
