// A SigMF description of a file of capture records, as shotgrab writes them:
// each record an 8-byte clock stamp, NumDat signed sample words and a 4-byte
// end marker. SigMF describes such a file exactly: one capture segment per
// record, whose core:header_bytes are the bytes before its samples (the stamp,
// and for every record after the first the end marker before it), and the last
// marker as core:trailing_bytes. Small and free of JSON libraries, so that the
// board program carries it too.
#pragma once

#include "board/regs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace recording {

// How the records were taken, the same for each.
struct CaptureSetup {
    uint32_t numdat = 0;    // samples per record, 1..16384
    uint32_t dec = 1;       // the decimation in force (DecReg; 0 reads as 1)
    uint32_t trg_delay = 0; // TrgDelayReg as read back: samples written after the trigger
    int32_t trg_src = 0;    // the trigger source asked for; below 0 TrgSrcReg was left alone
    std::string recorder;   // core:recorder, "shotgrab 1.1.0"; empty: not known
    std::string dataset;    // core:dataset, the records' file name; empty or not UTF-8: not named
};

// One record: its clock stamp and, where the board has a wall clock, the time
// at which the capture was seen complete (UTC).
struct CaptureStamp {
    uint64_t clock = 0;
    bool has_time = false;
    int64_t sec = 0;
    uint32_t nsec = 0;
    // Samples post_trigger_samples .. written_from - 1 of the record are not
    // proven to be the triggering acquisition's (see written_from()); the
    // key is left out where the run did not say (wavetool meta).
    bool has_written = false;
    uint32_t written_from = 0;
};

// Sample j of a record was written at record_time(d, j) samples after the
// trigger sample (negative: before it). The record starts at the trigger's
// ring position and the acquisition stopped d samples after the trigger, so
// every position holds the last sample written there: j itself while j <= d,
// and for the positions past the last one written, the sample one ring lap
// earlier. A delay of a ring or more has overwritten the trigger and laps
// again.
inline int64_t record_time(uint32_t d, uint32_t j)
{
    const uint32_t r = d % board::ring_len;
    const int64_t base = int64_t(d) - int64_t(r); // whole laps written after the trigger
    return j <= r ? base + int64_t(j) : base + int64_t(j) - int64_t(board::ring_len);
}

// The record's samples written at or after the trigger: [0, n) are, in time
// order, followed by nothing later; the others came before. A delay of a ring
// or more leaves every sample after the trigger.
inline uint32_t post_trigger_samples(uint32_t numdat, uint32_t d)
{
    if (d >= board::ring_len)
        return numdat;
    return d < numdat ? d + 1 : numdat;
}

// The first of a record's samples before the trigger that the acquisition
// that triggered is proven to have written; those from post_trigger_samples
// up to it are what the ring held before (zeros, or an earlier capture's).
// The proof: `counted` samples were written (WeCnt, read once the
// pre-trigger wait ended) before the trigger source was even set, so the
// trigger sample's number since the arm is at least counted - 1, and it lies
// at ring position `trg_pos` (TrgWpt): the least number that does both is a
// lower bound of it. Sample j >= post_trigger_samples lies j - ring from the
// trigger and was written when that number is at least ring - j. A trigger
// that came later than the bound shows leaves samples out that were written:
// never one in that was not.
inline uint32_t written_from(uint32_t numdat, uint32_t d, uint32_t counted, uint32_t trg_pos)
{
    const uint32_t post = post_trigger_samples(numdat, d);
    if (post >= numdat)
        return numdat; // every sample is after the trigger
    const uint64_t lo = counted ? uint64_t(counted) - 1 : 0;
    const uint64_t n_trig = lo + ((uint64_t(trg_pos) - lo) & (board::ring_len - 1));
    if (n_trig >= board::ring_len)
        return post;
    const uint64_t first = board::ring_len - n_trig;
    return first <= post ? post : first >= numdat ? numdat : uint32_t(first);
}

// The index of the trigger sample in each record, or -1 when a delay of a
// ring or more has overwritten it.
inline int64_t trigger_index(uint32_t d) { return d >= board::ring_len ? -1 : 0; }

// Whether `s` is UTF-8 throughout, as JSON text must be.
bool valid_utf8(const std::string& s);

// The sample rate of a decimation: the sample clock / decimation, 0 read as 1.
double capture_rate(uint32_t dec);

// Whether the wall clock is set: a board without a clock or a time source
// starts in 1970, or at the date its system image was made.
bool wall_clock_plausible(int64_t sec);

// The JSON text of the description of `n` records, written to `f`. Returns
// false when a write failed.
bool write_capture_meta(FILE* f, const CaptureSetup& s, const CaptureStamp* recs, size_t n);

// Writes the description to `path` in one piece: a new file beside it
// (O_EXCL, O_NOFOLLOW: nothing there is followed or written through), synced
// and renamed over `path`, the rename made durable (replace_file). Empty when
// done, else the reason; no temporary file is left behind.
std::string write_capture_meta_file(const std::string& path, const CaptureSetup& s, const CaptureStamp* recs, size_t n);

// The stamps of a run, kept as the records are written; a run that cannot
// keep one more (no memory) is marked and described by nobody.
class CaptureLog {
public:
    explicit CaptureLog(uint32_t expected);
    void add(const CaptureStamp& s);
    bool failed() const { return failed_; }
    const CaptureStamp* data() const { return v_.data(); }
    size_t size() const { return v_.size(); }

private:
    std::vector<CaptureStamp> v_;
    bool failed_ = false;
};

} // namespace recording
