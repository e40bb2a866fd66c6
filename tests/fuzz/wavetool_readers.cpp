// wavetool's readers (wavetool/input.hpp, wavetool/records.hpp) and what the
// commands gather from the words as they pass (check's proof, info's figures,
// plot's columns), fed the same bytes two ways: whole, as a mapped file gives
// them, and in pieces, as a pipe gives them.
//
// The input: an 8-byte header, then the file.
//   byte 0   bit 0: capture records, else a stream file; bit 1: the piecewise
//            source can skip ahead (a regular file), else it is read and
//            dropped (a pipe)
//   byte 1   NumDat - 1 (records)
//   byte 2   the stream reader's buffer, in words, less 1 (at least 4 are used)
//   byte 3   --from; byte 4: --to less --from (255: no --to)
//   byte 5   plot columns - 1
//   bytes 6-7, with the rest: where the pieces are cut, and where a read is
//            interrupted (EINTR)
//
// Properties held, however the pieces are cut:
// - the stream reader gives the words [from, to) of the whole buffer, in
//   order, and at the end of the input the trailing bytes and the word count;
//   so does the reader that maps a regular file (a memory file here) a window
//   at a time;
// - check's result, info's figures (with the first word no stream file holds)
//   and plot's columns, exact and from a pipe, are those of the whole buffer;
//   from a pipe the columns are exact up to fine_per_column columns' worth of
//   samples, and otherwise each is its exact column give or take a bucket at
//   each edge;
// - the record reader gives the same records (index, stamp, words) and the
//   same framing error, if any, as the whole buffer, and no error exactly when
//   framing_error() finds none; opened on a regular file, all the records when
//   there is no error, else none and that error.
#include "wavetool/check.hpp"
#include "wavetool/input.hpp"
#include "wavetool/records.hpp"
#include "wavetool/reduce.hpp"
#include "wavetool/stats.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace wavetool;

[[noreturn]] void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "wavetool_readers: %s\n%s\n", what, detail.c_str());
    std::abort();
}

uint64_t splitmix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The file in pieces of 1 to 300 bytes, now and then a read interrupted.
class Pieces : public ByteSource {
public:
    Pieces(const uint8_t* p, size_t n, uint64_t seed, bool seekable) : p_(p), n_(n), seed_(seed), seekable_(seekable) {}
    ssize_t read_some(void* buf, size_t want) override
    {
        if (want == 0)
            fail("a read of nothing");
        if (at_ == n_)
            return 0;
        const uint64_t r = splitmix(seed_);
        if (r % 13 == 0) {
            errno = EINTR;
            return -1;
        }
        const size_t k = std::min({want, n_ - at_, size_t(1 + (r >> 8) % 300)});
        std::memcpy(buf, p_ + at_, k);
        at_ += k;
        return ssize_t(k);
    }
    int64_t skip_to(uint64_t off) override
    {
        if (!seekable_)
            return -1;
        at_ = size_t(std::min<uint64_t>(off, n_ - n_ % 4));
        return int64_t(at_);
    }

private:
    const uint8_t* p_;
    size_t n_, at_ = 0;
    uint64_t seed_;
    bool seekable_;
};

// The file as a regular file in memory, opened as the tool opens its input.
class MemFile {
public:
    MemFile(const uint8_t* p, size_t n)
    {
        fd_ = memfd_create("wavetool_readers", 0);
        if (fd_ < 0 || (n && ::write(fd_, p, n) != ssize_t(n)))
            fail("memfd");
        if (!in.open("/proc/self/fd/" + std::to_string(fd_)) || !in.regular() || in.size() != n)
            fail("opening the memory file", in.err());
    }
    ~MemFile() { ::close(fd_); }
    Input in;

private:
    int fd_;
};

bool same_result(const CheckResult& a, const CheckResult& b)
{
    bool eq = a.words == b.words && a.gaps == b.gaps && a.missing == b.missing && a.fault_count == b.fault_count &&
              a.trailing == b.trailing && a.compared == b.compared && a.in_order == b.in_order &&
              a.faults.size() == b.faults.size();
    for (size_t i = 0; eq && i < a.faults.size(); ++i)
        eq = a.faults[i].offset == b.faults[i].offset && a.faults[i].what == b.faults[i].what;
    return eq;
}

bool same_stats(const Stats& a, const Stats& b)
{
    auto ch = [](const ChannelStats& x, const ChannelStats& y) {
        return x.min == y.min && x.max == y.max && x.sum == y.sum && x.sumsq == y.sumsq;
    };
    return ch(a.a, b.a) && ch(a.b, b.b) && a.n == b.n && a.first_outside == b.first_outside &&
           a.outside_word == b.outside_word;
}

bool same_columns(const std::vector<Column>& a, const std::vector<Column>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].amin != b[i].amin || a[i].amax != b[i].amax || a[i].bmin != b[i].bmin || a[i].bmax != b[i].bmax)
            return false;
    return true;
}

int16_t half(uint32_t w, int ch) { return int16_t(uint16_t(ch ? w >> 16 : w)); }

// The extremes of channel ch over w[lo..hi), written out here.
void extremes(const uint32_t* w, uint64_t lo, uint64_t hi, int ch, int& mn, int& mx)
{
    mn = INT16_MAX;
    mx = INT16_MIN;
    for (uint64_t i = lo; i < hi; ++i) {
        mn = std::min<int>(mn, half(w[i], ch));
        mx = std::max<int>(mx, half(w[i], ch));
    }
}

// Columns of a pipe against the samples: each within a bucket of its exact
// column at either edge.
void check_pipe_columns(const uint32_t* w, uint64_t n, uint32_t cols, uint64_t bucket, const std::vector<Column>& got)
{
    if (got.size() != std::min<uint64_t>(n, cols))
        fail("pipe columns: count");
    for (uint32_t c = 0; c < got.size(); ++c) {
        const uint64_t lo = n <= cols ? c : n * c / cols, hi = n <= cols ? c + 1 : n * (c + 1) / cols;
        for (int ch = 0; ch < 2; ++ch) {
            const int gmin = ch ? got[c].bmin : got[c].amin, gmax = ch ? got[c].bmax : got[c].amax;
            int in_min, in_max, out_min, out_max;
            // every sample at least a bucket inside the column is in it; none further than a bucket outside
            extremes(w, std::min(hi, lo + bucket), hi > lo + bucket ? hi - bucket : lo, ch, in_min, in_max);
            extremes(w, lo > bucket ? lo - bucket : 0, std::min(n, hi + bucket), ch, out_min, out_max);
            if (gmax < in_max || gmax > out_max || gmin > in_min || gmin < out_min)
                fail("pipe column beyond a bucket of its samples",
                     "column " + std::to_string(c) + " of " + std::to_string(cols) + ", n " + std::to_string(n) +
                         ", bucket " + std::to_string(bucket));
            if (bucket == 1) {
                int emin, emax;
                extremes(w, lo, hi, ch, emin, emax);
                if (gmin != emin || gmax != emax)
                    fail("pipe column of single-sample buckets is not exact");
            }
        }
    }
}

void streams(const uint8_t* h, const uint32_t* words, size_t size, uint64_t seed)
{
    const uint8_t* data = reinterpret_cast<const uint8_t*>(words);
    const uint64_t from = h[3], to = h[4] == 255 ? UINT64_MAX : from + h[4];
    const size_t block = size_t(h[2]) + 1;
    const uint32_t cols = uint32_t(h[5]) + 1;

    // whole
    const WordSpan all = word_span(data, size), span = word_span(data, size, from, to);
    StreamChecker chk_whole;
    chk_whole.feed(span.words, span.n);
    Stats st_whole;
    st_whole.feed(span.words, span.n);
    Reducer exact(cols, span.n), pipe_whole(cols, UINT64_MAX);
    exact.feed(span.words, span.n);
    pipe_whole.feed(span.words, span.n);
    const std::vector<Column> exact_cols = exact.finish(), pipe_whole_cols = pipe_whole.finish();

    // in pieces
    Pieces src(data, size, seed, h[0] & 2);
    WordReader rd(src, from, to, block);
    StreamChecker chk;
    Stats st;
    Reducer pipe(cols, UINT64_MAX), known(cols, span.n);
    std::vector<uint32_t> got;
    const uint32_t* w;
    size_t n;
    while (rd.next(w, n)) {
        if (n == 0 || n > std::max<size_t>(block, 4))
            fail("a block of no words, or more than the buffer");
        got.insert(got.end(), w, w + n);
        chk.feed(w, n);
        st.feed(w, n);
        pipe.feed(w, n);
        known.feed(w, n);
    }
    if (rd.failed())
        fail("the stream reader failed on a source that cannot fail");
    if (got.size() != span.n || !std::equal(got.begin(), got.end(), span.words))
        fail("the words read in pieces are not those of the whole buffer",
             std::to_string(got.size()) + " words, not " + std::to_string(span.n));
    // mapped from a regular file, a window at a time
    MemFile mf(data, size);
    MappedWords mw(mf.in, from, to);
    std::vector<uint32_t> mapped;
    while (mw.next(w, n))
        mapped.insert(mapped.end(), w, w + n);
    if (mw.failed() || mapped != got)
        fail("the words mapped from a file are not those of the whole buffer");
    if (rd.reached_end() && (rd.trailing() != size % 4 || rd.words_total() != all.n))
        fail("trailing bytes or word count at the end of the input");
    if (to == UINT64_MAX && !rd.reached_end())
        fail("without --to the input is read to its end");
    if (!same_result(chk.result(), chk_whole.result()))
        fail("check's result differs in pieces");
    if (!same_stats(st, st_whole))
        fail("info's figures differ in pieces");
    const std::vector<Column> pipe_cols = pipe.finish();
    if (!same_columns(pipe_cols, pipe_whole_cols) || !same_columns(known.finish(), exact_cols))
        fail("plot's columns differ in pieces");
    // exact columns against the samples, and a pipe's within a bucket of them
    check_pipe_columns(span.words, span.n, cols, 1, exact_cols);
    check_pipe_columns(span.words, span.n, cols, pipe.bucket(), pipe_cols);
    if (pipe.bucket() > 1 && pipe.bucket() * 8 > span.n / cols)
        fail("a pipe's buckets wider than an eighth of a column");
    if (span.n <= uint64_t(cols) * Reducer::fine_per_column && !same_columns(pipe_cols, exact_cols))
        fail("a pipe's columns of few samples are not exact");
    // info's first word outside -8192..8191, written out here
    uint64_t first = UINT64_MAX;
    for (uint64_t i = 0; i < span.n && first == UINT64_MAX; ++i)
        for (int ch = 0; ch < 2; ++ch)
            if (half(span.words[i], ch) < -8192 || half(span.words[i], ch) > 8191)
                first = i;
    if (st.first_outside != first || (first != UINT64_MAX && st.outside_word != span.words[first]))
        fail("info's first word outside -8192..8191");
}

struct Seen {
    uint64_t index, stamp;
    std::vector<uint32_t> words;
};

std::vector<Seen> all_records(RecordReader& rr, uint32_t numdat)
{
    std::vector<Seen> out;
    Record r;
    while (rr.next(r))
        out.push_back({r.index, r.stamp, std::vector<uint32_t>(r.words, r.words + numdat)});
    return out;
}

void records(const uint8_t* h, const uint32_t* words, size_t size, uint64_t seed)
{
    const uint8_t* data = reinterpret_cast<const uint8_t*>(words);
    const uint32_t numdat = uint32_t(h[1]) + 1;
    RecordReader whole;
    whole.open_buffer(data, size, numdat);
    const std::vector<Seen> a = all_records(whole, numdat);
    Pieces src(data, size, seed, h[0] & 2);
    RecordReader piecewise;
    piecewise.open_stream(src, numdat);
    const std::vector<Seen> b = all_records(piecewise, numdat);
    if (a.size() != b.size())
        fail("a different number of records in pieces", std::to_string(b.size()) + " not " + std::to_string(a.size()) +
                                                            "; " + piecewise.err() + " / " + whole.err());
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].index != k || b[k].index != k || a[k].stamp != b[k].stamp || a[k].words != b[k].words)
            fail("a record differs in pieces", "record " + std::to_string(k));
    if (whole.err() != piecewise.err())
        fail("the framing error differs in pieces", whole.err() + "\n" + piecewise.err());
    // against the framing proof, and the records written out here
    const std::string proof = framing_error(data, size, numdat);
    if (proof != whole.err())
        fail("framing_error() and the reader disagree", proof + "\n" + whole.err());
    // a regular file: mapped, and refused whole when framed wrong
    MemFile mf(data, size);
    RecordReader file;
    const bool opened = file.open(mf.in, numdat);
    if (opened != proof.empty() || file.err() != proof ||
        file.known_count() != (proof.empty() ? size / record_bytes(numdat) : 0))
        fail("a regular file's records opened otherwise", file.err());
    const std::vector<Seen> c = all_records(file, numdat);
    if (c.size() != (proof.empty() ? a.size() : 0))
        fail("a regular file framed right gives all its records, one framed wrong none");
    for (size_t k = 0; k < c.size(); ++k)
        if (c[k].index != k || c[k].stamp != a[k].stamp || c[k].words != a[k].words)
            fail("a record of a regular file differs", "record " + std::to_string(k));
    const uint64_t rb = record_bytes(numdat);
    if (proof.empty() && a.size() != size / rb)
        fail("a file framed right gives all its records");
    for (size_t k = 0; k < a.size(); ++k) {
        const uint8_t* p = data + k * rb;
        uint64_t stamp;
        uint32_t marker;
        std::memcpy(&stamp, p, 8);
        std::memcpy(&marker, p + rb - 4, 4);
        if (a[k].stamp != stamp || marker != end_marker || std::memcmp(a[k].words.data(), p + 8, 4 * numdat) != 0)
            fail("a record is not the bytes where it stands", "record " + std::to_string(k));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const uint8_t* h = data;
    uint64_t seed = 14695981039346656037ULL; // FNV-1a of the input, with bytes 6-7
    for (size_t i = 0; i < size; ++i)
        seed = (seed ^ data[i]) * 1099511628211ULL;
    seed ^= uint64_t(h[6]) << 48 | uint64_t(h[7]) << 56;
    // the file in a buffer of words, aligned as a mapping is
    const size_t len = size - 8;
    std::vector<uint32_t> buf((len + 3) / 4);
    if (len)
        std::memcpy(buf.data(), data + 8, len);
    if (h[0] & 1)
        records(h, buf.data(), len, seed);
    else
        streams(h, buf.data(), len, seed);
    return 0;
}
