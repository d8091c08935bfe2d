// Rows in the engine's RowBinary form, gathered per table and UTC day so that every insert is one part.
#include "store/rows.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "rp_names.h"
#include "rp_senders.h"

namespace {

// RowBinary: integers little-endian at their width, strings as a LEB128
// length and the bytes, DateTime as UInt32 Unix seconds.
void put_u8(std::string &o, std::uint8_t v)
{
    o.push_back(static_cast<char>(v));
}
void put_u16(std::string &o, std::uint16_t v)
{
    put_u8(o, static_cast<std::uint8_t>(v));
    put_u8(o, static_cast<std::uint8_t>(v >> 8));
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

pc_part &part_for(pc_batch &b, pc_table t, std::uint32_t time)
{
    const std::uint32_t day = pc_day(time);
    pc_part &p = b.parts[{t, day}];
    p.table = t;
    p.day = day;
    if (time < p.tmin)
        p.tmin = time;
    if (time > p.tmax)
        p.tmax = time;
    p.rows++;
    b.rows++;
    return p;
}

void add_report(pc_batch &b, const pc_report_item &r)
{
    const rp_report &rep = r.rep;
    const std::string probe = rp_sender_text(r.addr, r.port);
    char localnet[16];
    std::snprintf(localnet, sizeof localnet, "%u.%u.%u.%u", rep.localnet[0], rep.localnet[1], rep.localnet[2],
                  rep.localnet[3]);
    const int nrec = rep.nproto + rep.nhost;

    std::string &o = part_for(b, PC_REPORTS, rep.ts_sec).data;
    put_u64(o, b.id);
    put_str(o, probe);
    put_str(o, localnet);
    put_u32(o, rep.seq_no);
    put_u32(o, rep.ts_sec);
    put_u32(o, rep.ts_usec);
    put_u32(o, rep.recv_pkts);
    put_u32(o, rep.drop_pkts);
    put_u32(o, r.recv_delta);
    put_u32(o, r.drop_delta);
    put_str(o, rp_seq_event_name(r.event));
    put_u8(o, static_cast<std::uint8_t>(nrec));

    if (rep.verified) {
        std::string &k = part_for(b, PC_SIGNED, rep.ts_sec).data;
        put_u64(k, b.id);
        put_str(k, probe);
        put_str(k, rep.key);
        put_u64(k, rep.epoch);
        put_u32(k, rep.seq_no);
        put_u32(k, rep.ts_sec);
        put_u32(k, rep.ts_usec);
    }

    for (int i = 0; i < nrec; i++) {
        const rp_record &rec = rep.rec[i];
        char key[64];
        rp_render_key(rec, key, sizeof key);
        std::string &d = part_for(b, PC_RECORDS, rep.ts_sec).data;
        put_u64(d, b.id);
        put_str(d, probe);
        put_u32(d, rep.seq_no);
        put_u32(d, rep.ts_sec);
        put_u8(d, static_cast<std::uint8_t>(i));
        // Type codes travel as 32 bits but are all far below 65536; a code
        // past that is kept as 65535 rather than wrapped onto a real one.
        put_u16(d, rec.type > 0xffff ? 0xffff : static_cast<std::uint16_t>(rec.type));
        put_str(d, key);
        put_u32(d, rec.size);
        put_u16(d, static_cast<std::uint16_t>(r.span));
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

bool pc_rows_offset(pc_table t, const std::string &data, std::size_t rows, std::size_t *offset)
{
    const std::string layout = pc_row_layout(t);
    const auto *p = reinterpret_cast<const std::uint8_t *>(data.data());
    const std::size_t n = data.size();
    std::size_t off = 0;
    for (std::size_t r = 0; r < rows; r++) {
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
                off += static_cast<std::size_t>(len);
            } else if (c >= '1' && c <= '8') {
                const auto w = static_cast<std::size_t>(c - '0');
                if (w > n - off)
                    return false;
                off += w;
            } else {
                return false;
            }
        }
    }
    *offset = off;
    return true;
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

void pc_batch_add(pc_batch &b, const pc_item &it)
{
    if (it.is_alert)
        add_alert(b, it.a);
    else if (it.is_event)
        add_event(b, it.e);
    else
        add_report(b, it.r);
}

