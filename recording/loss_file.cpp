/*
 * Writes and reads the loss file, a 16-byte header followed by 48-byte little-endian records, each
 * placing one loss at a file position. encode_loss_record and decode_loss_record are inverses for
 * every record that decode accepts. LossRecordOrder checks that file positions rise strictly and
 * that the samples lost behind them never shrink. LossFileWriter keeps encoded records in a memory
 * queue, makes the file with its header on the first write, and counts records durable only after
 * a successful flush. read_loss_file checks a named file against its sidecar and merges each
 * record into a copy of the sidecar's data, as a loss and as a segment carrying its stream index.
 */
#include "recording/loss_file.hpp"
#include "board/wire.hpp"
#include "recording/counts.hpp"
#include "recording/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace recording {

namespace {

// The queue is written out at this size, whatever the sidecar's pace: a
// stream of losses holds no more than this in memory.
constexpr size_t queue_most = 4096 * loss_record_size;

// Least significant byte first: put_u32(p, 0x01020304) stores 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = uint8_t(v >> (8 * k));
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int k = 0; k < 8; ++k)
        p[k] = uint8_t(v >> (8 * k));
}

// Starts from p[3] and shifts each earlier byte in below it, so the stored bytes 04 03 02 01 give
// back 0x01020304.
uint32_t get_u32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

uint64_t get_u64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

// Only a bare name with a non-empty stem before .losses passes: no slash or NUL, no leading dot,
// at most 255 characters. So "a.losses" passes, while ".losses", "d/x.losses" and "../x.losses" do
// not.
bool plain_losses_name(const std::string& n)
{
    constexpr std::string_view ext = ".losses";
    return n.size() > ext.size() && n.size() <= 255 && n.compare(n.size() - ext.size(), ext.size(), ext) == 0 &&
           n.find('/') == std::string::npos && n.find('\0') == std::string::npos && n[0] != '.';
}

} // namespace

// A trailing .bin is replaced only when something comes before it; a bare ".bin" becomes
// ".bin.losses".
std::string losses_name(const std::string& bin)
{
    constexpr std::string_view ext = ".bin";
    if (bin.size() > ext.size() && bin.compare(bin.size() - ext.size(), ext.size(), ext) == 0)
        return bin.substr(0, bin.size() - ext.size()) + ".losses";
    return bin + ".losses";
}

void encode_loss_record(const LossRecord& r, uint8_t out[loss_record_size])
{
    // Zeroing first leaves bytes 33 to 39 zero, which decode_loss_record requires. Without a
    // measured time, bytes 40 to 47 also stay zero, as its flag check demands.
    std::memset(out, 0, loss_record_size);
    put_u64(out, r.index);
    put_u64(out + 8, r.pos);
    put_u64(out + 16, r.lost);
    put_u32(out + 24, r.cause);
    put_u32(out + 28, r.events);
    out[32] = uint8_t((r.exact ? 1 : 0) | (r.has_measured ? 2 : 0));
    uint64_t bits = 0;
    if (r.has_measured)
        std::memcpy(&bits, &r.measured, sizeof bits);
    put_u64(out + 40, bits);
}

// Every field of r is filled before any check, so r holds decoded values even when a reason is
// returned; only the returned string says whether the record is one.
std::string decode_loss_record(const uint8_t in[loss_record_size], LossRecord& r)
{
    r.index = get_u64(in);
    r.pos = get_u64(in + 8);
    r.lost = get_u64(in + 16);
    r.cause = get_u32(in + 24);
    r.events = get_u32(in + 28);
    const uint8_t flags = in[32];
    r.exact = flags & 1;
    r.has_measured = flags & 2;
    const uint64_t bits = get_u64(in + 40);
    std::memcpy(&r.measured, &bits, sizeof bits);
    if (flags & ~3u || std::any_of(in + 33, in + 40, [](uint8_t b) { return b != 0; }))
        return "unknown flags or bytes that must be 0";
    if (!r.has_measured && bits != 0)
        return "a measured time without its flag";
    if (r.has_measured && !(std::isfinite(r.measured) && r.measured >= 0))
        return "measured time not a finite number of seconds";
    if (r.events == 0)
        return "folds no event";
    if (r.index > max_stream_count || r.lost > max_stream_count)
        return "stream index or count past " + std::to_string(max_stream_count);
    return {};
}

std::string LossRecordOrder::take(const LossRecord& r)
{
    // Once any record has been taken (or seeded), positions must rise strictly, so two records
    // never share a file position.
    if (any && r.pos <= last_pos)
        return "file index " + std::to_string(r.pos) + " not after the loss before it (" + std::to_string(last_pos) +
               ")";
    // index - pos is the number of stream samples lost before this position, and it may not
    // shrink. After index 150 at pos 100 (50 behind), index 240 at pos 200 (40 behind) is refused,
    // while index 260 there (60 behind) is taken. Testing index < pos first keeps the subtraction
    // from wrapping.
    if (r.index < r.pos || r.index - r.pos < last_behind)
        return "stream index " + std::to_string(r.index) + " behind the samples before it";
    any = true;
    last_pos = r.pos;
    // nothing follows the end's drop: the samples lost before it stay
    if (r.cause != wire::end_drop)
        last_behind = r.index - r.pos;
    return {};
}

Loss loss_of(const LossRecord& r)
{
    Loss l;
    l.sample_start = r.pos;
    l.lost = r.lost;
    l.exact = r.exact;
    // A cause code that wire::cause_name does not know gives null, so the loss is labelled
    // "unknown" instead of being refused.
    const char* c = wire::cause_name(r.cause);
    l.cause = c ? c : "unknown";
    l.events = r.events;
    if (r.has_measured)
        l.measured = r.measured;
    return l;
}

std::string loss_file_header()
{
    uint8_t h[loss_header_size];
    std::memcpy(h, loss_magic, sizeof loss_magic);
    put_u32(h + 8, loss_version);
    put_u32(h + 12, uint32_t(loss_record_size));
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

LossFileWriter::~LossFileWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool LossFileWriter::add(const LossRecord& r)
{
    // A new sum starts only when nothing is pending since the last successful flush, and it begins
    // at this record's file position. The sums saturate instead of wrapping.
    if (unsynced_.events == 0 && added_ == durable_)
        unsynced_ = {r.pos, 0, 0, true};
    unsynced_.events = sat_add(unsynced_.events, r.events);
    unsynced_.lost = sat_add(unsynced_.lost, r.lost);
    unsynced_.exact = unsynced_.exact && r.exact;
    uint8_t b[loss_record_size];
    encode_loss_record(r, b);
    queue_.append(reinterpret_cast<const char*>(b), sizeof b);
    // The record counts as added even if the write below fails, so unsynced() still covers it.
    ++added_;
    // Below queue_most nothing is written. At that size the whole queue goes out, and a failure
    // keeps the unwritten bytes queued.
    return queue_.size() < queue_most || write_queue();
}

// Made on the first write, fresh whatever sits at the name (create_fresh):
// the header goes first, so that the file is never without it.
bool LossFileWriter::write_queue()
{
    if (!made_) {
        // When the file cannot be made, made_ stays false, and the next write tries again with the
        // queue untouched.
        fd_ = create_fresh(path_);
        if (fd_ < 0)
            return false;
        made_ = true;
        // The header is put at the front of the queue, so header and records go out in one
        // write_all and a partial write resumes inside them.
        queue_.insert(0, loss_file_header());
    }
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    size_t wrote = 0;
    const bool ok = write_all(fd_, queue_.data(), queue_.size(), &wrote);
    // Only the bytes actually written are dropped, so a retry continues from the first unwritten
    // byte and writes nothing twice.
    queue_.erase(0, wrote);
    return ok;
}

bool LossFileWriter::flush(bool sync)
{
    // When nothing has been added since the last successful flush, there is no write and no sync,
    // and durable() is unchanged.
    if (added_ == durable_)
        return true;
    if (!write_queue())
        return false;
    if (sync && ::fdatasync(fd_) != 0)
        return false;
    // the first time, the name itself must survive a power cut before a
    // sidecar names it
    if (sync && durable_ == 0 && !sync_folder_of(path_))
        return false;
    // Even without sync, durable() advances here to every record written out.
    durable_ = added_;
    unsynced_ = {};
    return true;
}

bool read_loss_file(const std::string& sidecar_path, Mode mode, SidecarData& sc, std::string& err)
{
    const bool strict = mode == Mode::strict;
    // A sidecar that names no loss file adds nothing, but in strict mode it must then count no
    // records either.
    if (sc.loss_file.empty()) {
        if (strict && sc.loss_records > 0) {
            err = std::string(key::loss_records) + " without " + key::loss_file;
            return false;
        }
        return true;
    }
    const std::string& name = sc.loss_file;
    auto refuse = [&](const std::string& why) {
        err = name + ": " + why;
        return false;
    };
    if (!plain_losses_name(name)) {
        err = std::string(key::loss_file) + " must be a plain NAME.losses in the sidecar's folder";
        return false;
    }
    uint64_t want = sc.loss_records;
    if (want > max_loss_records) {
        if (strict)
            return refuse("the sidecar counts " + std::to_string(want) + " records, more than the " +
                          std::to_string(max_loss_records) + " this reader takes");
        want = max_loss_records;
    }
    const size_t slash = sidecar_path.rfind('/');
    // The name is resolved in the sidecar's folder, so "d/x.sigmf-meta" naming "x.losses" opens
    // "d/x.losses". A sidecar path without a slash leaves the name relative to the working
    // directory.
    const std::string path = slash == std::string::npos ? name : sidecar_path.substr(0, slash + 1) + name;
    struct stat sb{};
    std::string why;
    const int fd = open_regular(AT_FDCWD, path, UINT64_MAX, sb, false, &why);
    if (fd < 0)
        return refuse(why.empty() ? std::strerror(errno) : why);
    // Closes the descriptor on every return below, refusals included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Every change goes to this copy, and sc is replaced only at the end, so a strict refusal
    // leaves it as it was.
    SidecarData out = sc;
    uint8_t head[loss_header_size];
    size_t got = 0;
    // Retries short reads and EINTR. It returns true both when n bytes arrive and at end of file,
    // with got holding the count, and false only on a read error, with errno set.
    auto read_some = [&](uint8_t* p, size_t n) {
        got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd, p + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r == 0;
            got += size_t(r);
        }
        return true;
    };
    if (!read_some(head, sizeof head))
        return refuse(std::string("cannot be read: ") + std::strerror(errno));
    if (got < sizeof head || std::memcmp(head, loss_magic, sizeof loss_magic) != 0)
        return refuse("not a loss file (no WPLOSSES header)");
    if (get_u32(head + 8) != loss_version || get_u32(head + 12) != loss_record_size)
        return refuse("version " + std::to_string(get_u32(head + 8)) + " with records of " +
                      std::to_string(get_u32(head + 12)) + " bytes: only version 1, of " +
                      std::to_string(loss_record_size) + " bytes, is known");

    // Every record lies after the sidecar's own annotations and the one
    // before it, and no stream index goes back behind the samples before it.
    LossRecordOrder order;
    // Seeds the order from the sidecar itself: the first record must lie after its last loss and
    // may not fall behind the last segment, when that segment has a global index.
    order.last_pos = out.losses.empty() ? 0 : out.losses.back().sample_start;
    order.any = !out.losses.empty();
    if (!out.segments.empty() && out.segments.back().has_global_index &&
        out.segments.back().global_index >= out.segments.back().sample_start)
        order.last_behind = out.segments.back().global_index - out.segments.back().sample_start;
    std::vector<uint8_t> buf(4096 * loss_record_size);
    uint64_t k = 0;
    std::string bad;
    while (k < want && bad.empty()) {
        // Reads at most 4096 records at a time, which is the size of buf.
        const size_t n = size_t(std::min<uint64_t>(want - k, 4096));
        if (!read_some(buf.data(), n * loss_record_size))
            return refuse(std::string("cannot be read: ") + std::strerror(errno));
        // A short read means the file holds fewer records than counted. The whole records it did
        // hold are still decoded below, and then the loop stops.
        if (got < n * loss_record_size) {
            bad = "holds " + std::to_string(k + got / loss_record_size) + " whole records, the sidecar counts " +
                  std::to_string(sc.loss_records);
            if (!strict)
                buf.resize(got / loss_record_size * loss_record_size);
        }
        const size_t whole = std::min<size_t>(n, got / loss_record_size);
        for (size_t j = 0; j < whole; ++j, ++k) {
            const uint8_t* p = buf.data() + j * loss_record_size;
            LossRecord r;
            std::string w = decode_loss_record(p, r);
            if (w.empty())
                w = order.take(r);
            // The first record that fails to decode or is out of order ends the reading; the
            // records before it are already merged into out.
            if (!w.empty()) {
                bad = "record " + std::to_string(k) + ": " + w;
                break;
            }
            const bool end_drop = r.cause == wire::end_drop;
            // The totals count every good record, including those whose loss lenient mode no
            // longer keeps past max_losses_kept.
            out.lost = sat_add(out.lost, r.lost);
            out.events = sat_add(out.events, r.events);
            if (!strict && out.losses.size() >= max_losses_kept)
                continue;
            Loss l = loss_of(r);
            out.losses.push_back(std::move(l));
            // nothing follows the end's drop: no samples, no segment
            if (end_drop)
                continue;
            // in file order: a decimation change may have placed one ahead
            auto it = out.segments.end();
            // Walks back past the segments that start after this position. With segments at 0 and
            // 500, a record at 300 is inserted between them, and a record at 500 finds the segment
            // already there.
            while (it != out.segments.begin() && std::prev(it)->sample_start > r.pos)
                --it;
            // An existing segment at this position only gains the stream index. Otherwise a new
            // segment is inserted, which lenient mode skips once max_segments_kept are held.
            if (it != out.segments.begin() && std::prev(it)->sample_start == r.pos) {
                std::prev(it)->has_global_index = true;
                std::prev(it)->global_index = r.index;
            } else if (strict || out.segments.size() < max_segments_kept) {
                Segment s;
                s.sample_start = r.pos;
                s.has_global_index = true;
                s.global_index = r.index;
                out.segments.insert(it, std::move(s));
            }
        }
        if (got < n * loss_record_size)
            break;
    }
    // In lenient mode err says why reading stopped, yet the records taken before that are kept and
    // true is returned.
    if (!bad.empty()) {
        err = name + ": " + bad;
        if (strict)
            return false;
    }
    sc = std::move(out);
    return true;
}

} // namespace recording
