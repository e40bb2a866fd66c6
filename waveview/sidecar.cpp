// A recording's NAME.sigmf-meta, read as it is parsed. A sidecar is a file
// in the folder that anybody may have written: a reader that builds the
// document first costs some 30 times its size (490 MB for 16 MiB of "{},"),
// and one that copies or walks it recursively overflows the stack on one
// nested 100000 deep. This one keeps only what the viewer uses and a stack
// of at most max_json_depth frames, and refuses anything deeper.
//
// It reads exactly what a lookup in the whole document would: a key that
// appears twice in one object counts with its last value, wherever it stands.
#include "waveview/catalog.hpp"
#include "waveview/jsonio.hpp"
#include "waveview/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wv {

namespace {

using json = nlohmann::json;

// The losses of one recording the viewer keeps, to mark them where they are:
// twice as many annotations as the receiver ever writes. Those beyond are
// counted in the totals only.
constexpr size_t max_losses_kept = 16384;
// Segments kept for the time axis: a receiver starts one after each loss, so
// as many as the losses kept.
constexpr size_t max_segments_kept = max_losses_kept;
// Characters of a text from a sidecar (a cause, a time, the stream's kind)
// kept at most.
constexpr size_t max_text = 64;

// A sample rate: a positive finite number, else 0 (not known).
double rate_of(const json& v)
{
    return v.is_number() && v.get<double>() > 0 && std::isfinite(v.get<double>()) ? v.get<double>() : 0.0;
}

class sidecar_reader : public nlohmann::json_sax<json> {
public:
    sidecar_reader() { stack_.reserve(max_json_depth); }

    // Fills `sc` from what was read, when the parse succeeded.
    void result(bool parsed, sidecar& sc)
    {
        if (too_deep_) {
            sc.error = "nested deeper than " + std::to_string(max_json_depth) + " levels";
            return;
        }
        if (!parsed || !root_object_) {
            sc.error = "not a JSON object";
            return;
        }
        if (!global_ok_) {
            sc.error = "no global object";
            return;
        }
        sc.rate = g_rate_;
        sc.complete = complete_;
        sc.stream = std::move(stream_);
        if (cap0_) {
            sc.start = std::move(cap0_datetime_);
            if (sc.rate == 0)
                sc.rate = cap0_rate_;
        }
        // One axis in seconds needs one rate: after a decimation change the
        // segments carry rates of their own, and the file is shown in samples.
        if (any_cap_rate_ && (cap_rates_differ_ || first_cap_rate_ != sc.rate))
            sc.rate = 0;
        for (const loss& l : losses_) {
            add(sc.lost, l.lost);
            add(sc.events, l.events);
        }
        // past the sidecar's bound the losses are only counted
        add(sc.lost, unannotated_lost_);
        add(sc.events, unannotated_events_);
        add(sc.lost, unkept_lost_);
        add(sc.events, unkept_events_);
        sc.losses = std::move(losses_);
        std::stable_sort(sc.losses.begin(), sc.losses.end(),
                         [](const loss& x, const loss& y) { return x.sample < y.sample; });
    }

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return scalar(json()); }

    bool start_object(std::size_t) override
    {
        if (stack_.size() >= size_t(max_json_depth)) {
            too_deep_ = true;
            return false;
        }
        ctx k = ctx::other;
        if (stack_.empty()) {
            k = ctx::root;
            root_object_ = true;
        } else if (const frame& p = stack_.back(); p.kind == ctx::root && p.key == field::global) {
            k = ctx::global;
            global_ok_ = true;
        } else if (p.kind == ctx::captures) {
            k = ctx::capture;
            cur_datetime_.clear();
            cur_rate_ = 0;
            cur_seg_ = {};
            cur_seg_ok_ = false;
        } else if (p.kind == ctx::annotations) {
            k = ctx::annotation;
            ann_ = {};
        } else if (p.kind == ctx::global && p.key == field::unannotated) {
            k = ctx::unannotated;
        }
        stack_.push_back({k, field::none, 0});
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (stack_.size() >= size_t(max_json_depth)) {
            too_deep_ = true;
            return false;
        }
        ctx k = ctx::other;
        if (!stack_.empty() && stack_.back().kind == ctx::root) {
            if (stack_.back().key == field::captures)
                k = ctx::captures;
            else if (stack_.back().key == field::annotations)
                k = ctx::annotations;
        }
        stack_.push_back({k, field::none, 0});
        return true;
    }

    bool end_object() override
    {
        const frame f = stack_.back();
        stack_.pop_back();
        if (f.kind == ctx::capture) {
            if (stack_.back().index == 0) {
                cap0_ = true;
                cap0_datetime_ = std::move(cur_datetime_);
                cap0_rate_ = cur_rate_;
            }
            if (cur_seg_ok_) {
                cur_seg_.rate = cur_rate_;
                if (segments_.size() < max_segments_kept)
                    segments_.push_back(cur_seg_);
                else
                    segments_dropped_ = true;
            }
            if (cur_rate_ > 0) {
                if (!any_cap_rate_)
                    first_cap_rate_ = cur_rate_;
                else if (cur_rate_ != first_cap_rate_)
                    cap_rates_differ_ = true;
                any_cap_rate_ = true;
            }
        } else if (f.kind == ctx::annotation && (ann_.label_loss || ann_.lost_key) && ann_.start_ok) {
            if (losses_.size() < max_losses_kept) {
                losses_.push_back({ann_.start, ann_.lost, ann_.exact, std::move(ann_.cause), ann_.events});
            } else { // counted, not kept
                add(unkept_events_, ann_.events);
                add(unkept_lost_, ann_.lost);
            }
        }
        return value_done();
    }

    bool end_array() override
    {
        stack_.pop_back();
        return value_done();
    }

    bool key(string_t& k) override
    {
        frame& f = stack_.back();
        f.key = field::none;
        switch (f.kind) {
        case ctx::root:
            if (k == "global") {
                f.key = field::global;
                global_ok_ = false; // until it turns out to be an object
                g_rate_ = 0;
                complete_ = -1;
                stream_.clear();
                unannotated_events_ = unannotated_lost_ = 0;
            } else if (k == "captures") {
                f.key = field::captures;
                cap0_ = false;
                cap0_datetime_.clear();
                cap0_rate_ = 0;
                any_cap_rate_ = cap_rates_differ_ = false;
                segments_.clear();
                segments_dropped_ = false;
            } else if (k == "annotations") {
                f.key = field::annotations;
                losses_.clear();
                unkept_events_ = unkept_lost_ = 0;
            }
            break;
        case ctx::global:
            if (k == "core:sample_rate") {
                f.key = field::rate;
                g_rate_ = 0;
            } else if (k == "wavepath:complete") {
                f.key = field::complete;
                complete_ = -1;
            } else if (k == "wavepath:stream") {
                f.key = field::stream;
                stream_.clear();
            } else if (k == "wavepath:unannotated") {
                f.key = field::unannotated;
                unannotated_events_ = unannotated_lost_ = 0;
            }
            break;
        case ctx::capture:
            if (k == "core:datetime") {
                f.key = field::datetime;
                cur_datetime_.clear();
            } else if (k == "wavepath:sample_rate") {
                f.key = field::cap_rate;
                cur_rate_ = 0;
            } else if (k == "core:sample_start") {
                f.key = field::seg_start;
                cur_seg_ok_ = false;
            } else if (k == "core:global_index") {
                f.key = field::seg_global;
                cur_seg_.has_stream = false;
            }
            break;
        case ctx::annotation:
            if (k == "core:sample_start") {
                f.key = field::start;
                ann_.start_ok = false;
            } else if (k == "core:label") {
                f.key = field::label;
                ann_.label_loss = false;
            } else if (k == "wavepath:lost") {
                f.key = field::lost;
                ann_.lost_key = true; // a loss by its key alone, whatever the value
                ann_.lost = 0;
            } else if (k == "wavepath:exact") {
                f.key = field::exact;
                ann_.exact = true;
            } else if (k == "wavepath:cause") {
                f.key = field::cause;
                ann_.cause.clear();
            } else if (k == "wavepath:events") {
                f.key = field::events;
                ann_.events = 1;
            }
            break;
        case ctx::unannotated:
            if (k == "events") {
                f.key = field::unannotated_events;
                unannotated_events_ = 0;
            } else if (k == "lost") {
                f.key = field::unannotated_lost;
                unannotated_lost_ = 0;
            }
            break;
        default:
            break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // The segments of the last "captures", in its order, when the parse
    // succeeded; `complete` false when some were left out past the bound.
    std::vector<segment> take_segments(bool parsed, bool& complete)
    {
        complete = !segments_dropped_;
        if (too_deep_ || !parsed || !root_object_)
            return {};
        return std::move(segments_);
    }
    // The global rate as the sidecar gives it, whatever its segments say.
    double global_rate() const { return global_ok_ ? g_rate_ : 0; }

    std::vector<segment> segments_;
    bool segments_dropped_ = false;

private:
    enum class ctx : uint8_t { other, root, global, unannotated, captures, capture, annotations, annotation };
    enum class field : uint8_t {
        none,
        global,
        captures,
        annotations,
        rate,
        complete,
        stream,
        datetime,
        cap_rate,
        seg_start,
        seg_global,
        start,
        label,
        lost,
        exact,
        cause,
        events,
        unannotated,
        unannotated_events,
        unannotated_lost
    };
    struct frame {
        ctx kind;
        field key;      // the key whose value comes next, in an object
        uint64_t index; // the element that comes next, in an array
    };

    // A value that is neither an array nor an object.
    bool scalar(const json& v)
    {
        if (stack_.empty())
            return true; // the whole text: not an object
        const frame& f = stack_.back();
        switch (f.key) {
        case field::rate:
            g_rate_ = rate_of(v);
            break;
        case field::complete:
            if (v.is_boolean())
                complete_ = v.get<bool>() ? 1 : 0;
            break;
        case field::stream:
            if (v.is_string())
                stream_ = text(v);
            break;
        case field::datetime:
            if (v.is_string())
                cur_datetime_ = text(v);
            break;
        case field::cap_rate:
            cur_rate_ = rate_of(v);
            break;
        case field::seg_start:
            if (v.is_number_unsigned()) {
                cur_seg_ok_ = true;
                cur_seg_.sample = v.get<uint64_t>();
            }
            break;
        case field::seg_global:
            if (v.is_number_unsigned()) {
                cur_seg_.has_stream = true;
                cur_seg_.stream = v.get<uint64_t>();
            }
            break;
        case field::start:
            if (v.is_number_unsigned()) {
                ann_.start_ok = true;
                ann_.start = v.get<uint64_t>();
            }
            break;
        case field::label:
            ann_.label_loss = v.is_string() && v.get_ref<const std::string&>() == "loss";
            break;
        case field::lost:
            if (v.is_number_unsigned())
                ann_.lost = v.get<uint64_t>();
            break;
        case field::exact:
            if (v.is_boolean())
                ann_.exact = v.get<bool>();
            break;
        case field::cause:
            if (v.is_string())
                ann_.cause = text(v);
            break;
        case field::events: // losses folded into this annotation
            if (v.is_number_unsigned() && v.get<uint64_t>() >= 1)
                ann_.events = v.get<uint64_t>();
            break;
        case field::unannotated_events:
            if (v.is_number_unsigned())
                unannotated_events_ = v.get<uint64_t>();
            break;
        case field::unannotated_lost:
            if (v.is_number_unsigned())
                unannotated_lost_ = v.get<uint64_t>();
            break;
        default: // global as anything but an object was refused at its key
            break;
        }
        return value_done();
    }

    // After a value inside the frame on top.
    bool value_done()
    {
        if (!stack_.empty()) {
            stack_.back().key = field::none;
            ++stack_.back().index;
        }
        return true;
    }

    struct annotation {
        bool start_ok = false;
        uint64_t start = 0;
        bool label_loss = false;
        bool lost_key = false;
        uint64_t lost = 0;
        bool exact = true;
        std::string cause;
        uint64_t events = 1;
    };

    std::vector<frame> stack_;
    bool too_deep_ = false;
    bool root_object_ = false;
    bool global_ok_ = true; // no "global" at all is as good as an empty one
    double g_rate_ = 0;
    int complete_ = -1;
    std::string stream_;
    // the last "captures": its first element, when an object, and the rates
    // of all its objects
    bool cap0_ = false;
    std::string cap0_datetime_;
    double cap0_rate_ = 0;
    bool any_cap_rate_ = false, cap_rates_differ_ = false;
    double first_cap_rate_ = 0;
    std::string cur_datetime_;
    double cur_rate_ = 0;
    segment cur_seg_;
    bool cur_seg_ok_ = false;
    // the last "annotations"
    std::vector<loss> losses_;
    annotation ann_;
    // wavepath:unannotated: losses past the sidecar's bound, counted only
    uint64_t unannotated_events_ = 0, unannotated_lost_ = 0;
    // losses past max_losses_kept, counted only
    uint64_t unkept_events_ = 0, unkept_lost_ = 0;

    static void add(uint64_t& sum, uint64_t v) { sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v; }
    // A text the viewer shows: no longer than any the receiver writes. A
    // sidecar's strings go into every reply that shows them (a cause into
    // each loss mark, the stream kind into each listing entry).
    static std::string text(const json& v)
    {
        const std::string& t = v.get_ref<const std::string&>();
        return t.substr(0, std::min(t.size(), max_text));
    }
};

} // namespace

sidecar_segments parse_segments(const std::string& text)
{
    sidecar_segments out;
    sidecar_reader r;
    const bool parsed = json::sax_parse(text, &r);
    out.segments = r.take_segments(parsed, out.complete);
    out.rate = r.global_rate();
    out.parsed = parsed;
    return out;
}

sidecar parse_sidecar(const std::string& text)
{
    sidecar sc;
    sc.present = true;
    sidecar_reader r;
    const bool parsed = json::sax_parse(text, &r);
    r.result(parsed, sc);
    return sc;
}

} // namespace wv
