// Reading report datagrams in tests: strict parsing and per-key totals.
#include "reports.h"

#include "bytes.h"
#include "frames.h"
#include "report_wire.h"
#include "udp.h"

// Turns report datagrams into structs, totals and printable entries, and drives the real probe to
// produce them. replay starts the probe against the receiver's port, passes each datagram through
// parse_report and keeps those that parse. parse_report resets its output first and walks the
// records by a length that depends on each record's type, so one wrong length fails the whole
// datagram.
bool parse_report(const std::vector<std::uint8_t> &d, report *r, std::string *why)
{
    byte_view v(d.data(), d.size());
    *r = report{};
    if (!v.has(0, REPORT_HDR_LEN)) {
        *why = "shorter than the header: " + std::to_string(d.size()) + " bytes";
        return false;
    }
    r->magic = v.be16(HDR_MAGIC);
    r->version = v.be16(HDR_VERSION);
    for (std::size_t i = 0; i < 4; i++)
        r->localnet[i] = v.u8(HDR_LOCALNET + i);
    r->recv_pkts = v.be32(HDR_RECV_PKTS);
    r->drop_pkts = v.be32(HDR_DROP_PKTS);
    r->seq_no = v.be32(HDR_SEQ_NO);
    r->nrecords = v.be32(HDR_NRECORDS);
    r->ts_sec = v.be32(HDR_TS_SEC);
    r->ts_usec = v.be32(HDR_TS_USEC);
    if (r->magic != REPORT_MAGIC || r->version != REPORT_VERSION) {
        *why = "bad magic or version";
        return false;
    }
    // Checked before the loop, so a corrupt count is reported as such and not as a record cut
    // short.
    if (r->nrecords > 20) {
        *why = "nrecords " + std::to_string(r->nrecords);
        return false;
    }
    std::size_t pos = REPORT_HDR_LEN;
    for (std::uint32_t i = 0; i < r->nrecords; i++) {
        report_record rec;
        // Two checks per record: the shortest length must fit before the type can be read, and
        // only the type tells the full length.
        if (!v.has(pos, REPORT_REC_LEN)) {
            *why = "record " + std::to_string(i) + " cut short";
            return false;
        }
        rec.type = static_cast<std::int32_t>(v.be32(pos + REC_TYPE));
        rec.size = v.be32(pos + REC_SIZE);
        std::size_t len = report_rec_len(static_cast<std::uint32_t>(rec.type));
        if (!v.has(pos, len)) {
            *why = "record " + std::to_string(i) + " cut short";
            return false;
        }
        for (std::size_t w = 0; w < (len - REC_ID) / 4; w++)
            rec.id[w] = v.be32(pos + REC_ID + 4 * w);
        r->records.push_back(rec);
        pos += len;
    }
    // Bytes left over after the last record are an error too.
    if (pos != d.size()) {
        *why = "length " + std::to_string(d.size()) + " but records end at " + std::to_string(pos);
        return false;
    }
    return true;
}

// Adds to what totals already holds, so calling it for each report of a run sums them: "tcp 22"
// with 100 and then 50 ends at 150.
void add_report_totals(const report &r, std::map<std::string, long long> &totals)
{
    for (const report_record &rec : r.records)
        totals[key_name(rec.type, rec.id)] += rec.size;
}

std::vector<std::string> report_entries(const report &r)
{
    std::vector<std::string> v;
    for (const report_record &rec : r.records)
        v.push_back(key_name(rec.type, rec.id) + " " + std::to_string(rec.size));
    return v;
}

// True only means the probe started. Callers still have to look at run.why for datagrams that
// failed to parse and at run.ended for a probe that did not finish. The receiver must already have
// its port, which goes on the command line.
bool replay(replay_run &run, udp_receiver &rx, const std::string &path, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {PROBE_BIN, "-read", path, "-interface", "lo",
                                     "-port", std::to_string(rx.port), "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!start_program(run.p, argv))
        return false;
    for (const udp_datagram &d : udp_recv_while(rx, run.p, 200, 60000)) {
        report r;
        std::string why;
        if (parse_report(d.bytes, &r, &why))
            run.reports.push_back(r);
        else if (run.why.empty())
            run.why = why;
    }
    run.ended = wait_program(run.p, 10000);
    return true;
}
