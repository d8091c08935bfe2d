// The receiving threads: one reads the socket, one checks every datagram, one
// keeps each probe's sequence state and queues rows; none waits for the engine.
#include "receive/receiver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "store/spread.h"
#include "rp_datagram.h"
#include "rp_options.h"
#include "rp_recv.h"

namespace {

// Moves datagrams from the socket to the row queue through three threads. run() drains the socket
// into raw batches, run_checker() tests sender, keys and content and passes good reports on, and
// run_taker() updates the probe table and builds rows. The filling thread closes its handoff after
// its last batch, so a stop travels down the chain behind the data. The probe table and the counts
// of bad senders are shared under m_probes_; the replay table and the pending refusals belong to
// the checker. Keys, names, the report callback and replay seeds have to be set before start().
constexpr int POLL_MS = 200;  // how soon a stop is noticed
constexpr int MIN_GOOD_RCVBUF = 1 << 20;

rp_peer probe_key(const rp_ip &addr, std::uint16_t port)
{
    return rp_peer{addr, port};
}

// Seconds on a clock that does not jump when the date is set, so the checker's one-second flush
// keeps its pace.
double now_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pc_item event_item(std::uint32_t time, const rp_ip &addr, std::uint16_t port, const char *kind, const char *detail,
                   std::uint64_t count)
{
    pc_item it{};
    it.is_event = true;
    it.e.time = time;
    it.e.addr = addr;
    it.e.port = port;
    // snprintf cuts kind and detail to their fixed fields and still terminates them.
    std::snprintf(it.e.kind, sizeof it.e.kind, "%s", kind);
    std::snprintf(it.e.detail, sizeof it.e.detail, "%s", detail);
    it.e.count = count;
    return it;
}

} // namespace

pc_receiver::pc_receiver(const pc_options &o, pc_queue &q, pc_metrics &m, bool store)
    : o_(o), q_(q), m_(m), store_(store)
{
}

pc_receiver::~pc_receiver()
{
    // The reader may be polling fd_ until it is joined, so the socket is closed only after that.
    stop();
    if (fd_ >= 0)
        close(fd_);
}

int pc_receiver::open(std::string *err)
{
    int rcvbuf = 0;
    char e[256];
    fd_ = rp_open_socket(rp_listen_of(o_), &rcvbuf, e, sizeof e);
    if (fd_ < 0) {
        *err = e;
        return -1;
    }
    // The socket can be open and e still hold text: then it is a warning, not a failure.
    if (e[0] != '\0')
        std::fprintf(stderr, "probecollect: warning: %s\n", e);
    if (rcvbuf < MIN_GOOD_RCVBUF)
        std::fprintf(stderr,
                     "probecollect: the receive buffer is only %d bytes; a burst of reports may overflow it "
                     "(net.core.rmem_max limits it)\n",
                     rcvbuf);
    return rcvbuf;
}

void pc_receiver::start()
{
    // on_read() and on_datagram() use these batches without a null test, so both must exist before
    // a thread runs.
    reading_ = raw_.fresh();
    filling_ = checked_.fresh();
    // Named, so that top -H and /proc tell which of them is busy.
    taker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pc-take");
        run_taker();
    });
    checker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pc-check");
        run_checker();
    });
    t_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pc-read");
        run();
    });
}

// Joins in the order the data flows: the reader notices stop_ within about POLL_MS and closes
// raw_, which ends the checker, which closes checked_, which ends the taker. A second call finds
// nothing joinable, so the destructor may repeat it.
void pc_receiver::stop()
{
    stop_ = true;
    if (t_.joinable())
        t_.join();
    if (checker_.joinable())
        checker_.join();
    if (taker_.joinable())
        taker_.join();
}

std::size_t pc_receiver::probes()
{
    std::lock_guard<std::mutex> l(m_probes_);
    return probes_.size();
}

void pc_receiver::probe_metrics(std::string &out)
{
    struct gauge {
        const char *name;
        const char *help;
    };
    const gauge gauges[] = {
        {"probecollect_probe_last_seq", "Highest sequence number of the probe since its last restart."},
        {"probecollect_probe_reports_lost", "Sequence numbers of the probe skipped and not arrived since."},
        {"probecollect_probe_packets_received", "Packets the probe's capture received, as it last reported."},
        {"probecollect_probe_packets_dropped", "Packets the probe's capture dropped, as it last reported."},
    };
    // Held for all four passes, so the gauges show one moment; the taker waits meanwhile.
    std::lock_guard<std::mutex> l(m_probes_);
    for (int g = 0; g < 4; g++) {
        pc_metric_head(out, gauges[g].name, "gauge", gauges[g].help);
        for (const rp_peer &key : metric_probes_) {
            const auto it = probes_.find(key);
            if (it == probes_.end())
                continue;
            const rp_seq &s = it->second.seq;
            // g follows the order of gauges[]: a row added or moved there means changing this
            // choice and the loop bound too.
            const std::uint64_t v = g == 0 ? s.last_seq : g == 1 ? s.lost : g == 2 ? s.last_recv : s.last_drop;
            char who[RP_SENDER_NAME_LEN];
            rp_sender_name(key.addr, key.port, who, sizeof who);
            pc_metric_line(out, std::string(gauges[g].name) + "{probe=\"" + pc_metric_label(who) + "\"}", v);
        }
    }
}

// Counts refusals by sender and reason, so a flood from one sender becomes one row per flush. At
// PC_PENDING_MAX known keys still count up, while new ones share pending_other_, which bounds the
// memory.
void pc_receiver::refused(const rp_ip &addr, std::uint16_t port, bool foreign, int verdict)
{
    if (!store_)
        return;
    const pending_key k{addr, port, foreign, verdict};
    const auto it = pending_.find(k);
    if (it != pending_.end())
        it->second++;
    else if (pending_.size() < PC_PENDING_MAX)
        pending_[k] = 1;
    else
        pending_other_++;
}

// Rows carry the time of the flush, not of the datagrams: three datagrams from one port with the
// same verdict give one row with count 3. They land in refused_out_; run_checker() pushes them.
void pc_receiver::flush_pending()
{
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (const auto &[k, n] : pending_)
        refused_out_.push_back(event_item(now, k.addr, k.port, k.foreign ? "foreign" : "bad",
                                  k.foreign ? "outside -from" : rp_verdict_name(static_cast<rp_verdict>(k.verdict)),
                                  n));
    if (pending_other_ > 0)
        refused_out_.push_back(event_item(now, rp_ip{}, 0, "bad", "more senders", pending_other_));
    pending_.clear();
    pending_other_ = 0;
}

void pc_receiver::on_read_cb(void *ctx, const std::uint8_t *data, std::size_t len, const rp_peer &from)
{
    static_cast<pc_receiver *>(ctx)->on_read(data, len, from);
}

void pc_receiver::on_read(const std::uint8_t *data, std::size_t len, const rp_peer &from)
{
    // The largest datagram fits an empty batch.
    static_assert(PC_RAW_BYTES >= 65536);
    // A batch goes on before it would overflow: with 262,000 bytes used, a 1,000-byte datagram
    // would make 263,000, over the 262,144 allowed, so it opens the next one. The lines below need
    // put() to leave an empty batch in reading_.
    if (reading_->n == PC_BATCH || reading_->used + len > PC_RAW_BYTES)
        raw_.put(reading_);
    raw_batch &b = *reading_;
    b.e[b.n] = {from, static_cast<std::uint32_t>(b.used), static_cast<std::uint32_t>(len)};
    std::memcpy(b.bytes.data() + b.used, data, len);
    b.used += len;
    b.n++;
}

// Tests the sender's address first, then the report itself. The report is decoded straight into
// the next free slot of filling_, and only a good one advances n, so the next datagram writes over
// a refused one.
void pc_receiver::on_datagram(const std::uint8_t *data, std::size_t len, const rp_peer &from)
{
    const rp_ip &addr = from.addr;
    const std::uint16_t port = from.port;
    // A good report is counted once it is taken, so that a reader of the
    // counters who sees every datagram counted sees all they did.
    if (!rp_from_allows(o_.from, o_.nfrom, addr)) {
        m_.datagrams++;
        m_.foreign++;
        // The verdict is only a filler here: flush_pending() does not look at it when foreign is
        // set.
        refused(addr, port, true, 0);
        return;
    }
    checked &slot = filling_->items[filling_->n];
    rp_report &rep = slot.rep;
    const rp_keyring *ring = nullptr;
    if (trust_ != nullptr && trust_->given()) {
        // The keys are fetched again only after a reload, not for each datagram.
        if (!keys_ || trust_->generation() != keys_gen_) {
            // The number is read before the keys. A reload in between then gives new keys under
            // the old number, which costs one more fetch; the other way round, old keys could stay
            // under the new number until the next reload.
            keys_gen_ = trust_->generation();
            keys_ = trust_->get();
        }
        ring = keys_.get();
    }
    std::string probe_name;
    if (ring != nullptr && ring->probe_names && names_ != nullptr) {
        const rp_probe_names_ref n = names_->get();
        if (const std::string *s = rp_probe_name(*n, addr, port))
            probe_name = *s;
    }
    rp_epoch_event &epoch = slot.epoch;
    // Batches are reused, so the slot may still hold an earlier report's epoch.
    epoch = RP_EPOCH_FIRST;
    const rp_check_result c = rp_check_trusted(ring, &replay_, data, len, from,
                                               probe_name.empty() ? nullptr : probe_name.c_str(), &rep, &epoch);
    if (c.verdict != RP_OK) {
        m_.datagrams++;
        // bad[] is indexed by verdict, so a value outside its range is left out of it.
        if (c.verdict > RP_OK && c.verdict < RP_NVERDICTS)
            m_.bad[c.verdict]++;
        refused(addr, port, false, c.verdict);
        char who[RP_SENDER_NAME_LEN];
        rp_sender_name(addr, port, who, sizeof who);
        char msg[384];
        bool say = false;
        {
            // Covers bad_ as well as probes_, since take() moves counts from one to the other on
            // its own thread.
            std::lock_guard<std::mutex> l(m_probes_);
            const auto it = probes_.find(probe_key(addr, port));
            rp_bad_counts *counts = nullptr;
            // A sender's counts live in bad_ until its first good report is taken, and in its
            // probe entry from then on.
            if (it == probes_.end()) {
                counts = &rp_bad_get(&bad_, addr, port)->c;
            } else {
                if (!it->second.badc) {
                    it->second.badc = std::make_unique<rp_bad_counts>();
                    rp_bad_clear(it->second.badc.get());
                }
                counts = it->second.badc.get();
            }
            say = rp_bad_take(&bad_, counts, c, who, now_mono(), msg, sizeof msg);
        }
        // Printed after the lock is released, so a slow standard error does not hold up the taker.
        if (say)
            std::fprintf(stderr, "probecollect: %s\n", msg);
        return;
    }
    slot.from = from;
    if (++filling_->n == PC_BATCH)
        checked_.put(filling_);
}

// get() waits at most POLL_MS, so refusals are flushed about once a second even when no datagram
// arrives.
void pc_receiver::run_checker()
{
    double next_flush = now_mono() + 1.0;
    for (bool done = false; !done;) {
        std::unique_ptr<raw_batch> b = raw_.get(std::chrono::milliseconds(POLL_MS), &done);
        if (b) {
            for (std::size_t i = 0; i < b->n; i++)
                on_datagram(b->bytes.data() + b->e[i].at, b->e[i].len, b->e[i].from);
            raw_.give_back(std::move(b));
            // A part-filled batch goes on at once; otherwise reports from a few quiet probes would
            // wait until PC_BATCH had gathered.
            if (filling_->n > 0)
                checked_.put(filling_);
        }
        const double now = now_mono();
        if (now >= next_flush) {
            flush_pending();
            next_flush = now + 1.0;
        }
        push_out(refused_out_);
    }
    // Refusals counted since the last flush would otherwise be lost at a stop.
    flush_pending();
    push_out(refused_out_);
    // Comes after the last put(), as this is what lets run_taker() finish.
    checked_.close();
}

void pc_receiver::run_taker()
{
    for (bool done = false; !done;) {
        std::unique_ptr<checked_batch> b = checked_.get(std::chrono::milliseconds(POLL_MS), &done);
        if (!b)
            continue;
        for (std::size_t i = 0; i < b->n; i++)
            take(b->items[i]);
        checked_.give_back(std::move(b));
        // One push for the whole batch, so the queue's lock is not taken for each report.
        push_out(out_);
    }
}

// Brings the probe's sequence state up to date and turns the report into rows. With a store, a gap
// or restart gives two items, the event ahead of the report; a duplicate gives only its event.
void pc_receiver::take(const checked &c)
{
    const rp_ip &addr = c.from.addr;
    const std::uint16_t port = c.from.port;
    const rp_report &rep = c.rep;
    pc_item it{};
    rp_seq_event ev;
    {
        std::lock_guard<std::mutex> l(m_probes_);
        const rp_peer key = probe_key(addr, port);
        auto pi = probes_.find(key);
        if (pi == probes_.end()) {
            // Only newcomers are turned away at the bound; probes already in the table go on as
            // before.
            if (probes_.size() >= PC_MAX_PROBES) {
                m_.probes_refused++;
                m_.datagrams++;
                return;
            }
            pi = probes_.emplace(key, pc_probe{}).first;
            // Refusals from before the first good report move into the new entry, and the old
            // record goes, so they are kept in one place.
            if (const rp_bad_sender *b = rp_bad_find(&bad_, addr, port)) {
                pi->second.badc = std::make_unique<rp_bad_counts>(b->c);
                rp_bad_forget(&bad_, addr, port);
            }
            if (metric_probes_.size() < PC_PROBE_METRICS)
                metric_probes_.push_back(key);
        }
        rp_seq &s = pi->second.seq;
        ev = rp_seq_take_trusted(&s, rep, c.epoch);
        // Runs with m_probes_ held, so the callback must not call probes() or probe_metrics():
        // they take the same lock and would deadlock.
        if (on_report_)
            on_report_(addr, port, rep, ev, s, pi->second.badc ? pi->second.badc->bad : 0);
        // Deltas only where there is an earlier report of the same run to take them from.
        const bool has_delta = ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART;
        it.r.recv_delta = has_delta ? s.recv_delta : 0;
        it.r.drop_delta = has_delta ? s.drop_delta : 0;
        it.r.span = pc_report_span(s);
        // s.skipped has to be read under the lock, so the gap event is made here and not with the
        // others below.
        if (store_ && ev == RP_SEQ_GAP)
            out_.push_back(event_item(rep.ts_sec, addr, port, "gap", "reports lost", s.skipped));
    }
    m_.reports[ev]++;
    m_.datagrams++;
    if (!store_)
        return;
    if (ev == RP_SEQ_DUPLICATE) {
        // Already stored once: only the fact that it came again is kept.
        out_.push_back(event_item(rep.ts_sec, addr, port, "duplicate", "sequence number seen before", 1));
        return;
    }
    if (ev == RP_SEQ_RESTART)
        out_.push_back(event_item(rep.ts_sec, addr, port, "restart", "sequence started again", 1));
    it.is_event = false;
    it.r.addr = addr;
    it.r.port = port;
    it.r.event = ev;
    it.r.rep = rep;
    out_.push_back(it);
}

// Each line holds six tab-separated fields: peer, key name, epoch, sequence number, seconds and
// microseconds. A line that fails is skipped and not counted, and the rest are still read. replay_
// has no lock, hence the call before start().
std::size_t pc_receiver::seed_replay(const std::string &tsv)
{
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < tsv.size()) {
        std::size_t end = tsv.find('\n', start);
        // The last line needs no newline: start then passes the end of the text and the loop
        // stops.
        if (end == std::string::npos)
            end = tsv.size();
        const std::string line = tsv.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> f;
        std::size_t p = 0;
        // Empty fields are kept, so two tabs in a row still hold a place; an empty line gives one
        // field and fails the count of six.
        for (;;) {
            const std::size_t tab = line.find('\t', p);
            f.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos)
                break;
            p = tab + 1;
        }
        rp_peer who{};
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;
        std::uint64_t ts = 0;
        std::uint64_t usec = 0;
        // Every field parsed into its type; a line that does not is left out.
        if (f.size() != 6 || !rp_peer_parse(f[0].c_str(), &who) || f[1].empty() || f[1].size() > KEY_NAME_MAX ||
            !rp_parse_number(f[2].c_str(), UINT64_MAX, &epoch) || !rp_parse_number(f[3].c_str(), UINT32_MAX, &seq) ||
            !rp_parse_number(f[4].c_str(), UINT32_MAX, &ts) || !rp_parse_number(f[5].c_str(), 999999, &usec))
            continue;
        rp_replay_seed(&replay_, f[1], who, epoch, static_cast<std::uint32_t>(seq), static_cast<std::uint32_t>(ts),
                       static_cast<std::uint32_t>(usec));
        n++;
    }
    return n;
}

void pc_receiver::run()
{
    pollfd pf{};
    pf.fd = fd_;
    pf.events = POLLIN;
    std::uint32_t kdrops = 0;
    while (!stop_) {
        // The timeout lets the loop look at stop_ even when the socket is silent.
        const int r = poll(&pf, 1, POLL_MS);
        // An interrupted poll is simply tried again. Another error ends the reading, but the lines
        // after the loop still run, so the other two threads can finish.
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "probecollect: poll: %s\n", std::strerror(errno));
            break;
        }
        if (r > 0 && (pf.revents & POLLIN) != 0) {
            if (rp_drain(fd_, PC_DRAIN_MAX, on_read_cb, this, &kdrops) < 0)
                std::fprintf(stderr, "probecollect: recvmsg: %s\n", std::strerror(errno));
            m_.kernel_drops = kdrops;
            // on_read() hands on a full batch only when the next datagram comes, so the rest goes
            // here: 4,096 small datagrams make seven batches there and the eighth here.
            if (reading_->n > 0)
                raw_.put(reading_);
        }
    }
    if (reading_->n > 0)
        raw_.put(reading_);
    // Without this the checker would not end, and stop() would hang in its join.
    raw_.close();
}

void pc_receiver::push_out(std::vector<pc_item> &out)
{
    if (out.empty())
        return;
    // Counted before the push, which moves the items away and empties the vector. The figure is
    // what was offered; the queue may still drop some of it.
    std::uint64_t rows = 0;
    for (const pc_item &i : out)
        rows += pc_item_rows(i);
    m_.rows_queued += rows;
    q_.push(out);
}
