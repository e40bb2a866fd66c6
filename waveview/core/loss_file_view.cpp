#include "waveview/core/loss_file_view.hpp"

#include "board/wire.hpp"
#include "recording/counts.hpp"
#include "recording/files.hpp"
#include "recording/keys.hpp"
#include "recording/loss_file.hpp"
#include "recording/timeline.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

namespace {

using recording::loss_header_size;
using recording::loss_record_size;

// Records read at once when summing: all the memory a sum holds.
constexpr size_t block_records = 4096;

uint64_t get_le(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool pread_all(int fd, void* p, size_t n, uint64_t at, size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<uint8_t*>(p) + got, n - got, off_t(at + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += size_t(r);
    }
    return true;
}

// Takes a record after what `s` has taken; why it cannot follow, else empty.
std::string take(LossFileSummary& s, const recording::LossRecord& r)
{
    recording::LossRecordOrder o{s.any, s.last_pos, s.last_behind};
    if (std::string w = o.take(r); !w.empty())
        return w;
    s.any = o.any;
    s.last_pos = o.last_pos;
    s.last_behind = o.last_behind;
    s.lost = recording::sat_add(s.lost, r.lost);
    s.events = recording::sat_add(s.events, r.events);
    ++s.records;
    return {};
}

// The time where the sidecar's own segments leave it.
LossTime time_after_sidecar(const recording::SidecarData& sc)
{
    const recording::Timeline before = recording::make_timeline(&sc, 0);
    const recording::Timeline::Span& last = before.spans.back();
    LossTime t;
    t.start = t.global = last.start;
    for (auto it = sc.segments.rbegin(); it != sc.segments.rend(); ++it)
        if (it->has_global_index && it->sample_start <= t.start) {
            t.global = std::max(t.start, it->global_index + (t.start - it->sample_start));
            break;
        }
    t.t0 = last.t0;
    t.rate = last.rate;
    return t;
}

// The segment a record begins, and the time carried past it; false for a
// record that begins none (the end's drop: no sample follows it).
bool advance(LossTime& t, const recording::LossRecord& r, recording::Segment& seg)
{
    if (r.cause == wire::end_drop || r.pos <= t.start)
        return false;
    seg = recording::Segment{};
    seg.sample_start = r.pos;
    seg.has_global_index = true;
    seg.global_index = r.index;
    const uint64_t g = std::max(r.index, t.global + (r.pos - t.start));
    double t0 = t.rate > 0 ? t.t0 + (double(g) - double(t.global)) / t.rate : t.t0;
    if (r.has_measured && t.rate > 0) {
        // the board's clock timed the gap: from one period after the last
        // sample before it
        t0 = t.t0 + double(r.pos - t.start) / t.rate + r.measured;
        seg.has_time = true;
        seg.time = t0;
        seg.time_source = recording::value::time_board_clock;
    }
    t.start = r.pos;
    t.global = g;
    t.t0 = t0;
    return true;
}

bool plain_name(const std::string& n)
{
    return n.size() > 7 && n.size() <= 255 && n.compare(n.size() - 7, 7, ".losses") == 0 && n[0] != '.' &&
           n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

// Opens the summed file again for reading records; -1 (with `err`) when it
// is no longer the file summed.
int reopen(int dirfd, const LossFileSummary& s, std::string& err)
{
    struct stat sb{};
    std::string why;
    const int fd = recording::open_regular(dirfd, s.name, loss_header_size + loss_file_records_most * loss_record_size,
                                           sb, false, &why);
    if (fd < 0) {
        err = s.name + ": " + (why.empty() ? std::strerror(errno) : why);
        return -1;
    }
    if (sb.st_dev != s.dev || sb.st_ino != s.ino) {
        ::close(fd);
        err = s.name + ": replaced since it was read";
        return -1;
    }
    return fd;
}

// Record k's file index, or false when it cannot be read.
bool pos_at(int fd, uint64_t k, uint64_t& pos)
{
    uint8_t b[8];
    size_t got = 0;
    if (!pread_all(fd, b, sizeof b, loss_header_size + k * loss_record_size + 8, got) || got < sizeof b)
        return false;
    pos = get_le(b, 8);
    return true;
}

// The first of the records taken whose file index is at least `v` (or, with
// `after`, more than `v`).
bool first_at(int fd, const LossFileSummary& s, uint64_t v, bool after, uint64_t& k)
{
    uint64_t lo = 0, hi = s.records;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        uint64_t pos = 0;
        if (!pos_at(fd, mid, pos))
            return false;
        if (after ? pos <= v : pos < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    k = lo;
    return true;
}

// Reads records [k, k + n) and checks that they are still in order.
bool read_records(int fd, uint64_t k, size_t n, std::vector<recording::LossRecord>& out, std::string& err,
                  const std::string& name)
{
    std::vector<uint8_t> buf(n * loss_record_size);
    size_t got = 0;
    if (!pread_all(fd, buf.data(), buf.size(), loss_header_size + k * loss_record_size, got) || got < buf.size()) {
        err = name + ": cut short since it was read";
        return false;
    }
    for (size_t j = 0; j < n; ++j) {
        recording::LossRecord r;
        const bool whole = recording::decode_loss_record(buf.data() + j * loss_record_size, r).empty();
        out.push_back(r);
        if (!whole || (out.size() > 1 && out.back().pos <= out[out.size() - 2].pos)) {
            out.pop_back();
            err = name + ": changed since it was read";
            return false;
        }
    }
    return true;
}

} // namespace

LossFileSummary summarize_loss_file(int dirfd, const recording::SidecarData& sc, const LossFileSummary* prev)
{
    LossFileSummary s;
    if (sc.loss_file.empty())
        return s;
    s.name = sc.loss_file;
    s.counted = sc.loss_records;
    if (!plain_name(s.name)) {
        s.error = std::string(recording::key::loss_file) + " must be a plain NAME.losses in the sidecar's folder";
        s.name.clear();
        return s;
    }
    uint64_t want = s.counted;
    if (want > loss_file_records_most)
        want = loss_file_records_most;
    struct stat sb{};
    std::string why;
    Fd f;
    f.fd = recording::open_regular(dirfd, s.name, loss_header_size + loss_file_records_most * loss_record_size, sb,
                                   false, &why);
    if (f.fd < 0) {
        s.error = s.name + ": " + (why.empty() ? std::strerror(errno) : why);
        return s;
    }
    s.dev = sb.st_dev;
    s.ino = sb.st_ino;
    uint8_t head[loss_header_size];
    size_t got = 0;
    if (!pread_all(f.fd, head, sizeof head, 0, got)) {
        s.error = s.name + ": cannot be read: " + std::strerror(errno);
        return s;
    }
    if (got < sizeof head || std::memcmp(head, recording::loss_magic, sizeof recording::loss_magic) != 0) {
        s.error = s.name + ": not a loss file (no WPLOSSES header)";
        return s;
    }
    if (get_le(head + 8, 4) != recording::loss_version || get_le(head + 12, 4) != loss_record_size) {
        s.error = s.name + ": version " + std::to_string(get_le(head + 8, 4)) + " with records of " +
                  std::to_string(get_le(head + 12, 4)) + " bytes: only version 1, of 48 bytes, is known";
        return s;
    }
    if (prev && prev->dev == s.dev && prev->ino == s.ino && prev->name == s.name && prev->records <= want &&
        prev->error.empty()) {
        // the file only grows: the records summed before still hold
        const uint64_t counted = s.counted;
        s = *prev;
        s.counted = counted;
    } else {
        // every record lies after the sidecar's own losses, and no stream
        // index goes back behind the samples before it
        s.any = !sc.losses.empty();
        s.last_pos = s.any ? sc.losses.back().sample_start : 0;
        if (!sc.segments.empty() && sc.segments.back().has_global_index &&
            sc.segments.back().global_index >= sc.segments.back().sample_start)
            s.last_behind = sc.segments.back().global_index - sc.segments.back().sample_start;
        s.time = time_after_sidecar(sc);
    }
    std::vector<uint8_t> buf;
    while (s.records < want && s.error.empty()) {
        const size_t n = size_t(std::min<uint64_t>(want - s.records, block_records));
        buf.resize(n * loss_record_size);
        if (!pread_all(f.fd, buf.data(), buf.size(), loss_header_size + s.records * loss_record_size, got)) {
            s.error = s.name + ": cannot be read: " + std::strerror(errno);
            break;
        }
        const size_t whole = got / loss_record_size;
        for (size_t j = 0; j < whole && s.error.empty(); ++j) {
            recording::LossRecord r;
            std::string w = recording::decode_loss_record(buf.data() + j * loss_record_size, r);
            const uint64_t k = s.records;
            const LossTime before = s.time;
            if (w.empty())
                w = take(s, r);
            if (!w.empty()) {
                s.error = s.name + ": record " + std::to_string(k) + ": " + w;
            } else {
                if (k % LossFileSummary::mark_every == 0)
                    s.marks.push_back({k, before});
                recording::Segment seg;
                advance(s.time, r, seg);
            }
        }
        if (s.error.empty() && whole < n)
            s.error = s.name + ": holds " + std::to_string(s.records) + " whole records, the sidecar counts " +
                      std::to_string(s.counted);
    }
    if (s.error.empty() && s.counted > want)
        s.error = s.name + ": the sidecar counts " + std::to_string(s.counted) + " records, more than the " +
                  std::to_string(loss_file_records_most) + " the viewer takes";
    return s;
}

std::vector<recording::Loss> loss_file_between(int dirfd, const LossFileSummary& s, uint64_t from, uint64_t to,
                                               size_t most, size_t& omitted, std::string& err)
{
    std::vector<recording::Loss> out;
    omitted = 0;
    if (s.name.empty() || s.records == 0 || from > to)
        return out;
    Fd f;
    f.fd = reopen(dirfd, s, err);
    if (f.fd < 0)
        return out;
    uint64_t lo = 0, hi = 0;
    if (!first_at(f.fd, s, from, false, lo) || !first_at(f.fd, s, to, true, hi)) {
        err = s.name + ": cut short since it was read";
        return out;
    }
    if (hi <= lo)
        return out;
    const uint64_t n = hi - lo;
    std::vector<recording::LossRecord> recs;
    read_records(f.fd, lo, size_t(std::min<uint64_t>(n, most)), recs, err, s.name);
    for (const recording::LossRecord& r : recs)
        out.push_back(recording::loss_of(r));
    omitted = size_t(std::min<uint64_t>(n - out.size(), SIZE_MAX));
    return out;
}

bool loss_file_find(int dirfd, const LossFileSummary& s, uint64_t from, bool prev, recording::Loss& out,
                    std::string& err)
{
    if (s.name.empty() || s.records == 0)
        return false;
    Fd f;
    f.fd = reopen(dirfd, s, err);
    if (f.fd < 0)
        return false;
    uint64_t k = 0;
    if (!first_at(f.fd, s, from, false, k)) {
        err = s.name + ": cut short since it was read";
        return false;
    }
    if (prev ? k == 0 : k >= s.records)
        return false;
    std::vector<recording::LossRecord> recs;
    if (!read_records(f.fd, prev ? k - 1 : k, 1, recs, err, s.name))
        return false;
    out = recording::loss_of(recs.front());
    return true;
}

Unknown add_loss_file_segments(int dirfd, const LossFileSummary& s, recording::SidecarData& sc, size_t most)
{
    Unknown u;
    if (s.name.empty())
        return u;
    // past the records taken (a damaged file, or more than the viewer
    // takes) the losses are not placed: times from the first of them on are
    // not known
    if (!(s.error.empty() && s.records == s.counted))
        u.from = s.any ? s.last_pos + 1 : 0;
    if (s.records == 0)
        return u;
    Fd f;
    std::string err;
    f.fd = reopen(dirfd, s, err);
    if (f.fd < 0) {
        u.from = sc.losses.empty() ? 0 : sc.losses.back().sample_start + 1;
        u.to = UINT64_MAX;
        return u;
    }
    // Reads records [k, n) into segments, time carried on from `t`; the
    // file sample after the last record read, or where the reading stopped.
    std::vector<recording::LossRecord> recs;
    auto place = [&](uint64_t k, uint64_t n, LossTime t) {
        while (k < n) {
            const size_t m = size_t(std::min<uint64_t>(n - k, block_records));
            recs.clear();
            const bool whole = read_records(f.fd, k, m, recs, err, s.name);
            for (const recording::LossRecord& r : recs) {
                recording::Segment seg;
                if (advance(t, r, seg)) {
                    // the last run's times are the marks' own, never worked out again from a span before
                    seg.has_time = true;
                    seg.time = t.t0;
                    if (seg.time_source.empty())
                        seg.time_source = recording::value::time_samples;
                    sc.segments.push_back(std::move(seg));
                }
            }
            if (!whole)
                return false;
            k += m;
        }
        return true;
    };
    const uint64_t head = std::min<uint64_t>(s.records, most / 2);
    // the last records from the mark at or before them; all of them when
    // that mark lies within the first ones
    uint64_t tail_from = s.records;
    const LossFileSummary::Mark* mark = nullptr;
    if (s.records > head) {
        const uint64_t want = s.records - std::min<uint64_t>(s.records, most / 2);
        for (auto it = s.marks.rbegin(); it != s.marks.rend(); ++it)
            if (it->k <= want) {
                mark = &*it;
                break;
            }
        tail_from = mark && mark->k > head ? mark->k : head;
    }
    if (!place(0, tail_from == head ? s.records : head, time_after_sidecar(sc))) {
        u.from = std::min(u.from, sc.segments.empty() ? 0 : sc.segments.back().sample_start + 1);
        u.to = UINT64_MAX;
        return u;
    }
    if (tail_from == head)
        return u;
    uint64_t pos_head = 0, pos_tail = 0;
    if (!pos_at(f.fd, head, pos_head) || !pos_at(f.fd, tail_from, pos_tail) || pos_tail < pos_head ||
        !place(tail_from, s.records, mark->time)) {
        u.from = std::min(u.from, sc.segments.empty() ? 0 : sc.segments.back().sample_start + 1);
        u.to = UINT64_MAX;
        return u;
    }
    u.from = pos_head;
    // a damaged file: nothing past its last record taken has a known time,
    // and the last ones kept are not the last ones of the stream
    u.to = s.error.empty() && s.records == s.counted ? pos_tail : UINT64_MAX;
    return u;
}

} // namespace wv
