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
    RP_NVERDICTS
};

constexpr int RP_MAX_RECORDS = REPORT_MAX_PROTO_RECS + REPORT_MAX_HOST_RECS;

struct rp_record {
    std::uint32_t type;    // entry type code as sent
    std::uint32_t size;    // bytes counted in the interval
    std::uint32_t id[4];   // key words; words 1-3 are 0 unless the type is TYPE_HOSTV6
};

struct rp_report {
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
};

// Checks every rule of the wire format before any field is used. On RP_OK
// out holds the decoded report; otherwise out is left untouched.
rp_check_result rp_check_datagram(const std::uint8_t *data, std::size_t len, rp_report *out);

// One line saying what was wrong, without a trailing newline.
void rp_describe(const rp_check_result &r, char *buf, std::size_t bufsize);

// Short stable name of a verdict ("short", "magic", ...), for counters.
const char *rp_verdict_name(rp_verdict v);
