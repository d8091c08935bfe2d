// JSON lines output: one object per report, strings escaped for any input.
#include "pv_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pv_names.h"
#include "rp_names.h"

namespace {

// Every writer below ends here. A piece goes in whole or not at all, so the buffer never holds
// half an escape or half a UTF-8 character.
void put(pv_jbuf &j, const char *s, std::size_t n)
{
    // Overflow is sticky: once a piece has been refused, a later and shorter one might still fit
    // and would leave a hole in the middle of the text.
    if (j.overflow)
        return;
    // One byte stays free for the terminating NUL.
    if (n >= j.cap - j.len) {
        // With cap 8 and len 5, a piece of 2 bytes fits and one of 3 is refused. The subtraction
        // cannot wrap, because len stays below cap as long as overflow is unset.
        j.overflow = true;
        return;
    }
    std::memcpy(j.p + j.len, s, n);
    j.len += n;
    j.p[j.len] = '\0';
}

// Length of the valid UTF-8 sequence at s (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_len(const unsigned char *s)
{
    const unsigned c = s[0];
    std::size_t n;
    // Bounds for the second byte, narrowed below for four lead bytes. They reject e0 80 80 as
    // overlong (80 is under a0) and ed a0 80 as the surrogate U+D800 (a0 is over 9f).
    unsigned lo = 0x80;
    unsigned hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (std::size_t k = 2; k < n; k++)
        if (s[k] < 0x80 || s[k] > 0xbf)
            return 0;
    return n;
}

} // namespace

void pv_j_init(pv_jbuf &j, char *buf, std::size_t cap)
{
    j.p = buf;
    j.cap = cap;
    j.len = 0;
    // A buffer without room even for the NUL starts out overflowed, so put() never touches it.
    j.overflow = cap == 0;
    if (cap > 0)
        buf[0] = '\0';
}

// Nothing is escaped here, so s must already be valid JSON text: punctuation, keys, literals or a
// formatted number.
void pv_j_raw(pv_jbuf &j, const char *s)
{
    put(j, s, std::strlen(s));
}

// Writes s as a quoted JSON string. On overflow the closing quote may be missing, so the text is
// usable only while j.overflow is unset.
void pv_j_str(pv_jbuf &j, const char *s)
{
    put(j, "\"", 1);
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    while (*u != 0) {
        const unsigned c = *u;
        if (c == '"') {
            put(j, "\\\"", 2);
        } else if (c == '\\') {
            put(j, "\\\\", 2);
        } else if (c == '\n') {
            put(j, "\\n", 2);
        } else if (c == '\r') {
            put(j, "\\r", 2);
        } else if (c == '\t') {
            put(j, "\\t", 2);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            put(j, esc, 6);
        } else if (c < 0x80) {
            put(j, reinterpret_cast<const char *>(u), 1);
        } else {
            // The terminating NUL fails every continuation test, so a sequence
            // cut short at the end is caught without reading past it.
            const std::size_t n = utf8_len(u);
            if (n == 0) {
                put(j, "\\ufffd", 6);
                u++;
                continue;
            }
            put(j, reinterpret_cast<const char *>(u), n);
            u += n;
            continue;
        }
        u++;
    }
    put(j, "\"", 1);
}

void pv_j_uint(pv_jbuf &j, std::uint64_t v)
{
    char tmp[24];
    const int n = std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(v));
    put(j, tmp, static_cast<std::size_t>(n));
}

void pv_j_num(pv_jbuf &j, double v, int decimals)
{
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
        put(j, "null", 4);
        return;
    }
    char tmp[64];
    const int n = std::snprintf(tmp, sizeof tmp, "%.*f", decimals, v);
    // snprintf returns the length the full text needs. A number too long for tmp becomes null,
    // since its cut-off digits would read as a different value.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof tmp)
        put(j, tmp, static_cast<std::size_t>(n));
    else
        put(j, "null", 4);
}

// Appends one object to j, without a newline. Deltas, interval and counters are read from p, so p
// must already have taken r in. False means the object is incomplete and must not be used.
bool pv_json_report(pv_jbuf &j, const pv_probe &p, const rp_report &r, rp_seq_event ev, pv_host_namer namer)
{
    // Scratch space for one value at a time; each text is copied into j before the next overwrites
    // it.
    char tmp[320];
    pv_probe_name(p, tmp, sizeof tmp);
    pv_j_raw(j, "{\"probe\":");
    pv_j_str(j, tmp);
    // The probe's own name from the names file, null for a probe without one.
    const char *name = pv_names_of(p.addr, p.port);
    pv_j_raw(j, ",\"name\":");
    if (name != nullptr)
        pv_j_str(j, name);
    else
        pv_j_raw(j, "null");
    std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", r.localnet[0], r.localnet[1], r.localnet[2], r.localnet[3]);
    pv_j_raw(j, ",\"localnet\":");
    pv_j_str(j, tmp);
    pv_j_raw(j, ",\"seq\":");
    pv_j_uint(j, r.seq_no);
    pv_j_raw(j, ",\"event\":");
    pv_j_str(j, rp_seq_event_name(ev));
    // The zero padding keeps the fraction right: 100 s and 5 us give 100.000005, not 100.5.
    std::snprintf(tmp, sizeof tmp, "%u.%06u", r.ts_sec, r.ts_usec);
    pv_j_raw(j, ",\"ts\":");
    pv_j_raw(j, tmp);
    pv_j_raw(j, ",\"ts_sec\":");
    pv_j_uint(j, r.ts_sec);
    pv_j_raw(j, ",\"ts_usec\":");
    pv_j_uint(j, r.ts_usec);
    pv_j_raw(j, ",\"received\":");
    pv_j_uint(j, r.recv_pkts);
    pv_j_raw(j, ",\"dropped\":");
    pv_j_uint(j, r.drop_pkts);
    // Growth and interval belong to the newest report; a straggler or a copy has neither.
    const bool current = ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART;
    pv_j_raw(j, ",\"received_delta\":");
    // null says that no growth is known, which differs from a growth of 0.
    if (current && p.seq.have_delta)
        pv_j_uint(j, p.seq.recv_delta);
    else
        pv_j_raw(j, "null");
    pv_j_raw(j, ",\"dropped_delta\":");
    if (current && p.seq.have_delta)
        pv_j_uint(j, p.seq.drop_delta);
    else
        pv_j_raw(j, "null");
    pv_j_raw(j, ",\"interval\":");
    if (p.seq.interval > 0)
        pv_j_num(j, p.seq.interval, 6);
    else
        pv_j_raw(j, "null");
    pv_j_raw(j, ",\"gap\":");
    if (p.seq.taken > 1)
        pv_j_num(j, p.gap, 6);
    else
        pv_j_raw(j, "null");
    pv_j_raw(j, ",\"lost\":");
    pv_j_uint(j, p.seq.lost);
    pv_j_raw(j, ",\"restarts\":");
    pv_j_uint(j, p.seq.restarts);
    pv_j_raw(j, ",\"late\":");
    pv_j_uint(j, p.seq.late);
    pv_j_raw(j, ",\"duplicates\":");
    pv_j_uint(j, p.seq.duplicates);
    pv_j_raw(j, ",\"bad\":");
    pv_j_uint(j, p.badc.bad);
    // Refused datagrams by reason, only the reasons that occurred.
    pv_j_raw(j, ",\"bad_by\":{");
    // Reasons with a zero count are skipped, so the loop index cannot tell whether a comma is due.
    bool first = true;
    for (int v = RP_OK + 1; v < RP_NVERDICTS; v++) {
        if (p.badc.by[v] == 0)
            continue;
        if (!first)
            pv_j_raw(j, ",");
        first = false;
        pv_j_str(j, rp_verdict_name(static_cast<rp_verdict>(v)));
        pv_j_raw(j, ":");
        pv_j_uint(j, p.badc.by[v]);
    }
    pv_j_raw(j, "}");
    pv_j_raw(j, ",\"key\":");
    if (r.auth != RP_AUTH_NONE)
        pv_j_str(j, r.key);
    else
        pv_j_raw(j, "null");
    pv_j_raw(j, ",\"sealed\":");
    pv_j_raw(j, r.auth == RP_AUTH_SEALED ? "true" : "false");
    pv_j_raw(j, ",\"verified\":");
    pv_j_raw(j, r.verified ? "true" : "false");
    pv_j_raw(j, ",\"records\":[");
    // Protocol records come first in rec[] and hosts follow, so one pass over the sum covers both.
    for (int i = 0; i < r.nproto + r.nhost; i++) {
        const rp_record &rec = r.rec[i];
        if (i > 0)
            pv_j_raw(j, ",");
        pv_j_raw(j, "{\"type\":");
        pv_j_uint(j, rec.type);
        rp_render_type(rec.type, tmp, sizeof tmp);
        pv_j_raw(j, ",\"type_name\":");
        pv_j_str(j, tmp);
        rp_render_key(rec, tmp, sizeof tmp);
        pv_j_raw(j, ",\"key\":");
        pv_j_str(j, tmp);
        // tmp still holds the key, which must not pass for a name.
        tmp[0] = '\0';
        if (rp_is_host(rec.type)) {
            if (namer == nullptr || !namer(rec, tmp, sizeof tmp))
                tmp[0] = '\0';
        } else {
            rp_render_name(rec, tmp, sizeof tmp);
        }
        pv_j_raw(j, ",\"name\":");
        if (tmp[0] != '\0')
            pv_j_str(j, tmp);
        else
            pv_j_raw(j, "null");
        pv_j_raw(j, ",\"bytes\":");
        pv_j_uint(j, rec.size);
        pv_j_raw(j, ",\"bps\":");
        const double bps = pv_rate(p, rec.size);
        // A negative rate means none could be worked out; 0 is a real rate and is written as 0.0.
        if (bps >= 0)
            pv_j_num(j, bps, 1);
        else
            pv_j_raw(j, "null");
        pv_j_raw(j, "}");
    }
    pv_j_raw(j, "]}");
    // One test at the end is enough, because overflow stays set from the first refused piece on.
    return !j.overflow;
}
