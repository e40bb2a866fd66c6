// The capture files of the viewer's folder: shotgrab's records (NAME.bin)
// with the SigMF description that says how they were taken beside them
// (NAME.sigmf-meta), read for the page one record at a time. The folder is
// anyone's: only regular files directly in it are looked at, never through a
// link, and each read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wv {

struct CaptureFile {
    std::string name; // NAME.bin, or NAME.sigmf-meta when the records are missing
    uint64_t bytes = 0;
    bool described = false; // drawable: the description read and the file its size
    std::string missing;    // else what is missing or wrong, in words
    uint32_t numdat = 0, trg_delay = 0;
    uint64_t records = 0;
    double rate = 0;
    uint32_t post_trigger = 0;
    int64_t trigger_index = -1; // -1: a delay of a ring or more overwrote it
    std::string first_datetime; // the first record's core:datetime, empty where none
};

// One record, as the page draws it.
struct CaptureRecord {
    uint64_t record = 0;
    uint64_t board_clock = 0;
    std::string datetime;
    bool marker_ok = false; // the end marker where the framing puts it
    // samples [unwritten_first, unwritten_end) hold what the ring held before
    uint32_t unwritten_first = 0, unwritten_end = 0;
    std::vector<int16_t> a, b;
    std::vector<int64_t> t; // each sample's place from the trigger, in samples
};

class Captures {
public:
    // Bytes of a description read at most: some 80000 records' segments.
    static constexpr uint64_t desc_max = 16 << 20;
    // Files listed at most; the reply says how many more there were.
    static constexpr size_t listed_max = 2000;

    // `dirfd`: the folder, open; never written to.
    explicit Captures(int dirfd) : dirfd_(dirfd) {}

    // Described capture files, and files that look like captures but cannot
    // be drawn (a .bin that is no recording, a capture description alone),
    // by name. Recordings (server's YYYY-MM-DD_HHMMSS.bin) are not listed.
    std::vector<CaptureFile> list(size_t& omitted);
    // The file `name` as listed; false when it is none (a name with a slash,
    // no such regular file).
    bool describe(const std::string& name, CaptureFile& f);
    // Record `k` of the described capture file `name`; false with `err` and
    // the HTTP status that fits.
    bool record(const std::string& name, uint64_t k, CaptureRecord& r, std::string& err, int& status);

private:
    struct cached {
        dev_t dev = 0;
        ino_t ino = 0;
        int64_t size = -1, mtime_ns = 0;
        CaptureFile f;
        bool is_capture = false; // a capture description, read or not
        std::vector<std::string> times;
        std::vector<uint64_t> clocks;
        std::vector<int64_t> written_from;
    };
    // What the folder says of `bin` now; false when it is not to be listed.
    bool look(const std::string& bin, cached& out);

    int dirfd_;
    std::mutex m_;
    std::map<std::string, cached> cache_; // by the description's name
};

} // namespace wv
