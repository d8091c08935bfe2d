// Alert rule scopes that name probes: which probes a named scope takes, and how its errors are worded.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/rules.h"
#include "rp_probe_names.h"

namespace {

// A gtest ASSERT needs a function that returns void, so a bad address is reported with EXPECT and
// the helper still returns.
rp_ip ip(const char *s)
{
    rp_ip a{};
    EXPECT_TRUE(rp_ip_parse(s, &a)) << s;
    return a;
}

// Parse errors fail the test but do not end it; the first message is shown if there is one.
rp_probe_names names_of(const std::string &text)
{
    rp_probe_names n;
    std::vector<std::string> errs;
    EXPECT_TRUE(rp_probe_names_parse(text, "names", &n, &errs)) << (errs.empty() ? "" : errs[0]);
    return n;
}

TEST(RuleScopeNames, ANameStandsForItsAddressAndPort)
{
    const rp_probe_names n = names_of("10.3.0.1:40000 uplink-3\n10.3.0.2 core\n10.3.0.1 lab\n");
    pc_rule_set rs;
    std::vector<std::string> errs;
    ASSERT_TRUE(pc_rules_parse("alert a udp:53 > 1M on uplink-3,core,10.9.0.0/16\n"
                               "alert b udp:53 > 1M on lab\n",
                               "rules", &rs, &errs, &n))
        << errs[0];
    // Both rules are indexed below, so any other count has to end the test here.
    ASSERT_EQ(rs.rules.size(), 2u);
    // The fields a and b say whether the first and the second rule should take the probe, so one
    // row checks both scopes against the same sender.
    const struct {
        const char *addr;
        std::uint16_t port;
        bool a, b;
    } cases[] = {
        {"10.3.0.1", 40000, true, false},  // uplink-3 itself, which lab does not name
        {"10.3.0.1", 40001, false, true},  // every other probe of lab's address
        {"10.3.0.2", 1, true, false},      // core: every port
        {"10.3.0.2", 65535, true, false},
        {"10.3.0.3", 40000, false, false},
        {"10.9.200.1", 7, true, false},    // the prefix beside the names
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pc_rule_applies(rs.rules[0], ip(c.addr), c.port), c.a) << c.addr << ":" << c.port;
        EXPECT_EQ(pc_rule_applies(rs.rules[1], ip(c.addr), c.port), c.b) << c.addr << ":" << c.port;
    }

    // Named in the scope both ways, the probe is in it.
    pc_rule_set both;
    // lab by itself leaves out port 40000 and uplink-3 takes only that port; together they cover
    // the address, which the next two checks try with 40000 and 9.
    ASSERT_TRUE(pc_rules_parse("alert c udp:53 > 1M on lab,uplink-3\n", "rules", &both, &errs, &n));
    EXPECT_TRUE(pc_rule_applies(both.rules[0], ip("10.3.0.1"), 40000));
    EXPECT_TRUE(pc_rule_applies(both.rules[0], ip("10.3.0.1"), 9));
    // The address itself still means every probe of it.
    ASSERT_TRUE(pc_rules_parse("alert d udp:53 > 1M on 10.3.0.1\n", "rules", &both, &errs, &n));
    EXPECT_TRUE(pc_rule_applies(both.rules[0], ip("10.3.0.1"), 40000));

    // The same rule under other names is another rule: a reload must see it changed.
    const rp_probe_names moved = names_of("10.3.0.7:40000 uplink-3\n10.3.0.2 core\n10.3.0.1 lab\n");
    pc_rule_set rs2;
    ASSERT_TRUE(pc_rules_parse("alert a udp:53 > 1M on uplink-3,core,10.9.0.0/16\n", "rules", &rs2, &errs, &moved));
    // The rule's text is the same as before and only uplink-3's address differs, so the signature
    // has to depend on what the names resolve to, not just on the words of the line.
    EXPECT_NE(rs2.rules[0].signature, rs.rules[0].signature);
    EXPECT_TRUE(pc_rule_applies(rs2.rules[0], ip("10.3.0.7"), 40000));
    EXPECT_FALSE(pc_rule_applies(rs2.rules[0], ip("10.3.0.1"), 40000));
}

TEST(RuleScopeNames, AnUnknownNameIsAnErrorOfItsLine)
{
    const rp_probe_names n = names_of("10.3.0.1:40000 uplink-3\n");
    // Names match by exact case (Uplink-3 is unknown beside uplink-3) and take no port after them.
    // A null names pointer gives the message another ending, which says that no file is given.
    const struct {
        const rp_probe_names *names;
        const char *line;
        const char *error;
    } cases[] = {
        {&n, "alert a udp:53 > 1M on uplink-4",
         "rules:1: on: 'uplink-4' is not a probe's address:port ([v6]:port), an address, a prefix (a.b.c.d/len, v6/len) or a name of the "
         "-names file"},
        {&n, "alert a udp:53 > 1M on uplink-3,Uplink-3",
         "rules:1: on: 'Uplink-3' is not a probe's address:port ([v6]:port), an address, a prefix (a.b.c.d/len, v6/len) or a name of the "
         "-names file"},
        {&n, "alert a udp:53 > 1M on uplink-3:40000",
         "rules:1: on: 'uplink-3:40000' is not a probe's address:port ([v6]:port), an address, a prefix (a.b.c.d/len, v6/len) or a name of "
         "the -names file"},
        {nullptr, "alert a udp:53 > 1M on uplink-3",
         "rules:1: on: 'uplink-3' is not a probe's address:port ([v6]:port), an address, a prefix (a.b.c.d/len, v6/len) or a name of a "
         "probe (no -names file is given)"},
    };
    for (const auto &c : cases) {
        // A fresh set and error list for each row keep one row's errors out of the next row's
        // count.
        pc_rule_set rs;
        std::vector<std::string> errs;
        EXPECT_FALSE(pc_rules_parse(std::string(c.line) + "\n", "rules", &rs, &errs, c.names)) << c.line;
        ASSERT_EQ(errs.size(), 1u) << c.line;
        // The whole message is compared, so the line number, the quoted word and the ending all
        // have to match.
        EXPECT_EQ(errs[0], c.error);
    }
}

} // namespace
