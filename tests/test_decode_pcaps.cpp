// Real captures: every frame through the handler of its link type, per-key totals against tshark's decode.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common.h"
#include "frames.h"
#include "net_read.h"
#include "pcap_totals.h"

namespace {

class DecodePcaps : public testing::TestWithParam<pcap_totals> {};

TEST_P(DecodePcaps, PerKeyTotals)
{
    const pcap_totals &c = GetParam();
    REQUIRE_SHARED_PCAPS();
    std::vector<captured_frame> frames;
    int dlt = -1;
    std::string why;
    ASSERT_TRUE(read_capture(shared_pcap(c.file), &frames, &dlt, &why)) << why;
    ASSERT_EQ(dlt, c.dlt);
    pcap_handler handler = lookup_printer(dlt);
    reset_decoders();
    kep_vlan = c.vlan;
    // Each frame's counts are read back on their own and summed here, so
    // that the totals do not depend on how many entries the store keeps.
    std::map<std::string, long long> totals;
    for (const captured_frame &f : frames) {
        feed(handler, f.bytes, f.len, static_cast<long>(f.bytes.size()));
        add_counts(totals);
    }
    EXPECT_EQ(totals, c.want);

    // The same file within one interval: the store itself sums the frames
    // (every file here has fewer keys than a table's first pool).
    reset_decoders();
    kep_vlan = c.vlan;
    for (const captured_frame &f : frames)
        feed(handler, f.bytes, f.len, static_cast<long>(f.bytes.size()));
    std::vector<std::string> want;
    for (const auto &[key, bytes] : c.want)
        want.push_back(key + " " + std::to_string(bytes));
    EXPECT_EQ(counts(), sorted(want)) << "counted in one interval";
}

std::string case_name(const testing::TestParamInfo<pcap_totals> &info)
{
    std::string name = info.param.file;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return info.param.vlan ? name + "_vlan" : name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, DecodePcaps, testing::ValuesIn(pcap_totals_table()), case_name);

} // namespace
