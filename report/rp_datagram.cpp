// Strict check of a received report datagram and its decoded form.
#include "rp_datagram.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace {

// Checks a received datagram and decodes it into an rp_report only when its structure is right.
// rp_check_datagram sets sealed reports aside, passes the rest to rp_check_plain and, when bytes
// follow the records, looks for a signature trailer with rp_trailer_at and checks the part before
// it again. The signature itself is not verified here, so a signed report leaves with verified
// still false. The result carries the verdict and the details that rp_describe puts into words.
// The names below are indexed by rp_verdict and must keep its order.
constexpr const char *VERDICT_NAMES[RP_NVERDICTS] = {
    "ok", "short", "magic", "version", "nrecords", "truncated", "trailing", "proto_count", "host_count", "order",
    "sealed", "unsigned", "unknown_key", "bad_signature", "not_allowed", "replay",
};

// Starts a result with no record (index -1), no key name and zero details, for the checks to fill
// in.
rp_check_result verdict(rp_verdict v, std::size_t len)
{
    return rp_check_result{v, len, 0, 0, -1, {}};
}

// Plain ASCII ranges, so the locale has no say. Key names are printed in messages and in the
// probe's header, so control bytes must not get through.
bool name_char(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

} // namespace

// Looks for a trailer of the given kind at the very end of the data and returns its offset, or len
// when there is none. *name and *namelen are set only on success; the name points into data, is
// not terminated and lives only as long as data does.
std::size_t rp_trailer_at(const std::uint8_t *data, std::size_t len, std::uint8_t kind, const std::uint8_t **name,
                          std::size_t *namelen)
{
    const byte_view d(data, len);
    const std::size_t tlen = kind == TRL_KIND_SEALED ? TRL_SEALED_LEN : TRL_SIGNED_LEN;
    // Also keeps len - tlen from wrapping around on a short datagram.
    if (len < REPORT_CLEAR_LEN + tlen)
        return len;
    const std::size_t at = len - tlen;
    const byte_view t = d.sub(at);
    if (t.be16(TRL_MAGIC) != TRL_MAGIC_VALUE || t.u8(TRL_KIND) != kind)
        return len;
    const std::size_t n = t.u8(TRL_NAMELEN);
    if (n == 0 || n > KEY_NAME_MAX)
        return len;
    // The name field has a fixed size with zeros after the name. For n = 3, bytes 0 to 2 must be
    // name characters and all the others zero, so a name has just one valid form.
    for (std::size_t i = 0; i < KEY_NAME_MAX; i++) {
        const std::uint8_t c = t.u8(TRL_NAME + i);
        if (i < n ? !name_char(c) : c != 0)
            return len;
    }
    *name = t.b.data() + TRL_NAME;
    *namelen = n;
    return at;
}

rp_check_result rp_check_datagram(const std::uint8_t *data, std::size_t len, rp_report *out)
{
    const byte_view d(data, len);
    // The records of a sealed report cannot be read here, so out stays untouched. The key name is
    // added when the trailer is well formed, and otherwise stays empty.
    if (d.has(0, REPORT_HDR_LEN) && d.be16(HDR_MAGIC) == REPORT_MAGIC && d.be16(HDR_VERSION) == REPORT_VERSION_SEALED) {
        rp_check_result r = verdict(RP_SEALED, d.size());
        const std::uint8_t *name = nullptr;
        std::size_t n = 0;
        if (rp_trailer_at(data, len, TRL_KIND_SEALED, &name, &n) != len)
            std::memcpy(r.key, name, n);
        return r;
    }
    // A report without a trailer is fully checked and decoded by this call. With RP_TRAILING
    // nothing has been written to out, and r.expected is where the records end.
    rp_check_result r = rp_check_plain(data, len, out);
    if (r.verdict != RP_TRAILING)
        return r;
    // Bytes after the records: a signature trailer, or junk.
    const std::uint8_t *name = nullptr;
    std::size_t n = 0;
    const std::size_t at = rp_trailer_at(data, len, TRL_KIND_SIGNED, &name, &n);
    // The trailer must start exactly where the records end. If they end at 100 and the trailer
    // starts at 108, the eight bytes between belong to neither and the datagram is refused. A
    // missing trailer gives at == len, which never equals r.expected here.
    if (at != r.expected) {
        // Leftover bytes of just a signed trailer's size that begin with its magic count as a
        // damaged trailer, not as junk. The key stays empty, which rp_describe uses to tell this
        // case apart, and value drops the record count it held.
        if (len - r.expected == TRL_SIGNED_LEN && d.be16(r.expected + TRL_MAGIC) == TRL_MAGIC_VALUE) {
            r.verdict = RP_BAD_SIGNATURE;
            r.value = 0;
        }
        return r;
    }
    // With the trailer cut off the records end exactly at the end of the data, so this pass can
    // decode them.
    r = rp_check_plain(data, at, out);
    if (r.verdict == RP_OK && out != nullptr) {
        out->auth = RP_AUTH_SIGNED;
        std::memcpy(out->key, name, n);
        out->key[n] = '\0';
        // Two big-endian halves, the high one first: 1 and 2 give 4294967298. The high half is
        // widened before the shift, as shifting a 32-bit value by 32 is undefined.
        out->epoch = (std::uint64_t{d.be32(at + TRL_EPOCH)} << 32) | d.be32(at + TRL_EPOCH + 4);
    }
    // The second pass saw only the part before the trailer; the result gives the length of the
    // whole datagram.
    r.length = len;
    return r;
}

// Accepts only a header followed by exactly the records it announces. out is written on RP_OK
// alone, and may be null to check without decoding.
rp_check_result rp_check_plain(const std::uint8_t *data, std::size_t len, rp_report *out)
{
    const byte_view d(data, len);
    rp_check_result r = verdict(RP_OK, d.size());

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
    // Bounds the count before it is cast to int and used to index out->rec.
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
        // Kept in the result so that a refusal names the record at fault.
        r.index = i;
        const std::uint32_t type = d.be32(pos + REC_TYPE);
        const std::size_t rlen = report_rec_len(type);
        if (!d.has(pos, rlen)) {
            r.verdict = RP_TRUNCATED;
            // The type is reported only if its four bytes were there; otherwise value is 0.
            r.value = d.has(pos, 4) ? type : 0;
            r.expected = pos;
            return r;
        }
        // Types below TYPE_HOSTFLAG are protocols, the rest hosts. No protocol may follow a host,
        // so readers of the report can find the hosts from index nproto on.
        if (type < static_cast<std::uint32_t>(TYPE_HOSTFLAG)) {
            if (nhost > 0) {
                r.verdict = RP_ORDER;
                r.value = type;
                r.expected = pos;
                return r;
            }
            // The count includes this record, so exactly REPORT_MAX_PROTO_RECS pass and the next
            // one is refused.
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
    r.index = -1;
    // No record ran past the end, so a difference here means bytes left over.
    if (pos != d.size()) {
        r.verdict = RP_TRAILING;
        r.value = nrecords;
        r.expected = pos;
        return r;
    }
    if (out == nullptr)
        return r;

    // Clears what an earlier report may have left in out; rp_check_datagram fills these in again
    // for a signed one.
    out->auth = RP_AUTH_NONE;
    out->verified = false;
    out->key[0] = '\0';
    out->epoch = 0;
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
    // Takes the same steps as the first walk, whose checks already cover every read here.
    for (int i = 0; i < nproto + nhost; i++) {
        rp_record &rec = out->rec[i];
        const byte_view rv = d.sub(pos);
        rec.type = rv.be32(REC_TYPE);
        rec.size = rv.be32(REC_SIZE);
        const std::size_t rlen = report_rec_len(rec.type);
        // Only id words that lie wholly inside the record are read; the others become 0. A record
        // with room for one word gets id[0] and three zeros, not bytes of the record after it.
        for (std::size_t w = 0; w < 4; w++)
            rec.id[w] = REC_ID + 4 * w + 4 <= rlen ? rv.be32(REC_ID + 4 * w) : 0;
        pos += rlen;
    }
    return r;
}

// value, index and expected depend on the verdict: value is a record type for RP_TRUNCATED but the
// record count for RP_TRAILING. A check and its message must therefore change together.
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
    case RP_SEALED:
        std::snprintf(buf, bufsize, "sealed with key '%s', and no -keys to open it", r.key);
        break;
    case RP_UNSIGNED:
        std::snprintf(buf, bufsize, "not signed, and -keys takes signed reports only");
        break;
    case RP_UNKNOWN_KEY:
        std::snprintf(buf, bufsize, "signed with key '%s', which is not in the keys file", r.key);
        break;
    case RP_BAD_SIGNATURE:
        // An empty key comes from a trailer too damaged to name one.
        if (r.key[0] != '\0')
            std::snprintf(buf, bufsize, "the signature does not match key '%s': altered or forged", r.key);
        else
            std::snprintf(buf, bufsize, "its signature trailer is malformed");
        break;
    case RP_NOT_ALLOWED:
        std::snprintf(buf, bufsize, "signed with key '%s', which this sender may not use", r.key);
        break;
    case RP_REPLAY:
        std::snprintf(buf, bufsize, "replayed: report %u of key '%s' was taken before or its epoch has ended",
                      r.value, r.key);
        break;
    case RP_NVERDICTS:
        std::snprintf(buf, bufsize, "unknown fault");
        break;
    }
}

// The range check keeps RP_NVERDICTS and stray values from reading outside the table.
const char *rp_verdict_name(rp_verdict v)
{
    return v >= RP_OK && v < RP_NVERDICTS ? VERDICT_NAMES[v] : "unknown";
}
