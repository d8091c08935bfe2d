// Strict check of a received report datagram and its decoded form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report_wire.h"

// Why a datagram was refused; PV_OK when it may be used.
enum pv_verdict : int {
    PV_OK = 0,
    PV_SHORT,        // fewer bytes than the header
    PV_MAGIC,        // first two bytes are not the report magic
    PV_VERSION,      // a layout this viewer does not know
    PV_NRECORDS,     // more records announced than a report can hold
    PV_TRUNCATED,    // the records announced run past the datagram's end
    PV_TRAILING,     // bytes left over after the last record
    PV_PROTO_COUNT,  // more than ten protocol records
    PV_HOST_COUNT,   // more than ten host records
    PV_ORDER,        // a protocol record after a host record
    PV_NVERDICTS
};

constexpr int PV_MAX_RECORDS = REPORT_MAX_PROTO_RECS + REPORT_MAX_HOST_RECS;

struct pv_record {
    std::uint32_t type;    // entry type code as sent
    std::uint32_t size;    // bytes counted in the interval
    std::uint32_t id[4];   // key words; words 1-3 are 0 unless the type is TYPE_HOSTV6
};

struct pv_report {
    std::uint8_t localnet[4];  // network address bytes in wire order
    std::uint32_t recv_pkts;
    std::uint32_t drop_pkts;
    std::uint32_t seq_no;
    std::uint32_t ts_sec;
    std::uint32_t ts_usec;
    int nproto;                // protocol records, which come first in rec[]
    int nhost;                 // host records, after them
    pv_record rec[PV_MAX_RECORDS];
};

struct pv_check_result {
    pv_verdict verdict;
    std::size_t length;    // the datagram's length
    std::uint32_t value;   // the offending field (magic, version, nrecords, type code)
    std::size_t expected;  // the length the records call for, or the record's offset
    int index;             // number of the record at fault, from 0
};

// Checks every rule of the wire format before any field is used. On PV_OK
// out holds the decoded report; otherwise out is left untouched.
pv_check_result pv_check_datagram(const std::uint8_t *data, std::size_t len, pv_report *out);

// One line saying what was wrong, without a trailing newline.
void pv_describe(const pv_check_result &r, char *buf, std::size_t bufsize);

// Short stable name of a verdict ("short", "magic", ...), for counters.
const char *pv_verdict_name(pv_verdict v);
