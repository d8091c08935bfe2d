// The viewer's and the collector's usage texts list every option their command lines take.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "proc.h"

namespace {

// The option word at text[at], "-name" with letters, digits and dashes; "" if none.
std::string option_at(const std::string &text, std::size_t at)
{
    if (at >= text.size() || text[at] != '-' || at + 1 >= text.size() ||
        std::isalnum(static_cast<unsigned char>(text[at + 1])) == 0)
        return "";
    std::size_t end = at + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-'))
        end++;
    return text.substr(at, end - at);
}

// The options a command line compares its words with, read from its sources:
// every "-name" that a strcmp of the word at hand is given.
std::set<std::string> options_taken(const std::vector<std::string> &files)
{
    std::set<std::string> out;
    for (const std::string &f : files) {
        std::ifstream in(std::string(PROBE_SOURCE_DIR) + "/" + f);
        EXPECT_TRUE(in.good()) << f;
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        for (std::size_t at = text.find("strcmp("); at != std::string::npos; at = text.find("strcmp(", at + 1)) {
            // strcmp(word, "-name")
            const std::size_t comma = text.find(',', at);
            const std::size_t quote = text.find('"', at);
            const std::size_t close = text.find(')', at);
            if (comma == std::string::npos || quote == std::string::npos || quote < comma || quote > close)
                continue;
            const std::string o = option_at(text, quote + 1);
            if (!o.empty() && text.compare(quote + 1 + o.size(), 1, "\"") == 0)
                out.insert(o);
        }
    }
    return out;
}

// The options a usage text lists: "[-name", or "-name" after "| ".
std::set<std::string> options_listed(const std::string &usage)
{
    std::set<std::string> out;
    for (const char *lead : {"[", "| "})
        for (std::size_t at = usage.find(lead); at != std::string::npos; at = usage.find(lead, at + 1)) {
            const std::string o = option_at(usage, at + std::strlen(lead));
            if (!o.empty())
                out.insert(o);
        }
    return out;
}

struct usage_case {
    const char *program;
    std::vector<std::string> sources;  // where its command line is read
};

TEST(Usage, ListsEveryOptionTheProgramTakes)
{
    std::vector<usage_case> cases;
#ifdef PROBEVIEW_BIN
    cases.push_back({PROBEVIEW_BIN, {"probeview/pv_options.cpp", "report/rp_options.cpp"}});
#endif
#ifdef PROBECOLLECT_BIN
    cases.push_back({PROBECOLLECT_BIN, {"probecollect/options.cpp", "report/rp_options.cpp"}});
#endif
    if (cases.empty())
        GTEST_SKIP() << "neither the viewer nor the collector is built here";
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.program);
        const proc_result r = run_program({c.program, "-help"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::set<std::string> listed = options_listed(r.out);
        const std::set<std::string> taken = options_taken(c.sources);
        // Enough found that a change of how options are compared shows here.
        EXPECT_GE(taken.size(), 8u);
        for (const std::string &o : taken) {
            // -help has its other spellings, which the text need not repeat.
            if (o == "--help" || o == "-h")
                continue;
            EXPECT_EQ(listed.count(o), 1u) << o << " is taken but not in the usage text:\n" << r.out;
        }
        // And nothing listed that the command line refuses.
        for (const std::string &o : listed)
            EXPECT_EQ(taken.count(o), 1u) << o << " is listed but not taken";
    }
}

} // namespace
