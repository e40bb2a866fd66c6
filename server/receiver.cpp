#include "server/receiver.hpp"
#include "recording/files.hpp"
#include "recording/loss_file.hpp"
#include "recording/names.hpp"
#include "recording/parts.hpp"
#include "server/stream_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// A framed stream opens with a start frame: its header, then the magic. Any
// other stream is stored raw, byte for byte as ever; a raw sample word never
// has bit 31 set, and other data matches these 8 bytes by chance only once in
// 2^56 streams.
bool opens_framed(const uint8_t* p)
{
    uint32_t w[2];
    std::memcpy(w, p, 8);
    return (w[0] & ~wire::len_mask) == wire::header(wire::start, 0) && wire::len_of(w[0]) >= wire::start_words &&
           wire::len_of(w[0]) <= wire::max_event_len && w[1] == wire::magic;
}

int64_t ns_now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ms_now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How often the sidecar is rewritten while the stream runs: after events at
// most every event_gap_ms (a viewer sees a loss within a second however many
// come), for data alone every data_gap_ms; and never more often than makes
// the rewrites take a tenth of the child's time, however large the sidecar.
// The first description (at the accept) and the last (complete) are always
// written.
constexpr int64_t event_gap_ms = 250;
constexpr int64_t data_gap_ms = 1000;
constexpr int64_t cost_factor = 10;

// The space held back for finishing the files when the disk fills: twice the
// description's last size (the new one is written before the old one goes)
// and room for the summary's last records, at least reserve_least.
constexpr uint64_t reserve_least = 1 << 20;
constexpr uint64_t reserve_most = 16 << 20;

// The stream file is handed to the disk in pieces of this size as it grows,
// without waiting, so that the sync before each description finds little
// left to write and never holds up the receive loop for long.
constexpr uint64_t flush_piece = 8 << 20;

bool no_space(int e) { return e == ENOSPC || e == EDQUOT; }

} // namespace

// The description is a help for readers, never a condition of the recording:
// when it cannot be written it is said once and given up for this
// connection, and no temporary file is left behind. The same holds for the
// summary.
Receiver::Receiver(int fd, std::string name, timespec t0, Files files, Split split)
    : fd_(fd), lock_fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)),
      buffer_(new uint8_t[spare + space_len]), in_(buffer_.get() + spare), accepted_ns_(ns_now()),
      split_(std::move(split))
{
    sync_ = files.sync;
    minmax_ = files.minmax;
    meta_on_ = files.sidecar;
    split_.bytes -= split_.bytes % 4; // parts of whole sample words
    part_began_ms_ = ms_now();
    if (files.sidecar || files.minmax)
        reserve(reserve_least);
    if (files.sidecar) {
        meta_ = std::make_unique<recording::Sidecar>(name_, t0);
        meta_->set_sync(sync_);
    }
    described_ = ms_now();
    describe(); // a reader finds the recording described from its first moment
    if (files.minmax) {
        summary_ = std::make_unique<recording::MinMaxWriter>(name_);
        summary_->set_sync(sync_);
        if (!summary_->open())
            drop_summary();
    }
}

Receiver::Receiver(int fd, std::string name, timespec t0, Files files)
    : Receiver(fd, std::move(name), t0, files, Split{})
{}

Receiver::~Receiver()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (reserve_fd_ >= 0)
        ::close(reserve_fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    if (first_lock_fd_ >= 0)
        ::close(first_lock_fd_);
}

// An unlinked file in the recording's folder, so that nothing is left of it
// whatever ends us, and on the same file system as the files it is for. A
// file system that cannot allocate ahead (or has no room now) leaves the
// reserve as it was: it is a help, never a condition of the recording.
void Receiver::reserve(uint64_t bytes)
{
    bytes = std::min(std::max(bytes, reserve_least), reserve_most);
    if (full_ || bytes <= reserved_)
        return;
    if (reserve_fd_ < 0) {
        const size_t slash = name_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : name_.substr(0, slash + 1);
        reserve_fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (reserve_fd_ < 0)
            return;
    }
    if (::fallocate(reserve_fd_, 0, 0, off_t(bytes)) == 0)
        reserved_ = bytes;
}

// Data before its description: a power cut must not leave a description of
// samples that never reached the disk.
void Receiver::sync_stream()
{
    if (!sync_ || fd_ < 0 || synced_ == offset_)
        return;
    if (::fdatasync(fd_) == 0)
        synced_ = offset_;
}

// What fitted is kept in whole words (the last bytes of a word are no
// sample), the reserve given back so that the summary and the description
// can be finished, and the rest of the stream left unread.
void Receiver::disk_full(const uint8_t* p, size_t wrote)
{
    full_ = true;
    const uint64_t end = offset_ + wrote, keep = end - end % 4;
    uint64_t kept = end;
    if (keep != end && ::ftruncate(fd_, off_t(keep)) == 0)
        kept = keep;
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
        reserve_fd_ = -1;
        reserved_ = 0;
    }
    if (summary_ && kept > offset_ && !summary_->append(p, size_t(kept - offset_)))
        drop_summary();
    offset_ = kept;
}

// The summary is a help for viewers, never a condition of the recording: when
// it cannot be written it is said once and given up for this connection, and
// the file keeps the records it has, which stay true of the data.
void Receiver::drop_summary()
{
    std::perror(("[-] Error writing " + summary_->name()).c_str());
    summary_.reset();
}

void Receiver::describe()
{
    if (!meta_)
        return;
    const int64_t before = ms_now();
    sync_stream();
    if (!meta_->write(offset_)) {
        std::perror(("[-] Error writing " + meta_->failed_name()).c_str());
        meta_.reset();
        return;
    }
    described_ = ms_now();
    cost_ = described_ - before;
    described_bytes_ = offset_;
    pending_ = false;
    reserve(2 * uint64_t(meta_->written_size()) + reserve_least / 4);
}

void Receiver::describe_if_due()
{
    if (!meta_)
        return;
    const int64_t since = ms_now() - described_, least = cost_factor * cost_;
    if ((pending_ && since >= std::max(event_gap_ms, least)) ||
        (offset_ != described_bytes_ && since >= std::max(data_gap_ms, least)))
        describe();
}

void Receiver::quiet() { describe_if_due(); }

// Sign-extends and appends a piece of samples. Direct system writes: what was
// received is in the file even if this process is killed a moment later. The
// summary gets the piece after the stream file has it, so it never describes
// samples that the file does not hold yet.
std::optional<int> Receiver::append(uint8_t* p, size_t n)
{
    sign_extend(p, n, offset_);
    size_t wrote = 0;
    if (!recording::write_all(fd_, p, n, &wrote)) {
        const int e = errno;
        std::perror("[-] Error writing file");
        if (!no_space(e))
            return 1;
        disk_full(p, wrote);
        return std::nullopt;
    }
    offset_ += uint64_t(n);
    if (summary_ && !summary_->append(p, n))
        drop_summary();
    if (sync_ && offset_ - flushing_ >= flush_piece) {
        ::sync_file_range(fd_, off_t(flushing_), off_t(offset_ - flushing_), SYNC_FILE_RANGE_WRITE);
        flushing_ = offset_;
    }
    return std::nullopt;
}

// The events of the piece being stored that lie at or before its byte
// `upto`, at their file positions; `done`: the piece's bytes stored so far,
// the last of which is the stream file's last byte.
void Receiver::dispatch_upto(size_t upto, size_t done)
{
    const auto& evs = frames_.events();
    for (; next_event_ < evs.size() && evs[next_event_].out_at <= upto; ++next_event_) {
        const Event& e = evs[next_event_];
        const uint64_t pos = (offset_ - (done - e.out_at)) / 4;
        pending_ = true;
        if (!meta_)
            continue;
        if (e.kind == Event::start)
            meta_->framed(e.start_ev);
        else if (e.kind == Event::loss)
            meta_->loss(pos, e.loss_ev);
        else if (e.kind == Event::dec)
            meta_->dec_change(pos, e.dec_ev);
        else if (e.kind == Event::end)
            meta_->end(e.end_ev);
        else if (e.kind == Event::clock)
            meta_->clock(e.clock_ev, double(ns_now() - accepted_ns_) / 1e9);
    }
}

// A part ends once it holds a sample and reached a limit; it is cut only
// between whole words (for a framed stream every word is one sample), and
// lazily, when the next sample arrives, so that no part is ever empty and the
// events that came before that sample (a loss) close the part they follow.
bool Receiver::part_due() const
{
    if (!split_.on() || full_ || offset_ == 0 || offset_ % 4)
        return false;
    return (split_.bytes > 0 && offset_ >= split_.bytes) ||
           (split_.seconds > 0 && ms_now() - part_began_ms_ >= split_.seconds * 1000);
}

// Appends a piece of samples (and for a framed stream dispatches its events
// in order), going on in a new part wherever one is due.
std::optional<int> Receiver::store(uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (part_due()) {
            if (mode_ == Mode::framed)
                dispatch_upto(done, done);
            if (auto st = next_part())
                return st;
            if (no_next_)
                return std::nullopt;
        }
        size_t k = n - done;
        if (split_.on()) {
            if (offset_ % 4)
                k = std::min<size_t>(k, 4 - offset_ % 4); // up to the word's end, where a cut may come
            else if (split_.bytes > offset_)
                k = size_t(std::min<uint64_t>(k, split_.bytes - offset_));
        }
        const uint64_t at = offset_;
        if (auto st = append(p + done, k))
            return st;
        if (full_) {
            if (mode_ == Mode::framed && offset_ >= at) // only what happened up to the last sample stored
                dispatch_upto(done + size_t(offset_ - at), done + size_t(offset_ - at));
            return std::nullopt;
        }
        done += k;
    }
    if (mode_ == Mode::framed)
        dispatch_upto(n, n);
    return std::nullopt;
}

// The next part is made first: when it cannot be (the disk or its inodes
// full, the folder gone), the stream ends in the part it is in, which
// finish() then describes truthfully. Otherwise the part written so far is
// finished as a whole recording (synced, its summary and its complete
// description), and the stream goes on in the new one, whose description
// carries on from the sample where this one ends.
std::optional<int> Receiver::next_part()
{
    const uint64_t cut = offset_ / 4;
    std::string next;
    const int nfd = split_.open_next(next);
    if (nfd < 0) {
        no_next_part(next, errno);
        return std::nullopt;
    }
    if (sync_ && ::fsync(fd_) != 0)
        std::perror("[-] Error syncing file");
    synced_ = offset_;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        std::perror("[-] Error writing file");
        ::close(nfd);
        ::unlink(next.c_str());
        return 1;
    }
    if (summary_ && !summary_->finish())
        drop_summary();
    summary_.reset();
    if (collection_.empty())
        collection_ = recording::collection_name(name_);
    const std::string coll_base = recording::base_name(collection_);
    if (meta_) {
        meta_->part_of(coll_base, part_no_);
        meta_->complete();
        describe();
    }
    done_parts_.push_back({recording::base_name(name_), meta_ ? recording::sha512_of_file(meta_->name()) : ""});
    if (part_no_ == 1)
        first_lock_fd_ = lock_fd_; // the first part stays locked until the collection is final
    else if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
    const std::string finished = name_;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::unique_ptr<recording::Sidecar> meta = meta_ ? meta_->next_part(next, cut, now) : nullptr;
    fd_ = nfd;
    lock_fd_ = ::fcntl(nfd, F_DUPFD_CLOEXEC, 0);
    name_ = next;
    offset_ = synced_ = flushing_ = described_bytes_ = 0;
    pending_ = false;
    ++part_no_;
    part_began_ms_ = ms_now();
    meta_ = std::move(meta);
    if (meta_)
        meta_->part_of(coll_base, part_no_);
    if (minmax_) {
        summary_ = std::make_unique<recording::MinMaxWriter>(name_);
        summary_->set_sync(sync_);
        if (!summary_->open())
            drop_summary();
    }
    describe();
    write_collection(false);
    std::printf("[+] Part %u written: %s; the stream goes on in %s\n", part_no_ - 1, finished.c_str(), name_.c_str());
    return std::nullopt;
}

// The stream ends where the part being written ends: nothing after it is
// stored. The reserve is given back, as when the disk fills, so that on a
// full file system (of bytes or of inodes) this part's summary and
// description and the collection can still be finished.
void Receiver::no_next_part(const std::string& next, int err)
{
    no_next_ = true;
    stop_why_ = std::string("the next part could not be created: ") + std::strerror(err);
    std::printf("[-] Error opening file\n");
    std::fprintf(stderr, "[-] Cannot create the next part %s: %s\n", next.c_str(), std::strerror(err));
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
        reserve_fd_ = -1;
        reserved_ = 0;
    }
    if (meta_)
        meta_->stopped(stop_why_);
}

// The collection lists the finished parts, each by the hash of its final
// description; the part being written joins it once it is finished. Like
// the description, a help for readers: a failure is said and the stream
// goes on.
void Receiver::write_collection(bool complete)
{
    if (collection_.empty() || !meta_on_)
        return;
    std::vector<recording::PartRef> parts;
    for (const auto& [base, hash] : done_parts_)
        parts.push_back({base, hash});
    std::string failed;
    if (!recording::write_collection(collection_, parts, complete, sync_, failed, complete ? stop_why_ : ""))
        std::perror(("[-] Error writing " + failed).c_str());
}

// The stream is raw sample words unless it opens with a start frame: then it
// is framed, and only the samples of its sample frames go into the file.
std::optional<int> Receiver::received(size_t n)
{
    if (refused() || full())
        return std::nullopt;
    uint8_t* p = in_ - carry_;
    const size_t len = carry_ + n;
    carry_ = 0;
    if (mode_ == Mode::unknown) {
        if (len < spare) {
            std::memmove(in_ - len, p, len);
            carry_ = len;
            return std::nullopt;
        }
        mode_ = opens_framed(p) ? Mode::framed : Mode::raw;
        if (mode_ == Mode::raw && meta_)
            meta_->raw();
    }
    if (mode_ == Mode::raw) {
        if (auto st = store(p, len))
            return st;
        if (full())
            return std::nullopt;
    } else {
        const size_t out = frames_.decode(p, len);
        next_event_ = 0;
        if (auto st = store(p, out))
            return st;
        if (frames_.failed() || full())
            return std::nullopt;
        carry_ = len % 4;
        std::memmove(in_ - carry_, p + len - carry_, carry_);
    }
    // The first description names no kind and describes no sample: the one
    // that does is not kept waiting for the rewrites' pace, so that a crash
    // leaves a description of the stream's kind as early as can be.
    if (meta_ && !kind_described_ && meta_->kind_known()) {
        kind_described_ = true;
        describe();
    } else {
        describe_if_due();
    }
    return std::nullopt;
}

std::optional<int> Receiver::feed(const uint8_t* p, size_t n)
{
    while (n > 0 && !refused() && !full()) {
        const size_t k = std::min(n, space_len);
        std::memcpy(in_, p, k);
        if (auto st = received(k))
            return st;
        p += k;
        n -= k;
    }
    return std::nullopt;
}

void Receiver::cut(const std::string& why)
{
    stop_why_ = why;
    if (meta_)
        meta_->stopped(why);
}

void Receiver::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
    summary_.reset();
    meta_.reset();
    ::unlink(recording::sidecar_name(name_).c_str());
    ::unlink(recording::minmax_name(name_).c_str());
    ::unlink(recording::losses_name(name_).c_str());
    ::unlink(name_.c_str());
    if (sync_)
        recording::sync_folder_of(name_);
}

// Progress messages are best-effort: the server ignores SIGPIPE, so a log that
// was closed (server | head) makes a printf fail with EPIPE, and stdio drops
// what it could not write instead of keeping it for a later flush. Nothing
// here depends on a message having been written.
std::optional<int> Receiver::finish(bool stopped)
{
    const bool ended = full();
    if (!ended && mode_ != Mode::framed && carry_) {
        if (auto st = append(in_ - carry_, carry_)) // fewer than 8 bytes in all: raw
            return st;
    } else if (!ended && mode_ == Mode::framed && !frames_.failed()) {
        if (frames_.in_samples() && carry_)
            if (auto st = append(in_ - carry_, carry_)) // the stream broke inside a word
                return st;
        if (!stopped && !ended) // a stream we cut is not at fault for ending mid-frame
            frames_.finish(carry_);
    }
    if (full_) {
        std::printf("[!] %s: disk full; the %llu bytes that fitted are stored and described, the rest of the "
                    "stream is not\n",
                    name_.c_str(), (unsigned long long)offset_);
        if (meta_)
            meta_->stopped("disk full");
        stop_why_ = "disk full";
        stopped = false; // the disk stopped it, not a signal
    }
    if (no_next_) {
        std::printf("[!] %s: %s; the stream ends in this part (%llu bytes), the rest of it is not stored\n",
                    name_.c_str(), stop_why_.c_str(), (unsigned long long)offset_);
        stopped = false;
    }
    if (stopped) {
        std::printf("[!] %s: stopped by a signal; everything that arrived is stored\n", name_.c_str());
        stop_why_ = "the receiver was stopped (SIGTERM or SIGINT) while the stream ran";
        if (meta_)
            meta_->stopped(stop_why_);
    }
    if (frames_.failed()) {
        std::printf("[-] %s: bad framed stream at byte %llu: %s; nothing after it is stored\n", name_.c_str(),
                    (unsigned long long)frames_.error_at(), frames_.error().c_str());
        if (meta_)
            meta_->refused(frames_.error(), frames_.error_at());
        stop_why_ = "the framed stream broke a rule: " + frames_.error();
    }
    const int fd = fd_;
    fd_ = -1;
    // Synced before the description says complete; a sync that fails (a
    // disk gone) is said, and the files are finished all the same.
    if (sync_ && ::fsync(fd) != 0)
        std::perror("[-] Error syncing file");
    synced_ = offset_;
    if (::close(fd) != 0) {
        std::perror("[-] Error writing file");
        return 1;
    }
    // Every record is written by now (the last partial bucket has none); the
    // summary's time of last writing is set after the stream file's, so a
    // reader does not take it for one left behind by an earlier recording.
    if (summary_ && !summary_->finish())
        drop_summary();
    summary_.reset();
    if (meta_) {
        meta_->complete();
        describe();
    }
    if (!collection_.empty()) {
        done_parts_.push_back({recording::base_name(name_), meta_ ? recording::sha512_of_file(meta_->name()) : ""});
        write_collection(true);
    }
    if (first_lock_fd_ >= 0)
        ::close(first_lock_fd_);
    first_lock_fd_ = -1;
    std::printf("[+] File Written: %s\n", name_.c_str());
    if (!collection_.empty())
        std::printf("[+] Collection written: %s (%u parts)\n", collection_.c_str(), part_no_);
    return std::nullopt;
}

} // namespace server
