// The framed stream's decoder. It takes whole words of the stream as they
// arrive, moves the sample words of sample frames together at the front of
// the buffer, and reports the events in stream order. A stream that breaks
// the frame rules is refused at the first bad word: everything before it is
// kept, nothing after it.
#pragma once

#include "board/frame_events.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace server {

using wire::ClockEvent;
using wire::DecEvent;
using wire::EndEvent;
using wire::LossEvent;
using wire::StartEvent;

struct Event {
    enum Kind { start, loss, dec, end, clock } kind;
    size_t out_at; // sample bytes before it in this call's output
    StartEvent start_ev;
    LossEvent loss_ev;
    DecEvent dec_ev;
    EndEvent end_ev;
    ClockEvent clock_ev;
};

class FrameDecoder {
public:
    // max_version: the highest format version of a start frame taken.
    explicit FrameDecoder(uint32_t max_version = wire::max_format_version) : max_version_(max_version) {}

    // Decodes the whole words of p[0, n); n % 4 bytes at the end are left for
    // the caller to put in front of the next piece. The sample words of this
    // piece end up at p[0, returned bytes); the events of this piece are in
    // events() until the next call. After a refusal it returns what came
    // before the bad word and then nothing.
    size_t decode(uint8_t* p, size_t n);
    const std::vector<Event>& events() const { return events_; }

    // Whether the stream broke a rule; the reason and the stream byte offset
    // of the bad word.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t error_at() const { return error_at_; }

    // Within a sample frame: bytes of an incomplete last word are samples.
    bool in_samples() const { return state_ == State::samples; }
    // The end of the connection: a stream that stops inside a frame (other
    // than between sample words) or before its start frame is reported.
    void finish(size_t leftover);
    bool ended() const { return state_ == State::ended; }

private:
    enum class State { first, header, samples, event, ended, failed };
    State state_ = State::first;
    uint32_t max_version_;
    uint32_t format_ = 0; // the start frame's format version
    uint32_t left_ = 0;   // words still to come in the current frame
    uint32_t type_ = 0;
    std::vector<uint32_t> payload_;
    std::vector<Event> events_;
    // Stream bytes decoded before this piece, and samples given back: both
    // count what came over the connection and stay far below 2^64 (584 years
    // at 1 GB/s), so adding to them cannot wrap.
    uint64_t offset_ = 0;
    uint64_t file_samples_ = 0;
    uint64_t lost_ = 0; // sum of the losses reported so far
    std::string error_;
    uint64_t error_at_ = 0;

    void fail(uint64_t at, const std::string& why);
    // The stream index of the sample out_at bytes into this piece's output
    // (samples before it plus samples lost before it); false when that would
    // pass wire::max_stream_index, where no stream gets (nor 2^64 - 1, which
    // no event can name).
    bool stream_index(size_t out_at, uint64_t& index) const;
    bool header(uint32_t w, uint64_t at);
    bool finish_event(uint64_t at, size_t out_at);
};

} // namespace server
