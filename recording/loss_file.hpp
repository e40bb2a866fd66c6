// NAME.losses beside NAME.bin: the losses of a recording that its sidecar
// could no longer place (it describes at most Sidecar::max_entries), placed
// here instead, so that a run of any length keeps every loss where it is. It
// is made only for a recording that needs it; the sidecar names it and says
// how many of its records hold (wavepath:loss_file, wavepath:loss_records).
//
// Little-endian throughout: a header of 16 bytes
//   0  "WPLOSSES"   magic
//   8  u32 version  (1)
//   12 u32 size     of each record (48)
// and then the records, in file order, one per file position:
//   0  u64 stream index of the first sample after the loss
//   8  u64 file index: samples in the file before it
//   16 u64 samples lost (a lower bound unless exact)
//   24 u32 cause (the wire's code of the cause that lost the most; 0 unknown)
//   28 u32 events folded into this record (at most 2^32 - 1)
//   32 u8  flags: bit 0 exact, bit 1 measured; the other bits 0
//   33 7 bytes of zeros
//   40 f64 measured: seconds without samples that the board's clock timed
//      (when bit 1 is set; else 0)
//
// The file only grows: records are appended and synced before the sidecar
// that counts them is written, so a crash leaves at most records the sidecar
// does not count yet, which readers ignore.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recording {

namespace key {
// in the sidecar's global object
inline constexpr char loss_file[] = "wavepath:loss_file";       // the loss file's name, in the sidecar's folder
inline constexpr char loss_records[] = "wavepath:loss_records"; // its records that hold
} // namespace key

inline constexpr char loss_magic[8] = {'W', 'P', 'L', 'O', 'S', 'S', 'E', 'S'};
inline constexpr uint32_t loss_version = 1;
inline constexpr size_t loss_header_size = 16;
inline constexpr size_t loss_record_size = 48;
// Records a reader takes at most (wavetool keeps them all in memory, some
// 200 bytes each); a sidecar that counts more is refused in strict mode and
// read as far as this in lenient mode.
inline constexpr uint64_t max_loss_records = uint64_t(1) << 22;

// 2024-03-05_070809.bin -> 2024-03-05_070809.losses (a name without .bin
// gets .losses added).
std::string losses_name(const std::string& bin);

struct LossRecord {
    uint64_t index = 0, pos = 0, lost = 0;
    uint32_t cause = 0, events = 1;
    bool exact = true, has_measured = false;
    double measured = 0;
};

void encode_loss_record(const LossRecord& r, uint8_t out[loss_record_size]);
// A stored record decoded; empty, or why it is no record (flags or bytes
// that must be 0, a measured time without its flag or not a number of
// seconds, no event folded, an index or count past max_stream_count).
std::string decode_loss_record(const uint8_t in[loss_record_size], LossRecord& r);

// The order the records of one file keep, taken one at a time: each at a
// later file index than the one before, its stream index never behind the
// samples before it.
struct LossRecordOrder {
    bool any = false;
    uint64_t last_pos = 0, last_behind = 0; // the last record taken, and the samples lost up to it
    // Why `r` cannot follow the records taken; empty when it can, and then it is taken.
    std::string take(const LossRecord& r);
};

// The loss a record places.
Loss loss_of(const LossRecord& r);
std::string loss_file_header();

// Appends records to a new NAME.losses. Nothing is made until the first
// record is added.
class LossFileWriter {
public:
    explicit LossFileWriter(std::string path) : path_(std::move(path)) {}
    ~LossFileWriter();
    LossFileWriter(const LossFileWriter&) = delete;
    LossFileWriter& operator=(const LossFileWriter&) = delete;

    // Queues a record (written out once the queue is large); false (errno
    // set) when the file cannot be made or written.
    bool add(const LossRecord& r);
    // Writes out what is queued and (with `sync`) syncs it; after it
    // durable() counts every record added. False (errno set) on a failure,
    // after which durable() stays what it was.
    bool flush(bool sync);
    // Records on the disk (with sync) that a sidecar may count.
    uint64_t durable() const { return durable_; }
    // The records added after the last successful flush, summed: what a
    // failure leaves only counted.
    struct Unsynced {
        uint64_t from = 0, events = 0, lost = 0;
        bool exact = true;
    };
    const Unsynced& unsynced() const { return unsynced_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool made_ = false;
    uint64_t added_ = 0, durable_ = 0;
    std::string queue_;
    Unsynced unsynced_;
    bool write_queue();
};

// Reads the loss file a sidecar names (beside `sidecar_path`) and adds its
// records to `sc`: a loss and a segment (its stream index) at each. True
// without change when the sidecar names none. In strict mode anything wrong
// (a name that is not a plain NAME.losses, a bad header, fewer records than
// the sidecar counts, a record out of order or out of bounds) refuses the
// file: false with `err` saying why and `sc` as it was. In lenient mode the
// records read until the first bad one are taken (and `err` says why the
// rest are not); the losses past max_losses_kept are only counted.
bool read_loss_file(const std::string& sidecar_path, Mode mode, SidecarData& sc, std::string& err);

} // namespace recording
