// The viewer's and the collector's usage texts list every option their command lines take.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "proc.h"

namespace {

// The options a command line compares its words with, read from its sources:
// every "-name" in a strcmp of the word at hand.
std::set<std::string> options_taken(const std::vector<std::string> &files)
{
    std::set<std::string> out;
    const std::regex cmp(R"re(strcmp\(\s*\w+\s*,\s*"(-[A-Za-z0-9][A-Za-z0-9-]*)"\s*\))re");
    for (const std::string &f : files) {
        std::ifstream in(std::string(PROBE_SOURCE_DIR) + "/" + f);
        EXPECT_TRUE(in.good()) << f;
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), cmp); it != std::sregex_iterator(); ++it)
            out.insert((*it)[1].str());
    }
    return out;
}

// The options a usage text lists: "[-name" at the start of a word, or "-name" after "| ".
std::set<std::string> options_listed(const std::string &usage)
{
    std::set<std::string> out;
    const std::regex opt(R"re((?:\[|\| )(-[A-Za-z0-9][A-Za-z0-9-]*))re");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), opt); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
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
