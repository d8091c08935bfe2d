// The writer thread: takes batches off the queue and stores each exactly once, retrying with backoff.
#include "pc_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

namespace {

// Rows wait in the queue until run(), on its own thread, groups them into a batch under one id,
// and store() writes that batch table by table. Each failure goes through note_error() and
// back_off(), and the same data is tried again until it lands or the stop deadline passes. Idle
// rounds create the schema or ping the engine, and old day partitions are dropped between batches.
// The order is open(), start(), close the queue, then finish(). Only stopping_ and deadline_ are
// shared under dl_m_; lost_ is read after the join.
constexpr auto ERROR_QUIET = std::chrono::seconds(30);  // between two messages about failing inserts
constexpr auto PING_EVERY = std::chrono::seconds(2);    // while idle, so /healthz stays true

std::uint64_t random_id_base()
{
    // Batch ids of two runs of the collector must not meet: a random high half.
    std::random_device rd;
    // The clock is mixed in so that two runs still differ where random_device repeats its
    // sequence.
    const std::uint64_t hi = (std::uint64_t{rd()} << 32) ^ rd() ^ static_cast<std::uint64_t>(std::time(nullptr));
    // The shift keeps the low 40 bits of hi and leaves 24 zero bits for next_id_ to count in:
    // 16,777,216 batches before the count carries into the random part.
    return hi << 24;
}

std::uint32_t wall_now()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

} // namespace

// Batches are a quarter of the queue bound, within 1 to PC_BATCH_ROWS: a bound of 40,000 gives
// 10,000, a bound of 3 gives 1 rather than 0, and 1,000,000 gives 100,000.
pc_writer::pc_writer(const pc_writer_config &c, pc_queue &q, pc_metrics &m)
    : c_(c), q_(q), m_(m), next_id_(random_id_base())
{
    // A small queue bound still leaves room for new rows beside the batch in hand.
    batch_rows_ = std::clamp<std::size_t>(c.queue_rows / 4, 1, PC_BATCH_ROWS);
}

// Destroying a joinable std::thread ends the process, hence the join. No deadline is set here, so
// run() must already have a reason to end; after finish() there is nothing left to join.
pc_writer::~pc_writer()
{
    if (t_.joinable())
        t_.join();
}

bool pc_writer::open(std::string *err)
{
    return ch_.open(c_.url, err);
}

void pc_writer::start()
{
    t_ = std::thread([this] { run(); });
}

std::uint64_t pc_writer::finish(std::chrono::steady_clock::time_point deadline)
{
    {
        // Both fields change under one lock, or past_deadline() could see stopping_ with the
        // initial zero deadline and give up at once.
        std::lock_guard<std::mutex> l(dl_m_);
        stopping_ = true;
        deadline_ = deadline;
    }
    if (t_.joinable())
        t_.join();
    return lost_;
}

// Consulted from back_off() only, so a request under way is not cut short by the deadline.
bool pc_writer::past_deadline()
{
    std::lock_guard<std::mutex> l(dl_m_);
    return stopping_ && std::chrono::steady_clock::now() >= deadline_;
}

// Starting from PC_BACKOFF_MIN, successive waits are 100, 200, 400, 800, 1600, 3200 and then 5000
// ms. Sleeping in 20 ms slices lets a deadline set by finish() be noticed soon, even in the
// longest wait.
bool pc_writer::back_off(std::chrono::milliseconds &delay)
{
    const auto until = std::chrono::steady_clock::now() + delay;
    delay = std::min<std::chrono::milliseconds>(delay * 2, PC_BACKOFF_MAX);
    while (std::chrono::steady_clock::now() < until) {
        if (past_deadline())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !past_deadline();
}

void pc_writer::note_error(const std::string &what)
{
    m_.insert_errors++;
    m_.engine_up = false;
    const auto now = std::chrono::steady_clock::now();
    // A zero time means nothing was printed yet; without that test a steady clock still near zero
    // would mute the first error. With failures at 0, 10, 20 and 31 s, the first is printed, two
    // are counted, and the last reports 2 more.
    if (last_error_msg_.time_since_epoch().count() != 0 && now - last_error_msg_ < ERROR_QUIET) {
        errors_unreported_++;
        return;
    }
    if (errors_unreported_ > 0)
        std::fprintf(stderr, "probecollect: %s (%llu more failures not shown); trying again\n", what.c_str(),
                     static_cast<unsigned long long>(errors_unreported_));
    else
        std::fprintf(stderr, "probecollect: %s; trying again\n", what.c_str());
    last_error_msg_ = now;
    errors_unreported_ = 0;
}

bool pc_writer::ensure_schema()
{
    std::chrono::milliseconds delay = PC_BACKOFF_MIN;
    while (!schema_ok_) {
        bool all = true;
        for (const std::string &sql : pc_schema_create(c_.schema)) {
            const pc_ch_result r = ch_.query(sql);
            if (!r.ok) {
                note_error("cannot make the schema in " + ch_.where() + ": " + r.error);
                all = false;
                // Later statements build on earlier ones, so the round stops here. The next starts
                // again from the first, which works because each is IF NOT EXISTS.
                break;
            }
        }
        if (all) {
            schema_ok_ = true;
            m_.engine_up = true;
            std::fprintf(stderr, "probecollect: storing in %s database %s%s%s\n", ch_.where().c_str(),
                         c_.schema.database.c_str(), c_.schema.cluster.empty() ? "" : " on cluster ",
                         c_.schema.cluster.c_str());
            break;
        }
        if (!back_off(delay))
            return false;
    }
    return true;
}

// True means the rows are in the engine; false means the deadline passed first, perhaps with the
// outcome still unknown. p.data must stay unchanged between tries, since both the row count and
// the check for repeated blocks rely on it.
bool pc_writer::store_part(const pc_part &p, std::uint64_t id)
{
    const std::string sql = pc_insert_sql(c_.schema, p.table);
    const std::string settings = pc_insert_settings(c_.schema);
    std::chrono::milliseconds delay = PC_BACKOFF_MIN;
    bool maybe_there = false;
    for (;;) {
        if (maybe_there) {
            // The last try may have been stored with its answer lost. One
            // insert is one part, there whole or not at all, so the rows
            // carrying this batch's id tell which.
            const pc_ch_result c = ch_.query(pc_count_batch_sql(c_.schema, p.table, id, p.tmin, p.tmax));
            if (!c.ok) {
                note_error(std::string("cannot check whether a batch of ") + pc_table_name(p.table) +
                           " was stored: " + c.error);
                if (!back_off(delay))
                    return false;
                // maybe_there stays set, so the count is asked again; inserting while the outcome
                // is unknown could store the rows twice.
                continue;
            }
            char *end = nullptr;
            const unsigned long long n = std::strtoull(c.body.c_str(), &end, 10);
            // strtoull gives 0 when it finds no digits, which would read as "not stored" and cause
            // a second insert, so such an answer counts as unknown.
            if (end == c.body.c_str()) {
                note_error("the engine's count of a batch is not a number: " + c.body.substr(0, 80));
                if (!back_off(delay))
                    return false;
                continue;
            }
            if (n == p.rows) {
                m_.retries_landed++;
                m_.engine_up = true;
                return true;
            }
            if (n != 0) {
                // Not one part after all (a distributed table spreads it over
                // shards): the rest is left to the replicas' own check of
                // repeated blocks, which sees the same rows again.
                std::fprintf(stderr, "probecollect: %llu of %zu rows of a batch of %s were stored; sending it again\n",
                             n, p.rows, pc_table_name(p.table));
            }
            maybe_there = false;
        }
        // Restarted for each try, so the latency covers the successful insert alone, without
        // failed tries or backoff.
        const auto t0 = std::chrono::steady_clock::now();
        const pc_ch_result r = ch_.insert(sql, p.data, settings);
        if (r.ok) {
            pc_observe_latency(m_, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            m_.engine_up = true;
            return true;
        }
        note_error(std::string("insert into ") + pc_table_name(p.table) + " failed: " + r.error);
        // When nothing was sent, the next round skips the count and inserts directly.
        maybe_there = r.sent;
        if (!back_off(delay))
            return false;
    }
}

bool pc_writer::store(pc_batch &b)
{
    if (!ensure_schema())
        return false;
    for (auto it = b.parts.begin(); it != b.parts.end();) {
        // Parts already stored have left b, so b.rows holds just what is missing: with parts of
        // 300, 200 and 10 rows and a failure on the second, 210 remain for run() to add to lost_.
        if (!store_part(it->second, b.id))
            return false;
        m_.rows_inserted += it->second.rows;
        b.rows -= it->second.rows;
        it = b.parts.erase(it);
    }
    return true;
}

void pc_writer::retain()
{
    const std::uint32_t today = pc_day(wall_now());
    // Keeps the unsigned subtraction below from wrapping round to a huge cutoff that would drop
    // every day.
    if (c_.retain_days >= today)
        return;
    // On day 20000 with 30 days kept the cutoff is 19970: day 19969 is dropped, 19970 stays.
    // pc_day() must count days as the partition key does, in units of 86400 seconds.
    const std::uint32_t cutoff = today - c_.retain_days;
    for (const std::string &table : pc_data_tables(c_.schema)) {
        const pc_ch_result r = ch_.query(pc_partitions_sql(c_.schema, table));
        if (!r.ok)
            return;
        std::istringstream in(r.body);
        std::string line;
        while (std::getline(in, line)) {
            // A partition is a day number; anything else is not ours to drop.
            if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // At most nine digits get here, so the value fits 32 bits and stoul cannot throw.
            const auto day = static_cast<std::uint32_t>(std::stoul(line));
            if (day >= cutoff)
                continue;
            const pc_ch_result d = ch_.query(pc_drop_partition_sql(c_.schema, table, day));
            if (d.ok)
                std::fprintf(stderr, "probecollect: dropped day %u (%u days kept) from %s\n", day, c_.retain_days,
                             table.c_str());
            else
                std::fprintf(stderr, "probecollect: cannot drop day %u from %s: %s\n", day, table.c_str(),
                             d.error.c_str());
        }
    }
}

void pc_writer::run()
{
    std::vector<pc_item> items;
    items.reserve(batch_rows_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // next_retain_ starts at zero, so the first pass comes as soon as the schema exists. A
        // pass that fails also waits PC_RETAIN_EVERY for the next.
        if (c_.retain_days > 0 && schema_ok_ && now >= next_retain_) {
            retain();
            next_retain_ = now + PC_RETAIN_EVERY;
        }
        items.clear();
        const std::size_t n = q_.take(items, batch_rows_, batch_rows_, now + PC_BATCH_WAIT);
        const std::uint64_t drops = q_.take_unreported_drops();
        // Drops alone are enough to make a batch, and closed() matters only once a take brings
        // nothing, so rows left at closing are still written.
        if (n == 0 && drops == 0) {
            if (q_.closed())
                break;
            if (schema_ok_ && std::chrono::steady_clock::now() - last_ping_ >= PING_EVERY) {
                m_.engine_up = ch_.ping();
                // The clock is read again so that a slow ping is not followed at once by another.
                last_ping_ = std::chrono::steady_clock::now();
            } else if (!schema_ok_ && !ensure_schema()) {
                break;
            }
            continue;
        }
        pc_batch b;
        // One id covers all parts of the batch and stays the same through retries, which is how
        // store_part() recognises its own rows.
        b.id = next_id_++;
        for (const pc_item &it : items)
            pc_batch_add(b, it);
        if (drops > 0) {
            // Written with the first batch after the loss, so the count lands once the engine is back.
            pc_item ev{};
            ev.is_event = true;
            ev.e.time = wall_now();
            std::snprintf(ev.e.kind, sizeof ev.e.kind, "dropped");
            std::snprintf(ev.e.detail, sizeof ev.e.detail, "queue full");
            ev.e.count = drops;
            pc_batch_add(b, ev);
        }
        const bool ok = store(b);
        // Called on failure too, before held_rows() is read at the end; the unstored rest of this
        // batch is counted from b.rows instead.
        q_.done();
        if (!ok) {
            lost_ += b.rows;
            break;
        }
    }
    // Whatever is still queued when time ran out.
    lost_ += q_.held_rows();
}
