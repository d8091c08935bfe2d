// The disk spool: batches the engine could not take yet, in append-only files of checksummed blocks, oldest first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/rows.h"

constexpr std::uint64_t PC_SPOOL_DEFAULT_SIZE = 10ull << 30;  // bytes
constexpr std::uint64_t PC_SPOOL_MIN_SIZE = 1ull << 20;
constexpr double PC_SPOOL_FS_MAX = 0.95;  // of the file system, whatever -spool-size says

// Block layout, little-endian. A header of 32 bytes:
//   0 magic, 4 payload length, 8 rows, 12 layout of the rows, 16 batch id,
//   24 CRC-32 of the payload, 28 CRC-32 of bytes 0-27
// and the payload: the number of parts, then for each part
//   table (u8, 3 bytes of 0), day, tmin, tmax, rows, data length (u32 each), RowBinary data.
constexpr std::uint32_t PC_SPOOL_MAGIC = 0x4b4c4250;  // "PBLK"
constexpr std::size_t PC_SPOOL_HEADER = 32;
// Layout 0: records rows without their span, as collectors before it wrote
// them (read back with a span of 1 s, as the engine fills the column for
// rows stored before it); layout 1: records rows end in a UInt16 span.
constexpr std::uint32_t PC_SPOOL_LAYOUT = 1;
constexpr std::uint32_t PC_SPOOL_MAX_PAYLOAD = 256u << 20;

// A batch read back, with what the writer must know about it.
struct pc_spooled {
    std::uint64_t ticket;  // hands it back to done() or release()
    bool maybe_sent;       // may already be in the engine: ask before inserting
    pc_batch batch;
};

// What the spool holds, for /metrics.
struct pc_spool_stats {
    std::uint64_t bytes = 0;        // of its files on disk
    std::uint64_t rows = 0;         // in blocks not yet stored
    std::uint64_t blocks = 0;
    std::uint64_t corrupt = 0;      // damaged blocks skipped, all told
    std::uint64_t rows_written = 0; // rows put in the spool, all told
    std::uint64_t rows_refused = 0; // rows that did not fit or could not be written
    std::uint64_t errors = 0;       // writes, flushes and reads of its files that failed
    bool full = false;              // the last append found no room, or could not write
};

// Appends the spool's figures in the Prometheus text form.
void pc_spool_metrics_text(const pc_spool_stats &s, std::string &out);

class pc_spool {
public:
    // dir is made when missing; max_bytes bounds the files together.
    pc_spool(std::string dir, std::uint64_t max_bytes);
    ~pc_spool();
    pc_spool(const pc_spool &) = delete;
    pc_spool &operator=(const pc_spool &) = delete;

    // Locks the directory against a second collector and reads what an
    // earlier run left: every block found is one that may have reached the
    // engine already. False with err when the directory cannot be used.
    bool open(std::string *err);

    // Appends b as one block, after everything already there. False when it
    // does not fit or cannot be written (said on standard error, not every time).
    bool append(const pc_batch &b, bool maybe_sent);

    // Reads the oldest blocks no writer has, up to max_rows rows (at least
    // one block), checking each; damaged ones are skipped and counted.
    // False when there are none.
    bool take(std::vector<pc_spooled> &out, std::size_t max_rows);
    // Those batches are stored: their blocks can go.
    void done(const std::vector<std::uint64_t> &tickets);
    // Those batches were not stored: they go back where they were, to be
    // taken again; maybe_sent marks them as possibly in the engine. Held
    // back for a while, they let the blocks behind them go first.
    void release(const std::vector<std::uint64_t> &tickets, bool maybe_sent,
                 std::chrono::milliseconds hold_back = std::chrono::milliseconds(0));

    // Writes what was appended through to the disk (fdatasync) and records
    // how far the stored blocks reach; the spill thread calls it every second.
    void sync();

    // Called with a line about each damaged block, for the events table.
    void on_corrupt(std::function<void(const std::string &detail)> fn) { on_corrupt_ = std::move(fn); }

    pc_spool_stats stats();
    bool empty();  // no block waits for a writer now (those held back wait for their time)
    const std::string &dir() const { return dir_; }

private:
    enum class state : std::uint8_t { queued, taken, done };
    struct block {
        std::uint64_t seg;
        std::uint64_t offset;
        std::uint32_t length;  // header and payload
        std::uint32_t rows;
        std::uint64_t ticket;
        state st;
        bool maybe_sent;
        std::chrono::steady_clock::time_point not_before{};  // held back until then
    };
    struct segment {
        std::uint64_t seq;
        std::uint64_t size;
        std::uint64_t live = 0;  // its blocks not yet stored
    };

    std::string seg_path(std::uint64_t seq) const;
    void scan_segment(std::uint64_t seq, std::uint64_t from);
    enum class got : std::uint8_t { block, damage, not_now };
    // not_now: a passing failure (no descriptor left, an I/O error), the block may be good.
    got read_block(const block &b, pc_batch *out, std::string *why);
    void corrupt(std::uint64_t seg, std::uint64_t offset, const char *what);
    bool room_for(std::uint64_t len);
    bool open_tail(std::uint64_t seq);
    void trim();  // drops stored blocks from the front, and every file whose blocks are all stored
    block *find(std::uint64_t ticket);
    segment *seg_of(std::uint64_t seq);
    void write_ack();
    // A failure of writing, flushing or reading the files: counted each
    // time, said when it starts; fixed() says when writing works again.
    enum fail_kind { FAIL_WRITE, FAIL_FLUSH, FAIL_READ, FAIL_KINDS };
    void failed(fail_kind k, const std::string &msg);
    void fixed(fail_kind k);
    // The file written to was deleted, cut or replaced by something else.
    bool tail_changed();

    std::string dir_;
    std::uint64_t max_bytes_;
    std::uint64_t seg_max_;
    int lock_fd_ = -1;

    std::mutex m_;
    std::deque<block> blocks_;      // oldest first
    std::deque<segment> segs_;      // oldest first; the last is written to
    std::uint64_t next_ticket_ = 1;
    std::size_t queued_ = 0;        // blocks no writer has
    std::size_t held_ = 0;          // of those, held back for a while
    int tail_fd_ = -1;
    bool dirty_ = false;            // appended since the last fdatasync
    bool ack_dirty_ = false;
    std::uint64_t ack_seg_ = 0;     // first block not stored: its segment and offset
    std::uint64_t ack_off_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t rows_ = 0;
    pc_spool_stats counts_;
    bool failing_[FAIL_KINDS] = {};
    bool no_room_ = false;          // the last append found no room
    std::function<void(const std::string &)> on_corrupt_;
};

// Parses a size: a number of bytes with an optional k, M or G (powers of 1024).
bool pc_parse_size(const char *s, std::uint64_t *out);

// The block layout itself, for the spool and its tests: b as header and payload.
std::string pc_spool_encode(const pc_batch &b);
// Decodes a payload of the given layout into out, in today's row layout;
// false when it does not hold together.
bool pc_spool_decode(const std::uint8_t *p, std::size_t n, std::uint64_t id, pc_batch *out,
                     std::uint32_t layout = PC_SPOOL_LAYOUT);
