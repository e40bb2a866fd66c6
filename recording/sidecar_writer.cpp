#include "recording/sidecar_writer.hpp"
#include "board/sample.hpp"
#include "recording/counts.hpp"
#include "recording/files.hpp"
#include "recording/keys.hpp"
#include "recording/loss_file.hpp"
#include "recording/names.hpp"
#include "recording/parts.hpp"
#include "recording/timeline.hpp"
#include "recording/utc.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace recording {

namespace {

const char* cause_text(uint32_t c)
{
    const char* s = wire::cause_name(c);
    return s ? s : "unknown";
}

// The latest time SigMF's datetime (ISO 8601, four-digit years) can say:
// 9999-12-31T23:59:59.999999Z, in microseconds since 1970.
constexpr int64_t last_us = 253402300799999999;

} // namespace

Sidecar::Sidecar(std::string bin, timespec t0) : bin_(std::move(bin)), t0_(t0)
{
    meta_ = sidecar_name(bin_);
    segments_.push_back({0, 0, 0});
}

// The rate in force at a stream index: the last change at or before it.
const Sidecar::Rate* Sidecar::rate_at(uint64_t index) const
{
    auto it =
        std::upper_bound(rates_.begin(), rates_.end(), index, [](uint64_t i, const Rate& r) { return i < r.index; });
    return it == rates_.begin() ? nullptr : &*std::prev(it);
}

double Sidecar::sample_secs(uint64_t index) const
{
    if (const Rate* r = rate_at(index); r && r->rate > 0)
        return r->secs + double(index - r->index) / r->rate;
    return 0;
}

// UTC with microseconds, from the accept time and the seconds after it. A
// time past the year 9999 (only absurd loss counts get there) is written as
// the last moment of 9999.
std::string Sidecar::datetime(double secs) const
{
    const int64_t t0_us = int64_t(t0_.tv_sec) * 1000000 + t0_.tv_nsec / 1000;
    int64_t us = last_us;
    if (t0_us < last_us && secs * 1e6 < double(last_us - t0_us))
        us = std::min(last_us, t0_us + int64_t(std::llround(secs * 1e6)));
    const int64_t sec = us >= 0 ? us / 1000000 : -((999999 - us) / 1000000);
    char b[40];
    if (!utc_datetime(sec, uint32_t(us - sec * 1000000) * 1000, b, sizeof b))
        return "0000-01-01T00:00:00.000000Z"; // a clock set before the year 0
    return b;
}

void Sidecar::framed(const wire::StartEvent& e)
{
    framed_ = true;
    start_ = e;
    rates_ = {{0, e.rate, 0}};
    segments_.front().rate = e.rate;
}

void Sidecar::raw() { raw_ = true; }

bool Sidecar::full() const
{
    return losses_.size() >= max_entries || segments_.size() >= max_entries || rates_.size() >= max_entries;
}

void Sidecar::leave_out(uint64_t pos)
{
    if (left_out_.events == 0 && left_out_.dec_changes == 0)
        left_out_.from = pos;
}

// A new run of samples, in order of sample_start (a decimation change may
// have been placed ahead of a later loss); one that starts where another one
// does replaces it.
void Sidecar::segment(uint64_t pos, uint64_t index)
{
    const Rate* r = rate_at(index);
    const double rate = r ? r->rate : 0; // unknown until a start frame gives it
    auto it = segments_.end();
    while (it != segments_.begin() && std::prev(it)->start > pos)
        --it;
    if (it != segments_.begin() && std::prev(it)->start == pos)
        *std::prev(it) = {pos, index, rate};
    else
        segments_.insert(it, {pos, index, rate});
}

// Losses at the position of the last annotation fold into it, whatever came
// between them (a decimation change at the same position moves no sample).
void Sidecar::loss(uint64_t pos, const wire::LossEvent& e)
{
    lost_ = sat_add(lost_, e.lost);
    Loss* l = !losses_.empty() && losses_.back().pos == pos ? &losses_.back() : nullptr;
    if (!l && full() && !loss_file_dead_) {
        // placed in the loss file, once no more can fold into it
        if (has_over_ && over_.pos != pos)
            place_over();
        if (!loss_file_dead_) {
            if (!has_over_) {
                over_ = {pos, 0, true, 0, {}};
                has_over_ = true;
                over_index_ = e.index;
            }
            l = &over_;
            if (e.cause != wire::end_drop)
                over_index_ = e.index;
        }
    }
    if (!l && full()) {
        leave_out(pos);
        ++left_out_.events;
        left_out_.lost = sat_add(left_out_.lost, e.lost);
        left_out_.exact = left_out_.exact && e.exact && left_out_.lost != UINT64_MAX;
        return;
    }
    if (!l) {
        losses_.push_back({pos, 0, true, 0, {}});
        l = &losses_.back();
    }
    l->lost = sat_add(l->lost, e.lost);
    l->exact = l->exact && e.exact && l->lost != UINT64_MAX;
    ++l->events;
    const uint32_t cause = wire::cause_name(e.cause) ? e.cause : 0;
    auto c = std::find_if(l->causes.begin(), l->causes.end(), [&](const CauseCount& x) { return x.cause == cause; });
    if (c == l->causes.end())
        c = l->causes.insert(c, {cause, 0, 0});
    ++c->events;
    c->lost = sat_add(c->lost, e.lost);
    if (e.cause == wire::end_drop || l == &over_) // nothing follows the end's drop; past the bound, no segment
        return;
    // Segments that a decimation change placed ahead of the stream: the
    // sample of their stream index now comes e.lost samples sooner in the
    // file, and one whose index fell into the gap is the one that starts here.
    auto ahead = segments_.end();
    while (ahead != segments_.begin() && std::prev(ahead)->start > pos)
        --ahead;
    for (auto it = ahead; it != segments_.end(); ++it)
        it->start = it->start - pos > e.lost ? it->start - e.lost : pos;
    segments_.erase(std::remove_if(ahead, segments_.end(), [&](const Segment& s) { return s.start == pos; }),
                    segments_.end());
    segment(pos, e.index);
}

// The loss past the bound goes to the loss file, made on the first one.
void Sidecar::place_over()
{
    if (!has_over_)
        return;
    has_over_ = false;
    const CauseCount* top = &over_.causes.front();
    for (const auto& c : over_.causes)
        if (c.lost > top->lost)
            top = &c;
    LossRecord r;
    r.index = over_index_;
    r.pos = over_.pos;
    r.lost = over_.lost;
    r.exact = over_.exact;
    r.cause = top->cause;
    r.events = uint32_t(std::min<uint64_t>(over_.events, UINT32_MAX));
    if (!loss_file_)
        loss_file_ = std::make_shared<LossFileWriter>(losses_name(bin_));
    if (!loss_file_->add(r)) {
        loss_file_failed();
        // this one was not added: counted with the others left out
        leave_out(r.pos);
        ++left_out_.events;
        left_out_.lost = sat_add(left_out_.lost, r.lost);
        left_out_.exact = left_out_.exact && r.exact;
    }
}

// A loss file that cannot be written is said once and given up: the
// records it holds on the disk stay counted by the sidecar, those added
// since it was last synced, and every later loss, are only counted.
void Sidecar::loss_file_failed()
{
    std::perror(("[-] Error writing " + loss_file_->path()).c_str());
    loss_file_dead_ = true;
    const auto& u = loss_file_->unsynced();
    if (u.events == 0)
        return;
    if ((left_out_.events == 0 && left_out_.dec_changes == 0) || u.from < left_out_.from)
        left_out_.from = u.from;
    left_out_.events = sat_add(left_out_.events, u.events);
    left_out_.lost = sat_add(left_out_.lost, u.lost);
    left_out_.exact = left_out_.exact && u.exact;
}

void Sidecar::dec_change(uint64_t pos, const wire::DecEvent& e)
{
    // The new rate holds from e.index on; the samples between here and there
    // are already at it, the streamer says, but still count at the old one.
    // The decoder lets no change behind the stream through.
    const uint64_t here = sat_add(pos, lost_);
    const uint64_t ahead = e.index > here ? e.index - here : 0;
    if (full()) {
        leave_out(pos);
        ++left_out_.dec_changes;
        return;
    }
    // A change behind one placed ahead corrects it: from its index on, its
    // rate holds, for the rates and for the segments already placed there.
    while (rates_.size() > 1 && rates_.back().index > e.index)
        rates_.pop_back();
    const double rate = board::rate_at(e.dec);
    if (!rates_.empty() && rates_.back().index == e.index) {
        rates_.back().rate = rate;
    } else {
        const Rate* r = rates_.empty() ? nullptr : &rates_.back();
        const double secs = r && r->rate > 0 ? r->secs + double(e.index - r->index) / r->rate : 0;
        rates_.push_back({e.index, rate, secs});
    }
    for (auto it = segments_.rbegin(); it != segments_.rend() && it->index >= e.index; ++it)
        it->rate = rate;
    segment(sat_add(pos, ahead), e.index);
}

void Sidecar::clock(const wire::ClockEvent& e, double received)
{
    if (!anchors_.empty() && anchors_.back().index == e.index) {
        anchors_.back() = {e.index, e.ns, received};
        return;
    }
    // the decoder lets none behind the stream through; past the bound the
    // segments are no longer placed either
    if (anchors_.size() >= max_entries || (!anchors_.empty() && anchors_.back().index > e.index))
        return;
    anchors_.push_back({e.index, e.ns, received});
}

// A segment's time is its stream index over the rate, as long as every loss
// before it was counted exactly. A loss that is only a lower bound makes that
// time a lower bound too; when the board says when the acquisition after it
// began (a clock event at the segment's index), the seconds on the board's
// clock since the first acquisition's start give another lower bound, far
// closer after a writer that stood still, and the later of the two holds.
// The board's clock is believed only as far as the receiver's own clock
// allows: no sample is later than its arrival here (with 0.1 % and a second
// for the two clocks and the accept). From a segment timed by the clock on,
// the sample count goes on from its time.
std::vector<std::pair<double, bool>> Sidecar::segment_times() const
{
    std::vector<std::pair<double, bool>> out;
    out.reserve(segments_.size());
    const Anchor* ref = anchors_.empty() ? nullptr : &anchors_.front();
    const double ref_secs = ref ? sample_secs(ref->index) : 0;
    double shift = shift0_; // seconds the board's clock put the stream ahead of its sample count
    for (const auto& seg : segments_) {
        const double counted = sample_secs(seg.index) + shift;
        out.push_back({counted, false});
        auto l = std::lower_bound(losses_.begin(), losses_.end(), seg.start,
                                  [](const Loss& x, uint64_t pos) { return x.pos < pos; });
        if (!ref || l == losses_.end() || l->pos != seg.start || l->exact)
            continue;
        auto a = std::lower_bound(anchors_.begin(), anchors_.end(), seg.index,
                                  [](const Anchor& x, uint64_t index) { return x.index < index; });
        if (a == anchors_.end() || a->index != seg.index || &*a == ref || a->ns < ref->ns)
            continue;
        const double board = ref_secs + double(a->ns - ref->ns) / 1e9;
        if (!(board > counted) || board > a->received * 1.001 + 1.0)
            continue;
        out.back() = {board, true};
        shift = board - sample_secs(seg.index);
    }
    return out;
}

void Sidecar::end(const wire::EndEvent& e)
{
    has_end_ = true;
    end_ = e;
}

void Sidecar::refused(const std::string& why, uint64_t at)
{
    refused_ = why;
    refused_at_ = at;
}

void Sidecar::complete() { complete_ = true; }

void Sidecar::stopped(const std::string& why) { stopped_ = why; }

void Sidecar::part_of(std::string collection, unsigned number)
{
    collection_ = std::move(collection);
    part_ = number;
}

std::unique_ptr<Sidecar> Sidecar::next_part(std::string bin, uint64_t cut, timespec now) const
{
    auto n = std::make_unique<Sidecar>(*this);
    n->bin_ = std::move(bin);
    n->meta_ = sidecar_name(n->bin_);
    n->failed_.clear();
    n->complete_ = n->has_end_ = false;
    n->written_size_ = 0;
    n->refused_.clear();
    n->stopped_.clear();
    n->refused_at_ = 0;
    n->losses_.clear();
    n->left_out_ = {};
    n->has_over_ = n->loss_file_dead_ = false;
    n->loss_file_.reset();
    if (!framed_)
        n->t0_ = now;
    ++n->part_;
    // The stream index of the cut sample: every loss before it is counted in
    // lost_, which the new part takes as its own start.
    const uint64_t index = sat_add(cut, lost_);
    n->lost_ = index;
    const auto times = segment_times();
    size_t last = 0; // the segment that holds the cut sample
    while (last + 1 < segments_.size() && segments_[last + 1].start <= cut)
        ++last;
    n->shift0_ = times[last].first - sample_secs(segments_[last].index);
    const Rate* r = rate_at(index);
    n->segments_ = {{0, index, r ? r->rate : segments_[last].rate}};
    for (size_t k = last + 1; k < segments_.size(); ++k)
        n->segments_.push_back({segments_[k].start - cut, segments_[k].index, segments_[k].rate});
    // the first clock event stays the reference the others count from
    n->anchors_.clear();
    for (size_t k = 0; k < anchors_.size(); ++k)
        if (k == 0 || anchors_[k].index >= index)
            n->anchors_.push_back(anchors_[k]);
    return n;
}

std::string Sidecar::json(uint64_t file_bytes) const
{
    using nlohmann::ordered_json;
    ordered_json g;
    g[key::datatype] = value::datatype;
    g[key::version] = value::sigmf_version;
    g[key::num_channels] = value::num_channels;
    g[key::dataset] = bin_;
    g[key::recorder] = "server " WAVEPATH_VERSION;
    if (framed_)
        g[key::sample_rate] = start_.rate;
    if (complete_ && file_bytes % 4)
        g[key::trailing_bytes] = file_bytes % 4;
    g[key::extensions] = ordered_json::array({{{key::extension_name, value::extension},
                                               {key::extension_version, value::extension_version},
                                               {key::extension_optional, true}}});
    if (part_ > 0) {
        g[key::collection] = collection_;
        g[key::part] = part_;
    }
    // A stream that ends before its kind shows (fewer than 8 bytes) is raw.
    if (framed_ || raw_ || complete_)
        g[key::stream] = framed_ ? value::framed : value::raw;
    g[key::complete] = complete_;
    if (!complete_)
        g[key::described_samples] = file_bytes / 4;
    if (framed_) {
        g[key::decimation] = start_.dec;
        if (start_.clock_valid)
            g[key::board_clock] = start_.board_clock;
        g[key::ring_length] = start_.ring_len;
        g[key::send_min_len] = start_.send_min_len;
        g[key::streamer] = start_.version;
    }
    if (has_end_) {
        ordered_json& final_stats = g[key::final_stats];
#define SIDECAR_END_STAT(name, bits, event) final_stats[#name] = end_.name;
        WIRE_END_STATS(SIDECAR_END_STAT)
#undef SIDECAR_END_STAT
    }
    if (!refused_.empty())
        g[key::refused] = {{key::refused_reason, refused_}, {key::refused_stream_byte, refused_at_}};
    if (!stopped_.empty())
        g[key::stopped] = stopped_;
    if (loss_file_ && loss_file_->durable() > 0) {
        const std::string& p = loss_file_->path();
        g[key::loss_file] = p.substr(p.rfind('/') + 1); // npos + 1: the whole name
        g[key::loss_records] = loss_file_->durable();
    }
    // The loss past the bound that is not in the loss file yet is counted
    // here until it is.
    Unannotated out = left_out_;
    if (has_over_) {
        if ((out.events == 0 && out.dec_changes == 0) || over_.pos < out.from)
            out.from = over_.pos;
        out.events = sat_add(out.events, over_.events);
        out.lost = sat_add(out.lost, over_.lost);
        out.exact = out.exact && over_.exact;
    }
    if (out.events || out.dec_changes)
        g[key::unannotated] = {{key::from_sample, out.from},
                               {key::events_count, out.events},
                               {key::lost_count, out.lost},
                               {key::exact_count, out.exact},
                               {key::decimation_changes, out.dec_changes}};

    ordered_json caps = ordered_json::array();
    const auto times = segment_times();
    for (size_t k = 0; k < segments_.size(); ++k) {
        const Segment& s = segments_[k];
        ordered_json c;
        c[key::sample_start] = s.start;
        c[key::global_index] = s.index;
        c[key::datetime] = datetime(times[k].first);
        if (s.rate > 0)
            c[key::segment_rate] = s.rate;
        c[key::segment_time] = times[k].first;
        c[key::time_source] = times[k].second ? value::time_board_clock : value::time_samples;
        caps.push_back(std::move(c));
    }
    ordered_json anns = ordered_json::array();
    size_t seg = 0; // the segment a loss starts, where the board's clock may have timed it
    for (const auto& l : losses_) {
        while (seg < segments_.size() && segments_[seg].start < l.pos)
            ++seg;
        double measured = std::numeric_limits<double>::quiet_NaN();
        if (!l.exact && seg > 0 && seg < segments_.size() && segments_[seg].start == l.pos && times[seg].second)
            measured = gap_before(times[seg - 1].first, segments_[seg - 1].start, segments_[seg - 1].rate,
                                  times[seg].first, l.pos);
        // the cause that lost the most samples here; among equal ones, the first
        const CauseCount* top = &l.causes.front();
        for (const auto& c : l.causes)
            if (c.lost > top->lost)
                top = &c;
        std::string causes;
        for (const auto& c : l.causes)
            causes += (causes.empty() ? "" : ", ") + std::string(cause_text(c.cause));
        ordered_json a;
        a[key::sample_start] = l.pos;
        a[key::sample_count] = 0;
        a[key::label] = value::loss_label;
        a[key::comment] = (l.exact ? "" : "at least ") + std::to_string(l.lost) + " samples lost" +
                          (std::isfinite(measured) ? ", " + gap_text(measured) : "") + " (" + causes + ")" +
                          (l.events > 1 ? " in " + std::to_string(l.events) + " events" : "");
        a[key::lost] = l.lost;
        a[key::exact] = l.exact;
        a[key::cause] = cause_text(top->cause);
        if (l.events > 1) {
            a[key::events] = l.events;
            ordered_json per = ordered_json::object();
            for (const auto& c : l.causes)
                per[cause_text(c.cause)] = c.events;
            a[key::causes] = std::move(per);
        }
        anns.push_back(std::move(a));
    }
    ordered_json doc;
    doc[key::global] = std::move(g);
    doc[key::captures] = std::move(caps);
    doc[key::annotations] = std::move(anns);
    return doc.dump(1) + "\n";
}

bool Sidecar::write(uint64_t file_bytes)
{
    // A loss past the bound is final once a sample follows it or the stream
    // ended; the loss file is on the disk before the sidecar counts it.
    if (has_over_ && !loss_file_dead_ && (complete_ || over_.pos < file_bytes / 4))
        place_over();
    if (loss_file_ && !loss_file_dead_ && !loss_file_->flush(sync_))
        loss_file_failed();
    const std::string text = json(file_bytes);
    written_size_ = text.size();
    // a leftover at the temporary name, even an empty folder, is ours to replace
    return replace_file(meta_, meta_ + ".tmp", text, Leftover::remove_with_empty_folder, sync_, failed_);
}

} // namespace recording
