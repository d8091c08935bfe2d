// The writers: several streams of inserts taking batches off the spool and the queue, each batch stored exactly once.
#include "store/writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <set>
#include <sstream>

#include "rp_options.h"

namespace {

constexpr auto ERROR_QUIET = std::chrono::seconds(30);  // between two messages about failing inserts
constexpr auto PING_EVERY = std::chrono::seconds(2);    // while idle, so /healthz stays true

std::uint32_t wall_now()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

} // namespace

pc_writer::pc_writer(const pc_writer_config &c, pc_queue &q, pc_metrics &m) : c_(c), q_(q), m_(m)
{
    c_.writers = std::clamp(c_.writers, 1u, PC_MAX_WRITERS);
    // Every writer's batch in hand still leaves room for new rows beside them.
    batch_rows_ = std::clamp<std::size_t>(c.queue_rows / (4 * c_.writers), 1, PC_BATCH_ROWS);
    for (unsigned i = 0; i < c_.writers; i++) {
        lanes_.push_back(std::make_unique<lane>());
        lanes_.back()->index = i;
    }
}

pc_writer::~pc_writer()
{
    for (auto &ln : lanes_)
        if (ln->t.joinable())
            ln->t.join();
}

bool pc_writer::open(std::string *err)
{
    for (auto &ln : lanes_)
        if (!ln->ch.open(c_.url, err))
            return false;
    return true;
}

void pc_writer::start()
{
    unsigned n = 0;
    for (auto &ln : lanes_) {
        lane *l = ln.get();
        l->t = std::thread([this, l, n] {
            // pc-write-1, ...: top -H tells the writers apart from the rest
            char name[16];
            std::snprintf(name, sizeof name, "pc-write-%u", n + 1);
            pthread_setname_np(pthread_self(), name);
            run(*l);
        });
        n++;
    }
}

std::uint64_t pc_writer::finish(std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard<std::mutex> l(dl_m_);
        stopping_ = true;
        deadline_ = deadline;
    }
    q_.wake();
    for (auto &ln : lanes_)
        if (ln->t.joinable())
            ln->t.join();
    return lost_;
}

bool pc_writer::past_deadline()
{
    std::lock_guard<std::mutex> l(dl_m_);
    return stopping_ && std::chrono::steady_clock::now() >= deadline_;
}

bool pc_writer::pause(std::chrono::milliseconds d)
{
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (past_deadline())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(20)));
    }
    return !past_deadline();
}

void pc_writer::note_error(const std::string &what, bool away)
{
    m_.insert_errors++;
    if (away) {
        m_.engine_up = false;
        away_ = true;
    }
    std::lock_guard<std::mutex> l(err_m_);
    const auto now = std::chrono::steady_clock::now();
    if (last_error_msg_.time_since_epoch().count() != 0 && now - last_error_msg_ < ERROR_QUIET) {
        errors_unreported_++;
        return;
    }
    const char *then = c_.spool != nullptr ? "keeping the rows in the spool and trying again" : "trying again";
    if (errors_unreported_ > 0)
        std::fprintf(stderr, "probecollect: %s (%llu more failures not shown); %s\n", what.c_str(),
                     static_cast<unsigned long long>(errors_unreported_), then);
    else
        std::fprintf(stderr, "probecollect: %s; %s\n", what.c_str(), then);
    last_error_msg_ = now;
    errors_unreported_ = 0;
}

void pc_writer::failed_attempt()
{
    std::lock_guard<std::mutex> l(err_m_);
    next_try_ = std::chrono::steady_clock::now() + backoff_;
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, PC_BACKOFF_MAX);
}

bool pc_writer::ensure_schema(lane &ln)
{
    std::lock_guard<std::mutex> l(schema_m_);
    if (schema_ok_)
        return true;
    const pc_ch_result st = ln.ch.query(pc_schema_state_sql(c_.schema));
    unsigned have_bytes = 0, have_span = 0, have_view = 0;
    if (!st.ok || std::sscanf(st.body.c_str(), "%u\t%u\t%u", &have_bytes, &have_span, &have_view) != 3) {
        note_error("cannot read the schema in " + ln.ch.where() + ": " + (st.ok ? "an answer of no use" : st.error));
        return false;
    }
    std::vector<std::string> sqls;
    if (have_bytes > 0 && have_view == 0)
        sqls = pc_schema_upgrade(c_.schema, have_span > 0);
    for (const std::string &sql : pc_schema_create(c_.schema))
        sqls.push_back(sql);
    for (const std::string &sql : sqls) {
        const pc_ch_result r = ln.ch.query(sql);
        if (!r.ok) {
            note_error("cannot make the schema in " + ln.ch.where() + ": " + r.error);
            return false;
        }
    }
    // Tables an earlier collector made keep the server's window of block
    // hashes, which a long refusal of one shard outlasts; the engine here
    // cannot change a table's setting, the server's configuration can.
    if (!c_.schema.cluster.empty()) {
        const pc_ch_result w = ln.ch.query(pc_short_window_sql(c_.schema));
        if (w.ok && !w.body.empty()) {
            std::istringstream in(w.body);
            std::string line, names;
            while (std::getline(in, line))
                if (!line.empty())
                    names += (names.empty() ? "" : ", ") + line;
            std::fprintf(stderr,
                         "probecollect: %s in %s keep%s the hashes of fewer inserted blocks than %u: a batch sent "
                         "again after a shard refused inserts for long may be stored twice there; set "
                         "replicated_deduplication_window to %u under merge_tree in each server's configuration\n",
                         names.c_str(), c_.schema.database.c_str(), names.find(',') == std::string::npos ? "s" : "",
                         PC_DEDUP_WINDOW, PC_DEDUP_WINDOW);
        }
    }
    // The look-ups of a backlog are cut to what the engine takes.
    const pc_ch_result mq = ln.ch.query(pc_max_query_size_sql());
    unsigned long long max_query = 0;
    if (mq.ok && std::sscanf(mq.body.c_str(), "%llu", &max_query) == 1 && max_query > 0)
        lookup_bytes_ = std::clamp<std::size_t>(static_cast<std::size_t>(max_query / 2), 64, PC_LOOKUP_BYTES);
    schema_ok_ = true;
    std::fprintf(stderr, "probecollect: storing in %s database %s%s%s with %u writer%s\n", ln.ch.where().c_str(),
                 c_.schema.database.c_str(), c_.schema.cluster.empty() ? "" : " on cluster ",
                 c_.schema.cluster.c_str(), c_.writers, c_.writers == 1 ? "" : "s");
    return true;
}

bool pc_writer::wait_for_engine(lane &ln)
{
    for (;;) {
        std::chrono::steady_clock::time_point next;
        {
            std::lock_guard<std::mutex> l(err_m_);
            next = next_try_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (next > now && !pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - now)))
            return false;
        if (past_deadline() || (c_.spool != nullptr && q_.closed()))
            return false;
        const bool ok = schema_ok_ ? ln.ch.ping() : ensure_schema(ln);
        if (ok) {
            std::lock_guard<std::mutex> l(err_m_);
            backoff_ = PC_BACKOFF_MIN;
            m_.engine_up = true;
            away_ = false;
            return true;
        }
        failed_attempt();
    }
}

void pc_writer::add_loss_events(pc_job &j)
{
    const std::uint64_t drops = q_.take_unreported_drops();
    if (drops == 0)
        return;
    // Written with the next batch after the loss, so the count lands once the engine is back.
    pc_item ev{};
    ev.is_event = true;
    ev.e.time = wall_now();
    std::snprintf(ev.e.kind, sizeof ev.e.kind, "dropped");
    std::snprintf(ev.e.detail, sizeof ev.e.detail, "queue full");
    ev.e.count = drops;
    if (j.batches.empty() || !j.tickets.empty()) {
        j.batches.emplace_back();
        j.batches.back().id = pc_new_batch_id();
        j.maybe_sent.push_back(false);
    }
    pc_batch_add(j.batches.back(), ev);
}

bool pc_writer::next_job(lane &ln, pc_job &j, std::vector<pc_item> &items)
{
    if (past_deadline())
        return false;
    pc_spool *sp = c_.spool;
    // With a spool, a writer holds nothing while the engine is away: the
    // spill thread takes what arrives to disk.
    if (!schema_ok_ || (sp != nullptr && away_)) {
        if (!wait_for_engine(ln))
            return false;
    }
    std::vector<pc_spooled> from_disk;
    // Stopping, what is on disk stays there for the next start: memory first.
    // So too while memory fills past a quarter of its bound: what is on disk
    // is safe there, and the spill thread alone, one core, cannot take all
    // that arrives faster than the engine stores it.
    const bool memory_first = q_.load() > c_.queue_rows / 4;
    if (sp != nullptr && !q_.closed() && !memory_first && sp->take(from_disk, batch_rows_)) {
        for (pc_spooled &s : from_disk) {
            j.tickets.push_back(s.ticket);
            j.maybe_sent.push_back(s.maybe_sent);
            j.batches.push_back(std::move(s.batch));
        }
        add_loss_events(j);
        return true;
    }
    items.clear();
    const bool backlog = sp != nullptr && !q_.closed() && !sp->empty();
    const auto wait = backlog ? std::chrono::milliseconds(0) : std::chrono::milliseconds(PC_BATCH_WAIT);
    const std::size_t n = q_.take(items, batch_rows_, batch_rows_, std::chrono::steady_clock::now() + wait);
    if (n > 0) {
        j.batches.emplace_back();
        j.batches.back().id = pc_new_batch_id();
        j.batches.back().rows_hint = n;
        j.maybe_sent.push_back(false);
        for (const pc_item &it : items)
            pc_batch_add(j.batches.back(), it);
        j.queue_rows = n;
        j.queue_items = items.size();
    }
    add_loss_events(j);
    if (!j.batches.empty() || backlog)
        return true;
    if (q_.closed())
        return false;
    // Idle: look at the engine now and then, so /healthz says what holds.
    if (ln.index == 0 && std::chrono::steady_clock::now() - ln.last_ping >= PING_EVERY) {
        const bool up = ln.ch.ping();
        m_.engine_up = up;
        if (!up)
            away_ = true;
        ln.last_ping = std::chrono::steady_clock::now();
    }
    return true;
}

bool pc_writer::count_stored(lane &ln, pc_table table, const std::vector<std::uint64_t> &ids,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>> &spans,
                             std::map<std::uint64_t, pc_found> &found, pc_ch_result *failed)
{
    const std::size_t budget = lookup_bytes_;
    std::vector<std::uint64_t> chunk;
    std::size_t i = 0;
    while (i < ids.size()) {
        chunk.clear();
        std::uint32_t tmin = 0xffffffffu;
        std::uint32_t tmax = 0;
        // An id is at most 20 digits and a comma.
        for (std::size_t bytes = 0; i < ids.size() && (chunk.empty() || bytes + 21 <= budget); i++) {
            chunk.push_back(ids[i]);
            tmin = std::min(tmin, spans[i].first);
            tmax = std::max(tmax, spans[i].second);
            bytes += 21;
        }
        const pc_ch_result c = ln.ch.query(pc_count_batches_sql(c_.schema, table, chunk, tmin, tmax));
        if (!c.ok) {
            *failed = c;
            return false;
        }
        // "id<TAB>count" lines, or on a cluster "id<TAB>probe<TAB>count",
        // a line for each shard that holds rows of the probe.
        const bool per_shard = !c_.schema.cluster.empty();
        std::size_t at = 0;
        while (at < c.body.size()) {
            std::size_t end = c.body.find('\n', at);
            if (end == std::string::npos)
                end = c.body.size();
            const std::string line = c.body.substr(at, end - at);
            at = end + 1;
            const std::size_t t1 = line.find('\t');
            const std::size_t t2 = per_shard && t1 != std::string::npos ? line.find('\t', t1 + 1) : t1;
            std::uint64_t id = 0;
            std::uint64_t n = 0;
            if (t1 == std::string::npos || t2 == std::string::npos ||
                !rp_parse_number(line.substr(0, t1).c_str(), UINT64_MAX, &id) ||
                !rp_parse_number(line.substr(t2 + 1).c_str(), UINT64_MAX, &n))
                continue;
            pc_found &f = found[id];
            f.rows += n;
            if (per_shard)
                f.shards.emplace_back(line.substr(t1 + 1, t2 - t1 - 1), n);
        }
    }
    return true;
}

pc_writer::shard_verdict pc_writer::judge_shards(pc_table table, const pc_part &p, const pc_found &f, std::string *why)
{
    std::map<std::string, std::size_t> want;
    if (!pc_rows_by_probe(table, p.data, &want))
        return shard_verdict::partial;
    std::map<std::string, unsigned long long> got;
    for (const auto &[probe, n] : f.shards) {
        const auto w = want.find(probe);
        const std::size_t wanted = w == want.end() ? 0 : w->second;
        if (got.count(probe) > 0) {
            *why = "rows of probe " + (probe.empty() ? std::string("(none)") : probe) + " on two shards";
            return shard_verdict::copies;
        }
        if (n > wanted) {
            *why = std::to_string(n) + " rows of probe " + (probe.empty() ? std::string("(none)") : probe) +
                   " on a shard, of " + std::to_string(wanted) + " in the batch";
            return shard_verdict::copies;
        }
        got[probe] = n;
    }
    for (const auto &[probe, n] : want) {
        const auto g = got.find(probe);
        if (g == got.end() || g->second != n)
            return shard_verdict::partial;
    }
    return shard_verdict::whole;
}

void pc_writer::found_copies(pc_table table, std::size_t rows, unsigned long long found, const std::string &why)
{
    m_.insert_errors++;
    m_.lookup_copies++;
    // Said once: each later one is counted in the metric alone.
    if (said_copies_.exchange(true))
        return;
    std::fprintf(stderr,
                 "probecollect: %llu rows of a batch of %zu rows of %s are in the engine%s%s: some are stored "
                 "twice; not sent again, and not called stored (later ones are counted in "
                 "probecollect_lookup_copies_total)\n",
                 found, rows, pc_table_name(table), why.empty() ? "" : ", ", why.c_str());
}

bool pc_writer::fill_owed(lane &ln, pc_table t, std::uint64_t id, std::uint32_t tmin, std::uint32_t tmax)
{
    std::vector<std::string> views;
    {
        std::lock_guard<std::mutex> l(owed_m_);
        const auto it = owed_.find({id, t});
        if (it == owed_.end())
            return true;
        views = it->second;
    }
    while (!views.empty()) {
        const pc_ch_result r = ln.ch.query(pc_rollup_fill_sql(c_.schema, views.front(), id, tmin, tmax));
        if (!r.ok) {
            note_error("cannot fill " + views.front() + "'s roll-up from a batch of " + pc_table_name(t) + ": " + r.error,
                       r.status == 0);
            failed_attempt();
            return false;
        }
        views.erase(views.begin());
        std::lock_guard<std::mutex> l(owed_m_);
        if (views.empty())
            owed_.erase({id, t});
        else
            owed_[{id, t}] = views;
    }
    std::fprintf(stderr, "probecollect: the roll-ups of a batch of %s that an insert failed inside were filled from its rows\n",
                 pc_table_name(t));
    return true;
}

pc_writer::outcome pc_writer::store_key(lane &ln, pc_job &j, pc_table table, std::uint32_t day)
{
    const std::pair<int, std::uint32_t> key{table, day};
    std::vector<std::size_t> with;
    std::vector<std::uint64_t> ask;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::size_t i = 0; i < j.batches.size(); i++) {
        const auto it = j.batches[i].parts.find(key);
        if (it == j.batches[i].parts.end())
            continue;
        with.push_back(i);
        if (j.maybe_sent[i]) {
            ask.push_back(j.batches[i].id);
            spans.emplace_back(it->second.tmin, it->second.tmax);
        }
    }
    // Rows at the front of a part that an earlier try stored already.
    std::map<std::size_t, std::size_t> stored_front;
    auto drop_part = [&](std::size_t i) {
        pc_batch &b = j.batches[i];
        const auto it = b.parts.find(key);
        b.rows -= it->second.rows;
        b.parts.erase(it);
    };
    if (!ask.empty()) {
        // An earlier try may have been stored with its answer lost. One
        // insert is one part, there whole or not at all, so the rows
        // carrying a batch's id tell which.
        std::map<std::uint64_t, pc_found> found;
        pc_ch_result c;
        if (!count_stored(ln, table, ask, spans, found, &c)) {
            // An answer that refuses the query is about this job, not the
            // engine: the other writers go on, and this job waits its turn.
            const bool answered = c.status != 0;
            note_error(std::string("cannot check whether a batch of ") + pc_table_name(table) +
                           " was stored: " + c.error,
                       !answered);
            if (answered)
                j.hold_back = true;
            failed_attempt();
            return outcome::failed;
        }
        std::vector<std::size_t> left;
        for (const std::size_t i : with) {
            const auto f = found.find(j.batches[i].id);
            const std::size_t rows = j.batches[i].parts.at(key).rows;
            if (!j.maybe_sent[i] || f == found.end()) {
                left.push_back(i);
                continue;
            }
            const unsigned long long n = f->second.rows;
            // On a cluster each shard's rows of each probe against the
            // batch's own: whole, short somewhere, or more than it holds.
            shard_verdict v = shard_verdict::partial;
            std::string why;
            if (!c_.schema.cluster.empty())
                v = judge_shards(table, j.batches[i].parts.at(key), f->second, &why);
            else
                v = n == rows ? shard_verdict::whole : n > rows ? shard_verdict::copies : shard_verdict::partial;
            if (v == shard_verdict::whole) {
                const pc_part &p = j.batches[i].parts.at(key);
                if (!fill_owed(ln, table, j.batches[i].id, p.tmin, p.tmax))
                    return outcome::failed;
                m_.retries_landed++;
                m_.rows_inserted += rows;
                drop_part(i);
            } else if (v == shard_verdict::copies) {
                // Copies are there already, from an insert that reached a
                // shard twice: sending it again would only add more.
                found_copies(table, rows, n, why);
                drop_part(i);
            } else if (c_.schema.cluster.empty()) {
                // A body cut short on a row boundary (a collector killed
                // mid-insert, a write that timed out) is stored by the engine
                // as a whole insert of its first rows: only the rest is sent.
                std::size_t off = 0;
                if (pc_rows_offset(table, j.batches[i].parts.at(key).data, static_cast<std::size_t>(n), &off)) {
                    std::fprintf(stderr,
                                 "probecollect: %llu of %zu rows of a batch of %s were stored by an insert cut short; "
                                 "sending the rest\n",
                                 n, rows, pc_table_name(table));
                    stored_front[i] = static_cast<std::size_t>(n);
                    m_.rows_inserted += n;
                }
                left.push_back(i);
            } else {
                // Not on every shard (a shard refused its block): sent again
                // alone, and the shards that have their block drop the copy.
                std::fprintf(stderr, "probecollect: %llu of %zu rows of a batch of %s were stored; sending it again\n",
                             n, rows, pc_table_name(table));
                left.push_back(i);
            }
        }
        with = left;
    }
    if (with.empty())
        return outcome::stored;

    // One insert of the parts of group, from the rows not stored yet.
    auto send = [&](const std::vector<std::size_t> &group) {
        std::string joined;
        const std::string *data = &j.batches[group[0]].parts.at(key).data;
        std::size_t rows = 0;
        std::vector<std::size_t> from(group.size(), 0);  // byte offset of the rows still to send
        for (std::size_t w = 0; w < group.size(); w++) {
            const pc_part &p = j.batches[group[w]].parts.at(key);
            const auto sf = stored_front.find(group[w]);
            const std::size_t skip = sf == stored_front.end() ? 0 : sf->second;
            if (skip > 0)
                pc_rows_offset(table, p.data, skip, &from[w]);
            rows += p.rows - skip;
        }
        if (group.size() > 1 || from[0] > 0) {
            // One allocation for the whole body: growing it part by part copied
            // it again at every doubling, on fresh pages each time.
            std::size_t bytes = 0;
            for (std::size_t w = 0; w < group.size(); w++)
                bytes += j.batches[group[w]].parts.at(key).data.size() - from[w];
            joined.reserve(bytes);
            for (std::size_t w = 0; w < group.size(); w++)
                joined.append(j.batches[group[w]].parts.at(key).data, from[w]);
            data = &joined;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const pc_ch_result r = ln.ch.insert(pc_insert_sql(c_.schema, table), *data, pc_insert_settings(c_.schema));
        if (!r.ok) {
            note_error(std::string("insert into ") + pc_table_name(table) + " failed: " + r.error);
            failed_attempt();
            // The engine writes an insert's rows into its table first, then
            // runs the views on it one by one, by name; one that fails stops
            // those after it and the insert, its rows kept. Those views are
            // owed the rows. (On a cluster a shard's views are its own, and a
            // fill from all shards would give the others twice.)
            const std::string mark = "while pushing to view ";
            const std::size_t at = r.body.find(mark);
            if (at != std::string::npos && c_.schema.cluster.empty()) {
                std::size_t end = at + mark.size();
                while (end < r.body.size() && (std::isalnum(static_cast<unsigned char>(r.body[end])) != 0 ||
                                               r.body[end] == '_' || r.body[end] == '.'))
                    end++;
                std::string view = r.body.substr(at + mark.size(), end - at - mark.size());
                if (const std::size_t dot = view.rfind('.'); dot != std::string::npos)
                    view = view.substr(dot + 1);
                std::vector<std::string> owed;
                for (const std::string &v : pc_rollup_views(table))
                    if (v >= view)
                        owed.push_back(v);
                std::lock_guard<std::mutex> l(owed_m_);
                for (const std::size_t i : group)
                    if (!owed.empty() && owed_.find({j.batches[i].id, table}) == owed_.end())
                        owed_[{j.batches[i].id, table}] = owed;
            }
            if (r.sent)
                for (const std::size_t i : group)
                    j.maybe_sent[i] = true;
            return false;
        }
        pc_observe_latency(m_, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        {
            std::lock_guard<std::mutex> l(err_m_);
            backoff_ = PC_BACKOFF_MIN;
        }
        m_.engine_up = true;
        away_ = false;
        m_.rows_inserted += rows;
        for (const std::size_t i : group)
            drop_part(i);
        return true;
    };
    if (c_.schema.cluster.empty())
        return send(with) ? outcome::stored : outcome::failed;
    // On a cluster each batch goes alone, its rows in the same order every
    // time: the Distributed table cuts it into the same block for each shard
    // on a retry as on the first try, and a shard that stored its block then
    // drops the copy by the block's hash, while the shard that refused it
    // stores it now.
    for (const std::size_t i : with)
        if (!send({i}))
            return outcome::failed;
    return outcome::stored;
}

pc_writer::outcome pc_writer::store(lane &ln, pc_job &j)
{
    std::set<std::pair<int, std::uint32_t>> keys;
    for (const pc_batch &b : j.batches)
        for (const auto &kp : b.parts)
            keys.insert(kp.first);
    for (const auto &[t, day] : keys) {
        if (past_deadline())
            return outcome::stopped;
        const outcome o = store_key(ln, j, static_cast<pc_table>(t), day);
        if (o != outcome::stored)
            return o;
    }
    return outcome::stored;
}

void pc_writer::keep(pc_job &j)
{
    // Batches of the spool go back to it whole, though some of their tables
    // may be stored by now: they are asked about before the next insert.
    if (!j.tickets.empty())
        c_.spool->release(j.tickets, true,
                          j.hold_back ? std::chrono::duration_cast<std::chrono::milliseconds>(PC_LOOKUP_HOLD_BACK)
                                      : std::chrono::milliseconds(0));
    // Those from memory are added to it, the tables stored already left out.
    std::vector<pc_batch> still;
    std::vector<bool> still_sent;
    for (std::size_t i = j.tickets.size(); i < j.batches.size(); i++) {
        if (j.batches[i].rows == 0)
            continue;
        if (!c_.spool->append(j.batches[i], j.maybe_sent[i])) {
            still.push_back(std::move(j.batches[i]));
            still_sent.push_back(j.maybe_sent[i]);
        }
    }
    j.batches = std::move(still);
    j.maybe_sent = std::move(still_sent);
    j.tickets.clear();
    if (j.batches.empty())
        q_.wake();
}

void pc_writer::retain(lane &ln)
{
    const std::uint32_t today = pc_day(wall_now());
    if (c_.retain_days >= today)
        return;
    const std::uint32_t cutoff = today - c_.retain_days;
    for (const std::string &table : pc_data_tables(c_.schema)) {
        const pc_ch_result r = ln.ch.query(pc_partitions_sql(c_.schema, table));
        if (!r.ok)
            return;
        std::istringstream in(r.body);
        std::string line;
        while (std::getline(in, line)) {
            // A partition is a day number; anything else is not ours to drop.
            if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto day = static_cast<std::uint32_t>(std::stoul(line));
            if (day >= cutoff)
                continue;
            const pc_ch_result d = ln.ch.query(pc_drop_partition_sql(c_.schema, table, day));
            if (d.ok)
                std::fprintf(stderr, "probecollect: dropped day %u (%u days kept) from %s\n", day, c_.retain_days,
                             table.c_str());
            else
                std::fprintf(stderr, "probecollect: cannot drop day %u from %s: %s\n", day, table.c_str(),
                             d.error.c_str());
        }
    }
}

void pc_writer::run(lane &ln)
{
    std::vector<pc_item> items;
    items.reserve(batch_rows_ / PC_ITEM_CHARGE + 1);  // as many as a take gives
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (ln.index == 0 && c_.retain_days > 0 && schema_ok_ && now >= next_retain_) {
            retain(ln);
            next_retain_ = now + PC_RETAIN_EVERY;
        }
        pc_job j;
        if (!next_job(ln, j, items))
            break;
        if (j.batches.empty())
            continue;
        for (;;) {
            const outcome o = store(ln, j);
            if (o == outcome::stored) {
                if (!j.tickets.empty())
                    c_.spool->done(j.tickets);
                break;
            }
            if (c_.spool != nullptr) {
                keep(j);
                if (j.batches.empty())
                    break;
            }
            // Without a spool (or with one that is full) the batch waits here.
            std::chrono::steady_clock::time_point next;
            {
                std::lock_guard<std::mutex> l(err_m_);
                next = next_try_;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (o == outcome::stopped || !pause(std::max(wait, std::chrono::milliseconds(0)))) {
                for (const pc_batch &b : j.batches)
                    lost_ += b.rows;
                if (!j.tickets.empty())
                    c_.spool->release(j.tickets, true);
                break;
            }
        }
        q_.done(j.queue_rows, j.queue_items);
    }
}
