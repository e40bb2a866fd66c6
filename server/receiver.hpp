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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // A long stream stored in parts (SPLIT_BYTES, SPLIT_SECONDS; 0: no
    // limit): a part ends at the first whole sample word at or after either
    // limit, and the next one begins there, a whole recording of its own.
    struct Split {
        uint64_t bytes = 0;
        int64_t seconds = 0;
        // Creates the next part's stream file, named and locked as the first
        // one was: the descriptor (name set), or -1 with errno set.
        std::function<int(std::string& name)> open_next;
        bool on() const { return (bytes > 0 || seconds > 0) && open_next; }
    };

    // fd: the stream file, just created and empty, which the receiver closes
    // in finish(); name: its name; t0: when the connection was accepted, the
    // time of the first sample. Writes the first description and starts the
    // summary.
    Receiver(int fd, std::string name, timespec t0, Files files, Split split);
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
    // Nothing more will be stored (the disk filled, or the next part could
    // not be made) and the caller need not read on; finish() describes what
    // the files hold and why the rest is not there.
    bool full() const { return full_ || no_next_; }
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

    // The stream file being written (the current part).
    const std::string& name() const { return name_; }
    // Bytes in the stream file (the current part).
    uint64_t stored() const { return offset_; }
    // The parts so far, the current one included (1 when not split).
    unsigned parts() const { return part_no_; }

private:
    enum class Mode { unknown, raw, framed };
    // The first bytes of a stream wait in front of space() until it is known
    // to be raw or framed, and an incomplete word of a framed stream for the
    // rest of it.
    static constexpr size_t spare = 8;

    int fd_;
    // A second descriptor of the stream file: its lock (which tells prune
    // the recording is being written) lasts until the part's description and
    // summary are finished too, after fd_ is closed.
    int lock_fd_ = -1;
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
    bool pending_ = false;        // events not yet described
    bool kind_described_ = false; // a description names the stream's kind
    bool sync_ = true, minmax_ = true, meta_on_ = true;
    uint64_t synced_ = 0, flushing_ = 0; // stream file bytes synced; handed to the disk
    // Space held back at the start (an unlinked file) and given back when
    // the disk fills, so that the description and summary can be finished.
    int reserve_fd_ = -1;
    uint64_t reserved_ = 0;
    bool full_ = false;

    Split split_;
    // The first part's lock, held until the stream's collection is final:
    // while it is held, prune knows the stream is still being written (the
    // collection is named after that part, so it finds it at once).
    int first_lock_fd_ = -1;
    bool no_next_ = false; // a cut failed: the stream ends in the part it was in
    std::string stop_why_; // why the receiver ended the stream early, for the collection
    unsigned part_no_ = 1;
    int64_t part_began_ms_ = 0;
    std::string collection_;                                      // its file, once the stream has a second part
    std::vector<std::pair<std::string, std::string>> done_parts_; // base name, sidecar hash
    size_t next_event_ = 0;                                       // of the piece being stored, the first not dispatched

    bool part_due() const;
    std::optional<int> next_part();
    void no_next_part(const std::string& next, int err);
    void write_collection(bool complete);
    std::optional<int> store(uint8_t* p, size_t n);
    void dispatch_upto(size_t upto, size_t done);

    std::optional<int> append(uint8_t* p, size_t n);
    void disk_full(const uint8_t* p, size_t wrote);
    void reserve(uint64_t bytes);
    void sync_stream();
    void drop_summary();
    void describe();
    void describe_if_due();
};

} // namespace server
