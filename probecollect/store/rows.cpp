// Rows in the engine's RowBinary form, gathered per table and UTC day so that every insert is one part.
#include "store/rows.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "rp_names.h"
#include "rp_senders.h"

namespace {

constexpr std::size_t ROW_MAX = 256;          // a reports or records row, its strings at their longest
constexpr std::size_t RECORDS_ROW_GUESS = 56;  // bytes a records row takes, a little above the usual
constexpr std::size_t REPORTS_ROW_GUESS = 4;   // a reports row of 70 bytes or so, spread over its report's rows
static_assert(8 + 1 + RP_SENDER_NAME_LEN + 1 + 16 + 7 * 4 + 1 + 16 + 1 <= ROW_MAX, "a reports row fits");
static_assert(8 + 1 + RP_SENDER_NAME_LEN + 4 + 4 + 1 + 2 + 1 + 64 + 4 + 2 <= ROW_MAX, "a records row fits");

// RowBinary: integers little-endian at their width, strings as a LEB128
// length and the bytes, DateTime as UInt32 Unix seconds.
void put_u8(std::string &o, std::uint8_t v)
{
    o.push_back(static_cast<char>(v));
}
void put_u32(std::string &o, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        put_u8(o, static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::string &o, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        put_u8(o, static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str(std::string &o, const char *s, std::size_t n)
{
    std::size_t len = n;
    do {
        std::uint8_t b = static_cast<std::uint8_t>(len & 0x7f);
        len >>= 7;
        if (len != 0)
            b |= 0x80;
        put_u8(o, b);
    } while (len != 0);
    o.append(s, n);
}
void put_str(std::string &o, const std::string &s)
{
    put_str(o, s.data(), s.size());
}
void put_str(std::string &o, const char *s)
{
    put_str(o, s, std::strlen(s));
}

// A part's rows, each charged to the batch; n of them at time.
pc_part &part_for(pc_batch &b, pc_table t, std::uint32_t time, std::size_t n = 1)
{
    const std::uint32_t day = pc_day(time);
    pc_part &p = b.parts[{t, day}];
    if (p.rows == 0) {
        p.table = t;
        p.day = day;
        // Room for all its rows at once: growing a part of megabytes by
        // doubling copies it again each time, onto fresh pages.
        if (b.rows_hint > 0 && (t == PC_RECORDS || t == PC_REPORTS))
            p.data.reserve(b.rows_hint * (t == PC_RECORDS ? RECORDS_ROW_GUESS : REPORTS_ROW_GUESS));
    }
    if (time < p.tmin)
        p.tmin = time;
    if (time > p.tmax)
        p.tmax = time;
    p.rows += n;
    b.rows += n;
    return p;
}

// One row made on the stack and appended whole: the dozen small appends of
// a row cost more than its bytes, on the path every stored row takes. The
// strings written this way are bounded by their buffers (a sender name, a
// rendered key, a dotted network, an event's name).
struct row {
    char b[ROW_MAX];
    std::size_t n = 0;

    void u8(std::uint8_t v) { b[n++] = static_cast<char>(v); }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v)
    {
        for (int i = 0; i < 8; i++)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Strings of fewer than 128 bytes: a one-byte length.
    void str(const char *s, std::size_t len)
    {
        u8(static_cast<std::uint8_t>(len));
        std::memcpy(b + n, s, len);
        n += len;
    }
};

void add_report(pc_batch &b, const pc_report_item &r)
{
    const rp_report &rep = r.rep;
    char probe[RP_SENDER_NAME_LEN];
    rp_sender_name(r.addr, r.port, probe, sizeof probe);
    const std::size_t probe_len = std::strlen(probe);
    char localnet[16];
    const std::size_t localnet_len = static_cast<std::size_t>(
        rp_put_dotted(localnet, std::uint32_t{rep.localnet[0]} << 24 | std::uint32_t{rep.localnet[1]} << 16 |
                                    std::uint32_t{rep.localnet[2]} << 8 | rep.localnet[3]) -
        localnet);
    const int nrec = rep.nproto + rep.nhost;
    const char *event = rp_seq_event_name(r.event);

    row o;
    o.u64(b.id);
    o.str(probe, probe_len);
    o.str(localnet, localnet_len);
    o.u32(rep.seq_no);
    o.u32(rep.ts_sec);
    o.u32(rep.ts_usec);
    o.u32(rep.recv_pkts);
    o.u32(rep.drop_pkts);
    o.u32(r.recv_delta);
    o.u32(r.drop_delta);
    o.str(event, std::strlen(event));
    o.u8(static_cast<std::uint8_t>(nrec));
    part_for(b, PC_REPORTS, rep.ts_sec).data.append(o.b, o.n);

    if (rep.verified) {
        std::string &k = part_for(b, PC_SIGNED, rep.ts_sec).data;
        put_u64(k, b.id);
        put_str(k, probe, probe_len);
        put_str(k, rep.key);
        put_u64(k, rep.epoch);
        put_u32(k, rep.seq_no);
        put_u32(k, rep.ts_sec);
        put_u32(k, rep.ts_usec);
    }

    if (nrec == 0)
        return;
    // A report's records share its time stamp, so its part.
    std::string &d = part_for(b, PC_RECORDS, rep.ts_sec, static_cast<std::size_t>(nrec)).data;
    for (int i = 0; i < nrec; i++) {
        const rp_record &rec = rep.rec[i];
        char key[64];
        rp_render_key(rec, key, sizeof key);
        row w;
        w.u64(b.id);
        w.str(probe, probe_len);
        w.u32(rep.seq_no);
        w.u32(rep.ts_sec);
        w.u8(static_cast<std::uint8_t>(i));
        // Type codes travel as 32 bits but are all far below 65536; a code
        // past that is kept as 65535 rather than wrapped onto a real one.
        w.u16(rec.type > 0xffff ? 0xffff : static_cast<std::uint16_t>(rec.type));
        w.str(key, std::strlen(key));
        w.u32(rec.size);
        w.u16(static_cast<std::uint16_t>(r.span));
        d.append(w.b, w.n);
    }
}

void add_event(pc_batch &b, const pc_event_item &e)
{
    std::string &o = part_for(b, PC_EVENTS, e.time).data;
    put_u64(o, b.id);
    put_u32(o, e.time);
    put_str(o, e.addr == rp_ip{} && e.port == 0 ? std::string() : rp_sender_text(e.addr, e.port));
    put_str(o, e.kind);
    put_u64(o, e.count);
    put_str(o, e.detail);
}

void add_alert(pc_batch &b, const pc_alert_item &a)
{
    std::string &o = part_for(b, PC_ALERTS, a.time).data;
    put_u64(o, b.id);
    put_u32(o, a.time);
    put_str(o, rp_sender_text(a.addr, a.port));
    put_str(o, a.rule);
    put_str(o, a.key);
    put_str(o, a.firing ? "firing" : "resolved");
    // Float64 is the IEEE double's bits, little-endian.
    for (const double v : {a.value, a.peak, a.threshold}) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        put_u64(o, bits);
    }
    put_u32(o, a.started);
}

} // namespace

namespace {

// Walks RowBinary rows of table t, up to `rows` of them; calls probe(text)
// with each row's probe column when asked to. *offset gets where it stopped.
template <typename F>
bool walk_rows(pc_table t, const std::string &data, std::size_t rows, std::size_t *offset, int probe_col, F &&probe)
{
    const std::string layout = pc_row_layout(t);
    const auto *p = reinterpret_cast<const std::uint8_t *>(data.data());
    const std::size_t n = data.size();
    std::size_t off = 0;
    for (std::size_t r = 0; r < rows && !(rows == SIZE_MAX && off == n); r++) {
        int col = 0;
        for (const char c : layout) {
            if (c == 's') {
                std::uint64_t len = 0;
                for (int shift = 0;; shift += 7) {
                    if (off >= n || shift > 63)
                        return false;
                    const std::uint8_t b = p[off++];
                    len |= std::uint64_t{b & 0x7fu} << shift;
                    if ((b & 0x80) == 0)
                        break;
                }
                if (len > n - off)
                    return false;
                if (col == probe_col)
                    probe(std::string(data, off, static_cast<std::size_t>(len)));
                off += static_cast<std::size_t>(len);
            } else if (c >= '1' && c <= '8') {
                const auto w = static_cast<std::size_t>(c - '0');
                if (w > n - off)
                    return false;
                off += w;
            } else {
                return false;
            }
            col++;
        }
    }
    *offset = off;
    return true;
}

} // namespace

bool pc_rows_offset(pc_table t, const std::string &data, std::size_t rows, std::size_t *offset)
{
    return walk_rows(t, data, rows, offset, -1, [](const std::string &) {});
}

bool pc_rows_by_probe(pc_table t, const std::string &data, std::map<std::string, std::size_t> *out)
{
    const int col = pc_probe_column(t);
    if (col < 0)
        return false;
    out->clear();
    std::size_t off = 0;
    // Every row, to the end of the data.
    return walk_rows(t, data, SIZE_MAX, &off, col, [out](const std::string &probe) { (*out)[probe]++; }) &&
           off == data.size();
}

std::uint64_t pc_new_batch_id()
{
    // A random high part, so that runs of the collector, or collectors
    // sharing an engine, never meet; a count below it.
    static std::atomic<std::uint64_t> next{[] {
        std::random_device rd;
        const std::uint64_t hi =
            (std::uint64_t{rd()} << 32) ^ rd() ^ static_cast<std::uint64_t>(std::time(nullptr));
        return hi << 24;
    }()};
    return next++;
}

void pc_batch_reuse(pc_batch &b)
{
    for (auto it = b.parts.begin(); it != b.parts.end();) {
        if (it->second.rows == 0) {
            it = b.parts.erase(it);
            continue;
        }
        pc_part &p = it->second;
        p.data.clear();
        p.rows = 0;
        p.tmin = 0xffffffffu;
        p.tmax = 0;
        ++it;
    }
    b.id = 0;
    b.rows = 0;
    b.rows_hint = 0;
}

void pc_batch_add(pc_batch &b, const pc_item &it)
{
    if (it.is_alert)
        add_alert(b, it.a);
    else if (it.is_event)
        add_event(b, it.e);
    else
        add_report(b, it.r);
}

