// Which probes an alert rule's "on" scope takes in: IPv4 and IPv6 senders, with and without a port, and scopes refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alerts/rules.h"
#include "rp_addr.h"

namespace {

// Text that fails to parse, or gives any number of rules but one, comes back as a default rule, so
// a caller must look at errs before it relies on the result.
pc_rule one_rule(const std::string &scope, std::vector<std::string> *errs)
{
    pc_rule_set rs;
    // Cleared here so that errs holds only this call's messages and a caller can count them.
    errs->clear();
    if (!pc_rules_parse("alert r udp:53 > 1M on " + scope + "\n", "rules", &rs, errs) || rs.rules.size() != 1)
        return pc_rule{};
    return rs.rules[0];
}

TEST(RuleScopes, SendersInAndOut)
{
    struct scope_case {
        const char *scope;
        const char *sender;
        std::uint16_t port;
        bool applies;
    };
    const scope_case cases[] = {
        {"192.0.2.7", "192.0.2.7", 1, true},
        {"192.0.2.7", "192.0.2.8", 1, false},
        {"192.0.2.7:40000", "192.0.2.7", 40000, true},
        {"192.0.2.7:40000", "192.0.2.7", 40001, false},
        {"192.0.2.0/24", "192.0.2.200", 5, true},
        {"192.0.2.0/24", "::ffff:192.0.2.200", 5, true},  // the mapped form is the IPv4 sender
        {"192.0.2.0/24", "2001:db8::1", 5, false},
        {"2001:db8::1", "2001:db8::1", 7, true},
        {"2001:db8::1", "2001:db8::2", 7, false},
        {"[2001:db8::1]:40000", "2001:db8::1", 40000, true},
        {"[2001:db8::1]:40000", "2001:db8::1", 40001, false},
        {"[2001:db8::1]:40000", "192.0.2.1", 40000, false},
        {"2001:db8::/32", "2001:db8:ffff::9", 1, true},
        {"2001:db8::/32", "2001:db9::9", 1, false},
        {"2001:db8::/32", "192.0.2.1", 1, false},
        {"2001:db8::/32,192.0.2.1:9", "192.0.2.1", 9, true},
        {"2001:db8::/32,192.0.2.1:9", "192.0.2.1", 8, false},
        {"2001:db8::/32,192.0.2.1:9", "2001:db8::5", 8, true},
        {"::/0", "192.0.2.1", 1, true},
        {"0.0.0.0/0", "2001:db8::1", 1, false},
    };
    for (const scope_case &c : cases) {
        std::vector<std::string> errs;
        const pc_rule r = one_rule(c.scope, &errs);
        // errs[0] is read only when the assertion fails, and then errs has at least one entry.
        ASSERT_TRUE(errs.empty()) << c.scope << ": " << errs[0];
        rp_ip a{};
        ASSERT_TRUE(rp_ip_parse(c.sender, &a)) << c.sender;
        EXPECT_EQ(pc_rule_applies(r, a, c.port), c.applies) << "on " << c.scope << " for " << c.sender << " port "
                                                           << c.port;
    }
}

TEST(RuleScopes, BadScopesAreNamed)
{
    // Each text breaks one rule of the form: brackets need a port and an IPv6 address, a port ends
    // at 65535, an IPv6 length at 128, and a prefix takes no port.
    for (const char *bad : {"2001:db8::1:40000x", "[2001:db8::1]", "[2001:db8::1]:70000", "[192.0.2.1]:1",
                            "2001:db8::/129", "[2001:db8::]/32", "192.0.2.1:1/24", "fe80::1%eth0", "host.example"}) {
        std::vector<std::string> errs;
        one_rule(bad, &errs);
        // Must stop the test on failure, since errs[0] is read next.
        ASSERT_EQ(errs.size(), 1u) << bad;
        EXPECT_NE(errs[0].find(std::string("on: '") + bad + "' is not a probe's address:port ([v6]:port)"),
                  std::string::npos)
            << errs[0];
    }
}

} // namespace
