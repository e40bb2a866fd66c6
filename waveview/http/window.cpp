/*
 * Resolves a request's recording and range into a Window, and writes a window's parts as JSON.
 * Windows::open finds the name in the catalog, takes its follower, locks the follower's mutex into
 * the Window and reads on, then turns each Bound into a sample index. That lock stays held for the
 * Window's lifetime unless failed releases it. read_direct may then switch the sample reader to
 * the file itself, and head gathers the losses, timeline spans and times of [from, to) for explore
 * replies.
 */
#include "waveview/http/window.hpp"
#include "recording/timeline.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/http/limits.hpp"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

namespace {

using json = nlohmann::json;

// Positions a hair off a whole sample (a time's rounding) are that sample.
constexpr double position_slack = 1e-6;

} // namespace

// Only the descriptor read_direct opened is closed here; the member lock releases the follower's
// mutex by itself when the Window goes.
Window::~Window()
{
    if (fd >= 0)
        ::close(fd);
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The time is looked up per loss, so it is null wherever the timeline gives no finite time for
// that sample.
json loss_json(const recording::Loss& l, const Timeline& tl)
{
    json o = {{"sample", l.sample_start},
              {"lost", l.lost},
              {"exact", l.exact},
              {"cause", l.cause},
              {"text", recording::loss_label(l.lost, l.exact, l.cause, l.measured)}};
    if (l.events > 1)
        o["events"] = l.events; // losses at this sample, folded into one mark
    o["time"] = number_or_null(tl.time_of(l.sample_start));
    return o;
}

json span_json(const Timeline::span& sp)
{
    return json{
        {"sample", sp.start}, {"rate", sp.rate > 0 ? json(sp.rate) : json(nullptr)}, {"time", number_or_null(sp.t0)}};
}

// The lock is released before the follower is dropped, so fl_.drop never runs while this request
// holds its mutex.
Refusal Windows::failed(Window& w, int status, const std::string& msg)
{
    Refusal r{status, msg};
    if (w.lock.owns_lock())
        w.lock.unlock();
    fl_.drop(w.name);
    return r;
}

std::optional<Refusal> Windows::open(const std::string& name, const Range& range, Fit fit, double read_until, Window& w)
{
    w.name = name;
    w.rec = cat_.find(name);
    // A name the catalog knows as gone gets its own message rather than the generic one.
    if (!w.rec && cat_.gone(name))
        return Refusal{404, name + " has disappeared (deleted or renamed)"};
    struct stat sb{};
    // An unlisted name is still served when it is a regular file in the folder; with
    // AT_SYMLINK_NOFOLLOW a link is not regular.
    if (!w.rec && (::fstatat(cat_.dirfd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)))
        return Refusal{404, "no recording named '" + name + "' in " + dir_};
    // from the sidecar, which may have to be read: before the recording's
    // other readers would wait for it
    w.tl = cat_.timeline(name);
    const double now = mono_now();
    w.f = fl_.get(name, now);
    // Stays locked in w after open returns, on success and on every refusal below except those
    // through failed.
    w.lock = std::unique_lock<std::mutex>(w.f->m);
    // The time left until read_until, zero once that moment has passed.
    if (!w.f->advance(std::max(0.0, read_until - now)))
        return failed(w, w.f->gone() ? 404 : 500, w.f->error());
    w.n = w.f->samples();
    w.file_samples = w.f->file_bytes() / recording::word_bytes;
    w.epoch = w.f->epoch();
    w.read = through(*w.f);

    // each end as a place among the samples, fractional
    const double unit_rate = w.rec ? w.rec->meta.rate : 0;
    auto place = [&](const Bound& b, double& x) -> std::optional<Refusal> {
        // A unit bound is seconds when the listed recording's rate is positive, else samples; an
        // unlisted file has rate 0, so samples.
        const Bound::Kind k = b.kind == Bound::unit ? (unit_rate > 0 ? Bound::seconds : Bound::sample) : b.kind;
        if (k == Bound::sample) {
            // Negative indices count back from n: with n = 1000, -100 gives 900.
            x = b.v < 0 ? b.v + double(w.n) : b.v;
            return std::nullopt;
        }
        // Negative seconds count back from the time at sample n; position_of gives a fractional
        // sample, NaN when the timeline has no time.
        x = w.tl->position_of(b.v < 0 ? b.v + w.tl->end_of(w.n) : b.v);
        if (std::isnan(x))
            return Refusal{400, b.key + ": " + name +
                                    " has no known sample rate, so no time: ask by sample (from_sample, to_sample)"};
        return std::nullopt;
    };
    double x0 = 0, x1 = double(w.n);
    if (range.from)
        if (auto r = place(*range.from, x0))
            return r;
    if (range.to)
        if (auto r = place(*range.to, x1))
            return r;
    auto fkey = [](const std::optional<Bound>& b, const char* dflt) {
        return (b ? b->key : std::string(dflt)) + "=" + (b ? b->text : std::string());
    };
    const std::string out_of_order =
        "from must be less than to (" + fkey(range.from, "from") + ", " + fkey(range.to, "to") + ")";
    auto whole = [](double x) { return x <= 0 ? uint64_t(0) : x >= 0x1p64 ? UINT64_MAX : uint64_t(x); };
    if (fit == Fit::clip) {
        // The slack absorbs a time's rounding: a start of 41.9999995 floors to 42, not 41; an end
        // of 100.0000005 ceils to 100, not 101.
        const double s0 = range.from ? std::floor(x0 + position_slack) : 0;
        const double s1 = range.to ? std::ceil(x1 - position_slack) : double(w.n);
        if (s0 >= s1)
            return Refusal{400, out_of_order};
        // Both ends are clamped after the check, so a range wholly past the end gives from = to =
        // n rather than a refusal.
        w.from = std::min(whole(s0), w.n);
        w.to = std::min(whole(s1), w.n);
        return std::nullopt;
    }
    // An exact index is used as given, bypassing the double; an open end stays UINT64_MAX until
    // clamped to n.
    const uint64_t from = !range.from         ? 0
                          : range.from->index ? *range.from->index
                                              : whole(std::floor(x0 + position_slack));
    const uint64_t to = !range.to         ? UINT64_MAX
                        : range.to->index ? *range.to->index
                                          : whole(std::ceil(x1 - position_slack));
    // Only the start is refused past the end; the message adds the resolved sample when the bound
    // was not an exact index.
    if (from >= w.n)
        return Refusal{400, (range.from ? range.from->key : "from") + ": " +
                                (range.from && !range.from->index
                                     ? range.from->text + " (sample " + std::to_string(from) + ")"
                                     : std::to_string(from)) +
                                " is not before the end of what is read (" + std::to_string(w.n) + " samples)"};
    w.from = from;
    w.to = std::min(to, w.n);
    // Reached when the end is at or before the start after clamping, e.g. from=500, to=200.
    if (w.from >= w.to)
        return Refusal{400, out_of_order};
    return std::nullopt;
}

void Windows::read_direct(Window& w)
{
    // O_NONBLOCK keeps a FIFO in the file's place from blocking the open; O_NOFOLLOW refuses a
    // link.
    w.fd = ::openat(cat_.dirfd(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat fsb{};
    // Direct reading needs a regular file already holding every sample up to to, and for a listed
    // recording the inode the catalog saw; otherwise the follower's reader stays and fd is only
    // closed by the destructor.
    if (w.fd >= 0 && ::fstat(w.fd, &fsb) == 0 && S_ISREG(fsb.st_mode) &&
        uint64_t(fsb.st_size) / recording::word_bytes >= w.to &&
        (!w.rec || (w.rec->dev == fsb.st_dev && w.rec->ino == fsb.st_ino))) {
        w.read = from_file(w.fd);
        w.direct = true;
    }
}

std::vector<recording::Loss> Windows::losses(const Window& w, uint64_t from, uint64_t to, size_t most, size_t& omitted,
                                             std::string* why) const
{
    omitted = 0;
    if (!w.rec)
        return {};
    return cat_.losses_between(w.name, from, to, most, omitted, why);
}

json Windows::head(const Window& w) const
{
    const Timeline& tl = *w.tl;
    json losses = json::array();
    size_t omitted = 0;
    std::string losses_error;
    // Losses are capped at max_losses_sent and spans at max_spans_sent; the rest are counted into
    // losses_omitted and timeline_omitted.
    for (const recording::Loss& l : this->losses(w, w.from, w.to, max_losses_sent, omitted, &losses_error))
        losses.push_back(loss_json(l, tl));
    size_t spans_omitted = 0;
    json spans = json::array();
    for (const Timeline::span& sp : tl.spans_over(w.from, w.to, max_spans_sent, spans_omitted))
        spans.push_back(span_json(sp));
    const double rate = tl.rate_over(w.from, w.to);
    // The rate is the timeline's over [from, to), null when not positive; an unlisted file counts
    // as live.
    json out = json{{"name", w.name},
                    {"from", w.from},
                    {"to", w.to},
                    {"samples", w.n},
                    {"file_samples", w.file_samples},
                    {"live", w.rec ? w.rec->live : true},
                    {"sample_rate", rate > 0 ? json(rate) : json(nullptr)},
                    {"time_from", number_or_null(tl.time_of(w.from))},
                    {"time_to", number_or_null(tl.time_of(w.to))},
                    {"timeline", std::move(spans)},
                    {"timeline_omitted", spans_omitted},
                    {"losses", std::move(losses)},
                    {"losses_omitted", omitted}};
    if (!losses_error.empty())
        out["loss_file_error"] = losses_error;
    return out;
}

} // namespace wv
