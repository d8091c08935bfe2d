// Strict check of a received report datagram and its decoded form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report_wire.h"

// Why a datagram was refused; RP_OK when it may be used.
enum rp_verdict : int {
    RP_OK = 0,
    RP_SHORT,        // fewer bytes than the header
    RP_MAGIC,        // first two bytes are not the report magic
    RP_VERSION,      // a layout this reader does not know
    RP_NRECORDS,     // more records announced than a report can hold
    RP_TRUNCATED,    // the records announced run past the datagram's end
    RP_TRAILING,     // bytes left over after the last record
    RP_PROTO_COUNT,  // more than ten protocol records
    RP_HOST_COUNT,   // more than ten host records
    RP_ORDER,        // a protocol record after a host record
    RP_SEALED,       // sealed, and this reader holds no keys to open it
    RP_UNSIGNED,     // no signature, and this reader takes signed reports only
    RP_UNKNOWN_KEY,  // signed with a key this reader does not hold
    RP_BAD_SIGNATURE,// the code does not match: altered, forged, or a malformed trailer
    RP_NOT_ALLOWED,  // a good signature of a key that this sender may not use
    RP_REPLAY,       // a genuine report taken before, or of an epoch that has ended
    RP_NVERDICTS
};

constexpr int RP_MAX_RECORDS = REPORT_MAX_PROTO_RECS + REPORT_MAX_HOST_RECS;

struct rp_record {
    std::uint32_t type;    // entry type code as sent
    std::uint32_t size;    // bytes counted in the interval
    std::uint32_t id[4];   // key words; words 1-3 are 0 unless the type is TYPE_HOSTV6
};

// How a report came: plain, or with a trailer of which kind.
enum rp_auth : std::uint8_t { RP_AUTH_NONE = 0, RP_AUTH_SIGNED = TRL_KIND_SIGNED, RP_AUTH_SEALED = TRL_KIND_SEALED };

struct rp_report {
    rp_auth auth;              // what the datagram carried; SIGNED or SEALED only once verified, or skipped unread
    bool verified;             // the code was checked with a key of the receiver
    char key[KEY_NAME_MAX + 1];// the key's name, empty when plain
    std::uint64_t epoch;       // the probe's epoch, 0 when plain
    std::uint8_t localnet[4];  // network address bytes in wire order
    std::uint32_t recv_pkts;
    std::uint32_t drop_pkts;
    std::uint32_t seq_no;
    std::uint32_t ts_sec;
    std::uint32_t ts_usec;
    int nproto;                // protocol records, which come first in rec[]
    int nhost;                 // host records, after them
    rp_record rec[RP_MAX_RECORDS];
};

struct rp_check_result {
    rp_verdict verdict;
    std::size_t length;    // the datagram's length
    std::uint32_t value;   // the offending field (magic, version, nrecords, type code)
    std::size_t expected;  // the length the records call for, or the record's offset
    int index;             // number of the record at fault, from 0
    char key[KEY_NAME_MAX + 1]; // the key a trailer named, for the messages; empty otherwise
};

// Checks every rule of the wire format before any field is used. On RP_OK
// out holds the decoded report; otherwise out is left untouched. A signed
// report is read as a plain one, its trailer skipped unchecked; a sealed one,
// which cannot be read without its key, is refused (RP_SEALED).
rp_check_result rp_check_datagram(const std::uint8_t *data, std::size_t len, rp_report *out);

// The same rules over a plain report of len bytes (no trailer). Internal to
// the checks, for a sealed report once it is opened.
rp_check_result rp_check_plain(const std::uint8_t *data, std::size_t len, rp_report *out);

// The trailer at the end of a datagram of len bytes: its offset when the
// datagram ends in a well-formed one of that kind, else len. name and namelen
// then point at its key's name.
std::size_t rp_trailer_at(const std::uint8_t *data, std::size_t len, std::uint8_t kind, const std::uint8_t **name,
                          std::size_t *namelen);

// One line saying what was wrong, without a trailing newline.
void rp_describe(const rp_check_result &r, char *buf, std::size_t bufsize);

// True for the verdicts of a receiver that holds keys: unsigned, unknown key,
// bad signature, not allowed, replay (and sealed, for one that holds none).
constexpr bool rp_verdict_is_trust(rp_verdict v)
{
    return v >= RP_SEALED && v < RP_NVERDICTS;
}

// Short stable name of a verdict ("short", "magic", ...), for counters.
const char *rp_verdict_name(rp_verdict v);
