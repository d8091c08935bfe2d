// batch_dump: builds batches as the collector does from simulated reports and writes each table's RowBinary part to a file.
//
// The engine's own insert rate is then measured by posting these files with
// the collector's own statements: same rows, same batch ids, same parts.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "loadgen_report.h"
#include "store/clickhouse.h"
#include "store/queue.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/spread.h"
#include "rp_datagram.h"
#include "rp_seq.h"

namespace {

// Generates the simulated reports in memory, runs each through the datagram check and its probe's
// sequence tracking, and gathers the resulting items into batches whose parts go to numbered
// files. main writes the schema and the per-table statements first, then makes one pass over
// rounds and probes. The dumper empties the batch whenever the next item would overfill it, and
// once more at the end. A single seeded generator feeds both lg_advance and lg_build, so the order
// of those calls decides every later report.
const char USAGE[] =
    "usage: batch_dump [options] DIR\n"
    "    -probes n      simulated probes (default 2000), named 127.0.0.1:port as probe_loadgen's are,\n"
    "                   with ports scattered over 32768-60999 as the kernel gives them\n"
    "    -reports n     reports per probe (default 300), time stamps one second apart from -start\n"
    "    -start t       time stamp of each probe's first report, Unix seconds (default: 00:00 UTC today + 1 h)\n"
    "    -rows n        rows per batch at most, whole reports, as a writer takes them (default 100000)\n"
    "    -keys n        distinct keys per kind (default 5000)\n"
    "    -seed n        same seed, same reports as probe_loadgen's (default 1)\n"
    "    -database d    database the statements name (default bench)\n"
    "  writes DIR/NNNNNN.TABLE.rowbinary per part, DIR/TABLE.sql with its INSERT statement and\n"
    "  DIR/TABLE.url with the query part of the collector's request for it,\n"
    "  DIR/schema.sql with the CREATE statements, one a line, and DIR/list with one\n"
    "  \"batch table rows bytes file\" line per part in the order a writer sends them\n"
    "  batch_dump -schema [-database d] prints the CREATE statements alone\n";

struct options {
    std::uint32_t probes = 2000;
    std::uint32_t reports = 300;
    std::int64_t start = 0;
    std::size_t rows = 100000;
    std::uint32_t keys = 5000;
    std::uint64_t seed = 1;
    std::string database = "bench";
    std::string dir;
    bool schema_only = false;
};

// Accepts a whole decimal string within [lo, hi] and leaves *out untouched otherwise. strtoull
// signals overflow through errno, which a success does not reset, hence the clearing beforehand.
// It also wraps negative input: "-1" becomes 2^64-1 and is then refused by the upper bound.
bool number(const char *s, std::uint64_t lo, std::uint64_t hi, std::uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Each option but -schema takes the next argument as its value, and a repeated option overrides
// the earlier one, while a second directory is refused. A value out of range fails its branch's
// condition and ends in the last else, just like an unknown option.
bool parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-schema") {
            o->schema_only = true;
            continue;
        }
        if (a[0] != '-') {
            if (!o->dir.empty())
                return false;
            o->dir = a;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        std::uint64_t n = 0;
        if (a == "-database") {
            o->database = v;
            continue;
        }
        // The common 32-bit limit lets the casts below keep the full value; it holds for -start
        // and -seed too.
        if (!number(v, 0, UINT32_MAX, &n))
            return false;
        if (a == "-probes" && n >= 1 && n <= 10000000)
            o->probes = static_cast<std::uint32_t>(n);
        else if (a == "-reports" && n >= 1)
            o->reports = static_cast<std::uint32_t>(n);
        else if (a == "-start")
            o->start = static_cast<std::int64_t>(n);
        else if (a == "-rows" && n >= 21)
            o->rows = n;
        else if (a == "-keys" && n >= 1)
            o->keys = static_cast<std::uint32_t>(n);
        else if (a == "-seed")
            o->seed = n;
        else
            return false;
    }
    // Schema mode prints to standard output and returns before a file is made, so it needs no
    // directory.
    return o->schema_only || !o->dir.empty();
}

bool write_file(const std::string &path, const std::string &data)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // The file is closed even after a short write, and a failing close counts as failure too,
    // since buffered data may reach the disk only then. Empty data succeeds and leaves an empty
    // file.
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Keeps a reference to the options, which must outlive it. main opens and closes list; flush only
// appends to it. nbatch is both the count of finished batches and the number of the next one.
struct dumper {
    const options &o;
    pc_schema schema;
    std::FILE *list = nullptr;
    std::uint64_t nbatch = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t parts = 0;

    // One writer's batch: its parts in the order store() sends them, one
    // insert each.
    bool flush(pc_batch &b)
    {
        // An empty batch is a success that uses up no number, so the numbering has no gaps.
        if (b.rows == 0)
            return true;
        for (const auto &[key, p] : b.parts) {
            char name[64];
            // The number is padded to six digits, so batch 7 gives 000007.TABLE.rowbinary and
            // names sort in batch order up to 999999.
            std::snprintf(name, sizeof name, "%06llu.%s.rowbinary", static_cast<unsigned long long>(nbatch),
                          pc_table_name(p.table));
            if (!write_file(o.dir + "/" + name, p.data))
                return false;
            // The line follows the successful write, so a part whose file failed is not listed.
            std::fprintf(list, "%llu %s %zu %zu %s\n", static_cast<unsigned long long>(nbatch),
                         pc_table_name(p.table), p.rows, p.data.size(), name);
            rows += p.rows;
            bytes += p.data.size();
            parts++;
        }
        // Number and id move on only after all parts are written. The batch is replaced as a
        // whole, so nothing carries over; the caller has to reset its own row count.
        nbatch++;
        b = pc_batch{};
        b.id = pc_new_batch_id();
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    const pc_schema schema{o.database, ""};
    std::string create;
    for (const std::string &s : pc_schema_create(schema))
        create += s + "\n";
    if (o.schema_only) {
        std::fputs(create.c_str(), stdout);
        return 0;
    }
    // An existing path is accepted, and if it is not a directory the writes below fail and report
    // it. Only the last path component is created.
    if (mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "batch_dump: cannot make %s: %s\n", o.dir.c_str(), std::strerror(errno));
        return 1;
    }
    // The first failure makes ok false, which skips the later writes through short-circuiting; it
    // is reported once, after the list has been opened.
    bool ok = write_file(o.dir + "/schema.sql", create);
    for (int t = 0; t < PC_NTABLES; t++) {
        const auto table = static_cast<pc_table>(t);
        const std::string sql = pc_insert_sql(schema, table);
        const std::string settings = pc_insert_settings(schema);
        // The path and parameters of the collector's own request (pc_clickhouse::insert).
        const std::string url = "?query=" + pc_url_encode(sql) + (settings.empty() ? "" : "&" + settings);
        ok = ok && write_file(o.dir + "/" + pc_table_name(table) + ".sql", sql + "\n") &&
             write_file(o.dir + "/" + pc_table_name(table) + ".url", url + "\n");
    }
    dumper d{o, schema};
    d.list = std::fopen((o.dir + "/list").c_str(), "w");
    if (!ok || d.list == nullptr) {
        std::fprintf(stderr, "batch_dump: cannot write in %s\n", o.dir.c_str());
        return 1;
    }

    // The reports probe_loadgen -rate 0 sends with this seed, in its order:
    // every probe once, then the next round a second later.
    std::int64_t start = o.start;
    if (start == 0) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // Integer division cuts to midnight UTC: 1700000000 gives 1699920000, and the added hour
        // 1699923600. Runs on the same day thus get the same time stamps.
        start = now / 86400 * 86400 + 3600;
    }
    std::vector<probe_state> probes(o.probes);
    std::vector<rp_seq> seqs(o.probes);
    // probe_loadgen's sockets get their ports from the kernel, scattered over
    // the ephemeral range; these are scattered the same way, in a fixed order.
    std::vector<std::uint16_t> ports;
    for (std::uint32_t p = 32768; p <= 60999; p++)
        ports.push_back(static_cast<std::uint16_t>(p));
    // The ports are shuffled by a generator of their own, so that the shuffle draws nothing from g
    // and the reports still match probe_loadgen's.
    std::mt19937_64 pg(o.seed ^ 0x706f727473ull);
    std::shuffle(ports.begin(), ports.end(), pg);
    // Only the low 16 bits of i enter the address, so probe 65536 repeats the localnet of probe 0.
    for (std::uint32_t i = 0; i < o.probes; i++)
        probes[i].localnet = 0xc0a80000u | (i & 0xffff);
    const keyspace ks(o.keys);
    std::mt19937_64 g(o.seed);
    std::uint8_t buf[REPORT_MAX_LEN];
    static rp_report rep;
    pc_batch b;
    b.id = pc_new_batch_id();
    std::size_t in_batch = 0;
    std::uint64_t reports = 0;
    for (std::uint32_t k = 0; k < o.reports; k++) {
        for (std::uint32_t i = 0; i < o.probes; i++) {
            probe_state &p = probes[i];
            // Both calls draw from g and must stay in this order, the one probe_loadgen uses.
            // Without loss and restarts that program makes no other draws, so the two streams
            // agree.
            lg_advance(p, g);
            const std::size_t len = lg_build(buf, p, static_cast<std::uint32_t>(start + k), ks, g);
            // The check also fills rep, from which the sequence step and the item below are made.
            if (rp_check_datagram(buf, len, &rep).verdict != RP_OK) {
                std::fprintf(stderr, "batch_dump: a generated report fails the check\n");
                return 1;
            }
            // As the receiver makes the item: sequence state and deltas.
            pc_item it{};
            it.is_event = false;
            // probe_loadgen sends from 8000 sockets, past that from further loopback addresses.
            it.r.addr = rp_ip_v4(0x7f000001u + i / 8000);
            it.r.port = ports[i % 8000];
            it.r.event = rp_seq_take(&seqs[i], rep);
            // rp_seq_take has just updated the probe's state, so the deltas are read after it. For
            // any other outcome the item carries zeros instead of what the state holds.
            const bool has_delta = it.r.event == RP_SEQ_NEXT || it.r.event == RP_SEQ_GAP || it.r.event == RP_SEQ_RESTART;
            it.r.recv_delta = has_delta ? seqs[i].recv_delta : 0;
            it.r.drop_delta = has_delta ? seqs[i].drop_delta : 0;
            it.r.span = pc_report_span(seqs[i]);
            it.r.rep = rep;
            // A writer's take: whole items while they fit in its batch.
            const std::size_t n = pc_item_rows(it);
            // A batch may reach the limit exactly. With 99990 rows taken and a limit of 100000, an
            // item of 21 rows would make 100011, so it opens the next batch. The test for a
            // non-empty batch lets an item larger than the limit go alone.
            if (in_batch > 0 && in_batch + n > o.rows) {
                if (!d.flush(b)) {
                    std::fprintf(stderr, "batch_dump: cannot write in %s\n", o.dir.c_str());
                    return 1;
                }
                in_batch = 0;
            }
            pc_batch_add(b, it);
            in_batch += n;
            reports++;
        }
    }
    // Writes the last, partly filled batch. Closing the list is checked because its buffered lines
    // may fail to reach the disk only here.
    if (!d.flush(b) || std::fclose(d.list) != 0) {
        std::fprintf(stderr, "batch_dump: cannot write in %s\n", o.dir.c_str());
        return 1;
    }
    std::printf("batch_dump: %llu reports, %llu rows in %llu batches, %llu parts, %llu bytes of RowBinary "
                "(%.1f a row)\n",
                static_cast<unsigned long long>(reports), static_cast<unsigned long long>(d.rows),
                static_cast<unsigned long long>(d.nbatch), static_cast<unsigned long long>(d.parts),
                static_cast<unsigned long long>(d.bytes), static_cast<double>(d.bytes) / static_cast<double>(d.rows));
    return 0;
}
