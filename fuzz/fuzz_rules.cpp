// Fuzz entry point: any bytes as an alert rules file, parsed, and what parses judged against two reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz.h"
#include "alerts/evaluate.h"
#include "alerts/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    pc_rule_set rs;
    std::vector<std::string> errs;
    const bool ok = pc_rules_parse(text, "f", &rs, &errs);
    // Every error names the file and a line; a clean parse has none.
    if (ok != errs.empty())
        std::abort();
    for (const std::string &e : errs)
        if (e.rfind("f:", 0) != 0)
            std::abort();
    std::set<std::string> names;
    for (const pc_rule &r : rs.rules) {
        if (r.for_n == 0 || r.clear_n == 0 || r.clear > r.threshold || !names.insert(r.name).second)
            std::abort();
    }
    // The rules that parsed, indexed and judged: two reports of full tables
    // whose keys are taken from the input, so prefixes and keys meet them.
    pc_alerts al(rs, 64);
    rp_report rep{};
    rep.nproto = 10;
    rep.nhost = 10;
    for (int i = 0; i < 20; i++) {
        rp_record &rec = rep.rec[i];
        rec.type = i < 10 ? (i % 2 == 0 ? TYPE_TCP : TYPE_UDP) : (i % 2 == 0 ? TYPE_HOST : TYPE_HOSTV6);
        std::uint32_t w = 0;
        for (std::size_t b = 0; b < 4 && 4 * static_cast<std::size_t>(i) + b < size; b++)
            w = w << 8 | data[4 * static_cast<std::size_t>(i) + b];
        rec.id[0] = i < 10 ? w & 0xffff : w;
        rec.size = w;
    }
    rp_seq s{};
    s.interval = 1;
    s.recv_delta = 1000;
    s.drop_delta = 10;
    for (std::uint32_t n = 1; n <= 3; n++) {
        rep.seq_no = n;
        rep.ts_sec = 1700000000 + n;
        al.take(rp_ip_v4(0x7f000001), 4000, rep, n == 1 ? RP_SEQ_FIRST : RP_SEQ_NEXT, s, 1700000000.0 + n, 1700000000.0 + n);
        rep.nhost = n == 2 ? 3 : 10;
    }
    al.tick(1700000100.0, 1700000100.0);
    std::size_t kept = 0, added = 0, removed = 0;
    al.reload(rs, 1700000101.0, &kept, &added, &removed);
    if (kept != rs.rules.size())
        std::abort();
    return 0;
}
