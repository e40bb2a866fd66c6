// Reading the SigMF description of a file of capture records (what
// capture_meta writes: shotgrab with SHOTGRAB_META, or wavetool meta): strict
// about every key it takes, so that a description of other records is
// refused rather than drawn wrong. PC only: it reads with a JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recording {

struct CaptureDesc {
    uint32_t numdat = 0, dec = 1, trg_delay = 0;
    int32_t trg_src = 0;
    double rate = 0;                // core:sample_rate
    uint64_t trailing_bytes = 0;    // 4 with records, 0 without
    std::vector<uint64_t> clocks;   // each record's wavepath:board_clock
    std::vector<std::string> times; // each record's core:datetime, empty where none
    // Each record's wavepath:written_from, -1 where the description does not
    // say: its samples from post_trigger_samples up to it were not written by
    // the acquisition that triggered.
    std::vector<int64_t> written_from;
    // The samples [first, end) of record k that the ring held from before its
    // acquisition: none (first == end) where not known.
    struct Unwritten {
        uint32_t first = 0, end = 0;
    };
    Unwritten unwritten(uint64_t k) const;
};

// Whether `text` is a description of capture records at all (its global has
// wavepath:NumDat): a stream's sidecar is not.
bool is_capture_desc(const std::string& text);

// The description, or false and why. Each segment must be where a record's
// samples are: sample_start record × NumDat, header_bytes 8 for the first
// record and 12 (the end marker before it, and its stamp) for the others.
bool parse_capture_desc(const std::string& text, CaptureDesc& d, std::string& err);

} // namespace recording
