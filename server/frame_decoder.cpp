/*
 * Checks a framed word stream piece by piece and packs its sample words in place. decode walks the
 * words under a state machine. header reads each frame header, sample frames are scanned and moved
 * to the front of the buffer, and event payloads gather in payload_ until finish_event checks and
 * records them. fail freezes the decoder at the first broken rule. offset_, file_samples_ and
 * lost_ carry over between calls, so a sample's stream index is the samples returned before it
 * plus the losses reported. finish is called once, at the connection's end, to judge the state the
 * stream stopped in.
 */
#include "server/frame_decoder.hpp"
#include "board/sample.hpp"

#include <bit>
#include <cstdio>
#include <cstring>

namespace server {

static_assert(std::endian::native == std::endian::little, "stream words are little-endian");

namespace {

uint32_t load(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

std::string hex(uint32_t w)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", w);
    return b;
}

// A number from the stream as a message shows it: any double, NaN and
// infinities included, in as many digits as tell it apart.
std::string number(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

} // namespace

void FrameDecoder::fail(uint64_t at, const std::string& why)
{
    // Only the first failure is kept, so error() and error_at() name the first bad word; every
    // reason passed here is non-empty, which failed() relies on.
    if (state_ == State::failed)
        return;
    state_ = State::failed;
    error_ = why;
    error_at_ = at;
}

bool FrameDecoder::header(uint32_t w, uint64_t at)
{
    // Outside a frame every word must be a header; a sample or payload word here means the frame
    // lengths and the data disagree.
    if (!(w & wire::frame_bit)) {
        fail(at, "expected a frame header, found " + hex(w));
        return false;
    }
    const uint32_t type = wire::type_of(w), len = wire::len_of(w);
    // A start frame must come first and only once; format_ and the later checks depend on it.
    if (state_ == State::first && type != wire::start) {
        fail(at, "the stream does not open with a start frame (" + hex(w) + ")");
        return false;
    }
    if (state_ != State::first && type == wire::start) {
        fail(at, "a second start frame");
        return false;
    }
    type_ = type;
    // left_ counts the payload words still to come; decode lowers it per word and leaves the frame
    // when it reaches 0.
    left_ = len;
    switch (type) {
    case wire::samples:
        if (len == 0 || len > wire::max_samples_len) {
            fail(at, "sample frame of " + std::to_string(len) + " words, beyond any sane length");
            return false;
        }
        state_ = State::samples;
        return true;
    case wire::clock:
        // A stream whose start frame gave a format below format_version_clock leaves the switch
        // here and is refused as an unknown frame type.
        if (format_ < wire::format_version_clock) // a version-1 stream has no such frame
            break;
        [[fallthrough]];
    case wire::start:
    case wire::dec_change:
    case wire::loss:
    case wire::end: {
        // A start frame is taken at its own length, so for it only the lower bound start_words and
        // the cap max_event_len apply; each other event has one fixed length.
        const uint32_t want = type == wire::start        ? len
                              : type == wire::dec_change ? wire::dec_change_words
                              : type == wire::loss       ? wire::loss_words
                              : type == wire::clock      ? wire::clock_words
                                                         : wire::end_words;
        if (len != want || len < (type == wire::start ? wire::start_words : 1) || len > wire::max_event_len) {
            fail(at, "event frame (type " + std::to_string(type) + ") of " + std::to_string(len) +
                         " words, not its length");
            return false;
        }
        // Cleared so the event gathers only its own payload words.
        payload_.clear();
        state_ = State::event;
        return true;
    }
    default:
        break;
    }
    fail(at, "unknown frame type " + std::to_string(type) + " (" + hex(w) + ")");
    return false;
}

bool FrameDecoder::stream_index(size_t out_at, uint64_t& index) const
{
    // Samples returned by earlier pieces, plus those before out_at in this piece, plus those lost.
    // With file_samples_=1000, out_at=40 and lost_=5, the index is 1000+10+5=1015.
    return !__builtin_add_overflow(file_samples_ + out_at / 4, lost_, &index) && index <= wire::max_stream_index;
}

bool FrameDecoder::finish_event(uint64_t at, size_t out_at)
{
    const auto& w = payload_;
    Event e{};
    e.out_at = out_at;
    switch (type_) {
    case wire::start:
        switch (wire::decode_start(w.data(), uint32_t(w.size()), e.start_ev, max_version_)) {
        case wire::StartFault::not_ours:
            fail(at, "start frame without the stream's magic and version 1");
            return false;
        case wire::StartFault::text:
            fail(at, "start frame whose text does not fill it");
            return false;
        case wire::StartFault::decimation:
            fail(at, "start frame with decimation " + std::to_string(w[2]));
            return false;
        case wire::StartFault::rate:
            fail(at, "start frame with sample rate " + number(e.start_ev.rate) + ", outside what a board streams (" +
                         number(wire::min_stream_rate) + " to " + number(wire::max_stream_rate) +
                         " samples per second)");
            return false;
        case wire::StartFault::none:
            break;
        }
        e.kind = Event::start;
        // From here on header judges clock frames by this format.
        format_ = e.start_ev.format;
        state_ = State::header;
        break;
    case wire::clock: {
        // An acquisition starts where the stream is: after the samples and
        // the losses before it.
        e.kind = Event::clock;
        wire::decode_clock(w.data(), e.clock_ev);
        uint64_t here = 0;
        // A clock event must name exactly the index of the next sample.
        if (!stream_index(out_at, here) || e.clock_ev.index != here) {
            fail(at, "clock event at stream index " + std::to_string(e.clock_ev.index) + ", not where the stream is");
            return false;
        }
        state_ = State::header;
        break;
    }
    case wire::loss: {
        e.kind = Event::loss;
        if (!wire::decode_loss(w.data(), e.loss_ev)) {
            fail(at, "loss event with unknown cause or flags " + hex(w[4]));
            return false;
        }
        // The first sample after the gap is where the stream is plus what it
        // lost; an index or a count that would pass 2^64 - 1 is nowhere.
        uint64_t here = 0, after = 0;
        // A loss names the first sample after its gap. Where the stream is at 1015 and 20 samples
        // are lost, the event must name 1035.
        if (!stream_index(out_at, here) || __builtin_add_overflow(here, e.loss_ev.lost, &after) ||
            e.loss_ev.index != after) {
            fail(at, "loss event at stream index " + std::to_string(e.loss_ev.index) + ", not where the stream is");
            return false;
        }
        // where the stream is, but further than any stream gets
        if (after > wire::max_stream_index) {
            fail(at, "loss event of " + std::to_string(e.loss_ev.lost) + " samples, taking the stream index to " +
                         std::to_string(after) + ", past the " + std::to_string(wire::max_stream_index) +
                         " samples no stream reaches");
            return false;
        }
        // Later indices include the gap. Since after is at most max_stream_index, lost_ stays
        // within it too.
        lost_ += e.loss_ev.lost;
        state_ = State::header;
        break;
    }
    case wire::dec_change: {
        e.kind = Event::dec;
        wire::decode_dec(w.data(), e.dec_ev);
        uint64_t here = 0;
        // A decimation change may name an index ahead of the stream, by at most max_dec_ahead, but
        // never one behind it.
        if (e.dec_ev.dec == 0 || e.dec_ev.dec > wire::max_decimation || !stream_index(out_at, here) ||
            e.dec_ev.index < here || e.dec_ev.index - here > wire::max_dec_ahead ||
            e.dec_ev.index > wire::max_stream_index) {
            fail(at, "decimation event at stream index " + std::to_string(e.dec_ev.index) +
                         " that is out of range, behind the stream or beyond how far ahead the streamer places one");
            return false;
        }
        state_ = State::header;
        break;
    }
    case wire::end:
        e.kind = Event::end;
        wire::decode_end(w.data(), e.end_ev);
        // In the ended state, any further word is refused, both in decode and in finish.
        state_ = State::ended;
        break;
    }
    // Events go out in stream order; out_at ties each one to its place among this piece's sample
    // bytes.
    events_.push_back(std::move(e));
    return true;
}

size_t FrameDecoder::decode(uint8_t* p, size_t n)
{
    // events() holds only this piece's events.
    events_.clear();
    // The n % 4 trailing bytes are left untouched for the caller.
    const size_t words = n / 4;
    size_t out = 0, i = 0;
    while (i < words) {
        const uint64_t at = offset_ + 4 * i;
        if (state_ == State::failed)
            break;
        if (state_ == State::samples) {
            // k is the number of the frame's sample words that lie in this piece.
            size_t k = words - i < left_ ? words - i : left_;
            const uint8_t* src = p + 4 * i;
            size_t good = 0;
            // whole blocks first: one test per 256 words keeps this at memory speed
            while (good < k) {
                const size_t blk = k - good < 256 ? k - good : 256;
                uint32_t acc = 0;
                for (size_t j = 0; j < blk; ++j)
                    acc |= load(src + 4 * (good + j)) & wire::not_sample_bits;
                if (acc)
                    break;
                good += blk;
            }
            while (good < k && !(load(src + 4 * good) & wire::not_sample_bits))
                ++good;
            // out never passes 4*i, because header and payload words are dropped. The regions may
            // overlap, hence memmove, and it writes only below the bad word, which still reads as
            // it came.
            if (out != 4 * i)
                std::memmove(p + out, src, 4 * good);
            out += 4 * good;
            i += good;
            left_ -= uint32_t(good);
            if (good < k) {
                fail(offset_ + 4 * i, "word " + hex(load(p + 4 * i)) + " in a sample frame is not a sample word");
                break;
            }
            if (left_ == 0)
                state_ = State::header;
            continue;
        }
        const uint32_t w = load(p + 4 * i);
        ++i;
        if (state_ == State::ended) {
            fail(at, "data after the end frame");
            break;
        }
        if (state_ == State::first || state_ == State::header) {
            if (!header(w, at))
                break;
            continue;
        }
        payload_.push_back(w); // State::event
        // An event is finished on its last payload word, with out, the sample bytes already before
        // it.
        if (--left_ == 0 && !finish_event(at, out))
            break;
    }
    // After a refusal, only the words taken before the break count, so offset_ stays the stream
    // position of the next unread word.
    file_samples_ += out / 4;
    offset_ += 4 * i;
    return out;
}

void FrameDecoder::finish(size_t leftover)
{
    const uint64_t at = offset_;
    switch (state_) {
    case State::first:
        // A connection that sent nothing at all is no fault.
        if (leftover || offset_)
            fail(at, "the stream ended before its start frame was complete");
        break;
    case State::header:
        // Between frames, a stream that stops on a word boundary is accepted even without an end
        // frame; only a partial header word is reported.
        if (leftover)
            fail(at, "the stream ended inside a frame header");
        break;
    case State::samples:
        fail(at + leftover, "the stream ended inside a sample frame");
        break;
    case State::event:
        fail(at, "the stream ended inside an event frame");
        break;
    case State::ended:
        if (leftover)
            fail(at, "data after the end frame");
        break;
    case State::failed:
        break;
    }
}

} // namespace server
