// The viewer's datagram check: every malformed form refused with its reason, good ones decoded.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "rp_datagram.h"
#include "test_probeview_wire.h"

namespace {

// n protocol records of type 16, each 12 bytes on the wire. Sizes fall from 1000 and ids rise from
// 80, so no two are alike: ten of them run from 80 with 1000 to 89 with 991.
std::vector<wrec> proto_recs(int n)
{
    std::vector<wrec> v;
    for (int i = 0; i < n; i++)
        v.push_back({16, static_cast<std::uint32_t>(1000 - i), {static_cast<std::uint32_t>(80 + i), 0, 0, 0}});
    return v;
}

// The same for the host table with type 130, whose records take 24 bytes. The last address word is
// i + 1, so the tenth record ends in 10.
std::vector<wrec> host6_recs(int n)
{
    std::vector<wrec> v;
    for (int i = 0; i < n; i++)
        v.push_back({130, static_cast<std::uint32_t>(500 - i), {0x20010db8, 0, 0, static_cast<std::uint32_t>(i + 1)}});
    return v;
}

rp_check_result check(const wire &w, rp_report *out = nullptr)
{
    // A heap copy of exactly the datagram's bytes, so a read past them shows under ASan.
    std::vector<std::uint8_t> copy(w.begin(), w.end());
    // An empty datagram is passed as a null pointer with length 0, so the check has to look at the
    // length before it reads anything.
    return rp_check_datagram(copy.empty() ? nullptr : copy.data(), copy.size(), out);
}

std::string describe(const rp_check_result &r)
{
    char buf[256];
    rp_describe(r, buf, sizeof buf);
    return buf;
}

struct bad_case {
    const char *name;
    wire bytes;
    rp_verdict verdict;
    const char *message; // must appear in the description
};

TEST(ProbeviewDatagram, MalformedDatagramsAreRefusedWithTheirReason)
{
    // A 32-byte header and one 12-byte record, 44 bytes in all. The rows below cut it short or add
    // to it.
    const wire good1 = wreport({}, {{16, 100, {22, 0, 0, 0}}});
    whdr magic;
    magic.magic = 0x4538;
    whdr version;
    version.version = 0x0105;
    whdr n21;
    n21.nrecords = 21;
    whdr n2;
    n2.nrecords = 2;
    whdr nmax;
    nmax.nrecords = 0xffffffff;
    // Ten protocol and ten host records plus one more make 21, so the body agrees with the
    // header's count. The refusal must therefore come from the limit on nrecords and not from the
    // length.
    std::vector<wrec> too_many = proto_recs(10);
    for (const wrec &r : host6_recs(10))
        too_many.push_back(r);
    too_many.push_back({129, 1, {1, 0, 0, 0}});

    // The verdict depends on which rule is reached first. The row with nrecords 4294967295 carries
    // no records at all, yet it must be refused for its count and not as truncated.
    const bad_case cases[] = {
        {"empty", {}, RP_SHORT, "short datagram: 0 bytes"},
        {"short header", wire(good1.begin(), good1.begin() + 31), RP_SHORT, "short datagram: 31 bytes"},
        {"wrong magic", wreport(magic, {}), RP_MAGIC, "wrong magic 0x4538"},
        {"wrong version", wreport(version, {}), RP_VERSION, "wrong version 0x0105"},
        {"nrecords 21", wreport(n21, too_many), RP_NRECORDS, "nrecords 21"},
        {"nrecords huge", wreport(nmax, {}), RP_NRECORDS, "nrecords 4294967295"},
        {"length short of the records", wreport(n2, {{16, 1, {80, 0, 0, 0}}}), RP_TRUNCATED,
         "length 44 does not match the records: record 1"},
        {"bytes after the records", wcat({good1, {0, 0, 0, 0}}), RP_TRAILING,
         "length 48 does not match the records: 1 records end at 44"},
        // An IPv4 host record carrying the 24 bytes of an IPv6 one.
        {"24-byte record for a 12-byte type", wreport({}, {{130, 7, {0xc0000201, 1, 2, 3}}}) /* patched below */,
         RP_TRAILING, "length 56 does not match the records: 1 records end at 44"},
        // An IPv6 host record cut to 12 bytes.
        {"12-byte record for type 130", wreport(whdr{}, {}) /* patched below */, RP_TRUNCATED,
         "record 0 (type 130) at offset 32 runs past the end"},
        {"host before protocol", wreport({}, {{129, 5, {0xc0000201, 0, 0, 0}}, {17, 5, {53, 0, 0, 0}}}), RP_ORDER,
         "protocol record 1 (type 17) after a host record"},
        {"eleven protocol records", wreport({}, proto_recs(11)), RP_PROTO_COUNT, "more than 10 protocol records"},
        {"eleven host records", wreport({}, host6_recs(11)), RP_HOST_COUNT, "more than 10 host records"},
    };
    for (const bad_case &c0 : cases) {
        // The table is const, so the two rows marked as patched are changed in a copy.
        bad_case c = c0;
        if (std::strcmp(c.name, "24-byte record for a 12-byte type") == 0) {
            // Numbers are big-endian, so byte 3 of the first record, at offset 32, is the low byte
            // of its type. Read as type 129 the record ends at 32 + 12 = 44, which leaves 12 of
            // the 56 bytes over.
            c.bytes[32 + 3] = 129; // type 130 -> 129: the record now needs only 12 of its 24 bytes
        } else if (std::strcmp(c.name, "12-byte record for type 130") == 0) {
            // The low byte of the header's nrecords, so that the record appended below is counted.
            c.bytes[23] = 1; // nrecords 1
            wire r = wrecord({129, 9, {0xc0000201, 0, 0, 0}});
            // Built as type 129 to get 12 bytes and then relabelled. As type 130 it needs 24 bytes
            // from offset 32 and would end at 56, but the datagram stops at 44.
            r[3] = 130;
            c.bytes.insert(c.bytes.end(), r.begin(), r.end());
        }
        rp_report out;
        // Filled with a pattern and not with zeros, so that a decoder writing zeros before it
        // refuses would be caught by the memcmp below.
        std::memset(&out, 0xa5, sizeof out);
        rp_report before = out;
        const rp_check_result r = check(c.bytes, &out);
        EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << describe(r);
        EXPECT_NE(describe(r).find(c.message), std::string::npos) << c.name << ": got \"" << describe(r) << "\"";
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << c.name << ": a refused datagram wrote the report";
    }
}

TEST(ProbeviewDatagram, GoodReportsDecodeEveryField)
{
    // The documentation-range host with 1500 bytes: the record bytes are
    // 00 00 00 81, 00 00 05 DC, C0 00 02 01 on the wire.
    whdr h;
    // The header fields get values that differ from one another, so two fields decoded in each
    // other's place would show.
    h.localnet[0] = 192;
    h.localnet[1] = 168;
    h.localnet[2] = 1;
    h.localnet[3] = 0;
    h.recv = 123456;
    h.drop = 7;
    h.seq = 42;
    h.ts_sec = 1700000123;
    h.ts_usec = 999999;
    // The 24-byte record sits between two short ones on purpose. The records start at 32, 44, 56,
    // 68 and 92, and the last is found only if the step over the fourth is right.
    const wire w = wreport(h, {{1, 3000, {0x86dd, 0, 0, 0}},
                               {41, 2000, {443, 0, 0, 0}},
                               {129, 1500, {0xc0000201, 0, 0, 0}},
                               {130, 900, {0x20010db8, 0x00000001, 0x00000002, 0x00000003}},
                               {129, 800, {0x0a000001, 0, 0, 0}}});
    ASSERT_EQ(w.size(), 32u + 12 + 12 + 12 + 24 + 12);
    const std::uint8_t host_rec[12] = {0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x05, 0xdc, 0xc0, 0x00, 0x02, 0x01};
    // Checks the test's own builder against bytes written out by hand. Otherwise a mistake shared
    // by builder and decoder would cancel out.
    ASSERT_EQ(std::memcmp(w.data() + 56, host_rec, 12), 0);

    rp_report r{};
    const rp_check_result c = check(w, &r);
    ASSERT_EQ(c.verdict, RP_OK) << describe(c);
    EXPECT_EQ(r.localnet[0], 192);
    EXPECT_EQ(r.localnet[3], 0);
    EXPECT_EQ(r.recv_pkts, 123456u);
    EXPECT_EQ(r.drop_pkts, 7u);
    EXPECT_EQ(r.seq_no, 42u);
    EXPECT_EQ(r.ts_sec, 1700000123u);
    EXPECT_EQ(r.ts_usec, 999999u);
    ASSERT_EQ(r.nproto, 2);
    ASSERT_EQ(r.nhost, 3);
    EXPECT_EQ(r.rec[0].type, 1u);
    EXPECT_EQ(r.rec[0].id[0], 0x86ddu);
    EXPECT_EQ(r.rec[1].size, 2000u);
    EXPECT_EQ(r.rec[2].id[0], 0xc0000201u);
    EXPECT_EQ(r.rec[2].size, 1500u);
    // A 12-byte record carries one address word; the other three read as 0.
    EXPECT_EQ(r.rec[2].id[1], 0u);
    EXPECT_EQ(r.rec[3].id[0], 0x20010db8u);
    EXPECT_EQ(r.rec[3].id[3], 3u);
    // The record after the 24-byte one starts right behind it.
    EXPECT_EQ(r.rec[4].type, 129u);
    EXPECT_EQ(r.rec[4].id[0], 0x0a000001u);
    EXPECT_EQ(r.rec[4].size, 800u);
}

TEST(ProbeviewDatagram, SmallestAndLargestReportsPass)
{
    rp_report r{};
    const wire empty = wreport({}, {});
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(check(empty, &r).verdict, RP_OK);
    EXPECT_EQ(r.nproto + r.nhost, 0);

    std::vector<wrec> full = proto_recs(10);
    for (const wrec &h : host6_recs(10))
        full.push_back(h);
    const wire big = wreport({}, full);
    // 32 + 10 * 12 + 10 * 24 = 392 bytes, with both tables full.
    ASSERT_EQ(big.size(), 392u);
    EXPECT_EQ(check(big, &r).verdict, RP_OK);
    EXPECT_EQ(r.nproto, 10);
    EXPECT_EQ(r.nhost, 10);
    // Both tables share one array, hosts after protocols, so index 19 is the tenth host and its
    // last word is 10.
    EXPECT_EQ(r.rec[19].id[3], 10u);

    // Codes this viewer does not know still follow the length and table rules:
    // 12 bytes each, protocol table below 128, host table from 128 up.
    const wire odd = wreport({}, {{127, 1, {1, 0, 0, 0}}, {128, 1, {2, 0, 0, 0}}, {0xffffffff, 1, {3, 0, 0, 0}}});
    EXPECT_EQ(check(odd, &r).verdict, RP_OK);
    EXPECT_EQ(r.nproto, 1);
    EXPECT_EQ(r.nhost, 2);
}

TEST(ProbeviewDatagram, EveryCutAndEveryExtraByteIsRefused)
{
    const wire w = wreport({}, {{16, 10, {80, 0, 0, 0}}, {130, 20, {1, 2, 3, 4}}, {129, 30, {5, 0, 0, 0}}});
    ASSERT_EQ(check(w).verdict, RP_OK);
    // The datagram is 32 + 12 + 24 + 12 = 80 bytes, so the cuts run from 0 to 79. Some end exactly
    // between two records, at 44 or 68, and are refused because the header still promises three.
    for (std::size_t n = 0; n < w.size(); n++) {
        const wire cut(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(check(cut).verdict, RP_OK) << "cut to " << n << " bytes";
    }
    // The range includes 12 and 24, the sizes of whole records: extra bytes are refused even when
    // they could hold one more.
    for (int extra = 1; extra <= 24; extra++) {
        wire longer = w;
        longer.resize(w.size() + static_cast<std::size_t>(extra), 0);
        EXPECT_EQ(check(longer).verdict, RP_TRAILING) << extra << " extra bytes";
    }
}

// The fuzzer's seed corpus runs here too: files named good_* must pass, bad_* must not.
TEST(ProbeviewDatagram, SeedCorpus)
{
    const std::string dir = std::string(PROBE_SOURCE_DIR) + "/fuzz/corpus/datagram";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // Skips "." and ".." along with hidden files.
        if (name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + name, std::ios::binary);
        const wire bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const rp_check_result r = check(bytes);
        // A file with neither prefix has no expected verdict, but it still goes through the check
        // and counts towards the total.
        if (name.rfind("good_", 0) == 0) {
            EXPECT_EQ(r.verdict, RP_OK) << name << ": " << describe(r);
        } else if (name.rfind("bad_", 0) == 0) {
            EXPECT_NE(r.verdict, RP_OK) << name;
        }
        files++;
    }
    closedir(d);
    // Keeps the test from passing on an empty or nearly empty directory.
    EXPECT_GE(files, 5);
}

} // namespace
