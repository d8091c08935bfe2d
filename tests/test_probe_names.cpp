// The probe names file: what a line may hold, every error said, and which entry names a probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pcapwrite.h"
#include "rp_probe_names.h"

namespace {

std::uint32_t ip(const char *s)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
    return ntohl(a.s_addr);
}

// Parses text under the fixed name "names.conf", which is why the expected messages begin with it.
// Without n the entries go to a throwaway object. Each call also checks that the parser returns
// true exactly when it reported no error.
std::vector<std::string> errors_of(const std::string &text, rp_probe_names *n = nullptr)
{
    rp_probe_names local;
    std::vector<std::string> errs;
    const bool ok = rp_probe_names_parse(text, "names.conf", n != nullptr ? n : &local, &errs);
    EXPECT_EQ(ok, errs.empty());
    return errs;
}

// addr (dotted or IPv6 text) at port has the name want, or none when want is nullptr.
void expect_name(const rp_probe_names &n, const char *addr, std::uint16_t port, const char *want)
{
    rp_ip a{};
    ASSERT_TRUE(rp_ip_parse(addr, &a)) << addr;
    const std::string *got = rp_probe_name(n, a, port);
    if (want == nullptr) {
        // The streamed part is evaluated only when the comparison fails, which means got is not
        // null, so *got is valid there.
        EXPECT_EQ(got, nullptr) << addr << " " << port << " is " << *got;
    } else {
        ASSERT_NE(got, nullptr) << addr << " " << port;
        EXPECT_EQ(*got, want) << addr << " " << port;
    }
}

struct good_case {
    const char *line;
    const char *addr;
    bool has_port;
    std::uint16_t port;
    const char *name;
};

TEST(ProbeNamesFile, GoodLines)
{
    // Between them the rows cover both ends of the port range, tabs and outer blanks, a comment
    // after the name, and a name that begins with a digit. None ends in a newline, so a last line
    // without one must count too.
    const good_case cases[] = {
        {"10.3.0.1:40000 uplink-3", "10.3.0.1", true, 40000, "uplink-3"},
        {"10.3.0.2 core_switch", "10.3.0.2", false, 0, "core_switch"},
        {"  192.0.2.7:1\tedge.lab.2   ", "192.0.2.7", true, 1, "edge.lab.2"},
        {"198.51.100.1:65535 A  # the last port", "198.51.100.1", true, 65535, "A"},
        {"0.0.0.0 9lives", "0.0.0.0", false, 0, "9lives"},
    };
    for (const good_case &c : cases) {
        SCOPED_TRACE(c.line);
        rp_probe_names n;
        EXPECT_TRUE(errors_of(c.line, &n).empty());
        ASSERT_EQ(n.entries.size(), 1u);
        const rp_probe_entry &e = n.entries[0];
        EXPECT_TRUE(rp_ip_is_v4(e.addr));
        EXPECT_EQ(e.addr, rp_ip_v4(ip(c.addr)));
        EXPECT_EQ(e.has_port, c.has_port);
        // An entry without a port holds 0 here. As 0 is not a valid port in the file, has_port and
        // port cannot disagree.
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.line, 1);
    }
}

struct bad_case {
    const char *line;
    const char *error;  // the whole message after "names.conf:1: "
};

TEST(ProbeNamesFile, BadLinesSayWhatIsWrong)
{
    // The longest name allowed and one character more, checked after the table. The expected
    // message there spells out 64, so changing RP_PROBE_NAME_MAX means changing that text as well.
    const std::string longest(RP_PROBE_NAME_MAX, 'n');
    const std::string too_long = longest + "n";
    const bad_case cases[] = {
        {"10.3.0.1:40000", "'10.3.0.1:40000' has no name: give ADDRESS[:PORT] NAME"},
        {"uplink 10.3.0.1", "'uplink 10.3.0.1': the address comes first: ADDRESS[:PORT] NAME"},
        {"uplink 10.3.0.1:40000", "'uplink 10.3.0.1:40000': the address comes first: ADDRESS[:PORT] NAME"},
        {"uplink-3 up", "'uplink-3' is not an IPv4 address (a.b.c.d)"},
        {"10.3.0 short", "'10.3.0' is not an IPv4 address (a.b.c.d)"},
        {"10.3.0.256 over", "'10.3.0.256' is not an IPv4 address (a.b.c.d)"},
        {"10.3.0.1/24 net", "'10.3.0.1/24' is not an IPv4 address (a.b.c.d)"},
        {"10.3.0.1:0 zero", "'0' in '10.3.0.1:0' is not a port from 1 to 65535"},
        {"10.3.0.1:65536 big", "'65536' in '10.3.0.1:65536' is not a port from 1 to 65535"},
        {"10.3.0.1: empty", "'' in '10.3.0.1:' is not a port from 1 to 65535"},
        {"10.3.0.1:4x junk", "'4x' in '10.3.0.1:4x' is not a port from 1 to 65535"},
        {"[2001:db8::zz]:7288 six", "'2001:db8::zz' is not an IPv6 address"},
        {"[2001:db8::1 six", "'[2001:db8::1' has no ']': give [v6]:port"},
        {"[2001:db8::1]7288 six", "'[2001:db8::1]7288': after ']' comes ':port' or nothing"},
        {"[2001:db8::1]:0 six", "'0' in '[2001:db8::1]:0' is not a port from 1 to 65535"},
        {"[10.3.0.1]:7288 six", "'10.3.0.1' is not an IPv6 address"},
        {"2001:db8::1:7288:x six", "'2001:db8::1:7288:x' is not an IPv6 address"},
        {"10.3.0.1 uplink 3", "'3' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks"},
        {"10.3.0.1 up link three # c",
         "'link three' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks"},
        {"10.3.0.1 10.3.0.2", "name '10.3.0.2' has no letter: it would read as an address or a number"},
        {"10.3.0.1 40000", "name '40000' has no letter: it would read as an address or a number"},
        {"10.3.0.1 10.3.0.2:40000", "name '10.3.0.2:40000': letters, digits, '-', '_' and '.' only"},
        {"10.3.0.1 up/link", "name 'up/link': letters, digits, '-', '_' and '.' only"},
        {"10.3.0.1 x#y", "name 'x#y': letters, digits, '-', '_' and '.' only"},
        {"10.3.0.1 up,link", "name 'up,link': letters, digits, '-', '_' and '.' only"},
        {"10.3.0.1 -names", "name '-names' must begin with a letter or a digit"},
        {"10.3.0.1 .hidden", "name '.hidden' must begin with a letter or a digit"},
        {"10.3.0.1 \xc3\xa9t\xc3\xa9", "name '\xc3\xa9t\xc3\xa9': letters, digits, '-', '_' and '.' only"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.line);
        rp_probe_names n;
        const std::vector<std::string> errs = errors_of(c.line, &n);
        // Exactly one message per row: a fault must not set off a second one further along the
        // same line.
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0], std::string("names.conf:1: ") + c.error);
        // A refused line must leave no half-filled entry behind.
        EXPECT_TRUE(n.entries.empty());
    }
    EXPECT_TRUE(errors_of("10.3.0.1 " + longest).empty());
    const std::vector<std::string> errs = errors_of("10.3.0.1 " + too_long);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], "names.conf:1: name '" + too_long + "' must have 1 to 64 characters");
}

TEST(ProbeNamesFile, EveryErrorOfTheFileInLineOrder)
{
    const std::string text = "# probes of the lab\n"
                             "\n"
                             "10.3.0.1:40000 uplink-3\n"
                             "10.3.0.x uplink-4\n"
                             "10.3.0.5:40000 uplink-3\n"
                             "   # indented comment\n"
                             "10.3.0.1:40000 other\n"
                             "10.3.0.1 whole-host\n"
                             "bad bad bad\n"
                             "10.3.0.1 whole-again\n"
                             "10.3.0.9:40000 uplink-9\n";
    rp_probe_names n;
    const std::vector<std::string> errs = errors_of(text, &n);
    const std::vector<std::string> want = {
        "names.conf:4: '10.3.0.x' is not an IPv4 address (a.b.c.d)",
        "names.conf:5: name 'uplink-3' is used already on line 3",
        "names.conf:7: 10.3.0.1:40000 is named already on line 3",
        "names.conf:9: 'bad' is not an IPv4 address (a.b.c.d)",
        "names.conf:9: 'bad' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks",
        "names.conf:10: 10.3.0.1 is named already on line 8",
    };
    // Comparing whole vectors checks the order of the messages as well as their text.
    EXPECT_EQ(errs, want);
    // The good lines still count, so a caller could show what it would use.
    ASSERT_EQ(n.entries.size(), 3u);
    EXPECT_EQ(n.entries[0].name, "uplink-3");
    EXPECT_EQ(n.entries[1].name, "whole-host");
    EXPECT_EQ(n.entries[2].name, "uplink-9");
    EXPECT_EQ(n.entries[2].line, 11);
}

TEST(ProbeNamesFile, BothMessagesOfOneLine)
{
    // A line with two faults names both, so one edit fixes it.
    const std::vector<std::string> errs = errors_of("10.3.0.300:0 -x");
    const std::vector<std::string> want = {
        "names.conf:1: '10.3.0.300' is not an IPv4 address (a.b.c.d)",
        "names.conf:1: name '-x' must begin with a letter or a digit",
    };
    EXPECT_EQ(errs, want);
}

TEST(ProbeNamesFile, EmptyAndCommentOnlyFilesNameNothing)
{
    for (const char *text : {"", "\n\n", "# nothing yet\n  \t\n#10.0.0.1 x\n"}) {
        rp_probe_names n;
        EXPECT_TRUE(errors_of(text, &n).empty()) << text;
        EXPECT_TRUE(n.entries.empty());
        EXPECT_EQ(rp_probe_name(n, ip("10.0.0.1"), 7288), nullptr);
    }
}

TEST(ProbeNamesLookup, PortWinsOverTheWholeAddress)
{
    // The whole-address entry comes first in the file and after: order must not matter.
    for (const char *text : {"10.3.0.1 lab\n10.3.0.1:40000 uplink-3\n", "10.3.0.1:40000 uplink-3\n10.3.0.1 lab\n"}) {
        SCOPED_TRACE(text);
        rp_probe_names n;
        ASSERT_TRUE(errors_of(text, &n).empty());
        const struct {
            const char *addr;
            std::uint16_t port;
            const char *name;  // nullptr: none
        } cases[] = {
            {"10.3.0.1", 40000, "uplink-3"},
            {"10.3.0.1", 40001, "lab"},
            {"10.3.0.1", 7288, "lab"},
            {"10.3.0.2", 40000, nullptr},
            {"10.3.0.0", 40000, nullptr},
        };
        for (const auto &c : cases)
            expect_name(n, c.addr, c.port, c.name);
    }
}

TEST(ProbeNamesLookup, IPv6ProbesAsTheReceiversNameThem)
{
    rp_probe_names n;
    // Three ways to write an IPv6 entry: brackets with a port, no brackets, and brackets without a
    // port. The last two both name the whole address.
    ASSERT_TRUE(errors_of("[2001:db8::1]:40000 six-uplink\n2001:db8::2 six-core\n[2001:db8::3] six-lab\n"
                          "10.3.0.1 four\n",
                          &n)
                    .empty());
    const auto v6 = [](const char *t) {
        rp_ip a{};
        EXPECT_TRUE(rp_ip_parse(t, &a)) << t;
        return a;
    };
    const struct {
        const char *addr;
        std::uint16_t port;
        const char *name;  // nullptr: none
    } cases[] = {
        {"2001:db8::1", 40000, "six-uplink"},
        {"2001:db8::1", 40001, nullptr},
        {"2001:db8::2", 9, "six-core"},
        {"2001:db8::3", 7288, "six-lab"},
        {"2001:db8::4", 40000, nullptr},
        {"10.3.0.1", 5, "four"},  // the mapped form of an IPv4 sender
        {"::ffff:10.3.0.1", 5, "four"},
        {"::a03:1", 5, nullptr},  // not the IPv4 probe: another IPv6 address
    };
    for (const auto &c : cases)
        expect_name(n, c.addr, c.port, c.name);
    const rp_probe_entry *e = rp_probe_by_name(n, "six-uplink");
    ASSERT_NE(e, nullptr);
    // Brackets are printed only where a port follows, as for six-uplink. six-core, which has none,
    // comes out bare.
    EXPECT_EQ(rp_probe_entry_address(*e), "[2001:db8::1]:40000");
    EXPECT_EQ(e->addr, v6("2001:db8::1"));
    EXPECT_EQ(rp_probe_entry_address(*rp_probe_by_name(n, "six-core")), "2001:db8::2");
    std::vector<std::string> errs;
    rp_probe_names dup;
    EXPECT_FALSE(rp_probe_names_parse("2001:db8::2 a\n[2001:db8:0::2] b\n", "f", &dup, &errs));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], "f:2: 2001:db8::2 is named already on line 1");
}

TEST(ProbeNamesLookup, ByNameGivesTheEntry)
{
    rp_probe_names n;
    ASSERT_TRUE(errors_of("10.3.0.1:40000 uplink-3\n10.3.0.2 core\n", &n).empty());
    const rp_probe_entry *e = rp_probe_by_name(n, "uplink-3");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->addr, rp_ip_v4(ip("10.3.0.1")));
    EXPECT_TRUE(e->has_port);
    EXPECT_EQ(e->port, 40000);
    EXPECT_EQ(rp_probe_entry_address(*e), "10.3.0.1:40000");
    e = rp_probe_by_name(n, "core");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->has_port);
    EXPECT_EQ(rp_probe_entry_address(*e), "10.3.0.2");
    // Names are exact: no case folding, no prefixes.
    EXPECT_EQ(rp_probe_by_name(n, "Uplink-3"), nullptr);
    EXPECT_EQ(rp_probe_by_name(n, "uplink"), nullptr);
    // The address text does not serve as a name. The parser would refuse it as one too, because of
    // the colon.
    EXPECT_EQ(rp_probe_by_name(n, "10.3.0.1:40000"), nullptr);
}

TEST(ProbeNamesLoad, ReadsARealFileAndNamesAMissingOne)
{
    const std::string path = temp_file("names.conf");
    {
        // The inner block closes the stream, so the text is on disk before the file is loaded.
        std::ofstream f(path);
        f << "10.3.0.1:40000 uplink-3\nnonsense\n";
    }
    rp_probe_names n;
    std::vector<std::string> errs;
    EXPECT_FALSE(rp_probe_names_load(path, &n, &errs));
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0], path + ":2: 'nonsense' is not an IPv4 address (a.b.c.d)");
    EXPECT_EQ(errs[1], path + ":2: 'nonsense' has no name: give ADDRESS[:PORT] NAME");
    ASSERT_EQ(n.entries.size(), 1u);
    // Removing the file sets up the second half, where the same path can no longer be opened.
    unlink(path.c_str());

    // Emptied so that the count below covers the second load alone.
    errs.clear();
    EXPECT_FALSE(rp_probe_names_load(path, &n, &errs));
    ASSERT_EQ(errs.size(), 1u);
    // No line was read, so the message has no line number and ends with the system's text for the
    // error.
    EXPECT_EQ(errs[0], path + ": cannot be read: No such file or directory");
}

TEST(ProbeNamesSlot, ReadersKeepTheirNamesWhileTheSlotIsSwapped)
{
    // A slot that was never set already gives an empty set and not null, so a reader may use the
    // result of get() without a check.
    rp_probe_names_slot slot;
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_TRUE(slot.get()->entries.empty());

    // Builds a set with one entry for the whole address 10.3.0.1. Having no port it matches any,
    // which is why the lookups below can use 1 and 9.
    auto make = [](const std::string &name) {
        auto n = std::make_shared<rp_probe_names>();
        std::vector<std::string> errs;
        EXPECT_TRUE(rp_probe_names_parse("10.3.0.1 " + name + "\n", "t", n.get(), &errs));
        return rp_probe_names_ref(n);
    };
    slot.set(make("first"));
    // Taken before the swap. It must go on reading "first" after the slot has moved on, which
    // shows that set() replaces the set and does not change it in place.
    const rp_probe_names_ref held = slot.get();
    slot.set(make("second"));
    EXPECT_EQ(*rp_probe_name(*held, ip("10.3.0.1"), 1), "first");
    EXPECT_EQ(*rp_probe_name(*slot.get(), ip("10.3.0.1"), 1), "second");
    // Setting null clears the names: get() then returns an empty set, as for a new slot.
    slot.set(nullptr);
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_TRUE(slot.get()->entries.empty());

    // Readers on other threads see one whole file or the other, never a torn
    // one; under ThreadSanitizer or ASan a race here would show.
    const rp_probe_names_ref a = make("alpha");
    const rp_probe_names_ref b = make("beta");
    // Done before the threads start. The slot is empty at this point, and a reader that found no
    // name would count it as an error.
    slot.set(a);
    std::vector<std::thread> readers;
    // One counter per thread, sized up front, so each thread writes to its own element and needs
    // no lock. They are ints because gtest assertions would be slow in a loop this long.
    std::vector<int> odd(4, 0);
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                // The reference is held for the whole pass. It keeps the set alive while name is
                // read, even if the slot is swapped in between.
                const rp_probe_names_ref n = slot.get();
                const std::string *name = rp_probe_name(*n, ip("10.3.0.1"), 9);
                if (name == nullptr || (*name != "alpha" && *name != "beta"))
                    odd[static_cast<std::size_t>(t)]++;
            }
        });
    // Starts with b because the slot already holds a, so the very first call is a real change.
    // Four readers make 80000 lookups in all against these 2000 swaps.
    for (int i = 0; i < 2000; i++)
        slot.set(i % 2 == 0 ? b : a);
    // The joins must come before odd is read, as they make the threads' counts visible here.
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(odd, std::vector<int>(4, 0));
}

} // namespace
