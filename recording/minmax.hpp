// NAME.minmax beside NAME.bin: the minimum and maximum of each channel over
// every 64 sample words of the stream file, so that a viewer can follow many
// fast recordings without reading their samples.
//
//   header, 16 bytes: "WPMINMAX", uint32 LE version 1, uint32 LE 64 (sample
//                     words per bucket)
//   record k, 8 bytes at 16 + 8k: int16 LE min A, max A, min B, max B over the
//                     words [64k, 64k + 64) of NAME.bin as stored (a MinMax)
//
// Only whole buckets have a record, and a record is written only after the
// samples it covers are in NAME.bin: the summary never runs ahead of the data.
// The file only grows.
#pragma once

#include "recording/reduce.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recording {

inline constexpr char minmax_magic[8] = {'W', 'P', 'M', 'I', 'N', 'M', 'A', 'X'};
inline constexpr uint32_t minmax_version = 1;
inline constexpr uint32_t minmax_bucket_words = bucket_words;
inline constexpr size_t minmax_bucket_bytes = minmax_bucket_words * word_bytes;
inline constexpr size_t minmax_header_len = 16;
inline constexpr size_t minmax_record_len = sizeof(MinMax);

// Whether the first minmax_header_len bytes of a file are the header of this
// format: the magic, this version and this bucket size. A file with any other
// header is somebody else's (or a later version's) and none of its records
// can be taken.
bool minmax_header_ok(const uint8_t* h);

class MinMaxWriter {
public:
    // bin: the stream file's name.
    explicit MinMaxWriter(const std::string& bin);
    ~MinMaxWriter();
    MinMaxWriter(const MinMaxWriter&) = delete;
    MinMaxWriter& operator=(const MinMaxWriter&) = delete;

    // Creates the file and writes the header. The stream file's name was new,
    // so anything under the summary's name is a leftover of no recording: a
    // file, link or FIFO there is removed first, never written through,
    // followed or opened (see create_fresh); a folder there fails the open.
    // False (errno set) when it cannot.
    bool open();
    // The bytes just appended to the stream file, in order, in pieces of any
    // length. Writes the records that the piece completes with one write;
    // false (errno set) when that fails.
    bool append(const uint8_t* p, size_t n);
    // After the stream file's last bytes: syncs the file (unless set_sync(false))
    // and sets its time of last writing to now, no earlier than the stream
    // file's. False (errno set) when it cannot.
    bool finish();
    void set_sync(bool on) { sync_ = on; }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
    uint8_t partial_[minmax_bucket_bytes]; // the bucket begun, have_ bytes of it
    size_t have_ = 0;
    uint64_t size_ = 0; // bytes in the file: the header and whole records
    bool sync_ = true;
    std::vector<MinMax> records_;
};

} // namespace recording
