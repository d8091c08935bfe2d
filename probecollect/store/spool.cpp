// The disk spool: batches the engine could not take yet, in append-only files of checksummed blocks, oldest first.
#include "store/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "metrics.h"

namespace {

constexpr auto READ_AGAIN = std::chrono::seconds(1);  // a block that could not be read waits this long
constexpr std::size_t RESYNC_CHUNK = 1 << 20;          // read at a time while looking past damage
// These two bound the size at which a file is closed and the next begun. A thirty-second of the
// spool's limit is used between them: 1 GiB gives files of 32 MiB, 1 MiB is raised to 64 KiB, 10
// GiB is lowered to 64 MiB.
constexpr std::uint64_t SEG_MIN = 64 << 10;
constexpr std::uint64_t SEG_MAX = 64 << 20;

// Lowest byte first whatever the machine's own order, so 0x01020304 is stored as 04 03 02 01;
// get32 reads it back the same way.
void put32(std::string &o, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        o.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string &o, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        o.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t *p)
{
    // Each byte is widened before it is shifted: as a plain int, a top byte of 0x80 or more would
    // not fit after a shift by 24.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t get64(const std::uint8_t *p)
{
    return std::uint64_t{get32(p)} | std::uint64_t{get32(p + 4)} << 32;
}

std::uint32_t crc(const void *p, std::size_t n)
{
    // zlib's length is an unsigned int; payloads stay far below that.
    return static_cast<std::uint32_t>(crc32(0, static_cast<const Bytef *>(p), static_cast<uInt>(n)));
}

// The header's fields in memory, not in their order on disk. On disk they lie at: magic 0, length
// 4, rows 8, layout 12, id 16, payload checksum 24, and the checksum of those 28 bytes at 28.
struct header {
    std::uint32_t length;
    std::uint32_t rows;
    std::uint64_t id;
    std::uint32_t payload_crc;
    std::uint32_t layout;
};

// A header whose own checksum holds, or false.
bool parse_header(const std::uint8_t *p, header *h)
{
    // The caller must have a whole header's bytes at p. The header's own checksum is what lets
    // scan_segment tell a real header from payload bytes that happen to look like one.
    if (get32(p) != PC_SPOOL_MAGIC || get32(p + 28) != crc(p, 28))
        return false;
    h->length = get32(p + 4);
    h->rows = get32(p + 8);
    h->id = get64(p + 16);
    h->payload_crc = get32(p + 24);
    h->layout = get32(p + 12);
    // A length over the limit is refused before anyone allocates for it, and so is a layout newer
    // than this code knows how to decode.
    return h->length <= PC_SPOOL_MAX_PAYLOAD && h->layout <= PC_SPOOL_LAYOUT;
}

// False at the end of the file (errno 0) or on an error (errno set).
bool pread_all(int fd, void *buf, std::size_t n, std::uint64_t off)
{
    // One pread may return fewer bytes than asked, so the loop goes on from where it stopped. It
    // names its own offset and does not move the descriptor's.
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        // The end of the file sets no errno of its own, so it is cleared here: read_block takes 0
        // as a cut block and anything else as an error that may pass.
        if (r == 0)
            errno = 0;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

// "0000000000000003.spool" to 3; false for any other name.
bool parse_seg_name(const char *name, std::uint64_t *seq)
{
    // 16 hex digits and the 6 characters of the suffix make 22. This passes over "lock", "ack" and
    // "ack.new", which live in the same directory.
    if (std::strlen(name) != 22 || std::strcmp(name + 16, ".spool") != 0)
        return false;
    std::uint64_t v = 0;
    for (int i = 0; i < 16; i++) {
        const char c = name[i];
        int d = 0;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    *seq = v;
    return true;
}

// Flushes the directory itself: fdatasync on a new file need not make its name last through a
// power loss.
void sync_dir(const std::string &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Takes decimal digits and at most one suffix, in steps of 1024: "64M" gives 67108864. k may be of
// either case, M, G and T only upper; *out is written only on success.
bool pc_parse_size(const char *s, std::uint64_t *out)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    std::uint64_t v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Checked before multiplying, so that v * 10 + 9 still fits in 64 bits.
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    int shift = 0;
    if (*p == 'k' || *p == 'K')
        shift = 10;
    else if (*p == 'M')
        shift = 20;
    else if (*p == 'G')
        shift = 30;
    else if (*p == 'T')
        shift = 40;
    if (shift != 0)
        p++;
    // Any character left over refuses the text, so "12x" and "64MB" both fail. The second test
    // keeps the shift from losing high bits: 16777215T passes, while 16777216T would be 2^64 and
    // is refused.
    if (*p != '\0' || v > (UINT64_MAX >> shift))
        return false;
    *out = v << shift;
    return true;
}

namespace {

// A block as the pieces it is written from: its header, the count of parts
// and each part's head are made here, the parts' rows are written from
// where they lie rather than copied into one string first.
struct block_pieces {
    // iov points into this string and into the batch's own data, so neither may change or go away
    // until the pieces are written.
    std::string heads;       // header, count of parts, then the head of each part
    std::vector<iovec> iov;  // in the block's order
    std::size_t length = 0;  // header and payload
};

// Lays out a block as header, count of parts, then for each part a head of 24 bytes and its rows.
// Two parts of 1000 and 500 bytes make five pieces and a payload of 4 + 24 + 1000 + 24 + 500 =
// 1552 bytes.
void encode_pieces(const pc_batch &b, block_pieces *out)
{
    std::uint32_t nparts = 0;
    // Parts without rows are left out here and in both loops below by the same test. The count
    // must agree with the heads that follow, and pc_spool_decode refuses a part of no rows.
    for (const auto &kp : b.parts)
        nparts += kp.second.rows > 0 ? 1 : 0;
    std::string &h = out->heads;
    h.clear();
    // Reserved whole before the pieces point into it.
    h.reserve(PC_SPOOL_HEADER + 4 + 24 * std::size_t{nparts});
    // Only holds the header's place: the length, the row count and the checksum that go in it are
    // known after the parts have been walked.
    h.resize(PC_SPOOL_HEADER);
    put32(h, nparts);
    std::uint64_t rows = 0;
    for (const auto &[k, p] : b.parts) {
        if (p.rows == 0)
            continue;
        put32(h, static_cast<std::uint32_t>(p.table));
        put32(h, p.day);
        put32(h, p.tmin);
        put32(h, p.tmax);
        put32(h, static_cast<std::uint32_t>(p.rows));
        put32(h, static_cast<std::uint32_t>(p.data.size()));
        rows += p.rows;
    }
    out->iov.clear();
    auto add = [&](const char *p, std::size_t n) {
        if (n > 0)
            out->iov.push_back(iovec{const_cast<char *>(p), n});
    };
    // The payload's checksum runs over the pieces in order, as over one string.
    uLong pcrc = crc32(0, Z_NULL, 0);
    std::size_t pay = 0;
    // Walks the heads in step with the parts: it moves on by 24 for each part that has rows, and
    // so finds the head written for that part in the first loop.
    std::size_t at = PC_SPOOL_HEADER + 4;
    pcrc = crc32(pcrc, reinterpret_cast<const Bytef *>(h.data() + PC_SPOOL_HEADER), 4);
    pay += 4;
    add(h.data(), at);
    for (const auto &kp : b.parts) {
        const pc_part &p = kp.second;
        if (p.rows == 0)
            continue;
        pcrc = crc32(pcrc, reinterpret_cast<const Bytef *>(h.data() + at), 24);
        pcrc = crc32(pcrc, reinterpret_cast<const Bytef *>(p.data.data()), static_cast<uInt>(p.data.size()));
        add(h.data() + at, 24);
        add(p.data.data(), p.data.size());
        at += 24;
        pay += 24 + p.data.size();
    }
    std::string hd;
    put32(hd, PC_SPOOL_MAGIC);
    put32(hd, static_cast<std::uint32_t>(pay));
    put32(hd, static_cast<std::uint32_t>(rows));
    put32(hd, PC_SPOOL_LAYOUT);
    put64(hd, b.id);
    put32(hd, static_cast<std::uint32_t>(pcrc));
    // Covers the 28 bytes put so far, the payload's checksum among them, so it has to come last.
    put32(hd, crc(hd.data(), hd.size()));
    // Written over the place held at the front of heads. The first piece already points there, so
    // the bytes must be filled in where they are, without the string moving.
    std::memcpy(h.data(), hd.data(), PC_SPOOL_HEADER);
    out->length = PC_SPOOL_HEADER + pay;
}

// Writes the pieces whole, from *done bytes on; false with errno set (0
// when the file takes no more), *done saying how far it got.
bool write_pieces(int fd, const block_pieces &bp, std::size_t *done)
{
    // skip counts the bytes already written from piece i on. With pieces of 36, 24 and 1000 bytes
    // and a first write of 50, piece 0 is passed, skip falls to 14, and the next write starts 14
    // bytes into piece 1.
    std::size_t skip = *done;
    std::size_t i = 0;
    std::vector<iovec> v;
    while (*done < bp.length) {
        v.clear();
        for (; i < bp.iov.size() && skip >= bp.iov[i].iov_len; i++)
            skip -= bp.iov[i].iov_len;
        // writev refuses more than IOV_MAX pieces in one call; a block with more takes several
        // rounds.
        for (std::size_t j = i; j < bp.iov.size() && v.size() < IOV_MAX; j++)
            v.push_back(bp.iov[j]);
        // There is a first piece here, because *done is still below the sum of all pieces. Only
        // the copy in v is shortened, so i and skip go on counting against the whole pieces.
        v[0].iov_base = static_cast<char *>(v[0].iov_base) + skip;
        v[0].iov_len -= skip;
        const ssize_t w = ::writev(fd, v.data(), static_cast<int>(v.size()));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = 0;
            return false;
        }
        *done += static_cast<std::size_t>(w);
        skip += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

// The same bytes that append writes, joined into one string.
std::string pc_spool_encode(const pc_batch &b)
{
    block_pieces bp;
    encode_pieces(b, &bp);
    std::string out;
    out.reserve(bp.length);
    for (const iovec &v : bp.iov)
        out.append(static_cast<const char *>(v.iov_base), v.iov_len);
    return out;
}

namespace {

// Skips a RowBinary String at p[*off], within n.
bool skip_string(const std::uint8_t *p, std::size_t n, std::size_t *off)
{
    // The length is written 7 bits a byte, lowest first, with the high bit set on all but the last
    // byte: AC 02 is 0x2c + (2 << 7) = 300.
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
        // Ends at the end of the data or after ten bytes, beyond which the shift would pass the 64
        // bits of len.
        if (*off >= n || shift > 63)
            return false;
        const std::uint8_t b = p[(*off)++];
        len |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0)
            break;
    }
    // Compared with what is left rather than added to *off, since a damaged length could make that
    // sum wrap round.
    if (len > n - *off)
        return false;
    *off += static_cast<std::size_t>(len);
    return true;
}

// Records rows of layout 0 (batch, probe, seq, time, rank, type, key, bytes)
// with a span of 1 appended to each; false when the rows do not hold together.
bool add_spans(const std::string &in, std::size_t rows, std::string *out)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(in.data());
    // The least row is 8 for the batch, 1 for an empty probe, 11 for seq, time, rank and type, 1
    // for an empty key and 4 for bytes: 25.
    const std::size_t n = in.size();
    // A row takes 25 bytes at least: no reserving for a count the data cannot hold.
    if (rows > n / 25)
        return false;
    out->clear();
    out->reserve(n + 2 * rows);
    std::size_t off = 0;
    for (std::size_t r = 0; r < rows; r++) {
        const std::size_t start = off;
        if (n - off < 8)
            return false;
        off += 8;
        if (!skip_string(p, n, &off) || n - off < 4 + 4 + 1 + 2)
            return false;
        off += 4 + 4 + 1 + 2;
        if (!skip_string(p, n, &off) || n - off < 4)
            return false;
        off += 4;
        // The row is copied unchanged and the span follows as two bytes, lowest first, so a row of
        // 25 bytes becomes one of 27.
        out->append(in, start, off - start);
        out->push_back('\x01');
        out->push_back('\0');
    }
    // Bytes left after the last counted row mean that the count and the data disagree.
    return off == n;
}

} // namespace

bool pc_spool_decode(const std::uint8_t *p, std::size_t n, std::uint64_t id, pc_batch *out, std::uint32_t layout)
{
    *out = pc_batch{};
    // From here on *out is filled as the parts are read, so after false it may hold some of them
    // and must not be used.
    out->id = id;
    if (n < 4)
        return false;
    const std::uint32_t nparts = get32(p);
    std::size_t off = 4;
    // Bounds the loop before any part is looked at: five tables times 4096 is 20480 parts.
    if (nparts > PC_NTABLES * 4096u)
        return false;
    for (std::uint32_t i = 0; i < nparts; i++) {
        // off never passes n, so these subtractions cannot wrap; a part is checked against the
        // bytes left before off moves over it.
        if (n - off < 24)
            return false;
        const std::uint32_t table = get32(p + off);
        pc_part part;
        part.day = get32(p + off + 4);
        part.tmin = get32(p + off + 8);
        part.tmax = get32(p + off + 12);
        part.rows = get32(p + off + 16);
        const std::uint32_t len = get32(p + off + 20);
        off += 24;
        if (table >= PC_NTABLES || len > n - off || part.rows == 0)
            return false;
        part.table = static_cast<pc_table>(table);
        part.data.assign(reinterpret_cast<const char *>(p + off), len);
        off += len;
        // Blocks spooled under layout 0 have records without the span column. It is added here, so
        // that what leaves the spool has the columns of today's inserts.
        if (layout == 0 && part.table == PC_RECORDS) {
            std::string with_spans;
            if (!add_spans(part.data, part.rows, &with_spans))
                return false;
            part.data = std::move(with_spans);
        }
        out->rows += part.rows;
        out->parts[{part.table, part.day}] = std::move(part);
    }
    // Parts are keyed by table and day, so a second part with the same key would replace the
    // first. The map then holds fewer than nparts and the block is refused rather than losing rows
    // unseen.
    return off == n && out->parts.size() == nparts;
}

// Touches nothing on disk; open must succeed before the spool is used.
pc_spool::pc_spool(std::string dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes), seg_max_(std::clamp(max_bytes / 32, SEG_MIN, SEG_MAX))
{
}

// The last sync also writes the ack record, so that a normal stop leaves little to read again.
// Closing the lock's descriptor gives up the directory, so it comes after all writing.
pc_spool::~pc_spool()
{
    if (tail_fd_ >= 0) {
        sync();
        ::close(tail_fd_);
    }
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

std::string pc_spool::seg_path(std::uint64_t seq) const
{
    char name[32];
    // Sixteen digits with leading zeros, the only form parse_seg_name accepts when the spool is
    // opened again.
    std::snprintf(name, sizeof name, "%016llx.spool", static_cast<unsigned long long>(seq));
    return dir_ + "/" + name;
}

// Counts every failure but prints only the first of a run of the same kind, until fixed ends the
// run. The caller holds m_.
void pc_spool::failed(fail_kind k, const std::string &msg)
{
    counts_.errors++;
    if (k == FAIL_WRITE)
        counts_.full = true;
    if (failing_[k])
        return;
    failing_[k] = true;
    std::fprintf(stderr, "probecollect: %s\n", msg.c_str());
}

// Ends a run of failures of one kind. It is called after every success, so it returns at once when
// nothing was failing; reads that work again are not announced.
void pc_spool::fixed(fail_kind k)
{
    if (!failing_[k])
        return;
    failing_[k] = false;
    if (k == FAIL_WRITE)
        std::fprintf(stderr, "probecollect: the spool %s can be written again\n", dir_.c_str());
    else if (k == FAIL_FLUSH)
        std::fprintf(stderr, "probecollect: the spool %s is flushed to its disk again\n", dir_.c_str());
}

bool pc_spool::tail_changed()
{
    // Needs an open tail and an entry for it in segs_. The size is compared with the one append
    // keeps, so tail.size must follow each byte that stays in the file, even after a failed write.
    struct stat fst {};
    struct stat pst {};
    const segment &tail = segs_.back();
    // Deleted (no name left), cut or grown by another writer, or another
    // file put in its place: appends would be lost or read at wrong offsets.
    return fstat(tail_fd_, &fst) != 0 || fst.st_nlink == 0 || static_cast<std::uint64_t>(fst.st_size) != tail.size ||
           stat(seg_path(tail.seq).c_str(), &pst) != 0 || pst.st_ino != fst.st_ino || pst.st_dev != fst.st_dev;
}

void pc_spool::corrupt(std::uint64_t seg, std::uint64_t offset, const char *what)
{
    // Called with m_ held, and so is on_corrupt_: a callback that called back into the spool would
    // wait for itself.
    counts_.corrupt++;
    char detail[128];
    std::snprintf(detail, sizeof detail, "file %llx at %llu: %s", static_cast<unsigned long long>(seg),
                  static_cast<unsigned long long>(offset), what);
    std::fprintf(stderr, "probecollect: spool %s/%016llx.spool at byte %llu: %s; skipped\n", dir_.c_str(),
                 static_cast<unsigned long long>(seg), static_cast<unsigned long long>(offset), what);
    if (on_corrupt_)
        on_corrupt_(detail);
}

bool pc_spool::open(std::string *err)
{
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        *err = "cannot make the spool directory " + dir_ + ": " + ec.message();
        return false;
    }
    // The file is only something to lock. The lock belongs to the open descriptor, so lock_fd_
    // stays open as long as the spool does, and the kernel drops the lock if the process dies.
    lock_fd_ = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        *err = "cannot use the spool directory " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        *err = "the spool directory " + dir_ + " is in use by another collector";
        return false;
    }

    // How far an earlier run had stored; without a good record, from the start.
    std::uint64_t ack_seg = 0;
    std::uint64_t ack_off = 0;
    if (const int fd = ::open((dir_ + "/ack").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        // The record is 20 bytes: file number, offset in it, and a checksum of those 16. A short
        // or damaged record leaves both at 0, so everything on disk is read again.
        std::uint8_t a[20];
        if (pread_all(fd, a, sizeof a, 0) && get32(a + 16) == crc(a, 16)) {
            ack_seg = get64(a);
            ack_off = get64(a + 8);
        }
        ::close(fd);
    }

    std::vector<std::uint64_t> seqs;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) {
        *err = "cannot read the spool directory " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent *e = readdir(d)) {
        std::uint64_t seq = 0;
        if (parse_seg_name(e->d_name, &seq))
            seqs.push_back(seq);
    }
    closedir(d);
    // readdir gives names in no set order, while segs_ and blocks_ must run from oldest to newest.
    std::sort(seqs.begin(), seqs.end());

    std::lock_guard<std::mutex> l(m_);
    std::uint64_t last = 0;
    for (const std::uint64_t seq : seqs) {
        // Files removed just below count too, so the new tail's number is above every number found
        // here. With no files it is 1.
        last = seq;
        if (seq < ack_seg) {
            ::unlink(seg_path(seq).c_str());  // stored whole; its removal was cut short
            continue;
        }
        // With a record of file 5, offset 4096: files 3 and 4 are removed, 5 is read from 4096 on
        // and 6 from its start.
        scan_segment(seq, seq == ack_seg ? ack_off : 0);
    }
    // Never append to an old file: its end may be cut.
    if (!open_tail(last + 1)) {
        *err = "cannot write in the spool directory " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    // Removes files in which the scan found no block still to store, and sets the ack position to
    // match.
    trim();
    if (!blocks_.empty())
        std::fprintf(stderr, "probecollect: spool %s holds %llu rows in %zu blocks from an earlier run\n",
                     dir_.c_str(), static_cast<unsigned long long>(rows_), blocks_.size());
    return true;
}

// Lists the blocks of an old file by reading headers only; payloads are checked in read_block when
// they are taken. The caller holds m_ and calls in rising file order, since tickets are given out
// in the order blocks are found.
void pc_spool::scan_segment(std::uint64_t seq, std::uint64_t from)
{
    const int fd = ::open(seg_path(seq).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    fstat(fd, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Listed even if no block is found in it, so that trim can remove the file. bytes_ takes the
    // whole size, the part already stored included, because that is what it uses on disk.
    segs_.push_back({seq, size});
    bytes_ += size;
    // A file shorter than the record says is taken as read to its end.
    std::uint64_t off = std::min(from, size);
    std::string chunk;
    while (off < size) {
        std::uint8_t hb[PC_SPOOL_HEADER];
        header h{};
        if (size - off >= PC_SPOOL_HEADER && pread_all(fd, hb, sizeof hb, off) && parse_header(hb, &h)) {
            // The header is good but its payload runs past the end of the file, as when a crash
            // stops a write midway, so the scan of this file ends.
            if (h.length > size - off - PC_SPOOL_HEADER) {
                corrupt(seq, off, "cut block");
                break;
            }
            // maybe_sent is true for all of these: the ack record may lag behind what the engine
            // had already stored before the restart.
            blocks_.push_back({seq, off, static_cast<std::uint32_t>(PC_SPOOL_HEADER + h.length), h.rows,
                               next_ticket_++, state::queued, true});
            segs_.back().live++;
            rows_ += h.rows;
            queued_++;
            off += PC_SPOOL_HEADER + h.length;
            continue;
        }
        if (size - off < PC_SPOOL_HEADER) {
            corrupt(seq, off, "cut block");
            break;
        }
        // Damage: look for the next header whose checksum holds.
        const std::uint64_t bad = off;
        // The length in a damaged header cannot be used to step over the block, so the search goes
        // byte by byte from the one after it.
        bool found = false;
        for (std::uint64_t at = off + 1; at + PC_SPOOL_HEADER <= size && !found;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(RESYNC_CHUNK, size - at));
            chunk.resize(n);
            if (!pread_all(fd, chunk.data(), n, at))
                break;
            const auto *p = reinterpret_cast<const std::uint8_t *>(chunk.data());
            for (std::size_t i = 0; i + PC_SPOOL_HEADER <= n; i++) {
                if (p[i] == 0x50 && parse_header(p + i, &h)) {
                    off = at + i;
                    found = true;
                    break;
                }
            }
            if (n < PC_SPOOL_HEADER)
                break;
            // The next chunk starts early enough to overlap this one by a byte less than a header,
            // so that one lying across the edge is found. With the 32 bytes encode_pieces makes, a
            // chunk of 1048576 moves on by 1048545.
            at += n - PC_SPOOL_HEADER + 1;
        }
        // Counted once for the whole stretch skipped, which may have held several blocks.
        corrupt(seq, bad, found ? "damaged block" : "damaged to the end");
        if (!found)
            break;
    }
    ::close(fd);
}

bool pc_spool::open_tail(std::uint64_t seq)
{
    // The new file is opened before the old one is let go, so on failure the old tail stays in use
    // and errno still tells the caller why. seq must be above every number in segs_.
    const int fd = ::open(seg_path(seq).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (tail_fd_ >= 0) {
        // sync reaches only the current tail, so the old file has to be flushed now, before its
        // descriptor is closed.
        if (fdatasync(tail_fd_) != 0)
            failed(FAIL_FLUSH, "cannot flush the spool " + dir_ + " to its disk: " + std::strerror(errno) +
                                   "; a power loss may take more than the last second");
        ::close(tail_fd_);
    }
    tail_fd_ = fd;
    segs_.push_back({seq, 0});
    // The old file has just had its flush and the new one is empty, so sync has nothing to do
    // until the next append.
    dirty_ = false;
    sync_dir(dir_);
    return true;
}

bool pc_spool::room_for(std::uint64_t len)
{
    bool room = bytes_ + len <= max_bytes_;
    double used_frac = 0;
    struct statvfs vfs {};
    // If the file system cannot be asked, only the spool's own limit decides.
    if (room && statvfs(dir_.c_str(), &vfs) == 0 && vfs.f_blocks > 0) {
        const double total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
        const double used = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * static_cast<double>(vfs.f_frsize);
        used_frac = used / total;
        room = used + static_cast<double>(len) <= PC_SPOOL_FS_MAX * total;
    }
    // no_room_ remembers the last answer, so a message is printed when it changes and not for each
    // batch refused.
    if (!room && !no_room_) {
        char msg[512];
        if (bytes_ + len > max_bytes_)
            std::snprintf(msg, sizeof msg,
                          "the spool %s is full (%llu bytes, -spool-size %llu): rows are dropped, oldest first, "
                          "once the memory queue is full too",
                          dir_.c_str(), static_cast<unsigned long long>(bytes_),
                          static_cast<unsigned long long>(max_bytes_));
        else
            std::snprintf(msg, sizeof msg,
                          "the spool %s is full: its file system is %.0f%% used, and the spool stops at %.0f%%; rows "
                          "are dropped, oldest first, once the memory queue is full too",
                          dir_.c_str(), used_frac * 100, PC_SPOOL_FS_MAX * 100);
        std::fprintf(stderr, "probecollect: %s\n", msg);
    } else if (room && no_room_) {
        std::fprintf(stderr, "probecollect: the spool %s has room again\n", dir_.c_str());
    }
    no_room_ = !room;
    // Room alone does not clear the mark while writes are failing; append clears it after a write
    // that worked.
    counts_.full = !room || failing_[FAIL_WRITE];
    return room;
}

bool pc_spool::append(const pc_batch &b, bool maybe_sent)
{
    // Nothing to keep, and a block without parts would only take up the disk.
    if (b.rows == 0)
        return true;
    block_pieces blk;
    // Done before the lock is taken: the checksum runs over the whole batch, and takers and other
    // calls need not wait for it.
    encode_pieces(b, &blk);
    std::lock_guard<std::mutex> l(m_);
    if (!room_for(blk.length)) {
        counts_.rows_refused += b.rows;
        return false;
    }
    // Blocks already listed in the changed file stay in blocks_; read_block finds out which of
    // them can no longer be read.
    bool changed = !segs_.empty() && tail_fd_ >= 0 && tail_changed();
    if (changed) {
        // Said for each file it happens to: it is rare, and someone did it.
        counts_.errors++;
        std::fprintf(stderr,
                     "probecollect: the spool file %s was deleted, cut or replaced by something else; a new file "
                     "is started\n",
                     seg_path(segs_.back().seq).c_str());
    }
    // An empty tail takes a block of any size, so one larger than seg_max_ gets a file of its own.
    // With seg_max_ at 64 KiB, a tail of 40 KiB and a block of 30 KiB start a new file.
    if (changed || segs_.empty() || tail_fd_ < 0 ||
        (segs_.back().size > 0 && segs_.back().size + blk.length > seg_max_)) {
        const std::uint64_t seq = segs_.empty() ? 1 : segs_.back().seq + 1;
        if (!open_tail(seq)) {
            failed(FAIL_WRITE, "cannot make a file in the spool " + dir_ + ": " + std::strerror(errno) +
                                   "; rows are dropped, oldest first, once the memory queue is full");
            counts_.rows_refused += b.rows;
            return false;
        }
    }
    // Taken only now, because open_tail may have added a new last entry.
    segment &tail = segs_.back();
    std::size_t done = 0;
    if (!write_pieces(tail_fd_, blk, &done)) {
        // An errno of 0 means the file took no more bytes without an error; it is reported as a
        // full disk.
        const int e = errno != 0 ? errno : ENOSPC;
        // A block half written would read back as damage: take it off again.
        if (ftruncate(tail_fd_, static_cast<off_t>(tail.size)) != 0)
            tail.size += done;  // left for the reader to skip
        failed(FAIL_WRITE, "cannot write to the spool " + dir_ + ": " + std::strerror(e) +
                               "; rows are dropped, oldest first, once the memory queue is full");
        counts_.rows_refused += b.rows;
        return false;
    }
    fixed(FAIL_WRITE);
    counts_.full = false;
    // The block's offset is the tail's size before it grows below: at 4096, a block of 1000 bytes
    // is listed at 4096 and the size becomes 5096.
    blocks_.push_back({tail.seq, tail.size, static_cast<std::uint32_t>(blk.length),
                       static_cast<std::uint32_t>(b.rows), next_ticket_++, state::queued, maybe_sent});
    tail.live++;
    tail.size += blk.length;
    bytes_ += blk.length;
    rows_ += b.rows;
    queued_++;
    counts_.rows_written += b.rows;
    // The rows are with the kernel but perhaps not on the disk; the next sync flushes them.
    dirty_ = true;
    return true;
}

// Runs without m_, on a copy of the block's entry. got::damage gives the block up for good, while
// got::not_now has take release it for a later try.
pc_spool::got pc_spool::read_block(const block &b, pc_batch *out, std::string *why)
{
    const int fd = ::open(seg_path(b.seg).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        *why = std::string("cannot open: ") + std::strerror(e);
        // A missing file will not come back, but other errors, such as too many open files, may
        // pass.
        return e == ENOENT || e == ENOTDIR ? got::damage : got::not_now;
    }
    std::string buf(b.length, '\0');
    const bool read = pread_all(fd, buf.data(), buf.size(), b.offset);
    // Kept before close, which may change errno.
    const int e = errno;
    ::close(fd);
    const auto *p = reinterpret_cast<const std::uint8_t *>(buf.data());
    header h{};
    if (!read) {
        *why = e == 0 ? std::string("cut block") : std::string("cannot read: ") + std::strerror(e);
        return e == 0 ? got::damage : got::not_now;
    }
    // The length must be the one the block was listed with, or the file has changed since.
    if (!parse_header(p, &h) || PC_SPOOL_HEADER + h.length != b.length) {
        *why = "damaged header";
        return got::damage;
    }
    // For a block from an earlier run, this is the first time its payload is checked.
    if (crc(p + PC_SPOOL_HEADER, h.length) != h.payload_crc) {
        *why = "bad checksum";
        return got::damage;
    }
    if (!pc_spool_decode(p + PC_SPOOL_HEADER, h.length, h.id, out, h.layout) || out->rows != h.rows) {
        *why = "bad parts";
        return got::damage;
    }
    return got::block;
}

// Picks blocks under the lock, reads them without it, then settles each one. It goes round again
// only when everything picked was damaged; those blocks are then done, so the loop comes to an
// end.
bool pc_spool::take(std::vector<pc_spooled> &out, std::size_t max_rows)
{
    for (;;) {
        std::vector<block> picked;
        {
            std::lock_guard<std::mutex> l(m_);
            const auto now = std::chrono::steady_clock::now();
            std::size_t rows = 0;
            for (block &b : blocks_) {
                if (b.st != state::queued)
                    continue;
                // A not_before of zero means the block is not held back; held_ counts the queued
                // blocks where it is set.
                const bool held = b.not_before.time_since_epoch().count() != 0;
                if (held && b.not_before > now)
                    continue;
                // The first block is taken whatever its size, or one larger than max_rows would
                // never leave. With max_rows 1000 and blocks of 600, 300 and 200 rows, the first
                // two go. Stopping here, rather than trying smaller blocks further on, keeps the
                // oldest first.
                if (!picked.empty() && rows + b.rows > max_rows)
                    break;
                if (held) {
                    b.not_before = {};
                    held_--;
                }
                // Marked under the lock, so that another call cannot pick the same block while
                // this one reads it.
                b.st = state::taken;
                queued_--;
                picked.push_back(b);
                rows += b.rows;
            }
        }
        if (picked.empty())
            return !out.empty();
        // Read without the lock: a file is removed only once all its blocks are done.
        std::vector<std::uint64_t> bad;
        std::vector<std::uint64_t> later;
        for (const block &b : picked) {
            pc_spooled s{b.ticket, b.maybe_sent, {}};
            std::string why;
            const got g = read_block(b, &s.batch, &why);
            // Locked for each block and only after its read, so appends can go on between slow
            // reads.
            std::lock_guard<std::mutex> l(m_);
            if (g == got::block) {
                fixed(FAIL_READ);
                out.push_back(std::move(s));
            } else if (g == got::not_now) {
                // The block may be good: read again a little later.
                later.push_back(b.ticket);
                failed(FAIL_READ, "cannot read the spool " + dir_ + ": " + why + "; its blocks are read again later");
            } else {
                bad.push_back(b.ticket);
                corrupt(b.seg, b.offset, why.c_str());
            }
        }
        // done and release lock m_ themselves, so they are called with it free. A damaged block is
        // marked done like a stored one, or its file could never be removed.
        if (!bad.empty())
            done(bad);
        if (!later.empty()) {
            release(later, false, std::chrono::duration_cast<std::chrono::milliseconds>(READ_AGAIN));
            // Returns rather than going round again, so that the caller decides how to wait while
            // the disk cannot be read.
            if (out.empty())
                return false;
        }
        if (!out.empty())
            return true;
    }
}

pc_spool::block *pc_spool::find(std::uint64_t ticket)
{
    // Tickets are handed out in the order blocks are added, and blocks_ keeps that order.
    const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), ticket,
                                     [](const block &b, std::uint64_t t) { return b.ticket < t; });
    // Null for a ticket whose block trim has already dropped, which done and release both pass
    // over.
    return it != blocks_.end() && it->ticket == ticket ? &*it : nullptr;
}

pc_spool::segment *pc_spool::seg_of(std::uint64_t seq)
{
    for (segment &g : segs_)
        if (g.seq == seq)
            return &g;
    return nullptr;
}

void pc_spool::done(const std::vector<std::uint64_t> &tickets)
{
    std::lock_guard<std::mutex> l(m_);
    for (const std::uint64_t t : tickets) {
        block *b = find(t);
        // A ticket given twice is counted once, or rows_ and the file's live count would fall too
        // far.
        if (b == nullptr || b->st == state::done)
            continue;
        rows_ -= b->rows;
        b->st = state::done;
        if (segment *g = seg_of(b->seg); g != nullptr && g->live > 0)
            g->live--;
    }
    trim();
}

void pc_spool::release(const std::vector<std::uint64_t> &tickets, bool maybe_sent, std::chrono::milliseconds hold_back)
{
    std::lock_guard<std::mutex> l(m_);
    const auto until = std::chrono::steady_clock::now() + hold_back;
    for (const std::uint64_t t : tickets) {
        block *b = find(t);
        // Only a block now taken can go back. It never left its place in blocks_, so it is again
        // ahead of everything newer.
        if (b == nullptr || b->st != state::taken)
            continue;
        b->st = state::queued;
        queued_++;
        // Once set, the mark stays: a later release with false cannot undo that an earlier try may
        // have reached the engine.
        b->maybe_sent = b->maybe_sent || maybe_sent;
        if (hold_back.count() > 0) {
            b->not_before = until;
            held_++;
        }
    }
}

void pc_spool::trim()
{
    // Only the front can be popped here: a done block behind an unfinished one waits, unless its
    // whole file goes below. The caller holds m_.
    while (!blocks_.empty() && blocks_.front().st == state::done)
        blocks_.pop_front();
    // A file behind one still being worked on goes as soon as all its blocks
    // are stored: a backlog stuck at its front must not hold the disk behind it.
    const std::uint64_t tail_now = segs_.empty() ? 0 : segs_.back().seq;
    for (auto g = segs_.begin(); g != segs_.end();) {
        // Files up to the one at the front are left to the loop further down. With an unfinished
        // block in file 3, file 4 all done and file 5 the tail, file 4 is removed here while 3
        // stays.
        if (g->live > 0 || g->seq == tail_now || blocks_.empty() || g->seq <= blocks_.front().seg) {
            ++g;
            continue;
        }
        const std::uint64_t seq = g->seq;
        ::unlink(seg_path(seq).c_str());
        bytes_ -= g->size;
        g = segs_.erase(g);
        // The entries of a removed file go with it, so that blocks_ names no file that is gone.
        // Their order, which find relies on, is kept.
        blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), [seq](const block &b) { return b.seg == seq; }),
                      blocks_.end());
    }
    // All stored: the next block starts a new file, so the old one can go.
    if (blocks_.empty() && !segs_.empty() && segs_.back().size > 0 && tail_fd_ >= 0)
        open_tail(segs_.back().seq + 1);
    // Read again, since open_tail may just have added a new tail.
    const std::uint64_t tail_seq = segs_.empty() ? 0 : segs_.back().seq;
    const std::uint64_t keep = blocks_.empty() ? tail_seq : blocks_.front().seg;
    while (segs_.size() > 1 && segs_.front().seq < keep) {
        ::unlink(seg_path(segs_.front().seq).c_str());
        bytes_ -= segs_.front().size;
        segs_.pop_front();
    }
    // The record names the first block not done. With blocks at 0, 1000 and 2000 in a file and the
    // first and third done, it stays at 1000; after a restart the third is read again, marked
    // maybe_sent.
    const std::uint64_t seg = blocks_.empty() ? tail_seq : blocks_.front().seg;
    const std::uint64_t off = blocks_.empty() ? (segs_.empty() ? 0 : segs_.back().size) : blocks_.front().offset;
    if (seg != ack_seg_ || off != ack_off_) {
        ack_seg_ = seg;
        ack_off_ = off;
        // Only marked here: done may be called often, and the next sync writes the latest position
        // once.
        ack_dirty_ = true;
    }
}

void pc_spool::write_ack()
{
    std::string a;
    put64(a, ack_seg_);
    put64(a, ack_off_);
    put32(a, crc(a.data(), a.size()));
    // Written beside the old record and renamed over it, so that a crash of the process midway
    // leaves a whole record, old or new. On failure ack_dirty_ stays set and the next sync tries
    // again.
    const std::string tmp = dir_ + "/ack.new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool ok = ::write(fd, a.data(), a.size()) == static_cast<ssize_t>(a.size());
    ::close(fd);
    // Not synced: an old record after a power loss only means blocks that
    // were stored are read again, and the writer asks before inserting them.
    if (ok && std::rename(tmp.c_str(), (dir_ + "/ack").c_str()) == 0)
        ack_dirty_ = false;
}

void pc_spool::sync()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> l(m_);
        if (ack_dirty_)
            write_ack();
        if (dirty_ && tail_fd_ >= 0) {
            // A second descriptor lets the slow flush run without the lock: appends go on, and
            // open_tail may close the tail meanwhile without harm to this one.
            fd = dup(tail_fd_);
            // Cleared before the flush, so that an append made during it sets the mark again and
            // gets a flush of its own.
            dirty_ = false;
        }
    }
    if (fd >= 0) {
        const bool ok = fdatasync(fd) == 0;
        const int e = errno;
        ::close(fd);
        std::lock_guard<std::mutex> l(m_);
        if (ok)
            fixed(FAIL_FLUSH);
        else
            failed(FAIL_FLUSH, "cannot flush the spool " + dir_ + " to its disk: " + std::strerror(e) +
                                   "; a power loss may take more than the last second");
    }
}

pc_spool_stats pc_spool::stats()
{
    std::lock_guard<std::mutex> l(m_);
    pc_spool_stats s = counts_;
    s.bytes = bytes_;
    s.rows = rows_;
    // Counts taken blocks, and done ones that trim could not drop yet, so it can be above zero
    // while rows is 0.
    s.blocks = blocks_.size();
    return s;
}

// Whether take would find nothing now. Blocks already taken do not count, nor do those held back
// whose time has not come.
bool pc_spool::empty()
{
    std::lock_guard<std::mutex> l(m_);
    // Held blocks are among the queued ones, so with 3 queued and 2 held one is free to take. The
    // walk below is needed only when all queued blocks are held.
    if (queued_ > held_)
        return false;
    if (queued_ == 0)
        return true;
    const auto now = std::chrono::steady_clock::now();
    for (const block &b : blocks_)
        if (b.st == state::queued && b.not_before <= now)
            return false;
    return true;
}

// Works from a copy made by stats, so no lock is held while the text is built.
void pc_spool_metrics_text(const pc_spool_stats &s, std::string &out)
{
    pc_metric_head(out, "probecollect_spool_bytes", "gauge", "Bytes of the spool's files on disk.");
    pc_metric_line(out, "probecollect_spool_bytes", "", s.bytes);
    pc_metric_head(out, "probecollect_spool_rows", "gauge", "Rows in the spool, not yet stored.");
    pc_metric_line(out, "probecollect_spool_rows", "", s.rows);
    // Counts this run's appends only, while the rows gauge also includes blocks found by open, so
    // the two do not subtract to the rows stored.
    pc_metric_head(out, "probecollect_spool_rows_written_total", "counter", "Rows put in the spool.");
    pc_metric_line(out, "probecollect_spool_rows_written_total", "", s.rows_written);
    // Counted for each try: rows that pc_spill puts back in the queue and offers again are added
    // again.
    pc_metric_head(out, "probecollect_spool_rows_refused_total", "counter",
         "Rows the spool could not take, for want of room or because writing failed.");
    pc_metric_line(out, "probecollect_spool_rows_refused_total", "", s.rows_refused);
    pc_metric_head(out, "probecollect_spool_corrupt_total", "counter", "Damaged spool blocks skipped.");
    pc_metric_line(out, "probecollect_spool_corrupt_total", "", s.corrupt);
    pc_metric_head(out, "probecollect_spool_errors_total", "counter",
         "Writes, flushes and reads of the spool's files that failed.");
    pc_metric_line(out, "probecollect_spool_errors_total", "", s.errors);
    pc_metric_head(out, "probecollect_spool_full", "gauge", "1 while the spool has no room or cannot be written.");
    pc_metric_line(out, "probecollect_spool_full", "", s.full ? 1 : 0);
}
