// Looking closely at a window of a recording: its samples, its measurements
// and its spectrum, read through the recording's follower so that a window of
// any length costs a bounded number of sample words.
#pragma once

#include "board/sample.hpp"
#include "waveview/core/follow.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wv {

// Samples that GET /api/samples sends at most: more than the pixel columns of
// any screen, so that a page that shows single samples never needs more.
constexpr uint64_t max_samples_sent = 65536;
// Samples whose mean and RMS are taken whole; a longer window is measured on
// blocks spread evenly over it, this many samples in all.
constexpr uint64_t stats_whole = 1u << 18;
constexpr uint64_t stats_blocks = 64;
// Samples a spectrum reads at most: its segments are spread over a longer
// window, so that a spectrum of any window costs about the same.
constexpr uint64_t spectrum_budget = 1u << 20;
constexpr uint64_t spectrum_groups = 64;
// Transform lengths: powers of two in this range.
constexpr uint32_t nfft_min = 16, nfft_max = 65536, nfft_default = 4096;
// A full-scale code: 0 dB of a spectrum is a density of its square. The
// board's one convention, as volts are code / full scale everywhere.
constexpr double full_scale_code = board::full_scale_code;
// Periods of a tone that a transform must hold for its peak to name it: in
// fewer, the window's own shape and the mean taken away from each segment
// leave their mark near the first bins, and a peak there names no tone.
constexpr uint32_t min_periods = 4;

// Samples [from, to) of a recording, each run unbroken by a loss.
struct Run {
    uint64_t from, to;
};
// [from, to) cut at each of `cuts` (any order) strictly inside it.
std::vector<Run> cut_runs(uint64_t from, uint64_t to, std::vector<uint64_t> cuts);

// The codes of samples [from, to), channel A into `a` and B into `b`; false
// when the file no longer has them.
using SampleReader = std::function<bool(uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b)>;
// Through what `f` has read (its lock held): its grid of one sample a point.
bool read_codes(Follower& f, uint64_t from, uint64_t to, std::vector<int16_t>& a, std::vector<int16_t>& b);
SampleReader through(Follower& f);
// Through `f` with its lock not held: each piece read under the lock, taken
// for a short while, so that the work between the reads holds up nobody who
// reads the same recording. False once `f` forgot what it had read (the file
// replaced or truncated since `epoch`) or no longer has the samples.
SampleReader through_unlocked(std::shared_ptr<Follower> f, uint64_t epoch);
// Straight from a recording open at `fd` (the caller's), a block at a time:
// ten times quicker than a grid of one sample a point, for the windows of
// spectra and measurements. The caller has made sure that `fd` is the file
// the follower reads, and that it holds the samples asked for.
SampleReader from_file(int fd);

// The exact min/max of samples [from, to), from the summary wherever it
// holds whole buckets and from the samples at the edges; false when the file
// changed under it. `exact` false when the summary is too coarse for the
// edges to be read within the read budget (recordings of over 500 GiB).
bool exact_minmax(Follower& f, uint64_t from, uint64_t to, recording::MinMax& out, bool& exact);

// Welch's average of periodograms over segments of `nfft` samples (a periodic
// Hann window, the mean of each segment taken away), as a one-sided density
// in codes^2 per unit of `fs`.
class Welch {
public:
    explicit Welch(uint32_t nfft);
    ~Welch();
    Welch(const Welch&) = delete;
    Welch& operator=(const Welch&) = delete;
    void add(const int16_t* seg);
    // nfft / 2 + 1 values, bins 0 to fs / 2; all zero before any segment.
    std::vector<double> density(double fs) const;
    uint64_t segments() const { return count_; }

private:
    uint32_t nfft_;
    void* cfg_;
    std::vector<float> win_, in_;
    std::vector<double> acc_;
    std::vector<float> out_; // nfft / 2 + 1 complex values, interleaved
    double win_power_ = 0;
    uint64_t count_ = 0;
};

struct SpectrumResult {
    uint32_t nfft = 0;
    uint64_t segments = 0, possible = 0; // used, and what the runs hold in all
    uint64_t samples_used = 0;           // distinct samples read
    uint64_t runs_used = 0;              // runs long enough for a segment
    std::vector<double> a, b;            // densities
};

// Welch's estimate over `runs` (each at least nfft long to count), every
// segment of them when they hold at most `budget` samples' worth, else groups
// of consecutive segments spread evenly over them. False when the file
// changed under it.
bool spectrum(const SampleReader& read, const std::vector<Run>& runs, uint32_t nfft, double fs, uint64_t budget,
              SpectrumResult& out);

// The frequency of the highest bin but the first (0 when there is none above
// zero), refined between bins by a parabola through the logarithms of the
// three around it. 0 too when that bin is below `min_bin`: a tone of fewer
// periods than that in a transform is not resolved.
double peak_frequency(const std::vector<double>& density, double bin_width, size_t min_bin = 1);

struct ChannelStats {
    int16_t min = 0, max = 0;
    double mean = 0, rms = 0;
    double frequency = 0; // dominant, 0 when none
};
struct StatsResult {
    uint64_t used = 0;  // samples of which mean and RMS were taken
    bool whole = false; // all of the window's
    bool minmax_exact = true;
    uint32_t nfft = 0; // of the dominant frequency; 0 when no run was long enough
    // the bin width of that transform (fs / nfft): a dominant frequency is no
    // finer than this, and within half of it of the tone's for a clean tone
    double resolution = 0;
    uint64_t segments = 0;
    ChannelStats a, b;
};
// The min/max `m` as exact_minmax() found it (`minmax_exact`), the rest from
// the samples `read` gives: the part that takes long, which needs no follower.
bool stats(const recording::MinMax& m, bool minmax_exact, const SampleReader& read, uint64_t from, uint64_t to,
           const std::vector<Run>& runs, double fs, StatsResult& out);

} // namespace wv
