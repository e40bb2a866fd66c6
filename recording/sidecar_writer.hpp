// NAME.sigmf-meta beside NAME.bin: a SigMF description of the recording that
// is valid JSON at every moment. It is written whole to a temporary name and
// renamed over the old one, so a reader (or a crash) never sees half a file.
//
// Its size is bounded whatever a stream sends: losses at one file position
// fold into one annotation, and at most max_entries annotations, segments and
// rate changes are described one by one; the events after that are only
// placed in a loss file beside it (recording/loss_file.hpp), and counted
// only (wavepath:unannotated) when that cannot be written.
#pragma once

#include "board/frame_events.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace recording {

class LossFileWriter;

class Sidecar {
public:
    // At most this many loss annotations, segments (captures) and rate
    // changes each: a sidecar of at most about 6 MiB (an annotation that
    // folds every cause is about 560 bytes, a segment 200), made and written
    // in about a tenth of a second.
    static constexpr size_t max_entries = 8192;

    // bin: the stream file's name; t0: when the connection was accepted, the
    // time of the first sample.
    Sidecar(std::string bin, timespec t0);

    void framed(const wire::StartEvent& e);
    // The stream turned out to be raw sample words. Until it or framed() is
    // called the kind is not known, and the sidecar names none.
    void raw();
    bool kind_known() const { return framed_ || raw_; }
    // pos: samples in the file before the event.
    void loss(uint64_t pos, const wire::LossEvent& e);
    void dec_change(uint64_t pos, const wire::DecEvent& e);
    // An acquisition's first sample (at stream index e.index, where the
    // stream is) had not begun when the board's monotonic clock read e.ns.
    // received: seconds from the accept to the event's arrival on the
    // receiver's own clock, beyond which no sample can lie.
    void clock(const wire::ClockEvent& e, double received);
    void end(const wire::EndEvent& e);
    void refused(const std::string& why, uint64_t at);
    void complete();
    // The receiver ended the stream (a stop signal), not its board.
    void stopped(const std::string& why);

    // The description of the next part of the same stream, whose first
    // sample is the one at file position `cut` of this part: the stream's
    // format, rates and clock go on, its first segment carries the stream
    // index and time of that sample, and a segment already placed beyond the
    // cut moves with it. `now`: when the part began, the only time a raw
    // stream (which carries no rate) has for its first sample.
    std::unique_ptr<Sidecar> next_part(std::string bin, uint64_t cut, timespec now) const;
    // This recording is part `number` (from 1) of the collection whose base
    // name is `collection`.
    void part_of(std::string collection, unsigned number);

    // Replaces the file, synced and its rename made durable (replace_file);
    // file_bytes: the stream file's length, synced before the call: until
    // complete() the sidecar says it describes only those samples, so that a
    // crash before the next rewrite leaves the later ones plainly undescribed
    // rather than described as lossless.
    // false (errno set, failed_name() the file it failed on) when it cannot.
    // What sits at the temporary name is replaced, never written through (see
    // create_fresh); a failure leaves no temporary file.
    bool write(uint64_t file_bytes);
    const std::string& name() const { return meta_; }
    // Whether write() syncs (on unless a benchmark measures without).
    void set_sync(bool on) { sync_ = on; }
    // The size of the text the last write() wrote (or tried to).
    size_t written_size() const { return written_size_; }
    const std::string& failed_name() const { return failed_; }

    // The text the file would get (tests).
    std::string json(uint64_t file_bytes) const;

    // Each segment's time from the stream's first sample, in seconds, and
    // whether the board clock measured it (else the sample count did).
    std::vector<std::pair<double, bool>> segment_times() const;

private:
    struct Segment {
        uint64_t start, index;
        double rate; // 0: unknown
    };
    struct CauseCount {
        uint32_t cause;
        uint64_t events, lost;
    };
    // The losses at one file position, folded: their sum (saturating: a sum
    // that would pass 2^64 - 1 stays there and is no longer exact), exact
    // when all were, and per cause in the order first seen.
    struct Loss {
        uint64_t pos, lost;
        bool exact;
        uint64_t events;
        std::vector<CauseCount> causes;
    };
    // What came after the sidecar was full: counted, not placed.
    struct Unannotated {
        uint64_t from = 0; // the file position of the first event left out
        uint64_t events = 0, lost = 0, dec_changes = 0;
        bool exact = true;
    };
    std::string bin_, meta_, failed_;
    timespec t0_;
    bool framed_ = false, raw_ = false, complete_ = false, has_end_ = false, sync_ = true;
    size_t written_size_ = 0;
    wire::StartEvent start_;
    wire::EndEvent end_;
    std::vector<Segment> segments_;
    std::vector<Loss> losses_;
    uint64_t lost_ = 0; // the sum of every loss (saturating): stream index minus file position
    Unannotated left_out_;
    std::string refused_, stopped_;
    uint64_t refused_at_ = 0;
    std::string collection_;
    unsigned part_ = 0;
    // The losses past the bound: the last one (more may fold into it while
    // no sample follows), and the file the others went to. Shared only
    // between copies of one part's description; a new part makes its own.
    Loss over_{};
    uint64_t over_index_ = 0;
    bool has_over_ = false, loss_file_dead_ = false;
    std::shared_ptr<LossFileWriter> loss_file_;
    void place_over();
    void loss_file_failed();
    // Seconds by which the board's clock put this part's first sample ahead
    // of its sample count, in an earlier part.
    double shift0_ = 0;
    // The sample clock is the truth for every later segment's time: from
    // each stream index on, the rate and the seconds after t0 there. Sorted
    // by index.
    struct Rate {
        uint64_t index;
        double rate, secs;
    };
    std::vector<Rate> rates_;
    // The clock events, sorted by index, one per index (the last one: a
    // re-arm that had to be repeated before its first sample). The first is
    // the reference that the others' board seconds count from.
    struct Anchor {
        uint64_t index, ns;
        double received;
    };
    std::vector<Anchor> anchors_;

    const Rate* rate_at(uint64_t index) const;
    // Seconds from stream index 0 to index at the rates in force.
    double sample_secs(uint64_t index) const;
    std::string datetime(double secs) const;
    void segment(uint64_t pos, uint64_t index);
    bool full() const;
    void leave_out(uint64_t pos);
};

} // namespace recording
