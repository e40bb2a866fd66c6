// waveview's follower on a recording and the receiver's min/max file beside
// it, both real files in a scratch folder that a script drawn from the input
// grows, cuts and replaces between looks.
//
// The input: a header, then steps.
//   byte 0       how the min/max file is made ("made": bits 0-6, value % 3):
//                0: derived from the samples, here by a plain reduction;
//                1: derived, then damaged where the steps say (an XOR at a
//                   byte offset, step 9);
//                2: derived, with the fuzzer's own bytes over its start (or
//                   over its records, after a valid header, when bit 7 is
//                   set) and where step 9 says
//   byte 1       the samples: kind (bits 0-1) and seed (bits 2-7)
//   u16          the recording's first length, in bytes
//   u16          the min/max file's first length in bytes, plus one (0: none)
//   (made 2)     u16 length, then that many bytes laid over the min/max file
//   steps        one byte each (value % 10), then its arguments:
//                0 u16       the recording grows by u16 % 32768 bytes
//                1 u16       the min/max file grows by u16 % 4096 bytes
//                2 u16 u8    as a receiver writes: the recording grows, then
//                            the min/max file to its whole buckets less a lag
//                            (u8 bits 0-2) of records, plus the first bytes
//                            (bits 3-5) of the next
//                3 u8 u8     the recording is cut to u8/256 of its length, and
//                            what is written after the cut differs from what
//                            was there (second u8: new seed; bit 7 in made 1
//                            and 2: the min/max file is left as it was, else
//                            cut to the buckets that stayed)
//                4 u8 u16 u16  the recording is replaced (rename) by another,
//                            of new samples (u8) and length (u16); the min/max
//                            file likewise, to its u16 & 0x7fff bytes (0:
//                            none), or, in made 1 and 2 with bit 15 set, left
//                            as it was: one from another recording
//                5 u8        the min/max file is cut to u8/256 of its length
//                6           the min/max file is deleted
//                7           nothing: a look at files that did not move
//                8 u8        the recording grows by (u8 + 1) KiB
//                9 u16 u8    (made 1 and 2) the min/max file's byte u16 (modulo
//                            its greatest size) is XORed with u8 | 1, from
//                            now on
//   After each step the follower looks (advance, with a budget long enough
//   never to run out), and reduces the whole recording to u8 % 8 of a table
//   of point counts, then u8 % 4 windows: u16 start, u16 end (as fractions of
//   the samples and a bucket more; 0xffff: past any end), u16 % 3000 points.
//
// WAVEVIEW_MINMAX_TRACE set in the environment: each step and what the
// follower made of it, on standard error.
//
// Held: every look succeeds and shows the whole recording (which never
// outgrows a tail); every envelope is on its grid (end the clipped end, at
// most the points asked, a power-of-two step, the start a multiple of it and
// in the first point, every point there non-empty); with a min/max file that
// is right for what it holds (made 0), however much of it is written, it is
// never dropped and every point is that of the samples themselves; and while
// the follower says it dropped a min/max file, likewise.
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/levels.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Small files: the recording's most words (256 KiB), far below the tail a
// reply reads from it, and the min/max file's whole buckets of them.
constexpr uint64_t max_words = 1 << 16;
constexpr uint64_t max_rec_bytes = max_words * recording::word_bytes;
constexpr uint64_t mm_cap =
    recording::minmax_header_len + max_words / recording::bucket_words * sizeof(recording::MinMax);
static_assert(max_words < wv::max_tail);

const char* const rec_name = "rec.bin";
const char* const rec_tmp = "rec.bin.new";
const char* const mm_tmp = "rec.minmax.new";
const std::string mm_name = recording::minmax_name(rec_name);

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("waveview_minmax: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

// The scratch folder, made once a process and removed when it exits.
struct folder {
    std::string path;
    int fd = -1;
    folder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-waveview-minmax-XXXXXX";
        if (!::mkdtemp(t.data()))
            fail("mkdtemp %s: %s", t.c_str(), std::strerror(errno));
        path = t;
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail("open %s: %s", path.c_str(), std::strerror(errno));
    }
    ~folder()
    {
        clear();
        ::close(fd);
        ::rmdir(path.c_str());
    }
    void clear() const
    {
        for (const std::string& n : {std::string(rec_name), mm_name, std::string(rec_tmp), std::string(mm_tmp)})
            ::unlinkat(fd, n.c_str(), 0);
    }
    // Writes `n` bytes at `off` in `name`, creating it.
    void put(const char* name, uint64_t off, const uint8_t* p, size_t n) const
    {
        const int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0 || ::pwrite(f, p, n, off_t(off)) != ssize_t(n))
            fail("write %s: %s", name, std::strerror(errno));
        ::close(f);
    }
    void cut(const char* name, uint64_t size) const
    {
        const int f = ::openat(fd, name, O_WRONLY | O_CLOEXEC);
        if (f < 0 || ::ftruncate(f, off_t(size)) != 0)
            fail("truncate %s: %s", name, std::strerror(errno));
        ::close(f);
    }
    // `name` replaced by a new file of these bytes, as a writer that renames
    // its finished file into place does.
    void replace(const char* name, const char* tmp, const std::vector<uint8_t>& bytes) const
    {
        ::unlinkat(fd, tmp, 0);
        put(tmp, 0, bytes.data(), bytes.size());
        if (::renameat(fd, tmp, fd, name) != 0)
            fail("rename %s: %s", tmp, std::strerror(errno));
    }
    void remove(const char* name) const { ::unlinkat(fd, name, 0); }
};

struct input {
    const uint8_t *p, *end;
    bool empty() const { return p >= end; }
    uint8_t u8() { return p < end ? *p++ : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
};

// The script's own model and the plain reduction it holds the follower to
// are left out of the coverage the fuzzer steers by: their comparisons of
// sample values would only be noise to it, and they are most of the time an
// input takes.
#if defined(__clang__)
#define MODEL __attribute__((no_sanitize("coverage")))
#else
// the replay build (GCC) steers nothing
#define MODEL
#endif

MODEL uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ x >> 30) * 0xbf58476d1ce4e5b9u;
    x = (x ^ x >> 27) * 0x94d049bb133111ebu;
    return x ^ x >> 31;
}

enum class made { derived, damaged, raw };

// What the script has written: the recording is always the first rec_bytes
// bytes of `words`, the samples it has or is going to have (made ahead for
// the min/max records a step writes ahead of the recording), and the min/max
// file is the first mm_len bytes of mm_byte()'s, as they were when written.
// The plain reduction of each whole bucket of `words` is kept in `buckets`
// (made as needed): the records of a min/max file made right, and the whole
// buckets of a brute-force reduction.
struct files {
    const folder& dir;
    made how;
    uint8_t kind = 0;
    uint64_t seed = 0;
    std::vector<uint32_t> words; // channel A in the low half, B in the high
    std::vector<recording::MinMax> buckets;
    uint64_t rec_bytes = 0;
    bool mm_there = false;
    uint64_t mm_len = 0;
    std::vector<uint8_t> over; // made raw: bytes laid over the min/max file at over_at
    uint64_t over_at = 0;
    std::map<uint64_t, uint8_t> flips; // XORed into the min/max file's bytes

    files(const folder& d, made m) : dir(d), how(m) {}

    MODEL uint32_t next_word(uint64_t i) const
    {
        const uint64_t r = mix(seed << 20 ^ i);
        int a = 0, b = 0;
        switch (kind) {
        case 0: // anything
            a = int16_t(r), b = int16_t(r >> 16);
            break;
        case 1: // a slow wave with noise and the odd spike
            a = int((i / 300) % 2000) - 1000 + int(r % 7), b = -int((i / 70) % 900) + int(r >> 8 & 3);
            if ((r >> 20 & 511) == 0)
                a = int16_t(r >> 32);
            if ((r >> 29 & 1023) == 0)
                b = int16_t(r >> 48);
            break;
        case 2: // flat, with a step now and then
            a = int16_t(seed * 77), b = int16_t(-int(seed));
            if ((r & 4095) == 0)
                a = int16_t(r >> 16);
            break;
        default: // the extremes
            static constexpr int16_t ends[] = {INT16_MIN, INT16_MAX, -1, 0, 1};
            a = ends[(r >> 8) % 5], b = ends[(r >> 16) % 5];
        }
        return uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16;
    }
    MODEL void make_words(uint64_t n)
    {
        n = std::min(n, max_words);
        while (words.size() < n)
            words.push_back(next_word(words.size()));
    }
    // Samples [from, to) as the recording's bytes: from the word of byte
    // `from` to that of byte `to`, each little-endian.
    MODEL std::vector<uint8_t> rec_bytes_of(uint64_t from, uint64_t to)
    {
        make_words((to + 3) / 4);
        std::vector<uint8_t> b(to - from);
        for (uint64_t o = from; o < to; ++o)
            b[o - from] = uint8_t(words[o / 4] >> (8 * (o % 4)));
        return b;
    }

    // The plain reduction of words [a, b), a sample at a time.
    MODEL static void scan(const uint32_t* w, uint64_t n, recording::MinMax& m)
    {
        for (uint64_t i = 0; i < n; ++i) {
            const auto x = int16_t(uint16_t(w[i])), y = int16_t(uint16_t(w[i] >> 16));
            m.amin = std::min(m.amin, x), m.amax = std::max(m.amax, x);
            m.bmin = std::min(m.bmin, y), m.bmax = std::max(m.bmax, y);
        }
    }
    MODEL static void merge(recording::MinMax& m, const recording::MinMax& o)
    {
        m.amin = std::min(m.amin, o.amin), m.amax = std::max(m.amax, o.amax);
        m.bmin = std::min(m.bmin, o.bmin), m.bmax = std::max(m.bmax, o.bmax);
    }
    MODEL const recording::MinMax& bucket(uint64_t k)
    {
        make_words((k + 1) * recording::bucket_words);
        while (buckets.size() <= k) {
            recording::MinMax m;
            scan(words.data() + buckets.size() * recording::bucket_words, recording::bucket_words, m);
            buckets.push_back(m);
        }
        return buckets[k];
    }
    // Min/max of samples [a, b): the words at either end, the whole buckets
    // between from `buckets`.
    MODEL recording::MinMax brute(uint64_t a, uint64_t b)
    {
        recording::MinMax m;
        const uint64_t head_end =
            std::min(b, (a + recording::bucket_words - 1) / recording::bucket_words * recording::bucket_words);
        scan(words.data() + a, head_end - a, m);
        a = head_end;
        for (; b - a >= recording::bucket_words; a += recording::bucket_words)
            merge(m, bucket(a / recording::bucket_words));
        scan(words.data() + a, b - a, m);
        return m;
    }
    // Byte `off` of the min/max file as it is made for the samples in `words`.
    MODEL uint8_t mm_byte(uint64_t off)
    {
        uint8_t v = 0;
        if (off < recording::minmax_header_len) {
            const uint8_t head[] = {'W', 'P', 'M', 'I', 'N', 'M', 'A', 'X', 1, 0, 0, 0, 64, 0, 0, 0};
            static_assert(sizeof head == recording::minmax_header_len && recording::minmax_version == 1 &&
                          recording::bucket_words == 64);
            v = head[off];
        } else {
            const recording::MinMax& m = bucket((off - recording::minmax_header_len) / sizeof(recording::MinMax));
            const int16_t f[] = {m.amin, m.amax, m.bmin, m.bmax};
            const uint64_t at = (off - recording::minmax_header_len) % sizeof(recording::MinMax);
            v = uint8_t(uint16_t(f[at / 2]) >> (8 * (at % 2)));
        }
        if (off >= over_at && off - over_at < over.size())
            v = over[off - over_at];
        if (auto it = flips.find(off); it != flips.end())
            v ^= it->second;
        return v;
    }

    void grow_rec(uint64_t n)
    {
        const uint64_t to = std::min(rec_bytes + n, max_rec_bytes);
        const std::vector<uint8_t> b = rec_bytes_of(rec_bytes, to);
        dir.put(rec_name, rec_bytes, b.data(), b.size());
        rec_bytes = to;
    }
    void grow_mm_to(uint64_t to)
    {
        to = std::min(to, mm_cap);
        if (mm_there && to <= mm_len)
            return;
        const uint64_t from = mm_there ? mm_len : 0;
        std::vector<uint8_t> b(to - from);
        for (uint64_t o = from; o < to; ++o)
            b[o - from] = mm_byte(o);
        dir.put(mm_name.c_str(), from, b.data(), b.size());
        mm_there = true;
        mm_len = to;
    }
    void cut_mm(uint64_t to)
    {
        if (mm_there && to < mm_len) {
            dir.cut(mm_name.c_str(), to);
            mm_len = to;
        }
    }
    void drop_mm()
    {
        dir.remove(mm_name.c_str());
        mm_there = false;
        mm_len = 0;
    }
    // The recording cut to `to` bytes: the samples after it differ from here
    // on (a word cut in the middle keeps its written half), and the min/max
    // records of what changed go too unless `keep_mm`.
    void cut_rec(uint64_t to, uint8_t new_seed, bool keep_mm)
    {
        dir.cut(rec_name, to);
        rec_bytes = to;
        words.resize((to + 3) / 4);
        buckets.resize(std::min<uint64_t>(buckets.size(), words.size() / recording::bucket_words));
        seed = seed * 257 + new_seed + 1;
        if (!keep_mm)
            cut_mm(recording::minmax_header_len + to / 4 / recording::bucket_words * sizeof(recording::MinMax));
    }
    void replace(uint8_t samples, uint64_t bytes, bool keep_mm, uint64_t new_mm_len)
    {
        kind = samples & 3;
        seed = seed * 131 + (samples >> 2) + 1;
        words.clear();
        buckets.clear();
        rec_bytes = std::min(bytes, max_rec_bytes);
        const std::vector<uint8_t> b = rec_bytes_of(0, rec_bytes);
        // the new min/max file first, as a receiver starting on a recording
        // of the same name would leave them
        if (!keep_mm) {
            if (new_mm_len == 0) {
                drop_mm();
            } else {
                mm_len = std::min(new_mm_len, mm_cap);
                std::vector<uint8_t> m(mm_len);
                for (uint64_t o = 0; o < mm_len; ++o)
                    m[o] = mm_byte(o);
                dir.replace(mm_name.c_str(), mm_tmp, m);
                mm_there = true;
            }
        }
        dir.replace(rec_name, rec_tmp, b);
    }
};

bool same(const recording::MinMax& x, const recording::MinMax& y)
{
    return x.amin == y.amin && x.amax == y.amax && x.bmin == y.bmin && x.bmax == y.bmax;
}

// One envelope of [s0, s1) at `points` against the grid's rules and, when
// `exact`, against the samples.
void check(wv::Follower& f, files& fs, uint64_t s0, uint64_t s1, uint64_t points, bool exact, int step_no)
{
    wv::Envelope e;
    if (!f.reduce(s0, s1, points, e))
        fail("step %d: reduce(%lu, %lu, %lu) failed on files that did not change: %s", step_no, s0, s1, points,
             f.error().c_str());
    const uint64_t n = f.samples(), end = std::min(s1, n), from = std::min(s0, end);
    if (e.end != end)
        fail("step %d: reduce(%lu, %lu, %lu) of %lu samples ends at %lu, not %lu", step_no, s0, s1, points, n, e.end,
             end);
    if (from == end || points == 0) {
        if (!e.points.empty())
            fail("step %d: reduce(%lu, %lu, %lu) of nothing has %zu points", step_no, s0, s1, points, e.points.size());
        return;
    }
    const uint64_t count = e.points.size();
    if (!std::has_single_bit(e.step) || e.start % e.step != 0 || e.start > from || from - e.start >= e.step)
        fail("step %d: reduce(%lu, %lu, %lu): a grid from %lu of step %lu", step_no, s0, s1, points, e.start, e.step);
    if (count > points || count == 0 || e.start + (count - 1) * e.step >= end || e.start + count * e.step < end)
        fail("step %d: reduce(%lu, %lu, %lu): %lu points of %lu from %lu do not cover up to %lu", step_no, s0, s1,
             points, count, e.step, e.start, end);
    for (uint64_t i = 0; i < count; ++i) {
        const recording::MinMax& m = e.points[i];
        const uint64_t p0 = e.start + i * e.step, p1 = std::min(p0 + e.step, end);
        if (m.amin > m.amax || m.bmin > m.bmax)
            fail("step %d: reduce(%lu, %lu, %lu): point %lu [%lu, %lu) is empty", step_no, s0, s1, points, i, p0, p1);
        if (exact) {
            const recording::MinMax want = fs.brute(p0, p1);
            if (!same(m, want))
                fail("step %d: reduce(%lu, %lu, %lu): point %lu [%lu, %lu) is A %d..%d B %d..%d, the samples "
                     "A %d..%d B %d..%d",
                     step_no, s0, s1, points, i, p0, p1, m.amin, m.amax, m.bmin, m.bmax, want.amin, want.amax,
                     want.bmin, want.bmax);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const folder dir;
    static const bool trace = std::getenv("WAVEVIEW_MINMAX_TRACE") != nullptr;
    dir.clear();
    input in{data, data + size};

    const uint8_t h = in.u8();
    files fs{dir, made((h & 0x7f) % 3)};
    const uint8_t samples = in.u8();
    fs.kind = samples & 3;
    fs.seed = samples >> 2;
    const uint16_t rec0 = in.u16(), mm0 = in.u16();
    if (fs.how == made::raw) {
        fs.over_at = h & 0x80 ? recording::minmax_header_len : 0;
        const uint16_t n = in.u16() % 2048;
        for (uint16_t i = 0; i < n && !in.empty(); ++i)
            fs.over.push_back(in.u8());
    }
    dir.put(rec_name, 0, nullptr, 0);
    fs.grow_rec(rec0);
    if (mm0)
        fs.grow_mm_to(mm0 - 1u);

    const std::string dropped = mm_name + " does not match the samples of " + rec_name + ";";
    wv::Follower f(dir.fd, rec_name);
    static constexpr uint64_t whole_points[] = {1, 2, 3, 5, 64, 333, 1000, 100000};
    for (int step = 0; step <= 48; ++step) {
        if (step == 0 && trace)
            std::fprintf(stderr, "step 0: the files of the header\n");
        if (step > 0) { // step 0 is the first look at the files as the header made them
            if (in.empty())
                break;
            const int op = in.u8() % 10;
            if (trace)
                std::fprintf(stderr, "step %d: op %d\n", step, op);
            switch (op) {
            case 0:
                fs.grow_rec(in.u16() % 32768);
                break;
            case 1: {
                const uint64_t n = in.u16() % 4096;
                fs.grow_mm_to((fs.mm_there ? fs.mm_len : 0) + n);
                break;
            }
            case 2: {
                fs.grow_rec(in.u16() % 32768);
                const uint8_t l = in.u8();
                const uint64_t buckets = fs.rec_bytes / 4 / recording::bucket_words, lag = l & 7;
                fs.grow_mm_to(recording::minmax_header_len +
                              (buckets > lag ? buckets - lag : 0) * sizeof(recording::MinMax) + (l >> 3 & 7));
                break;
            }
            case 3: {
                const uint64_t to = fs.rec_bytes * in.u8() / 256;
                const uint8_t s = in.u8();
                fs.cut_rec(to, s & 0x7f, fs.how != made::derived && s & 0x80);
                break;
            }
            case 4: {
                const uint8_t s = in.u8();
                const uint16_t bytes = in.u16(), m = in.u16();
                fs.replace(s, bytes, fs.how != made::derived && m & 0x8000, m & 0x7fff);
                break;
            }
            case 5:
                fs.cut_mm(fs.mm_len * in.u8() / 256);
                break;
            case 6:
                fs.drop_mm();
                break;
            case 7:
                break;
            case 8:
                fs.grow_rec((in.u8() + 1u) * 1024);
                break;
            default: {
                const uint64_t off = in.u16() % mm_cap;
                const uint8_t x = in.u8() | 1;
                if (fs.how == made::derived)
                    break;
                fs.flips[off] ^= x;
                if (fs.mm_there && off < fs.mm_len) {
                    const uint8_t b = fs.mm_byte(off);
                    dir.put(mm_name.c_str(), off, &b, 1);
                }
            }
            }
        }

        if (!f.advance(1e9))
            fail("step %d: advance failed on a recording that is there: %s", step, f.error().c_str());
        if (f.file_bytes() != fs.rec_bytes || f.samples() != fs.rec_bytes / 4)
            fail("step %d: %lu bytes and %lu samples shown of a recording of %lu bytes", step, f.file_bytes(),
                 f.samples(), fs.rec_bytes);
        if (trace)
            std::fprintf(stderr,
                         "  recording %lu bytes, min/max file %s%lu bytes: %lu samples, %lu buckets from "
                         "min/max, %lu words from the file; %s\n",
                         fs.rec_bytes, fs.mm_there ? "" : "gone, ", fs.mm_len, f.samples(), f.buckets_from_minmax(),
                         f.words_from_file(), f.notice().c_str());
        const bool dropping = f.notice().rfind(dropped, 0) == 0;
        if (fs.how == made::derived && dropping)
            fail("step %d: a min/max file right for what it holds was dropped: %s", step, f.notice().c_str());
        const bool exact = fs.how == made::derived || dropping;

        check(f, fs, 0, UINT64_MAX, whole_points[in.u8() % 8], exact, step);
        const uint64_t n = f.samples();
        auto at = [n](uint16_t v) { return v == 0xffff ? UINT64_MAX : v * (n + recording::bucket_words) >> 16; };
        for (int w = in.u8() % 4; w > 0; --w) {
            const uint64_t s0 = at(in.u16()), s1 = at(in.u16());
            check(f, fs, s0, s1, in.u16() % 3000, exact, step);
        }
    }
    return 0;
}
