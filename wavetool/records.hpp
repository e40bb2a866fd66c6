// Capture records as shotgrab writes them, back to back: the board's 64-bit
// clock counter (125 MHz: 8 ns a tick) latched when the capture was seen
// complete, NumDat signed sample words from the trigger's ring position on,
// and the end marker 0xFFFFFFFF. A record does not carry its length: the
// reader knows NumDat, and the marker only confirms the framing (a word with
// both channels at -1 reads the same).
#pragma once

#include "wavetool/input.hpp"

#include "board/sample.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wavetool {

constexpr uint32_t end_marker = 0xFFFFFFFFu;
using board::clock_hz; // the board's clock counter

constexpr uint64_t record_bytes(uint32_t numdat) { return 4 * uint64_t(numdat) + 12; }

// "12.345678912" for a clock counter value: its seconds, to the tick.
std::string clock_seconds(uint64_t ticks);

struct Record {
    uint64_t index; // 0 for the first record of the input
    uint64_t stamp; // the clock counter
    const uint32_t* words;
};

// The records of an input in order: a regular file in place (mapped), with
// every end marker proven before the first record is given, so that a file
// framed wrong is refused before anything is made of it; anything else as it
// arrives, a record at a time, so that a pipe of any length takes the memory
// of one record. The framing error names the record: "record 3 is cut short:
// 20 of 52 bytes (is --numdat right?)", "record 1: no end marker where
// --numdat 10 puts it (is --numdat right?)".
class RecordReader {
public:
    // Opens the input's records; false with err() when a regular file is
    // framed wrong or cannot be mapped.
    bool open(Input& in, uint32_t numdat);
    // The same, read from `src` as it gives bytes (pieces of any size).
    void open_stream(ByteSource& src, uint32_t numdat);
    // The same, over `size` bytes in one buffer (4-byte aligned), without
    // proving the markers ahead: records are given up to the first bad one.
    void open_buffer(const uint8_t* data, uint64_t size, uint32_t numdat);

    // The next record (valid until the next call); false at the end of the
    // input, or at a framing or read error (failed(), err()).
    bool next(Record& r);
    bool failed() const { return !err_.empty(); }
    const std::string& err() const { return err_; }
    // The number of records, when known ahead (a regular file), else 0.
    uint64_t known_count() const { return known_; }

private:
    uint32_t numdat_ = 0;
    uint64_t index_ = 0, known_ = 0;
    std::string err_;
    // in place
    Mapping map_;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    // as it arrives
    ByteSource* src_ = nullptr;
    std::vector<uint32_t> rec_; // one record: stamp, words, marker
    std::vector<uint8_t> in_;   // bytes read ahead of the record
    size_t in_at_ = 0, in_have_ = 0;
    bool eof_ = false;

    bool take(const uint8_t* p, uint64_t avail, Record& r);
    bool fill(uint8_t* dst, size_t want, size_t& got);
};

// Proves the framing of `size` bytes in one buffer: empty when every record
// is whole with its end marker where numdat puts it, else the message.
std::string framing_error(const uint8_t* data, uint64_t size, uint32_t numdat);

} // namespace wavetool
