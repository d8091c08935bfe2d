// Strict check of a received report datagram and its decoded form.
#include "pv_datagram.h"

#include <cstdio>

#include "bytes.h"

namespace {

// Indexed by the verdict's number, so the names must stay in the enum's order. A verdict added
// without a name here leaves a null pointer in the last slot, which pv_verdict_name would hand
// out.
constexpr const char *VERDICT_NAMES[PV_NVERDICTS] = {
    "ok", "short", "magic", "version", "nrecords", "truncated", "trailing", "proto_count", "host_count", "order",
};

pv_check_result verdict(pv_verdict v, std::size_t len)
{
    // Index -1 means no single record is at fault; the record walk replaces it with a real number.
    return pv_check_result{v, len, 0, 0, -1};
}

} // namespace

// The first rule broken decides the verdict, so a datagram with several faults reports just one.
// With a null out the checks still run in full and only the decoding is skipped.
pv_check_result pv_check_datagram(const std::uint8_t *data, std::size_t len, pv_report *out)
{
    const byte_view d(data, len);
    pv_check_result r = verdict(PV_OK, d.size());

    // Has to come first: the header reads below rely on these bytes being there.
    if (!d.has(0, REPORT_HDR_LEN))
        return verdict(PV_SHORT, d.size());
    if (d.be16(HDR_MAGIC) != REPORT_MAGIC) {
        r.verdict = PV_MAGIC;
        r.value = d.be16(HDR_MAGIC);
        return r;
    }
    if (d.be16(HDR_VERSION) != REPORT_VERSION) {
        r.verdict = PV_VERSION;
        r.value = d.be16(HDR_VERSION);
        return r;
    }
    const std::uint32_t nrecords = d.be32(HDR_NRECORDS);
    // Bounding the count here keeps the cast to int in the loop below in range and makes sure the
    // decoded records fit rec[].
    if (nrecords > static_cast<std::uint32_t>(PV_MAX_RECORDS)) {
        r.verdict = PV_NRECORDS;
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
        const std::size_t rlen = report_rec_len(type);
        if (!d.has(pos, rlen)) {
            r.verdict = PV_TRUNCATED;
            r.value = d.has(pos, 4) ? type : 0;
            r.expected = pos;
            return r;
        }
        // Type codes below TYPE_HOSTFLAG are protocol records, all others host records. Refusing a
        // protocol record once a host has been seen lets two counts describe the layout: with
        // nproto 3 and nhost 2, rec[0] to rec[2] are protocols and rec[3] and rec[4] hosts.
        if (type < static_cast<std::uint32_t>(TYPE_HOSTFLAG)) {
            if (nhost > 0) {
                r.verdict = PV_ORDER;
                r.value = type;
                r.expected = pos;
                return r;
            }
            // The total alone does not cover this: with limits of ten each, eleven protocol
            // records pass the nrecords check and are refused here, at index 10.
            if (++nproto > REPORT_MAX_PROTO_RECS) {
                r.verdict = PV_PROTO_COUNT;
                r.value = type;
                return r;
            }
        } else if (++nhost > REPORT_MAX_HOST_RECS) {
            r.verdict = PV_HOST_COUNT;
            r.value = type;
            return r;
        }
        pos += rlen;
    }
    // What follows concerns the whole datagram, so the last record's number must not remain in the
    // result.
    r.index = -1;
    // Each record was checked to fit, so pos cannot be beyond the end and a mismatch means
    // leftover bytes. With no records, the datagram must be exactly the header.
    if (pos != d.size()) {
        r.verdict = PV_TRAILING;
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
    // Takes the same steps as the first walk, whose length checks therefore cover these reads too.
    for (int i = 0; i < nproto + nhost; i++) {
        pv_record &rec = out->rec[i];
        const byte_view rv = d.sub(pos);
        rec.type = rv.be32(REC_TYPE);
        rec.size = rv.be32(REC_SIZE);
        const std::size_t rlen = report_rec_len(rec.type);
        // A key word is read only if it lies wholly inside this record; otherwise a short record
        // would pick up bytes of the next one. A record with room for one word gets id[0] and
        // three zeros.
        for (std::size_t w = 0; w < 4; w++)
            rec.id[w] = REC_ID + 4 * w + 4 <= rlen ? rv.be32(REC_ID + 4 * w) : 0;
        pos += rlen;
    }
    return r;
}

// What value and expected mean depends on the verdict: expected is the failing record's offset for
// PV_TRUNCATED, but the end of the last record for PV_TRAILING.
void pv_describe(const pv_check_result &r, char *buf, std::size_t bufsize)
{
    switch (r.verdict) {
    case PV_OK:
        std::snprintf(buf, bufsize, "good report");
        break;
    case PV_SHORT:
        std::snprintf(buf, bufsize, "short datagram: %zu bytes, a report has at least %zu", r.length,
                      REPORT_HDR_LEN);
        break;
    case PV_MAGIC:
        std::snprintf(buf, bufsize, "wrong magic 0x%04x (0x%04x expected)", r.value, REPORT_MAGIC);
        break;
    case PV_VERSION:
        std::snprintf(buf, bufsize, "wrong version 0x%04x (0x%04x expected)", r.value, REPORT_VERSION);
        break;
    case PV_NRECORDS:
        std::snprintf(buf, bufsize, "nrecords %u, at most %d allowed", r.value, PV_MAX_RECORDS);
        break;
    case PV_TRUNCATED:
        std::snprintf(buf, bufsize, "length %zu does not match the records: record %d (type %u) at offset %zu runs past the end",
                      r.length, r.index, r.value, r.expected);
        break;
    case PV_TRAILING:
        std::snprintf(buf, bufsize, "length %zu does not match the records: %u records end at %zu", r.length, r.value,
                      r.expected);
        break;
    case PV_PROTO_COUNT:
        std::snprintf(buf, bufsize, "more than %d protocol records (record %d, type %u)", REPORT_MAX_PROTO_RECS,
                      r.index, r.value);
        break;
    case PV_HOST_COUNT:
        std::snprintf(buf, bufsize, "more than %d host records (record %d, type %u)", REPORT_MAX_HOST_RECS, r.index,
                      r.value);
        break;
    case PV_ORDER:
        std::snprintf(buf, bufsize, "protocol record %d (type %u) after a host record", r.index, r.value);
        break;
    case PV_NVERDICTS:
        std::snprintf(buf, bufsize, "unknown fault");
        break;
    }
}

const char *pv_verdict_name(pv_verdict v)
{
    // The range test guards the table index; PV_NVERDICTS itself also yields "unknown".
    return v >= PV_OK && v < PV_NVERDICTS ? VERDICT_NAMES[v] : "unknown";
}
