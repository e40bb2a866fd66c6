#include "waveview/core/explore.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <kiss_fftr.h>
#include <numbers>
#include <unistd.h>

namespace wv {

std::vector<Run> cut_runs(uint64_t from, uint64_t to, std::vector<uint64_t> cuts)
{
    std::sort(cuts.begin(), cuts.end());
    std::vector<Run> out;
    uint64_t at = from;
    for (const uint64_t c : cuts) {
        if (c <= at || c >= to)
            continue;
        out.push_back({at, c});
        at = c;
    }
    if (at < to)
        out.push_back({at, to});
    return out;
}

bool read_codes(Follower& f, uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b)
{
    // A grid of one sample per point is the samples themselves; pieces well
    // inside the read budget, so that the grid never comes out coarser.
    constexpr uint64_t piece = 65536;
    static_assert(piece <= raw_budget);
    a.clear();
    b.clear();
    if (from >= to)
        return true;
    a.reserve(size_t(to - from));
    b.reserve(size_t(to - from));
    Envelope e;
    for (uint64_t s = from; s < to;) {
        const uint64_t n = std::min(piece, to - s);
        if (!f.reduce(s, s + n, n, e) || e.start != s || e.step != 1 || e.points.size() != n)
            return false;
        for (const recording::MinMax& m : e.points) {
            a.push_back(m.amin);
            b.push_back(m.bmin);
        }
        s += n;
    }
    return true;
}

SampleReader through(Follower& f)
{
    return [&f](uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b) {
        return read_codes(f, from, to, a, b);
    };
}

SampleReader through_unlocked(std::shared_ptr<Follower> f, uint64_t epoch)
{
    return [f, epoch](uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b) {
        // pieces of the size that an envelope reads at most, the lock let go between them
        constexpr uint64_t piece = 65536;
        a.clear();
        b.clear();
        if (from >= to)
            return true;
        a.reserve(size_t(to - from));
        b.reserve(size_t(to - from));
        std::vector<int16_t> pa, pb;
        for (uint64_t s = from; s < to;) {
            const uint64_t e = std::min(to, s + piece);
            {
                std::lock_guard<std::mutex> lk(f->m);
                if (f->epoch() != epoch || f->samples() < e || !read_codes(*f, s, e, pa, pb))
                    return false;
            }
            a.insert(a.end(), pa.begin(), pa.end());
            b.insert(b.end(), pb.begin(), pb.end());
            s = e;
        }
        return true;
    };
}

SampleReader from_file(int fd)
{
    return [fd](uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b) {
        a.clear();
        b.clear();
        if (from >= to)
            return true;
        a.reserve(size_t(to - from));
        b.reserve(size_t(to - from));
        constexpr size_t block = 65536; // words
        std::vector<uint8_t> buf(block * recording::word_bytes);
        for (uint64_t s = from; s < to;) {
            const size_t want = size_t(std::min<uint64_t>(block, to - s)) * recording::word_bytes;
            size_t got = 0;
            while (got < want) {
                const ssize_t r = ::pread(fd, buf.data() + got, want - got, off_t(s * recording::word_bytes + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return false; // shorter than it was: truncated meanwhile
                got += size_t(r);
            }
            for (size_t i = 0; i < want; i += recording::word_bytes) {
                a.push_back(int16_t(uint16_t(buf[i] | buf[i + 1] << 8)));
                b.push_back(int16_t(uint16_t(buf[i + 2] | buf[i + 3] << 8)));
            }
            s += want / recording::word_bytes;
        }
        return true;
    };
}

bool exact_minmax(Follower& f, uint64_t from, uint64_t to, recording::MinMax& out, bool& exact)
{
    // A grid's points after its first lie inside the window, and the last
    // ends with it; the first may begin before it, and is taken again over
    // the part inside, on a finer grid, until a grid starts at `from`.
    out = {};
    exact = true;
    Envelope e;
    while (from < to) {
        if (!f.reduce(from, to, 1024, e) || e.points.empty() || e.end != to)
            return false;
        for (size_t i = 1; i < e.points.size(); ++i)
            out.add(e.points[i]);
        if (e.start == from) {
            out.add(e.points[0]);
            return true;
        }
        const uint64_t head_end = std::min(e.start + e.step, to);
        if (head_end >= to) {
            // no finer grid fits the read budget here: the first point as it is
            out.add(e.points[0]);
            exact = false;
            return true;
        }
        to = head_end;
    }
    return true;
}

Welch::Welch(uint32_t nfft) : nfft_(nfft), cfg_(kiss_fftr_alloc(int(nfft), 0, nullptr, nullptr))
{
    win_.resize(nfft);
    in_.resize(nfft);
    acc_.assign(nfft / 2 + 1, 0.0);
    out_.resize(2 * (nfft / 2 + 1));
    // periodic: the window of a segment that repeats, as spectral estimates use
    for (uint32_t i = 0; i < nfft; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / nfft);
        win_[i] = float(w);
        win_power_ += w * w;
    }
}

Welch::~Welch() { kiss_fftr_free(cfg_); }

void Welch::add(const int16_t* seg)
{
    if (!cfg_)
        return;
    int64_t sum = 0;
    for (uint32_t i = 0; i < nfft_; ++i)
        sum += seg[i];
    const double mean = double(sum) / nfft_;
    for (uint32_t i = 0; i < nfft_; ++i)
        in_[i] = float((seg[i] - mean) * win_[i]);
    kiss_fftr(static_cast<kiss_fftr_cfg>(cfg_), in_.data(), reinterpret_cast<kiss_fft_cpx*>(out_.data()));
    for (size_t k = 0; k < acc_.size(); ++k) {
        const double re = out_[2 * k], im = out_[2 * k + 1];
        acc_[k] += re * re + im * im;
    }
    ++count_;
}

std::vector<double> Welch::density(double fs) const
{
    std::vector<double> d(acc_.size(), 0.0);
    if (!count_ || !(fs > 0))
        return d;
    const double scale = 1.0 / (fs * win_power_ * double(count_));
    for (size_t k = 0; k < d.size(); ++k) {
        // one-sided: the negative frequencies folded in, but for 0 and fs / 2
        const bool twice = k > 0 && k + 1 < d.size();
        d[k] = acc_[k] * scale * (twice ? 2 : 1);
    }
    return d;
}

namespace {

// A stretch of consecutive segments of one run: `count` segments from `first`.
struct Stretch {
    uint64_t first, count;
};

} // namespace

bool spectrum(const SampleReader& read, const std::vector<Run>& runs, uint32_t nfft, double fs, uint64_t budget,
              SpectrumResult& out)
{
    out = {};
    out.nfft = nfft;
    const uint64_t hop = nfft / 2;
    std::vector<uint64_t> counts; // segments of each run
    for (const Run& r : runs) {
        const uint64_t len = r.to - r.from;
        counts.push_back(len >= nfft ? (len - nfft) / hop + 1 : 0);
        out.possible += counts.back();
        out.runs_used += counts.back() > 0;
    }
    const uint64_t most = budget >= nfft ? (budget - nfft) / hop + 1 : 1;
    // the segments taken, as global indices over all runs: every one, or
    // groups of consecutive ones spread evenly
    std::vector<Stretch> picked;
    if (out.possible <= most) {
        picked.push_back({0, out.possible});
    } else {
        // as many groups as the budget reads, each group's segments
        // overlapping one another as they do in a run read whole
        uint64_t groups = std::min(spectrum_groups, most), each = most / groups;
        while (groups > 1 && groups * ((each - 1) * hop + nfft) > budget)
            each = most / --groups;
        uint64_t next = 0;
        for (uint64_t g = 0; g < groups; ++g) {
            const double at = groups == 1 ? double(out.possible - each) / 2
                                          : double(out.possible - each) * double(g) / double(groups - 1);
            uint64_t first = std::max(next, uint64_t(std::min(at, double(out.possible - each))));
            if (first >= out.possible)
                break;
            const uint64_t n = std::min(each, out.possible - first);
            picked.push_back({first, n});
            next = first + n;
        }
    }
    Welch wa(nfft), wb(nfft);
    std::vector<int16_t> a, b;
    size_t r = 0;
    uint64_t before = 0; // global index of run r's first segment
    for (Stretch s : picked) {
        while (s.count > 0) {
            while (r < runs.size() && s.first >= before + counts[r])
                before += counts[r++];
            if (r == runs.size())
                break;
            // the part of the stretch in this run, read whole
            const uint64_t k0 = s.first - before, n = std::min(s.count, counts[r] - k0);
            const uint64_t s0 = runs[r].from + k0 * hop, s1 = s0 + (n - 1) * hop + nfft;
            if (!read(s0, s1, a, b))
                return false;
            for (uint64_t k = 0; k < n; ++k) {
                wa.add(a.data() + k * hop);
                wb.add(b.data() + k * hop);
            }
            out.samples_used += s1 - s0;
            s.first += n;
            s.count -= n;
        }
    }
    out.segments = wa.segments();
    out.a = wa.density(fs);
    out.b = wb.density(fs);
    return true;
}

double peak_frequency(const std::vector<double>& d, double bin_width, size_t min_bin)
{
    size_t k = 0;
    for (size_t i = 1; i < d.size(); ++i)
        if (d[i] > (k ? d[k] : 0.0))
            k = i;
    if (k == 0 || k < min_bin)
        return 0;
    double shift = 0;
    if (k + 1 < d.size() && d[k - 1] > 0 && d[k + 1] > 0) {
        const double l = std::log(d[k - 1]), c = std::log(d[k]), h = std::log(d[k + 1]);
        const double den = l - 2 * c + h;
        if (den < 0)
            shift = std::clamp(0.5 * (l - h) / den, -0.5, 0.5);
    }
    return (double(k) + shift) * bin_width;
}

bool stats(const recording::MinMax& m, bool minmax_exact, const SampleReader& read, uint64_t from, uint64_t to,
           const std::vector<Run>& runs, double fs, StatsResult& out)
{
    out = {};
    out.minmax_exact = minmax_exact;
    out.a.min = m.amin;
    out.a.max = m.amax;
    out.b.min = m.bmin;
    out.b.max = m.bmax;

    // mean and RMS: of every sample of a short window, else of blocks spread
    // evenly over it
    const uint64_t span = to - from;
    out.whole = span <= stats_whole;
    const uint64_t blocks = out.whole ? 1 : stats_blocks, len = out.whole ? span : stats_whole / stats_blocks;
    int64_t sum_a = 0, sum_b = 0;
    double sq_a = 0, sq_b = 0;
    std::vector<int16_t> a, b;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t s0 = blocks == 1 ? from : from + uint64_t(double(span - len) * double(k) / double(blocks - 1));
        if (!read(s0, std::min(s0 + len, to), a, b))
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            sum_a += a[i];
            sum_b += b[i];
            sq_a += double(a[i]) * a[i];
            sq_b += double(b[i]) * b[i];
        }
        out.used += a.size();
    }
    if (out.used) {
        out.a.mean = double(sum_a) / double(out.used);
        out.b.mean = double(sum_b) / double(out.used);
        out.a.rms = std::sqrt(sq_a / double(out.used));
        out.b.rms = std::sqrt(sq_b / double(out.used));
    }

    // the dominant frequency: the peak of a spectrum of the unbroken runs
    uint64_t longest = 0;
    for (const Run& r : runs)
        longest = std::max(longest, r.to - r.from);
    uint32_t nfft = nfft_default;
    while (nfft > nfft_min && nfft > longest)
        nfft /= 2;
    if (longest < nfft)
        return true;
    SpectrumResult sp;
    if (!spectrum(read, runs, nfft, fs, stats_whole / 4, sp))
        return false;
    out.nfft = nfft;
    out.segments = sp.segments;
    out.resolution = fs / nfft;
    out.a.frequency = peak_frequency(sp.a, fs / nfft, min_periods);
    out.b.frequency = peak_frequency(sp.b, fs / nfft, min_periods);
    return true;
}

} // namespace wv
