// The collector's disk spool: its files read back in order across restarts, damage skipped and counted, outages, kills and a full file system ridden out.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "engine_env.h"
#include "joiner.h"
#include "netns.h"
#include "store/clickhouse.h"
#include "store/spool.h"
#include "tcp_raw.h"
#include "test_collect_common.h"
#include "viewer.h"

namespace {

// One engine for the program.
const auto *const env = add_program_engine("UTC");
const std::uint16_t &ch_http = program_engine_http();
constexpr int RECORDS = 9;  // a report is 1 + 9 = 10 rows

// Asks the engine shared by the whole program. Tests that start an engine of their own call one()
// with that engine's port instead, since q would ask the wrong one.
std::string q(const std::string &sql)
{
    return one(ch_http, sql);
}

// The nine records of a report carry the values seq * 10 to seq * 10 + 8, so report 3 has 30 to 38
// and no two reports share one. The time is the present one, unlike batch_of, whose times are
// fixed.
wire report_of(std::uint32_t seq)
{
    std::vector<wrec> recs;
    for (int k = 0; k < RECORDS; k++)
        recs.push_back(wrec{17, seq * 10 + static_cast<std::uint32_t>(k), {static_cast<std::uint32_t>(1000 + k), 0, 0, 0}});
    return make_report(seq, wall_seconds(), seq * 3, recs);
}

// A fresh directory under the test's temporary one.
std::string fresh_dir(const std::string &name)
{
    const std::string d = temp_file(name);
    // What an earlier run or an earlier case of the same test left is removed first: the tests
    // with a table of cases ask for the same name on each pass and count the files they find.
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// ---- the spool's files, without an engine ----

// A batch of n reports of 1 + RECORDS rows each, numbered from first.
pc_batch batch_of(std::uint32_t first, std::uint32_t n, std::size_t pad = 0, std::uint32_t span = 0)
{
    pc_batch b;
    // The id travels with the batch into its block. A test that inserts rows by hand and then
    // spools the batch has to use one batch object for both, or the ids differ.
    b.id = pc_new_batch_id();
    for (std::uint32_t s = first; s < first + n; s++) {
        pc_item it{};
        it.r.addr = rp_ip_v4(0x7f000001);
        // Probe address and port are the same for each report, which keeps the rows of one table
        // at one length.
        it.r.port = 40000;
        it.r.rep.seq_no = s;
        // 1700000000 lies in the UTC day that starts at 1699920000 and ends at 1700006400, so
        // numbers up to 6399 stay in that day and in one part per table. The look-ups with
        // pc_day(1700000000) rest on that; a higher number would open a second part.
        it.r.rep.ts_sec = 1700000000 + s;
        it.r.rep.nproto = RECORDS;
        it.r.span = span;
        for (int k = 0; k < RECORDS; k++) {
            it.r.rep.rec[k].type = 17;
            it.r.rep.rec[k].id[0] = static_cast<std::uint32_t>(k);
            it.r.rep.rec[k].size = s;
        }
        pc_batch_add(b, it);
    }
    if (pad > 0) {
        // Bulk for tests that need files of some size; never inserted.
        b.parts.begin()->second.data.append(pad, 'x');
    }
    return b;
}

// The first report number of a batch read back, from its RowBinary reports
// row: batch id (8), probe string (length byte + 15), localnet (1 + 7), seq.
std::uint32_t first_seq(const pc_batch &b)
{
    // Needs a batch made by batch_of: at() throws when there is no reports part for that day.
    const std::string &d = b.parts.at({PC_REPORTS, pc_day(1700000000)}).data;
    std::size_t off = 8;
    // Both steps read the string's length byte and skip it with the text: 8 + 16 + 8 puts seq at
    // offset 32. One length byte is enough for strings shorter than 128 bytes.
    off += 1 + static_cast<unsigned char>(d[off]);
    off += 1 + static_cast<unsigned char>(d[off]);
    std::uint32_t v = 0;
    std::memcpy(&v, d.data() + off, 4);
    return v;
}

std::vector<std::string> segments(const std::string &dir)
{
    // A directory is listed in no set order. The names have leading zeros, as in
    // 0000000000000001.spool, so sorting them as text also puts them in the order of their
    // numbers.
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".spool")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Offsets and lengths of the blocks of one file, worked out from the
// layout's length field alone.
std::vector<std::pair<std::size_t, std::size_t>> blocks_of(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // The header is 32 bytes with the payload's length at offset 4, so a length of 5000 puts the
    // next block 5032 bytes on. Neither magic nor checksums are looked at: a zeroed stretch would
    // read as a row of empty 32-byte blocks. Call it on a file as the spool wrote it, before any
    // damage is done to it.
    for (std::size_t off = 0; off + 32 <= s.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, s.data() + off + 4, 4);
        out.push_back({off, 32 + len});
        off += 32 + len;
    }
    return out;
}

void rewrite(const std::string &file, std::size_t off, const std::string &bytes)
{
    // Opened without O_TRUNC, so the other bytes stay as they are; a write that starts at the end
    // of the file makes it longer, which the case with trailing zeros uses. A failed assertion
    // here leaves this helper but not the test that called it.
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Everything the spool hands out, oldest first, each marked stored.
std::vector<pc_spooled> drain(pc_spool &s)
{
    // Each block is marked done before the next is taken, so files disappear while the loop runs.
    // A take that fails ends the loop just as an empty spool does; a caller that expects passing
    // errors has to call again.
    std::vector<pc_spooled> all;
    for (;;) {
        std::vector<pc_spooled> got;
        if (!s.take(got, 1))
            return all;
        std::vector<std::uint64_t> t;
        for (pc_spooled &g : got) {
            // The ticket is noted before the block is moved away, as done() needs it afterwards.
            t.push_back(g.ticket);
            all.push_back(std::move(g));
        }
        s.done(t);
    }
}

TEST(SpoolFiles, BlocksComeBackInOrderAcrossAReopen)
{
    const std::string dir = fresh_dir("order");
    {
        // The inner scope matters: the directory can be opened again below because this spool is
        // destroyed first.
        pc_spool s(dir, 4 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        // 400 KB blocks in a 4 MB spool, whose files stop at 128 KB: a
        // file for each block.
        for (std::uint32_t k = 0; k < 3; k++)
            ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10, 400000), false));
        EXPECT_EQ(segments(dir).size(), 3u);
        // Three batches of 10 reports with 10 rows each. A block taken still counts here until
        // done() is called for it, so the number goes to 200 after the first done() and stays
        // there through the take and release of the second.
        EXPECT_EQ(s.stats().rows, 300u);
        std::vector<pc_spooled> got;
        ASSERT_TRUE(s.take(got, 1));
        ASSERT_EQ(got.size(), 1u);
        // Appended with false and read in the same run, the block is known not to have been sent.
        // After the reopen below the same kind of block comes back as maybe sent, because a new
        // run cannot know what the last one did with it.
        EXPECT_FALSE(got[0].maybe_sent);
        EXPECT_EQ(first_seq(got[0].batch), 1u);
        EXPECT_EQ(got[0].batch.rows, 100u);
        s.done({got[0].ticket});
        EXPECT_EQ(segments(dir).size(), 2u) << "the first file went with its block";
        got.clear();
        ASSERT_TRUE(s.take(got, 1));
        EXPECT_EQ(first_seq(got[0].batch), 11u);
        s.release({got[0].ticket}, true);  // not stored: back in its place
        EXPECT_EQ(s.stats().rows, 200u);
        s.sync();
    }
    pc_spool s(dir, 4 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    EXPECT_EQ(s.stats().rows, 200u);
    const std::vector<pc_spooled> all = drain(s);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(first_seq(all[0].batch), 11u);
    EXPECT_EQ(first_seq(all[1].batch), 21u);
    for (const pc_spooled &b : all)
        EXPECT_TRUE(b.maybe_sent) << "an earlier run may have sent it";
    EXPECT_EQ(s.stats().rows, 0u);
    EXPECT_EQ(s.stats().corrupt, 0u);
    EXPECT_EQ(segments(dir).size(), 1u) << "files of stored blocks are removed, the one written to is left";
}

// Takes two blocks and finishes them out of order. The second block's file must go at once
// although an older one is still held, and the block must not come back after a reopen.
TEST(SpoolFiles, EveryDrainedFileGoesNotOnlyTheFrontOnes)
{
    const std::string dir = fresh_dir("middle");
    {
        pc_spool s(dir, 4 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        // A file for each block, as above.
        for (std::uint32_t k = 0; k < 3; k++)
            ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10, 400000), false));
        ASSERT_EQ(segments(dir).size(), 3u);
        // Noted before anything is taken, to measure below that a finished block gives back its
        // room: each block is 400,000 bytes of padding plus its rows and header, so the total has
        // to fall by more than 400,000.
        const std::uint64_t bytes = s.stats().bytes;
        std::vector<pc_spooled> first, second;
        ASSERT_TRUE(s.take(first, 1));
        ASSERT_TRUE(s.take(second, 1));
        ASSERT_EQ(first_seq(second[0].batch), 11u);
        // The oldest is still being written while the second is stored.
        s.done({second[0].ticket});
        const std::vector<std::string> left = segments(dir);
        ASSERT_EQ(left.size(), 2u) << "the second block's file went while the first is still held";
        // The file with the lowest number is the one still held, which shows that the file removed
        // was not simply the first.
        EXPECT_EQ(std::filesystem::path(left[0]).filename(), "0000000000000001.spool");
        EXPECT_LT(s.stats().bytes, bytes - 400000);
        EXPECT_EQ(s.stats().rows, 200u);
        s.release({first[0].ticket}, true);
        s.sync();
    }
    pc_spool s(dir, 4 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    std::vector<std::uint32_t> seen;
    for (const pc_spooled &b : drain(s))
        seen.push_back(first_seq(b.batch));
    // Block 1 was released and block 21 never taken, so both return; block 11 was done and its
    // file is gone.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 21}));
    EXPECT_EQ(s.stats().corrupt, 0u);
}

TEST(SpoolFiles, RowOffsetsFollowTheSchema)
{
    // batch_of's rows of one table all have one length, so row k starts at k times it.
    const pc_batch b = batch_of(1, 7);
    for (const pc_table t : {PC_REPORTS, PC_RECORDS}) {
        const pc_part &p = b.parts.at({t, pc_day(1700000000)});
        ASSERT_EQ(p.data.size() % p.rows, 0u);
        const std::size_t len = p.data.size() / p.rows;
        // The loop includes k equal to the number of rows: that offset is the end of the data, the
        // place where a cut after the last row would be. With 7 reports the reports part has 7
        // rows and the records part 63.
        for (std::size_t k = 0; k <= p.rows; k++) {
            std::size_t off = 0;
            ASSERT_TRUE(pc_rows_offset(t, p.data, k, &off)) << pc_table_name(t) << " row " << k;
            EXPECT_EQ(off, k * len) << pc_table_name(t) << " row " << k;
        }
        std::size_t off = 0;
        EXPECT_FALSE(pc_rows_offset(t, p.data, p.rows + 1, &off)) << "a row more than there is";
        EXPECT_FALSE(pc_rows_offset(t, p.data.substr(0, p.data.size() - 1), p.rows, &off)) << "the last row cut";
    }
}

// Lowers this process's soft limit of a resource for as long as it lives.
struct limit_for_a_while {
    int what;
    rlimit was{};
    limit_for_a_while(int w, rlim_t soft) : what(w)
    {
        getrlimit(what, &was);
        // The hard limit is kept as it was, which lets the destructor raise the soft limit again
        // without any privilege.
        rlimit now = was;
        now.rlim_cur = soft;
        EXPECT_EQ(setrlimit(what, &now), 0) << std::strerror(errno);
    }
    ~limit_for_a_while() { setrlimit(what, &was); }
};

// How often text occurs in s.
std::size_t times_in(const std::string &s, const std::string &text)
{
    // The search goes on one character after the last hit, so overlapping occurrences would be
    // counted too.
    std::size_t n = 0;
    for (std::size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
        n++;
    return n;
}

// Lets writes fail by a file size limit and follows the spool into the full state and out of it.
// It depends on all blocks going to one file, since the limit holds for each file by itself; the
// 64 MB spool gives the file room for that.
TEST(SpoolFiles, AFailingWriteIsCountedSaidOnceAndShownAsFull)
{
    const std::string dir = fresh_dir("write_fails");
    pc_spool s(dir, 64 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    // Files may grow to 300 kB: the fourth block of 100 kB and all after it
    // fail with EFBIG, as a disk that stops taking writes.
    std::signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStderr();
    {
        // Each block is 95,000 bytes of padding plus the rows of 10 reports, about 100 KB, so
        // three fit under 300,000 bytes and the fourth crosses the limit. Part of the fourth may
        // reach the file before the write fails; the check for corrupt at the end shows that no
        // such piece is left behind.
        limit_for_a_while fsize(RLIMIT_FSIZE, 300000);
        for (int k = 0; k < 3; k++)
            ASSERT_TRUE(s.append(batch_of(1, 10, 95000), false));
        for (int k = 0; k < 5; k++)
            EXPECT_FALSE(s.append(batch_of(1, 10, 95000), false));
        const pc_spool_stats st = s.stats();
        EXPECT_TRUE(st.full) << "a spool that cannot be written takes nothing, as a full one";
        // Five appends failed with 100 rows each, which makes 500 rows refused. The three blocks
        // written before stay counted.
        EXPECT_EQ(st.errors, 5u);
        EXPECT_EQ(st.rows_refused, 500u);
        EXPECT_EQ(st.blocks, 3u);
    }
    // The limit is gone with the scope above, so this append succeeds, clears the full state and
    // leads to the one message that the spool can be written again.
    EXPECT_TRUE(s.append(batch_of(1, 10, 95000), false)) << "written again once the disk takes it";
    const std::string said = testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(times_in(said, "cannot write to the spool"), 1u) << said;
    EXPECT_EQ(times_in(said, "File too large"), 1u) << said;
    EXPECT_EQ(times_in(said, "can be written again"), 1u) << said;
    EXPECT_FALSE(s.stats().full);
    std::string metrics;
    pc_spool_metrics_text(s.stats(), metrics);
    EXPECT_NE(metrics.find("probecollect_spool_errors_total 5\n"), std::string::npos) << metrics;
    // The three blocks from before the failures and the one after them.
    EXPECT_EQ(drain(s).size(), 4u);
    EXPECT_EQ(s.stats().corrupt, 0u) << "the failed writes left nothing to skip";
}

TEST(SpoolFiles, APassingReadErrorIsTriedAgainNotTakenForDamage)
{
    const std::string dir = fresh_dir("emfile");
    pc_spool s(dir, 64 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    for (std::uint32_t k = 0; k < 3; k++)
        ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10), false));
    {
        // No descriptor left: the reader's open fails with EMFILE.
        const int lowest = dup(0);
        ASSERT_GE(lowest, 0);
        close(lowest);
        limit_for_a_while nofile(RLIMIT_NOFILE, static_cast<rlim_t>(lowest));
        std::vector<pc_spooled> got;
        EXPECT_FALSE(s.take(got, 1000));
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(s.stats().corrupt, 0u);
    EXPECT_GE(s.stats().errors, 1u);
    // The three blocks keep their 300 rows: the failed open counts under errors, not under
    // corrupt, and removes nothing.
    EXPECT_EQ(s.stats().rows, 300u) << "nothing was taken for damage";
    std::vector<std::uint32_t> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A drain may come back empty while the spool does not yet read again after the error, so it
    // is called until all three blocks were seen or 30 seconds have passed.
    while (seen.size() < 3 && std::chrono::steady_clock::now() < until) {
        for (const pc_spooled &b : drain(s))
            seen.push_back(first_seq(b.batch));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 11, 21})) << "read again once descriptors are there";
    EXPECT_EQ(s.stats().corrupt, 0u);
}

// Changes the file the spool is still writing to, then appends more. Blocks added to a deleted
// file could not be found by name, and blocks added behind a cut would follow a broken one, so the
// later blocks have to start a file of their own.
TEST(SpoolFiles, AFileChangedUnderneathStartsANewOne)
{
    struct change_case {
        const char *name;
        void (*change)(const std::string &file);
        std::vector<std::uint32_t> back;  // the reports read back afterwards, by their first number
        // Counted per block lost: the deleted file held three blocks, the cut one loses just its
        // third.
        std::uint64_t corrupt;
    };
    const change_case cases[] = {
        {"deleted", [](const std::string &f) { ASSERT_EQ(unlink(f.c_str()), 0); }, {31, 41}, 3},
        {"cut inside its last block",
         [](const std::string &f) {
             const auto b = blocks_of(f);
             // 100 bytes into the third block is behind its 32-byte header, so the header is whole
             // and the payload is short. The first two blocks are untouched.
             ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(b[2].first + 100)), 0);
         },
         {1, 11, 31, 41}, 1},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir("underneath");
        pc_spool s(dir, 64 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        for (std::uint32_t k = 0; k < 3; k++)
            ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10), false));
        const std::vector<std::string> files = segments(dir);
        // The cases rely on the three blocks sharing one file, or the change would not hit all of
        // them.
        ASSERT_EQ(files.size(), 1u);
        c.change(files[0]);
        for (std::uint32_t k = 3; k < 5; k++)
            ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10), false));
        std::vector<std::uint32_t> seen;
        for (const pc_spooled &b : drain(s))
            seen.push_back(first_seq(b.batch));
        EXPECT_EQ(seen, c.back) << "what came after the change is all there";
        EXPECT_EQ(s.stats().corrupt, c.corrupt);
    }
}

// Records rows as collectors before the span column wrote them: batch,
// probe, seq, time, rank, type, key, bytes.
std::string old_records_row(std::uint64_t batch, const std::string &probe, std::uint32_t seq, std::uint8_t rank,
                            const std::string &key, std::uint32_t bytes)
{
    // The row for seq 1 with the key 17:1 takes 8 + 16 + 4 + 4 + 1 + 2 + 4 + 4 = 43 bytes, with 16
    // for the probe's length byte and its 15 characters and 4 for the key's length byte and its 3
    // characters.
    std::string o;
    // Writes the lowest byte first, whatever the byte order of the machine, as RowBinary has its
    // numbers.
    auto le = [&o](std::uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            o.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto str = [&o](const std::string &t) {
        o.push_back(static_cast<char>(t.size()));  // short strings: one length byte
        o += t;
    };
    le(batch, 8);
    str(probe);
    le(seq, 4);
    le(1700000000 + seq, 4);
    le(rank, 1);
    le(17, 2);
    str(key);
    le(bytes, 4);
    return o;
}

// A block of layout 0 holding one records part, as an earlier collector
// left it in its spool.
std::string old_block(std::uint64_t id, const std::string &rows, std::uint32_t nrows)
{
    std::string pay;
    auto le32 = [](std::string &o, std::uint32_t v) {
        for (int i = 0; i < 4; i++)
            o.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The payload starts with the number of parts, then come six numbers for the part: table,
    // start of its day, earliest and latest time, rows and bytes. The times 1700000001 and
    // 1700000003 belong to rows numbered 1 to 3, which is what the test below puts in.
    le32(pay, 1);
    for (std::uint32_t v : {std::uint32_t{PC_RECORDS}, 1699920000u, 1700000001u, 1700000003u, nrows,
                            static_cast<std::uint32_t>(rows.size())})
        le32(pay, v);
    pay += rows;
    // The header is eight 32-bit numbers, 32 bytes in all, and has to be built after the payload
    // because it holds the payload's length and checksum.
    std::string h;
    le32(h, PC_SPOOL_MAGIC);
    le32(h, static_cast<std::uint32_t>(pay.size()));
    le32(h, nrows);
    le32(h, 0);  // layout 0
    le32(h, static_cast<std::uint32_t>(id));
    le32(h, static_cast<std::uint32_t>(id >> 32));
    le32(h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(pay.data()), static_cast<uInt>(pay.size()))));
    // This checksum covers the seven numbers before it, 28 bytes, so it has to be the last one
    // added.
    le32(h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(h.data()), 28)));
    return h + pay;
}

TEST(SpoolFiles, BlocksOfAnEarlierCollectorComeBackWithSpansOfOneSecond)
{
    std::string rows, want;
    for (std::uint32_t seq = 1; seq <= 3; seq++) {
        const std::string r = old_records_row(77, "127.0.0.1:40000", seq, 0, "17:" + std::to_string(seq), seq * 100);
        rows += r;
        // The span is a 16-bit number with its low byte first, so 1 is the bytes 01 00. The length
        // 2 is given because the string would otherwise end before the zero byte.
        want += r + std::string("\x01\x00", 2);
    }
    const std::string dir = fresh_dir("layout0");
    {
        // Written under the name of a spool's first file, in a scope of its own so that the stream
        // is flushed and closed before the spool opens the directory.
        std::ofstream f(dir + "/0000000000000001.spool", std::ios::binary);
        f << old_block(77, rows, 3);
    }
    pc_spool s(dir, 4 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    const std::vector<pc_spooled> all = drain(s);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(s.stats().corrupt, 0u);
    ASSERT_EQ(all[0].batch.parts.size(), 1u);
    const pc_part &part = all[0].batch.parts.begin()->second;
    EXPECT_EQ(part.table, PC_RECORDS);
    EXPECT_EQ(part.rows, 3u);
    EXPECT_EQ(part.data, want) << "each row gains a span of 1 s, as the engine gives rows stored before the column";

    // Rows that do not hold together are damage, not rows: cut inside the
    // last row, a row too many, and a key length past the end.
    struct bad_case {
        const char *what;
        std::string rows;
        std::uint32_t nrows;
    };
    std::string past_end = rows;
    // Counted from the end: 4 bytes for the number, 4 for the key 17:3 and 1 for the key's length.
    // The new length of 127 points far beyond the 8 bytes that follow it.
    past_end[past_end.size() - 4 - 4 - 1] = '\x7f';  // the last key's length byte
    const bad_case bad[] = {
        {"cut", rows.substr(0, rows.size() - 1), 3},
        {"one row too many", rows, 4},
        {"key past the end", past_end, 3},
    };
    // old_block works out its checksums over the bad rows, so they match. Decoding also starts
    // after the header here, which leaves the walk through the rows as the thing that has to
    // refuse the block.
    for (const bad_case &c : bad) {
        const std::string blk = old_block(78, c.rows, c.nrows);
        pc_batch b;
        EXPECT_FALSE(pc_spool_decode(reinterpret_cast<const std::uint8_t *>(blk.data()) + PC_SPOOL_HEADER,
                                     blk.size() - PC_SPOOL_HEADER, 78, &b, 0))
            << c.what;
    }
}

// Each case harms one file of five blocks in one place. The other blocks must come back in order,
// and the damage must be counted and reported once, however many bytes it covers.
TEST(SpoolFiles, DamageIsSkippedCountedAndTheRestRead)
{
    struct damage_case {
        const char *name;
        int damaged;  // the block that is lost, or -1
        void (*harm)(const std::string &file, const std::vector<std::pair<std::size_t, std::size_t>> &b);
    };
    // The cuts hit the last block, so nothing follows them; the other cases check that reading
    // finds its way to the next block. With the length changed, its third byte becomes 7f and the
    // block claims more than 8 million bytes, far past the end of the file, so the length cannot
    // be used to skip it. Zeros after the last block cost no block but still count as one damage.
    const damage_case cases[] = {
        {"cut in the last block", 4,
         [](const std::string &f, const auto &b) { ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(b[4].first + b[4].second / 2)), 0); }},
        {"cut in a header", 4,
         [](const std::string &f, const auto &b) { ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(b[4].first + 10)), 0); }},
        {"a block zero-filled", 2, [](const std::string &f, const auto &b) { rewrite(f, b[2].first, std::string(b[2].second, '\0')); }},
        {"a byte of the rows flipped", 2, [](const std::string &f, const auto &b) { rewrite(f, b[2].first + 100, "\xff"); }},
        {"the length flipped", 2, [](const std::string &f, const auto &b) { rewrite(f, b[2].first + 6, "\x7f"); }},
        {"the magic flipped", 0, [](const std::string &f, const auto &b) { rewrite(f, b[0].first, "Q"); }},
        {"zeros past the end", -1,
         [](const std::string &f, const auto &b) { rewrite(f, b[4].first + b[4].second, std::string(5000, '\0')); }},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir("damage");
        {
            // The spool's size decides how large its files grow; at 1 GB all five blocks share one
            // file, which the cases need.
            pc_spool s(dir, 1 << 30);
            std::string err;
            ASSERT_TRUE(s.open(&err)) << err;
            for (std::uint32_t k = 0; k < 5; k++)
                ASSERT_TRUE(s.append(batch_of(k * 10 + 1, 10), false));
        }
        const std::vector<std::string> files = segments(dir);
        ASSERT_EQ(files.size(), 1u);
        // Worked out before the harm is done, as the lengths in the file cannot be relied on
        // afterwards.
        const auto blocks = blocks_of(files[0]);
        ASSERT_EQ(blocks.size(), 5u);
        c.harm(files[0], blocks);

        pc_spool s(dir, 1 << 30);
        std::vector<std::string> said;
        // Set before open(), so that damage found while opening is reported too.
        s.on_corrupt([&said](const std::string &d) { said.push_back(d); });
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        std::vector<std::uint32_t> seen;
        for (const pc_spooled &b : drain(s))
            seen.push_back(first_seq(b.batch));
        std::vector<std::uint32_t> want;
        for (int k = 0; k < 5; k++)
            if (k != c.damaged)
                want.push_back(static_cast<std::uint32_t>(k * 10 + 1));
        EXPECT_EQ(seen, want);
        EXPECT_EQ(s.stats().corrupt, 1u);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_LE(said[0].size(), 47u) << "fits the events table's detail: " << said[0];
    }
}

TEST(SpoolFiles, FullSpoolRefusesThenHasRoomAgain)
{
    const std::string dir = fresh_dir("full");
    pc_spool s(dir, 1 << 20);
    std::string err;
    ASSERT_TRUE(s.open(&err)) << err;
    int taken = 0;
    // The eleventh append is the one refused: ten blocks of about 100 KB fit in 1,048,576 bytes,
    // another does not. Its 100 rows are the rows_refused below.
    while (s.append(batch_of(1, 10, 95000), false))
        taken++;
    EXPECT_EQ(taken, 10) << "a megabyte holds ten blocks of 100 KB";
    EXPECT_TRUE(s.stats().full);
    EXPECT_EQ(s.stats().rows_refused, 100u);
    std::uint64_t on_disk = 0;
    for (const std::string &f : segments(dir))
        on_disk += std::filesystem::file_size(f);
    EXPECT_LE(on_disk, 1u << 20);
    // The spool's own count has to match the files' sizes, because that count is what the limit is
    // compared with.
    EXPECT_EQ(s.stats().bytes, on_disk);
    // The drain gives the room back, and the next append that succeeds ends the full state.
    drain(s);
    EXPECT_TRUE(s.append(batch_of(1, 10, 95000), false));
    EXPECT_FALSE(s.stats().full);
}

// Both spools are in this one process, so the lock has to keep out a second spool of the same
// process, not just another program.
TEST(SpoolFiles, OneCollectorPerDirectory)
{
    const std::string dir = fresh_dir("lock");
    pc_spool a(dir, 1 << 20);
    pc_spool b(dir, 1 << 20);
    std::string err;
    ASSERT_TRUE(a.open(&err)) << err;
    EXPECT_FALSE(b.open(&err));
    EXPECT_NE(err.find("in use by another collector"), std::string::npos) << err;
}

TEST(SpoolFiles, Sizes)
{
    // The suffixes are k, M and G exactly as written, so 10g is refused. The last two cases
    // overflow 64 bits in different places: the first while its digits are read, the second,
    // 20,000,000,000 times 2^30 or about 2.1e19, when the suffix is applied.
    const struct {
        const char *text;
        bool ok;
        std::uint64_t bytes;
    } cases[] = {
        {"1048576", true, 1048576}, {"512k", true, 512 << 10}, {"500M", true, 500ull << 20}, {"10G", true, 10ull << 30},
        {"", false, 0},            {"G", false, 0},          {"10g", false, 0},          {"1.5G", false, 0},
        {"-1M", false, 0},         {"99999999999999999999", false, 0}, {"20000000000G", false, 0},
    };
    for (const auto &c : cases) {
        std::uint64_t v = 0;
        EXPECT_EQ(pc_parse_size(c.text, &v), c.ok) << c.text;
        // The value is checked for accepted texts alone; nothing is expected of it after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(v, c.bytes) << c.text;
        }
    }
}

// ---- the collector with its spool, against the real engine ----

TEST(CollectSpool, StartUpErrorsNameTheProblem)
{
    const std::string dir = fresh_dir("startup");
    {
        // A regular file where a directory on the path should be makes creating the spool
        // directory below it fail, even for root, whom permissions would not stop.
        std::ofstream(dir + "/a-file") << "not a directory\n";
    }
    // A spool in use: held by a spool of this process, as a running collector holds it.
    pc_spool held(dir + "/held", 1 << 20);
    std::string err;
    ASSERT_TRUE(held.open(&err)) << err;
    // Nothing answers on this port. The collector still has to end with status 1 and the message
    // for its spool, so these checks cannot depend on reaching the engine.
    const refused_port nobody;
    const std::string engine = "http://127.0.0.1:" + std::to_string(nobody.port) + "/";
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-spool", dir + "/s"}, "-spool keeps rows for the engine: it needs -clickhouse"},
        {{"-clickhouse", engine, "-spool", dir + "/a-file/s"}, "cannot make the spool directory"},
        {{"-clickhouse", engine, "-spool", dir + "/held"}, "is in use by another collector"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const proc_result r = run_program(argv, 10000);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

struct collector_run {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
};

bool start(collector_run &c, const std::string &db, const std::string &spool, const std::vector<std::string> &extra,
           bool engine_up)
{
    // A port already set is kept, so a collector started again can listen where the killed one did
    // and the sender goes on as before. The HTTP port is a new one at each start.
    if (c.port == 0)
        c.port = free_udp_port();
    c.http = free_tcp_port();
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                                     "-clickhouse", ch_url(*program_engine()), "-database", db, "-spool", spool};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_collector(c.p, args, engine_up, &c.port, &c.http);
}

double metric(const collector_run &c, const std::string &name)
{
    return metric_value(collector_metrics(c.http), name);
}

// Polls /metrics until sample is at most want, up to timeout_ms. Returns the last value.
double wait_metric_down(const collector_run &c, const std::string &sample, double want, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    double v = metric(c, sample);
    // A negative value is no reading, and it must not pass for being at most want: a collector
    // that does not answer would look like one whose spool is empty. After the timeout it is
    // returned as it is, and the caller's comparison with 0 fails.
    while ((v < 0 || v > want) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        v = metric(c, sample);
    }
    return v;
}

// Waits until every one of n reports is stored once, then checks that.
void expect_stored_once(const std::string &db, std::uint32_t n, int timeout_ms = 60000)
{
    // The checks work together: n rows, n different numbers, the lowest 1 and the highest n leave
    // no room for a gap or a repeat. The records are waited for separately, as they come in an
    // insert of their own.
    EXPECT_EQ(wait_answer(ch_http, "SELECT count() FROM " + db + ".reports", std::to_string(n), timeout_ms),
              std::to_string(n));
    EXPECT_EQ(q("SELECT uniqExact(seq) FROM " + db + ".reports"), std::to_string(n)) << "each report once";
    EXPECT_EQ(q("SELECT min(seq), max(seq) FROM " + db + ".reports FORMAT CSV"), "1," + std::to_string(n));
    EXPECT_EQ(wait_answer(ch_http, "SELECT count() FROM " + db + ".records", std::to_string(n * RECORDS), 20000),
              std::to_string(n * RECORDS));
}

// Sends reports first..last to port, paced at per_second.
void send_reports(wsender &s, std::uint16_t port, std::uint32_t first, std::uint32_t last, int per_second)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t k = first; k <= last; k++) {
        ASSERT_TRUE(s.send(report_of(k), port));
        // Each time is reckoned from the start, not from the report before, so delays do not add
        // up and a late sender catches up. At 5,000 a second, 15,000 reports take 3 seconds. The
        // product reaches 15,000,000,000 there, which needs the long long.
        const auto due = t0 + std::chrono::microseconds(static_cast<long long>(k - first + 1) * 1000000 / per_second);
        std::this_thread::sleep_until(due);
    }
}

// Sends without a break while the engine goes away for a minute and returns. The spool must take
// what memory cannot hold, draining must start promptly, and each report sent must be stored once
// with nothing dropped.
TEST(CollectSpool, EngineAwayForAMinuteUnderLoad)
{
    REQUIRE_PROGRAM_ENGINE();
    ch_server &engine = *program_engine();
    collector_run c;
    // Memory holds two seconds of this load; the spool holds the rest.
    ASSERT_TRUE(start(c, "t_sp_minute", fresh_dir("minute"), {"-queue", "2000"}, true)) << c.p.result.err;
    wsender s;
    constexpr int RATE = 100;  // reports a second, 1,000 rows
    std::atomic<std::uint32_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread load([&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t k = 1; !stop; k++) {
            if (!s.send(report_of(k), c.port))
                break;
            // Set after a successful send, so the number is that of the last report really sent.
            sent = k;
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(k) * 1000000 / RATE));
        }
    });
    // Declared after the thread and all that the thread uses, so it is destroyed before them: when
    // an assertion leaves the test early, the thread is stopped and joined while those variables
    // still exist.
    const stop_and_join join_load{stop, load};
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ch_stop(engine);
    const auto away = std::chrono::steady_clock::now();
    double spooled_max = 0;
    // The largest value seen is kept. The load makes 1,000 rows a second, so about 60,000 wait by
    // the end, and the check for more than 50,000 leaves some room for a slow machine.
    while (std::chrono::steady_clock::now() - away < std::chrono::seconds(60)) {
        spooled_max = std::max(spooled_max, metric(c, "probecollect_spool_rows"));
        pump_output(c.p, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GT(spooled_max, 50000) << "a minute of rows waited in the spool";
    EXPECT_EQ(metric(c, "probecollect_rows_dropped_total"), 0);

    std::string why;
    // Read while the engine is still away, so that any rise afterwards comes from rows stored
    // after its return.
    const double inserted_before = metric(c, "probecollect_rows_inserted_total");
    ASSERT_TRUE(ch_restart(engine, &why)) << why;
    const auto back = std::chrono::steady_clock::now();
    double took = -1;
    while (std::chrono::steady_clock::now() - back < std::chrono::seconds(10)) {
        if (metric(c, "probecollect_rows_inserted_total") > inserted_before) {
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
            break;
        }
        // Short steps, because the time measured is checked against one second. If no insert is
        // seen within 10 seconds, took stays -1 and the first check below fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("drained from %.0f spooled rows; the first insert landed %.3f s after the engine answered\n",
                spooled_max, took);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1.0) << "draining starts within a second of the engine's return";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The load is stopped and joined before sent is read below; until then the number of reports
    // to expect would still be growing.
    stop = true;
    if (load.joinable())
        load.join();
    expect_stored_once("t_sp_minute", sent);
    EXPECT_EQ(wait_metric_down(c, "probecollect_spool_rows", 0, 10000), 0);
    EXPECT_EQ(metric(c, "probecollect_rows_dropped_total"), 0);
    EXPECT_EQ(metric(c, "probecollect_spool_corrupt_total"), 0);
    stop_program(c.p, 15, 15000);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

// Kills the collector twice with the same spool: once with all rows on disk and no engine, once
// just as rows begin to be stored. In the end each of the 20,000 reports must be in the engine
// exactly once.
TEST(CollectSpool, KilledDuringAnOutageAndWhileDraining)
{
    REQUIRE_PROGRAM_ENGINE();
    ch_server &engine = *program_engine();
    const std::string dir = fresh_dir("kill");
    const std::string db = "t_sp_kill";
    // The schema first, then the engine goes.
    {
        collector_run c0;
        ASSERT_TRUE(start(c0, db, dir, {}, true)) << c0.p.result.err;
        stop_program(c0.p, 15, 15000);
    }
    ch_stop(engine);

    // A memory queue of 2 s of these arrivals, far below what is sent, so
    // the spool holds most of it; a smaller one loses rows on a loaded
    // machine before the spill thread comes round, which is counted, but
    // not what this test is about.
    const std::vector<std::string> queue = {"-queue", "100000"};
    collector_run c;
    ASSERT_TRUE(start(c, db, dir, queue, false)) << c.p.result.err;
    wsender s;
    constexpr std::uint32_t N1 = 15000;
    send_reports(s, c.port, 1, N1, 5000);
    // All 150,000 rows must be seen in the spool before the kill. SIGKILL gives the collector no
    // chance to write anything more, so rows still in memory would be lost.
    EXPECT_EQ(wait_metric(c.http, "probecollect_spool_rows", N1 * 10.0, 20000), N1 * 10.0)
        << "while the engine is away, what arrives is on disk within moments; dropped: "
        << metric(c, "probecollect_rows_dropped_total");
    ASSERT_EQ(kill(c.p.pid, SIGKILL), 0);
    pump_output(c.p, 2000);

    // Started again on the same spool, the engine still away: it says what it found.
    collector_run c2;
    // The same UDP port as before, with the sender unchanged.
    c2.port = c.port;
    ASSERT_TRUE(start(c2, db, dir, queue, false)) << c2.p.result.err;
    EXPECT_NE(c2.p.result.err.find("holds " + std::to_string(N1 * 10) + " rows"), std::string::npos)
        << c2.p.result.err;
    constexpr std::uint32_t N2 = 20000;
    send_reports(s, c2.port, N1 + 1, N2, 5000);
    // The spool now holds the 150,000 rows of the first run and the 50,000 that came since.
    EXPECT_EQ(wait_metric(c2.http, "probecollect_spool_rows", N2 * 10.0, 20000), N2 * 10.0);

    // The engine comes back; the collector is killed again as soon as the
    // first inserts land, with much of the spool maybe still to go.
    std::string why;
    ASSERT_TRUE(ch_restart(engine, &why)) << why;
    // Waits for the first stored rows and kills at once. A batch may then be in the engine while
    // the spool does not yet have it as done, and the next run has to find that out instead of
    // storing it again.
    EXPECT_GT(wait_metric(c2.http, "probecollect_rows_inserted_total", 1, 20000), 0);
    ASSERT_EQ(kill(c2.p.pid, SIGKILL), 0);
    pump_output(c2.p, 2000);
    // Printed but not checked, since it depends on how far the draining came before the kill.
    const std::string stored_at_kill = q("SELECT count() FROM " + db + ".reports");
    std::printf("%s of %u reports were stored when the collector was killed while draining\n", stored_at_kill.c_str(), N2);

    collector_run c3;
    c3.port = c.port;
    ASSERT_TRUE(start(c3, db, dir, {}, true)) << c3.p.result.err;
    expect_stored_once(db, N2);
    EXPECT_EQ(wait_metric_down(c3, "probecollect_spool_rows", 0, 10000), 0);
    std::printf("batches found stored already after the restart: %.0f\n",
                metric(c3, "probecollect_retries_found_stored_total"));
    EXPECT_EQ(metric(c3, "probecollect_spool_corrupt_total"), 0);
    stop_program(c3.p, 15, 15000);
}

TEST(CollectSpool, DamagedFilesSkippedTheRestStoredTheLossWrittenDown)
{
    REQUIRE_PROGRAM_ENGINE();
    ch_server &engine = *program_engine();
    const std::string dir = fresh_dir("damaged");
    const std::string db = "t_sp_damage";
    {
        collector_run c0;
        ASSERT_TRUE(start(c0, db, dir, {}, true)) << c0.p.result.err;
        stop_program(c0.p, 15, 15000);
    }
    ch_stop(engine);
    collector_run c;
    ASSERT_TRUE(start(c, db, dir, {}, false)) << c.p.result.err;
    wsender s;
    // Eight bursts of 10 reports, far enough apart to become blocks of their own (or more).
    for (std::uint32_t b = 0; b < 8; b++) {
        for (std::uint32_t k = 1; k <= 10; k++)
            ASSERT_TRUE(s.send(report_of(b * 10 + k), c.port));
        // Waiting for the burst's rows to be on disk before the next one is sent keeps two bursts
        // from sharing a block.
        EXPECT_EQ(wait_metric(c.http, "probecollect_spool_rows", (b + 1) * 100.0, 5000), (b + 1) * 100.0);
    }
    stop_program(c.p, 15, 15000);
    EXPECT_NE(c.p.result.err.find("800 rows are kept in the spool"), std::string::npos) << c.p.result.err;

    struct located {
        std::string file;
        std::size_t off, len;
        std::uint32_t first, reports;  // the reports it holds, worked out from the rows of each header
    };
    std::vector<located> blocks;
    // The blocks hold the reports in the order they were sent, so running totals give the numbers:
    // a first block of 100 rows holds reports 1 to 10, and the next starts at 11.
    std::uint32_t next = 1;
    for (const std::string &f : segments(dir)) {
        std::ifstream in(f, std::ios::binary);
        for (const auto &[off, len] : blocks_of(f)) {
            char h[32];
            in.seekg(static_cast<std::streamoff>(off));
            in.read(h, sizeof h);
            std::uint32_t rows = 0;
            std::memcpy(&rows, h + 8, 4);
            // A report is 10 rows and must not be split between blocks, or the numbers worked out
            // here would be wrong.
            ASSERT_EQ(rows % 10, 0u);
            blocks.push_back({f, off, len, next, rows / 10});
            next += rows / 10;
        }
    }
    // One past the last of the 80 reports, so every one of them was found in some block.
    ASSERT_EQ(next, 81u);
    ASSERT_GE(blocks.size(), 8u);
    // The second zero-filled, a byte of the fifth flipped, the last cut short.
    const std::size_t last = blocks.size() - 1;
    // The first case loses the whole block, header included. In the second, byte 60 lies in the
    // payload, behind the 32-byte header. In the third, 40 bytes leave the header and 8 bytes of
    // the payload. With at least 8 blocks these are three different ones.
    rewrite(blocks[1].file, blocks[1].off, std::string(blocks[1].len, '\0'));
    rewrite(blocks[4].file, blocks[4].off + 60, "\x01");
    ASSERT_EQ(truncate(blocks[last].file.c_str(), static_cast<off_t>(blocks[last].off + 40)), 0);
    std::string want = "[";
    std::uint32_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); i++) {
        if (i == 1 || i == 4 || i == last)
            continue;
        // Builds the text that groupArray gives, with commas and no spaces. If each burst became
        // one block, 50 reports remain: 1 to 10, 21 to 40 and 51 to 70.
        for (std::uint32_t k = blocks[i].first; k < blocks[i].first + blocks[i].reports; k++)
            want += (kept++ == 0 ? "" : ",") + std::to_string(k);
    }
    want += "]";

    std::string why;
    ASSERT_TRUE(ch_restart(engine, &why)) << why;
    collector_run c2;
    ASSERT_TRUE(start(c2, db, dir, {}, true)) << c2.p.result.err;
    EXPECT_EQ(wait_answer(ch_http, "SELECT count() FROM " + db + ".reports", std::to_string(kept)), std::to_string(kept));
    EXPECT_EQ(q("SELECT groupArray(seq) FROM (SELECT seq FROM " + db + ".reports ORDER BY seq)"), want)
        << "the reports of the damaged blocks are the ones missing";
    EXPECT_EQ(wait_metric(c2.http, "probecollect_spool_corrupt_total", 3, 5000), 3);
    // The count in the events table has to agree with the metric, so the loss can still be seen
    // after the collector is gone.
    EXPECT_EQ(wait_answer(ch_http, "SELECT sum(count) FROM " + db + ".events WHERE kind = 'spool_corrupt'", "3"), "3");
    EXPECT_EQ(http_request(c2.http, "GET", "/healthz").status, 200);
    stop_program(c2.p, 15, 15000);
    EXPECT_EQ(c2.p.result.status, 0) << c2.p.result.err;
}

// Fills a spool with thousands of tiny blocks and starts a collector on it. Blocks of an earlier
// run may have been sent already, so their ids have to be looked up in the engine, and 3,000 ids
// at even six characters each are 18,000, more than one query may hold here.
TEST(CollectSpool, AWedgeOfSmallBlocksAfterARestartIsStored)
{
    REQUIRE_CLICKHOUSE();
    // An engine of its own, whose queries may be no longer than 16 kB: the
    // look-up of thousands of batch ids must still fit.
    ch_server engine;
    ch_config cfg;
    cfg.dir = temp_file("ch_small_queries");
    // Its ports left at 0: the kernel's.
    cfg.profile_settings = "<max_query_size>16384</max_query_size>";
    std::string why;
    ASSERT_TRUE(ch_start(engine, cfg, &why)) << why;
    const std::string db = "t_sp_wedge";
    const std::string dir = fresh_dir("wedge");

    // A quiet site's backlog: 3,000 blocks of one report each, as the spill
    // thread leaves them every 0.1 s while the engine is away, across many files.
    constexpr std::uint32_t N = 3000;
    {
        // Written by a spool of this process and closed at the end of the scope, since the
        // collector cannot open the directory while it is held.
        pc_spool s(dir, 16 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        for (std::uint32_t k = 1; k <= N; k++)
            ASSERT_TRUE(s.append(batch_of(k, 1), false));
        s.sync();
    }
    // The test is about a backlog over several files, so it stops here if the blocks went into
    // fewer.
    ASSERT_GT(segments(dir).size(), 2u);
    collector_run c;
    c.port = free_udp_port();
    c.http = free_tcp_port();
    // Not through start(), which points the collector at the program's shared engine.
    ASSERT_TRUE(start_collector(c.p,
                                {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                                 "-clickhouse", ch_url(engine), "-database", db, "-spool", dir},
                                true, &c.port, &c.http))
        << c.p.result.err;
    EXPECT_EQ(wait_answer(engine.cfg.http_port, "SELECT count() FROM " + db + ".reports", std::to_string(N), 60000),
              std::to_string(N))
        << c.p.result.err;
    EXPECT_EQ(one(engine.cfg.http_port, "SELECT uniqExact(seq), min(seq), max(seq) FROM " + db + ".reports FORMAT CSV"),
              std::to_string(N) + ",1," + std::to_string(N));
    // A batch's reports and its records are two inserts: the records may land a moment later.
    EXPECT_EQ(wait_answer(engine.cfg.http_port, "SELECT count() FROM " + db + ".records", std::to_string(N * RECORDS),
                          60000),
              std::to_string(N * RECORDS));
    EXPECT_EQ(wait_metric_down(c, "probecollect_spool_rows", 0, 20000), 0);
    EXPECT_LE(segments(dir).size(), 1u) << "every drained file is gone";
    stop_program(c.p, 15, 15000);
    EXPECT_EQ(c.p.result.err.find("Max query size exceeded"), std::string::npos) << c.p.result.err;
}

// Sends an insert whose Content-Length announces all of body but only its
// first `sent` bytes, then closes, as a collector killed mid-body does.
void insert_cut_short(std::uint16_t http_port, const std::string &sql, const std::string &body, std::size_t sent)
{
    const int fd = tcp_connect_from("127.0.0.1", http_port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /?query=" + pc_url_encode(sql) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string out = head + body.substr(0, sent);
    // The whole request goes out in one write. Closing the connection after it leaves the engine
    // with fewer bytes than Content-Length announced.
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    close(fd);
}

// Stores part of a batch by hand, then leaves the same batch in a spool, marked as maybe sent. The
// collector has to find how many rows the engine has and send the rest: 30 reports and 149 records
// are missing.
TEST(CollectSpool, AnInsertBodyCutShortIsCompletedNotRepeated)
{
    REQUIRE_PROGRAM_ENGINE();
    const std::string dir = fresh_dir("cut");
    const std::string db = "t_sp_cut";
    {
        collector_run c0;
        // This first run makes the tables and uses another spool directory, so the one for the
        // test holds nothing but the batch put there by hand.
        ASSERT_TRUE(start(c0, db, fresh_dir("cut_schema"), {}, true)) << c0.p.result.err;
        stop_program(c0.p, 15, 15000);
    }
    // 50 reports of one probe: every reports row and every records row of
    // them has the same length, so a cut on a row boundary is worked out here.
    const pc_batch b = batch_of(1, 50);
    struct cut_case {
        pc_table table;
        std::size_t rows, kept;
    };
    // 301 records are 33 whole reports and 4 records of the next, so the cut falls between rows
    // but inside a report.
    const cut_case cuts[] = {{PC_REPORTS, 50, 20}, {PC_RECORDS, 450, 301}};
    for (const cut_case &c : cuts) {
        const std::string &data = b.parts.at({c.table, pc_day(1700000000)}).data;
        ASSERT_EQ(data.size() % c.rows, 0u);
        // Divided before it is multiplied: the size is a multiple of the row count, as just
        // checked, so this is exactly the end of row number kept.
        insert_cut_short(ch_http, pc_insert_sql(pc_schema{db, ""}, c.table), data, data.size() / c.rows * c.kept);
        EXPECT_EQ(wait_answer(ch_http, std::string("SELECT count() FROM ") + db + "." + pc_table_name(c.table),
                              std::to_string(c.kept)),
                  std::to_string(c.kept))
            << "the engine keeps the rows of a body cut on a row boundary";
    }
    // The collector that sent it left the batch in its spool.
    {
        pc_spool s(dir, 16 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        // The true says that the batch may have been sent already, as it was.
        ASSERT_TRUE(s.append(b, true));
    }
    collector_run c;
    ASSERT_TRUE(start(c, db, dir, {}, true)) << c.p.result.err;
    EXPECT_EQ(wait_metric_down(c, "probecollect_spool_rows", 0, 20000), 0);
    EXPECT_EQ(q("SELECT count(), uniqExact(seq), min(seq), max(seq) FROM " + db + ".reports FORMAT CSV"), "50,50,1,50");
    // A record repeated would raise the first number but not the second; a missing one would lower
    // both.
    EXPECT_EQ(q("SELECT count(), uniqExact(seq, key) FROM " + db + ".records FORMAT CSV"), "450,450");
    // The roll-up has to match too: it would be too high if rows had been sent twice.
    EXPECT_EQ(q("SELECT sum(bytes) FROM " + db + ".records_minute"), q("SELECT sum(bytes) FROM " + db + ".records"));
    stop_program(c.p, 15, 15000);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectSpool, ARollUpThatFailedForOneBatchIsFilledFromItsRows)
{
    REQUIRE_CLICKHOUSE();
    // An engine of its own that gives a query 40 MB at first.
    ch_server engine;
    ch_config cfg;
    cfg.dir = temp_file("ch_rollup");
    // Its ports left at 0: the kernel's.
    cfg.profile_settings = "<max_memory_usage>40000000</max_memory_usage>";
    std::string why;
    ASSERT_TRUE(ch_start(engine, cfg, &why)) << why;
    const std::uint16_t h = engine.cfg.http_port;
    const std::string db = "t_sp_rollup";
    const std::string dir = fresh_dir("rollup");
    collector_run c;
    c.port = free_udp_port();
    // Starts the collector on the same port, database and spool each time. The first run makes the
    // tables and is stopped, so that the batch can be put into the spool while nobody holds it.
    auto run = [&] {
        c.http = free_tcp_port();
        return start_collector(c.p,
                               {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                                "-clickhouse", ch_url(engine), "-database", db, "-spool", dir},
                               true, &c.port, &c.http);
    };
    ASSERT_TRUE(run()) << c.p.result.err;
    stop_program(c.p, 15, 15000);
    // 5,000 reports of 9 records, each report covering an hour: the spread
    // roll-up makes 61 rows of every records row, more than 40 MB hold,
    // while the records themselves and the other roll-ups fit. The insert
    // into records fails inside that roll-up's view, its rows stored.
    {
        pc_spool s(dir, 64 << 20);
        std::string err;
        ASSERT_TRUE(s.open(&err)) << err;
        // 5,000 reports with 9 records are 45,000 records rows; 61 rows for each make 2,745,000 in
        // the spread roll-up.
        ASSERT_TRUE(s.append(batch_of(1, 5000, 0, 3600), false));
    }
    ASSERT_TRUE(run()) << c.p.result.err;
    // The failure has to be seen before the limit is raised, or the batch might be stored whole at
    // the first attempt and the test would show nothing.
    EXPECT_GE(wait_metric(c.http, "probecollect_insert_errors_total", 1, 30000), 1);
    // The engine is given room again, as an operator would.
    ASSERT_TRUE(ch_set_profile(engine, "<max_memory_usage>4000000000</max_memory_usage>"));
    EXPECT_EQ(wait_answer(h, "SELECT value FROM system.settings WHERE name = 'max_memory_usage'", "4000000000", 30000),
              "4000000000");
    EXPECT_EQ(wait_metric_down(c, "probecollect_spool_rows", 0, 30000), 0);
    // The records themselves give the sum that the roll-ups are compared with. A roll-up left
    // unfilled would be below it and one filled twice above it.
    const std::string sum = one(h, "SELECT sum(bytes) FROM " + db + ".records");
    EXPECT_EQ(wait_answer(h, "SELECT sum(bytes) FROM " + db + ".records_minute_spread", sum, 20000), sum)
        << "the spread roll-up holds the batch too";
    EXPECT_EQ(one(h, "SELECT sum(bytes) FROM " + db + ".records_minute"), sum) << "and the roll-up before it, once";
    EXPECT_EQ(one(h, "SELECT count() FROM " + db + ".records"), "45000");
    EXPECT_EQ(one(h, "SELECT count() FROM " + db + ".reports"), "5000");
    EXPECT_EQ(one(h, "SELECT argMaxMerge(last_seq), argMinMerge(first_seq) FROM " + db + ".latest_reports FORMAT CSV"),
              "5000,1")
        << "the newest reports' roll-up holds it";
    stop_program(c.p, 15, 15000);
    // These two messages show that the rows took the path meant here: the insert failed in a view,
    // and the roll-up was filled afterwards.
    EXPECT_NE(c.p.result.err.find("while pushing to view"), std::string::npos) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find("were filled from its rows"), std::string::npos) << c.p.result.err;
}

// Puts the spool on a file system of 1 MB and sends about twice that, so the disk is full before
// the spool's own limit matters. Rows may be dropped then, but stored and dropped together must
// make up what was sent.
TEST(CollectSpool, SmallFileSystemFillsUp)
{
    REQUIRE_PROGRAM_ENGINE();
    REQUIRE_ROOT();
    ch_server &engine = *program_engine();
    const std::string dir = fresh_dir("tmpfs");
    ASSERT_EQ(mount("spooltest", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Declared before the collectors, so it is destroyed after them. MNT_DETACH removes the mount
    // from the tree even if something still uses it.
    struct unmount {
        std::string d;
        ~unmount() { umount2(d.c_str(), MNT_DETACH); }
    } um{dir};
    const std::string db = "t_sp_full";
    {
        collector_run c0;
        ASSERT_TRUE(start(c0, db, dir + "/spool", {}, true)) << c0.p.result.err;
        stop_program(c0.p, 15, 15000);
    }
    ch_stop(engine);
    collector_run c;
    // The queue holds 100 reports, so most of the load has to go to the spool or be dropped.
    ASSERT_TRUE(start(c, db, dir + "/spool", {"-queue", "1000"}, false)) << c.p.result.err;
    wsender s;
    constexpr std::uint32_t N = 4000;  // about 2 MB of rows
    send_reports(s, c.port, 1, N, 2000);
    // All 4,000 reports must have arrived before rows are counted, because one lost on the way
    // would be neither stored nor dropped.
    EXPECT_EQ(wait_metric(c.http, "probecollect_datagrams_total", N, 10000), N);
    EXPECT_TRUE(wait_for_output(c.p, "is full", 5000, true)) << c.p.result.err << collector_metrics(c.http);
    EXPECT_NE(c.p.result.err.find("file system is"), std::string::npos) << c.p.result.err;
    EXPECT_EQ(metric(c, "probecollect_spool_full"), 1);
    EXPECT_GT(metric(c, "probecollect_rows_dropped_total"), 0);
    EXPECT_EQ(http_request(c.http, "GET", "/healthz").status, 503) << "it goes on, and says the engine is away";

    std::string why;
    ASSERT_TRUE(ch_restart(engine, &why)) << why;
    EXPECT_EQ(wait_metric_down(c, "probecollect_spool_rows", 0, 60000), 0);
    // The last rows out of memory and the spool land a little later: waited for.
    double dropped = 0;
    long long stored = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        dropped = metric(c, "probecollect_rows_dropped_total");
        // The leading zero turns an empty answer into 0, where stoll would throw, and does not
        // change a number: 0123 is read as 123.
        stored = std::stoll("0" + q("SELECT count() FROM " + db + ".reports")) +
                 std::stoll("0" + q("SELECT count() FROM " + db + ".records"));
        // The loop ends when the sum reaches 40,000 rows. It also ends above that, and the exact
        // check below then fails, as it would for rows stored twice or both stored and counted as
        // dropped.
        if (stored + static_cast<long long>(dropped) >= static_cast<long long>(N) * 10 ||
            std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stored + static_cast<long long>(dropped), static_cast<long long>(N) * 10)
        << "every row stored or counted as dropped";
    EXPECT_EQ(q("SELECT count() = uniqExact(seq) FROM " + db + ".reports"), "1");
    EXPECT_EQ(wait_answer(ch_http, "SELECT sum(count) FROM " + db + ".events WHERE kind = 'dropped'",
                          std::to_string(static_cast<long long>(dropped))),
              std::to_string(static_cast<long long>(dropped)));
    stop_program(c.p, 15, 15000);
}

} // namespace
