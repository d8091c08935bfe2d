// Strict check of a received report datagram and its decoded form.
#include "rp_datagram.h"

#include <cstdio>

#include "bytes.h"

namespace {

// Checks a received report and decodes it in two passes over the same bytes. rp_check_datagram
// tests the header, then walks the records and stops at the first fault; only a datagram that
// passes whole is read again into out. The result carries the verdict and the figures belonging to
// it, which rp_describe turns into a sentence and rp_verdict_name into a short name. The names
// here are indexed by rp_verdict and must stay in its order.
constexpr const char *VERDICT_NAMES[RP_NVERDICTS] = {
    "ok", "short", "magic", "version", "nrecords", "truncated", "trailing", "proto_count", "host_count", "order",
};

rp_check_result verdict(rp_verdict v, std::size_t len)
{
    return rp_check_result{v, len, 0, 0, -1};
}

} // namespace

rp_check_result rp_check_datagram(const std::uint8_t *data, std::size_t len, rp_report *out)
{
    const byte_view d(data, len);
    rp_check_result r = verdict(RP_OK, d.size());

    // Comes first because the checks that follow read fixed header offsets. Magic and version are
    // tested before the count, whose place is only known for this layout.
    if (!d.has(0, REPORT_HDR_LEN))
        return verdict(RP_SHORT, d.size());
    if (d.be16(HDR_MAGIC) != REPORT_MAGIC) {
        r.verdict = RP_MAGIC;
        r.value = d.be16(HDR_MAGIC);
        return r;
    }
    if (d.be16(HDR_VERSION) != REPORT_VERSION) {
        r.verdict = RP_VERSION;
        r.value = d.be16(HDR_VERSION);
        return r;
    }
    const std::uint32_t nrecords = d.be32(HDR_NRECORDS);
    // This bound also limits the loop and the use of rec[], and it makes the cast of nrecords to
    // int below lossless.
    if (nrecords > static_cast<std::uint32_t>(RP_MAX_RECORDS)) {
        r.verdict = RP_NRECORDS;
        r.value = nrecords;
        return r;
    }

    // Walk the records first and decode only once all of them passed, so a
    // refused datagram leaves nothing half-written behind.
    std::size_t pos = REPORT_HDR_LEN;
    int nproto = 0;
    int nhost = 0;
    for (int i = 0; i < static_cast<int>(nrecords); i++) {
        r.index = i;
        const std::uint32_t type = d.be32(pos + REC_TYPE);
        // The length depends on the type, so a record's place is known only after the ones before
        // it have passed.
        const std::size_t rlen = report_rec_len(type);
        if (!d.has(pos, rlen)) {
            r.verdict = RP_TRUNCATED;
            r.value = d.has(pos, 4) ? type : 0;
            r.expected = pos;
            return r;
        }
        // Refusing a protocol after a host lets nproto alone mark where the hosts start in rec[].
        if (type < static_cast<std::uint32_t>(TYPE_HOSTFLAG)) {
            if (nhost > 0) {
                r.verdict = RP_ORDER;
                r.value = type;
                r.expected = pos;
                return r;
            }
            if (++nproto > REPORT_MAX_PROTO_RECS) {
                r.verdict = RP_PROTO_COUNT;
                r.value = type;
                return r;
            }
        } else if (++nhost > REPORT_MAX_HOST_RECS) {
            r.verdict = RP_HOST_COUNT;
            r.value = type;
            return r;
        }
        pos += rlen;
    }
    // The loop left the last record's number here; from now on no single record is at fault.
    r.index = -1;
    // With no records pos is still the header length, so a bare header is a good report.
    if (pos != d.size()) {
        r.verdict = RP_TRAILING;
        r.value = nrecords;
        r.expected = pos;
        return r;
    }
    if (out == nullptr)
        return r;

    for (std::size_t k = 0; k < 4; k++)
        out->localnet[k] = d.u8(HDR_LOCALNET + k);
    out->recv_pkts = d.be32(HDR_RECV_PKTS);
    out->drop_pkts = d.be32(HDR_DROP_PKTS);
    out->seq_no = d.be32(HDR_SEQ_NO);
    out->ts_sec = d.be32(HDR_TS_SEC);
    out->ts_usec = d.be32(HDR_TS_USEC);
    out->nproto = nproto;
    out->nhost = nhost;
    pos = REPORT_HDR_LEN;
    for (int i = 0; i < nproto + nhost; i++) {
        rp_record &rec = out->rec[i];
        // The bounds need no second test, as the first pass has walked these same offsets.
        const byte_view rv = d.sub(pos);
        rec.type = rv.be32(REC_TYPE);
        rec.size = rv.be32(REC_SIZE);
        const std::size_t rlen = report_rec_len(rec.type);
        // A word is read only when it ends within the record; for a record ending right after its
        // first word, words 1 to 3 become 0.
        for (std::size_t w = 0; w < 4; w++)
            rec.id[w] = REC_ID + 4 * w + 4 <= rlen ? rv.be32(REC_ID + 4 * w) : 0;
        pos += rlen;
    }
    return r;
}

void rp_describe(const rp_check_result &r, char *buf, std::size_t bufsize)
{
    switch (r.verdict) {
    case RP_OK:
        std::snprintf(buf, bufsize, "good report");
        break;
    case RP_SHORT:
        std::snprintf(buf, bufsize, "short datagram: %zu bytes, a report has at least %zu", r.length,
                      REPORT_HDR_LEN);
        break;
    case RP_MAGIC:
        std::snprintf(buf, bufsize, "wrong magic 0x%04x (0x%04x expected)", r.value, REPORT_MAGIC);
        break;
    case RP_VERSION:
        std::snprintf(buf, bufsize, "wrong version 0x%04x (0x%04x expected)", r.value, REPORT_VERSION);
        break;
    case RP_NRECORDS:
        std::snprintf(buf, bufsize, "nrecords %u, at most %d allowed", r.value, RP_MAX_RECORDS);
        break;
    case RP_TRUNCATED:
        std::snprintf(buf, bufsize, "length %zu does not match the records: record %d (type %u) at offset %zu runs past the end",
                      r.length, r.index, r.value, r.expected);
        break;
    // Here expected is where the records end, not a record's offset: 100 bytes with records ending
    // at 92 give "length 100" and "end at 92".
    case RP_TRAILING:
        std::snprintf(buf, bufsize, "length %zu does not match the records: %u records end at %zu", r.length, r.value,
                      r.expected);
        break;
    case RP_PROTO_COUNT:
        std::snprintf(buf, bufsize, "more than %d protocol records (record %d, type %u)", REPORT_MAX_PROTO_RECS,
                      r.index, r.value);
        break;
    case RP_HOST_COUNT:
        std::snprintf(buf, bufsize, "more than %d host records (record %d, type %u)", REPORT_MAX_HOST_RECS, r.index,
                      r.value);
        break;
    case RP_ORDER:
        std::snprintf(buf, bufsize, "protocol record %d (type %u) after a host record", r.index, r.value);
        break;
    case RP_NVERDICTS:
        std::snprintf(buf, bufsize, "unknown fault");
        break;
    }
}

const char *rp_verdict_name(rp_verdict v)
{
    // Tested before indexing, so RP_NVERDICTS and values outside the enum give "unknown".
    return v >= RP_OK && v < RP_NVERDICTS ? VERDICT_NAMES[v] : "unknown";
}
