// Signed and sealed reports: the probe's signing, the receivers' check against their keys, and replay state per key and sender.
#include "rp_trust.h"

#include <sodium.h>

#include <cstring>

#include "bytes.h"

namespace {

// The static is set on the first call, once even with several threads, so a failed setup stays
// failed for the life of the process. sodium_init gives 1 when it was already set up, hence >= 0.
bool sodium_ready()
{
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void put_be64(std::uint8_t *out, std::uint64_t v)
{
    put_be32(out, static_cast<std::uint32_t>(v >> 32));
    put_be32(out + 4, static_cast<std::uint32_t>(v));
}

// The trailer's fields up to where the code or the nonce begins.
void put_trailer(std::uint8_t *t, std::uint8_t kind, const std::string &name, std::uint64_t epoch)
{
    // Zeroing first leaves the bytes after a short name at zero. The name's length is not checked
    // here: rp_sign has bounded it by KEY_NAME_MAX.
    std::memset(t, 0, TRL_EPOCH + 8);
    put_be16(t + TRL_MAGIC, TRL_MAGIC_VALUE);
    t[TRL_KIND] = kind;
    t[TRL_NAMELEN] = static_cast<std::uint8_t>(name.size());
    std::memcpy(t + TRL_NAME, name.data(), name.size());
    put_be64(t + TRL_EPOCH, epoch);
}

// Magic and version, then the sealed trailer up to its tag: what the AEAD binds without hiding.
void sealed_ad(const std::uint8_t *data, const std::uint8_t *trailer, std::uint8_t *ad)
{
    // Both ends build this from the bytes as they travel, so a changed version, key name or epoch
    // makes the tag fail.
    std::memcpy(ad, data, REPORT_CLEAR_LEN);
    std::memcpy(ad + REPORT_CLEAR_LEN, trailer, TRL_TAG);
}

constexpr std::size_t SEALED_AD_LEN = REPORT_CLEAR_LEN + TRL_TAG;

rp_check_result verdict(rp_verdict v, std::size_t len)
{
    return rp_check_result{v, len, 0, 0, -1, {}};
}

// Copies no terminator: the name ends properly because verdict() has zeroed the key.
rp_check_result keyed_verdict(rp_verdict v, std::size_t len, const std::uint8_t *name, std::size_t n)
{
    rp_check_result r = verdict(v, len);
    std::memcpy(r.key, name, n);
    return r;
}

std::uint64_t be64(const byte_view &d, std::size_t off)
{
    return (std::uint64_t{d.be32(off)} << 32) | d.be32(off + 4);
}

// Called only after the code matched and the plain check passed. Unlike keyed_verdict it writes
// the terminator, as out is the caller's and may hold an older, longer name.
void mark_verified(rp_report *out, rp_auth auth, const std::uint8_t *name, std::size_t n, std::uint64_t epoch)
{
    out->auth = auth;
    out->verified = true;
    std::memcpy(out->key, name, n);
    out->key[n] = '\0';
    out->epoch = epoch;
}

} // namespace

std::uint64_t rp_new_epoch()
{
    std::uint64_t e = 0;
    while (e == 0) {
        // The 1 given on failure never reaches a datagram, since rp_sign meets the same remembered
        // failure and returns 0.
        if (!sodium_ready())
            return 1;
        randombytes_buf(&e, sizeof e);
    }
    return e;
}

// Works in place: the trailer is appended at buf + len and sealing overwrites the report with its
// ciphertext. When 0 is returned, nothing in buf has been touched.
std::size_t rp_sign(std::uint8_t *buf, std::size_t len, std::size_t cap, const std::string &name,
                    const std::uint8_t *key, std::uint64_t epoch, bool seal)
{
    const std::size_t tlen = seal ? TRL_SEALED_LEN : TRL_SIGNED_LEN;
    // cap < len is tested before cap - len, which is unsigned and would wrap to a huge value.
    if (!sodium_ready() || name.empty() || name.size() > KEY_NAME_MAX || len < REPORT_CLEAR_LEN || cap < len ||
        cap - len < tlen)
        return 0;
    std::uint8_t *t = buf + len;
    unsigned long long taglen = 0;
    if (!seal) {
        // Nothing to hide: the whole datagram up to the tag is what the tag binds.
        put_trailer(t, TRL_KIND_SIGNED, name, epoch);
        randombytes_buf(t + TRL_NONCE, TRL_NONCE_LEN);
        std::uint8_t none[1]; // no message: the library wants a pointer all the same
        // Encrypting an empty message yields just a tag over the associated data, so the trailer
        // has to be complete before this call.
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(none, t + TRL_TAG, &taglen, none, 0, buf,
                                                            len + TRL_TAG, nullptr, t + TRL_NONCE, key);
        return len + tlen;
    }
    // The version must change before sealed_ad copies it, because the receiver computes the tag
    // over the version it received.
    put_be16(buf + HDR_VERSION, REPORT_VERSION_SEALED);
    put_trailer(t, TRL_KIND_SEALED, name, epoch);
    // A nonce drawn at random for each datagram: 192 bits cannot repeat by chance.
    randombytes_buf(t + TRL_NONCE, TRL_NONCE_LEN);
    std::uint8_t ad[SEALED_AD_LEN];
    sealed_ad(buf, t, ad);
    // The ciphertext is as long as the plain text and the tag goes into the trailer, so the
    // datagram grows by tlen alone.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf + REPORT_CLEAR_LEN, t + TRL_TAG, &taglen,
                                                        buf + REPORT_CLEAR_LEN, len - REPORT_CLEAR_LEN, ad,
                                                        sizeof ad, nullptr, t + TRL_NONCE, key);
    return len + tlen;
}

// The name in the trailer is unproven when it picks the key, so the refusals RP_UNKNOWN_KEY and
// RP_BAD_SIGNATURE report a name that was merely claimed. The sender is judged after the code, so
// RP_NOT_ALLOWED means the key itself matched.
rp_check_result rp_check_keyed(const rp_keyring &ring, const std::uint8_t *data, std::size_t len,
                               const rp_peer &from, const char *probe_name, rp_report *out)
{
    const byte_view d(data, len);
    if (!d.has(0, REPORT_HDR_LEN))
        return verdict(RP_SHORT, len);
    if (d.be16(HDR_MAGIC) != REPORT_MAGIC) {
        rp_check_result r = verdict(RP_MAGIC, len);
        r.value = d.be16(HDR_MAGIC);
        return r;
    }
    const std::uint16_t version = d.be16(HDR_VERSION);
    if (version != REPORT_VERSION && version != REPORT_VERSION_SEALED) {
        rp_check_result r = verdict(RP_VERSION, len);
        r.value = version;
        return r;
    }
    if (!sodium_ready())
        return verdict(RP_BAD_SIGNATURE, len);
    const std::uint8_t *name = nullptr;
    std::size_t n = 0;

    if (version == REPORT_VERSION) {
        // A result equal to len means no trailer; otherwise at is both the trailer's offset and
        // the length of the report before it.
        const std::size_t at = rp_trailer_at(data, len, TRL_KIND_SIGNED, &name, &n);
        if (at == len) {
            // A trailer's magic where one would stand, but nothing else right: taken for an altered one.
            const bool looks_signed = len >= REPORT_HDR_LEN + TRL_SIGNED_LEN &&
                                      d.be16(len - TRL_SIGNED_LEN + TRL_MAGIC) == TRL_MAGIC_VALUE &&
                                      d.u8(len - TRL_SIGNED_LEN + TRL_KIND) == TRL_KIND_SIGNED;
            return verdict(looks_signed ? RP_BAD_SIGNATURE : RP_UNSIGNED, len);
        }
        const rp_key *k = rp_key_find(ring, reinterpret_cast<const char *>(name), n);
        if (k == nullptr)
            return keyed_verdict(RP_UNKNOWN_KEY, len, name, n);
        std::uint8_t none[1];
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(none, nullptr, none, 0, data + at + TRL_TAG,
                                                                data, at + TRL_TAG, data + at + TRL_NONCE,
                                                                k->key.data()) != 0)
            return keyed_verdict(RP_BAD_SIGNATURE, len, name, n);
        if (!rp_key_allows(*k, from, probe_name))
            return keyed_verdict(RP_NOT_ALLOWED, len, name, n);
        // Only the first at bytes are parsed, so the trailer is not taken for report data; the
        // length is then set back to the whole datagram's.
        rp_check_result r = rp_check_plain(data, at, out);
        r.length = len;
        std::memcpy(r.key, name, n);
        if (r.verdict == RP_OK && out != nullptr)
            mark_verified(out, RP_AUTH_SIGNED, name, n, be64(d, at + TRL_EPOCH));
        return r;
    }

    const std::size_t at = rp_trailer_at(data, len, TRL_KIND_SEALED, &name, &n);
    if (at == len)
        return verdict(len < REPORT_HDR_LEN + TRL_SEALED_LEN ? RP_SHORT : RP_BAD_SIGNATURE, len);
    const rp_key *k = rp_key_find(ring, reinterpret_cast<const char *>(name), n);
    if (k == nullptr)
        return keyed_verdict(RP_UNKNOWN_KEY, len, name, n);
    // The probe never seals more than a report holds, nor less than a header.
    if (at < REPORT_HDR_LEN)
        return keyed_verdict(RP_SHORT, len, name, n);
    // Must come before decryption, which writes at bytes in total into the fixed buffer below.
    if (at > REPORT_MAX_LEN)
        return keyed_verdict(RP_BAD_SIGNATURE, len, name, n);
    std::uint8_t plain[REPORT_MAX_LEN];
    // The header is rebuilt with the plain version so that rp_check_plain accepts it, while the
    // associated data still comes from the received bytes.
    put_be16(plain + HDR_MAGIC, REPORT_MAGIC);
    put_be16(plain + HDR_VERSION, REPORT_VERSION);
    std::uint8_t ad[SEALED_AD_LEN];
    sealed_ad(data, data + at, ad);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain + REPORT_CLEAR_LEN, nullptr,
                                                            data + REPORT_CLEAR_LEN, at - REPORT_CLEAR_LEN,
                                                            data + at + TRL_TAG, ad, sizeof ad,
                                                            data + at + TRL_NONCE, k->key.data()) != 0)
        return keyed_verdict(RP_BAD_SIGNATURE, len, name, n);
    if (!rp_key_allows(*k, from, probe_name)) {
        sodium_memzero(plain, sizeof plain);
        return keyed_verdict(RP_NOT_ALLOWED, len, name, n);
    }
    rp_check_result r = rp_check_plain(plain, at, out);
    sodium_memzero(plain, sizeof plain);
    r.length = len;
    std::memcpy(r.key, name, n);
    if (r.verdict == RP_OK && out != nullptr)
        mark_verified(out, RP_AUTH_SEALED, name, n, be64(d, at + TRL_EPOCH));
    return r;
}

std::size_t rp_replay_hash::operator()(const rp_replay_key &k) const noexcept
{
    // Collisions cost only time, as the table compares key and sender in full.
    return std::hash<std::string>{}(k.key) ^ (std::hash<rp_peer>{}(k.from) * 31u);
}

// A refused report leaves the state unchanged. If it is refused for its epoch, *ev is not written
// either.
rp_verdict rp_replay_take(rp_replay_table *t, const rp_peer &from, const rp_report &r, rp_epoch_event *ev)
{
    const rp_replay_key id{r.key, from};
    const auto it = t->states.find(id);
    const std::uint32_t seq = r.seq_no;
    if (it == t->states.end()) {
        rp_replay_state s{};
        s.epoch = r.epoch;
        s.highest = seq;
        s.window = 1;
        s.ts_sec = r.ts_sec;
        s.ts_usec = r.ts_usec;
        t->states.emplace(id, s);
        *ev = RP_EPOCH_FIRST;
        return RP_OK;
    }
    rp_replay_state &s = it->second;
    // Strictly later: an equal time stamp cannot open a new epoch.
    const bool newer = r.ts_sec != s.ts_sec ? r.ts_sec > s.ts_sec : r.ts_usec > s.ts_usec;
    if (r.epoch != s.epoch) {
        // Zero marks an unused slot, which is why rp_new_epoch never returns it.
        for (const std::uint64_t old : s.retired)
            if (old != 0 && old == r.epoch)
                return RP_REPLAY;
        if (!newer)
            return RP_REPLAY;
        // The oldest of the eight drops out. Copies of its reports still fail the time stamp test,
        // since none was newer than the stored stamp.
        std::memmove(s.retired + 1, s.retired, sizeof s.retired - sizeof s.retired[0]);
        s.retired[0] = s.epoch;
        s.epoch = r.epoch;
        s.highest = seq;
        s.window = 1;
        s.ts_sec = r.ts_sec;
        s.ts_usec = r.ts_usec;
        *ev = RP_EPOCH_NEW;
        return RP_OK;
    }
    *ev = RP_EPOCH_SAME;
    if (seq > s.highest) {
        const std::uint32_t k = seq - s.highest;
        // With highest 10 and window 1, number 13 gives k = 3 and window 9: bits 0 and 3, for 13
        // and 10. Shifting by 64 or more would be undefined, hence the reset to 1.
        s.window = k >= RP_REPLAY_WINDOW ? 1 : (s.window << k) | 1;
        s.highest = seq;
    } else {
        // Too far behind to tell whether it came before: refused as RFC 4303 3.4.3 does.
        const std::uint32_t dist = s.highest - seq;
        // Continuing, number 11 has dist 2, a clear bit, and makes the window 13; a second 11 is
        // refused. The range test must come first to keep the shift below 64.
        if (dist >= RP_REPLAY_WINDOW || ((s.window >> dist) & 1) != 0)
            return RP_REPLAY;
        s.window |= std::uint64_t{1} << dist;
    }
    // A late report must not move the stamp back, or older epochs could pass the test above.
    if (newer) {
        s.ts_sec = r.ts_sec;
        s.ts_usec = r.ts_usec;
    }
    return RP_OK;
}

void rp_replay_seed(rp_replay_table *t, const std::string &key, const rp_peer &from, std::uint64_t epoch,
                    std::uint32_t highest, std::uint32_t ts_sec, std::uint32_t ts_usec)
{
    rp_replay_state s{};
    s.epoch = epoch;
    s.highest = highest;
    // All bits set: seeded with highest 100, numbers 37 to 100 read as taken and lower ones are
    // out of range, so 101 is the first accepted.
    s.window = ~std::uint64_t{0};
    s.ts_sec = ts_sec;
    s.ts_usec = ts_usec;
    // Replaces any state already held, its retired epochs included.
    t->states[rp_replay_key{key, from}] = s;
}

// With a ring, t and out must not be null. On RP_REPLAY out is already filled and marked verified,
// so callers must go by the verdict.
rp_check_result rp_check_trusted(const rp_keyring *ring, rp_replay_table *t, const std::uint8_t *data,
                                 std::size_t len, const rp_peer &from, const char *probe_name, rp_report *out,
                                 rp_epoch_event *ev)
{
    *ev = RP_EPOCH_FIRST;
    if (ring == nullptr)
        return rp_check_datagram(data, len, out);
    rp_check_result r = rp_check_keyed(*ring, data, len, from, probe_name, out);
    if (r.verdict != RP_OK)
        return r;
    if (rp_replay_take(t, from, *out, ev) != RP_OK) {
        r.verdict = RP_REPLAY;
        r.value = out->seq_no;
    }
    return r;
}

rp_seq_event rp_seq_take_trusted(rp_seq *s, const rp_report &r, rp_epoch_event ev)
{
    // By number alone, a new run opening at 9 after 5 would look like a gap with three reports
    // lost.
    return ev == RP_EPOCH_NEW ? rp_seq_take_restart(s, r) : rp_seq_take(s, r);
}
