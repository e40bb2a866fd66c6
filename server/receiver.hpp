// One connection's stream, from the bytes as they arrive to the files beside
// it: raw or framed (told apart by the first 8 bytes), sign-extended into the
// stream file, the framed stream's events into the description (rewritten as
// the stream runs), the min/max summary, and the messages at the end. No
// socket: the caller receives into space() and says how much came, or feeds
// bytes from anywhere.
#pragma once

#include "recording/minmax.hpp"
#include "recording/sidecar_writer.hpp"
#include "server/frame_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace server {

class Receiver {
public:
    // Bytes received at once: a receive asks for this many.
    static constexpr size_t space_len = 1048576;

    // The files beside the stream file, each of which a setting turns off.
    struct Files {
        bool sidecar = true;
        bool minmax = true;
        // The durability rules: the stream file synced before each
        // description of it, every finished file synced, every rename made
        // durable. Off only where a benchmark measures what they cost.
        bool sync = true;
    };

    // fd: the stream file, just created and empty, which the receiver closes
    // in finish(); name: its name; t0: when the connection was accepted, the
    // time of the first sample. Writes the first description and starts the
    // summary.
    Receiver(int fd, std::string name, timespec t0, Files files);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Where the next received bytes go: space_len bytes.
    uint8_t* space() { return in_; }
    // The n bytes (at most space_len) just received at space(). After a write
    // to the stream file that failed, the exit status (the failure reported).
    std::optional<int> received(size_t n);
    // p[0, n) as received, in pieces of at most space_len.
    std::optional<int> feed(const uint8_t* p, size_t n);
    // The framed stream broke a rule: nothing more of it is stored, and the
    // caller need not read on.
    bool refused() const { return frames_.failed(); }
    // The disk filled: what fitted is stored, nothing more will be, and the
    // caller need not read on; finish() describes what the file holds.
    bool full() const { return full_; }
    // Nothing arrived for a while: a description that is due is written now.
    void quiet();
    // The end of the connection. stopped: the receiver was stopped by a
    // signal and cut the stream short. Stores the bytes carried over, writes
    // the messages, closes the stream file, finishes the summary and writes
    // the complete description. After a failed write or close of the stream
    // file, the exit status (the failure reported).
    std::optional<int> finish(bool stopped);

    // We end the stream before its board did (why: for the description).
    void cut(const std::string& why);
    // Nothing was ever received and the connection is being given up: the
    // stream file and the files beside it are removed, as if it never was.
    void discard();

    const std::string& name() const { return name_; }
    // Bytes in the stream file.
    uint64_t stored() const { return offset_; }

private:
    enum class Mode { unknown, raw, framed };
    // The first bytes of a stream wait in front of space() until it is known
    // to be raw or framed, and an incomplete word of a framed stream for the
    // rest of it.
    static constexpr size_t spare = 8;

    int fd_;
    std::string name_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t* in_;
    size_t carry_ = 0; // bytes waiting right before in_
    uint64_t offset_ = 0;
    int64_t accepted_ns_; // the monotonic clock at the accept: no sample is later than its arrival
    Mode mode_ = Mode::unknown;
    FrameDecoder frames_;
    std::unique_ptr<recording::Sidecar> meta_;
    std::unique_ptr<recording::MinMaxWriter> summary_;
    int64_t described_ = 0, cost_ = 0;
    uint64_t described_bytes_ = 0;
    bool pending_ = false; // events not yet described
    bool sync_ = true;
    uint64_t synced_ = 0, flushing_ = 0; // stream file bytes synced; handed to the disk
    // Space held back at the start (an unlinked file) and given back when
    // the disk fills, so that the description and summary can be finished.
    int reserve_fd_ = -1;
    uint64_t reserved_ = 0;
    bool full_ = false;

    std::optional<int> append(uint8_t* p, size_t n);
    void disk_full(const uint8_t* p, size_t wrote);
    void reserve(uint64_t bytes);
    void sync_stream();
    void drop_summary();
    void describe();
    void describe_if_due();
    void dispatch(uint64_t before);
};

} // namespace server
