/*
 * Reads a recording's SigMF sidecar through a SAX parser, so only the keys it looks at are kept,
 * never the whole tree. Reader keeps a stack of frames; each frame gives the context (root,
 * global, a capture, an annotation...) and which key's value comes next. Scalars, and the kinds of
 * nested values, land in that context's Value array. When a global, capture or annotation object
 * ends, its fields become results. Strict mode checks each rule and keeps the first error per
 * section; lenient mode takes what fits and caps depth and list sizes. `read_sidecar` runs the
 * parse, copies the results into a SidecarData, then gives inexact losses their measured gaps.
 */
#include "recording/sidecar_reader.hpp"
#include "recording/counts.hpp"
#include "recording/keys.hpp"
#include "recording/loss_file.hpp"
#include "recording/parts.hpp"
#include "recording/timeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

namespace recording {

namespace {

using json = nlohmann::json;

// The value of a key the reader looks at: a scalar as it is, an array or an
// object only by its kind (what is inside is read by the frames below it, or
// not at all).
struct Value {
    // Absent until the key is seen. For an array or object, only the kind is set and `v` stays
    // null.
    enum class Kind : uint8_t { absent, scalar, array, object } kind = Kind::absent;
    json v;

    bool given() const { return kind != Kind::absent; }
    bool is_string() const { return kind == Kind::scalar && v.is_string(); }
    bool is_bool() const { return kind == Kind::scalar && v.is_boolean(); }
    // The JSON library parses a non-negative integer as unsigned, so -1 and 4096.0 both fail this
    // test.
    bool is_unsigned() const { return kind == Kind::scalar && v.is_number_unsigned(); }
};

// The keys of each object the reader looks into, in the order of its Value
// array.
enum G : uint8_t {
    g_datatype,
    g_version,
    g_num_channels,
    g_sample_rate,
    g_trailing_bytes,
    g_stream,
    g_complete,
    g_decimation,
    g_dataset,
    g_recorder,
    g_extensions,
    g_unannotated,
    g_part,
    g_loss_file,
    g_loss_records,
    g_collection,
    g_described,
    g_count
};
// Indexed by G: the position `field_of` finds for a key is its slot in `global_`.
constexpr const char* global_key_names[] = {
    key::datatype, key::version,    key::num_channels, key::sample_rate, key::trailing_bytes,   key::stream,
    key::complete, key::decimation, key::dataset,      key::recorder,    key::extensions,       key::unannotated,
    key::part,     key::loss_file,  key::loss_records, key::collection,  key::described_samples};
// a key added to the enum and not here (or here and not there) does not build
static_assert(std::size(global_key_names) == g_count);
// As a std::array, so `field_of` can take its size as a template argument.
constexpr std::array<const char*, g_count> global_keys = std::to_array(global_key_names);

// The same pattern for the unannotated object: enum order equals array order equals slot order.
enum U : uint8_t { u_from, u_events, u_lost, u_exact, u_dec_changes, u_count };
constexpr std::array<const char*, u_count> unannotated_keys = {key::from_sample, key::events_count, key::lost_count,
                                                               key::exact_count, key::decimation_changes};

enum C : uint8_t { c_start, c_global_index, c_datetime, c_rate, c_time, c_time_source, c_count };
constexpr std::array<const char*, c_count> capture_keys = {key::sample_start, key::global_index, key::datetime,
                                                           key::segment_rate, key::segment_time, key::time_source};

enum A : uint8_t { a_start, a_count, a_label, a_comment, a_lost, a_exact, a_cause, a_events, a_causes, a_n };
constexpr std::array<const char*, a_n> annotation_keys = {key::sample_start, key::sample_count, key::label,
                                                          key::comment,      key::lost,         key::exact,
                                                          key::cause,        key::events,       key::causes};

enum R : uint8_t { r_global, r_captures, r_annotations, r_count };
constexpr std::array<const char*, r_count> root_keys = {key::global, key::captures, key::annotations};

// Marks a key the reader does not look at; no key list comes near 255 entries, so it never matches
// a real index.
constexpr uint8_t no_field = 0xff;

// A linear search, which is enough for lists of at most 17 names. An unknown key gives `no_field`,
// so its value is skipped.
template <size_t N> uint8_t field_of(const std::array<const char*, N>& keys, const std::string& k)
{
    for (size_t i = 0; i < N; ++i)
        if (k == keys[i])
            return uint8_t(i);
    return no_field;
}

// ---- the strict rules: each returns false with a message naming the key;
// a key that is absent leaves the value as it was

// A value as a message shows it: nested values by their kind only, since
// printing them recurses as deep as they nest.
std::string shown(const Value& x)
{
    if (x.kind == Value::Kind::array)
        return "an array";
    if (x.kind == Value::Kind::object)
        return "an object";
    // Strings over 40 characters are not echoed, so an error message stays short.
    if (x.v.is_string() && x.v.get_ref<const std::string&>().size() > 40)
        return "a long string";
    return x.v.dump();
}

bool read_uint(const Value& x, const char* key, const std::string& where, bool& have, uint64_t& v, std::string& err)
{
    if (!x.given())
        return true;
    // SigMF indices and counts are JSON integers: 4096.0 or -1 are not one
    if (x.kind != Value::Kind::scalar || !x.v.is_number_integer() ||
        (!x.v.is_number_unsigned() && x.v.get<int64_t>() < 0)) {
        err = where + key + " must be a whole number of at least 0, not " + shown(x);
        return false;
    }
    // A signed integer that passed the test above is non-negative, so converting it to uint64_t
    // keeps its value.
    v = x.v.get<uint64_t>();
    have = true;
    return true;
}

// A stream index or a count of lost samples: no further than a stream gets.
bool read_count(const Value& x, const char* key, const std::string& where, bool& have, uint64_t& v, std::string& err)
{
    // Reads into a local, so `v` and `have` change only when the value is also within
    // `max_stream_count`.
    uint64_t c = 0;
    bool got = false;
    if (!read_uint(x, key, where, got, c, err))
        return false;
    if (got && c > max_stream_count) {
        err = where + key + " must be at most " + std::to_string(max_stream_count) +
              " (2^53, further than any stream gets), not " + std::to_string(c);
        return false;
    }
    if (got) {
        v = c;
        have = true;
    }
    return true;
}

// Both ends are inclusive; a NaN fails both comparisons and is refused.
bool rate_taken(double r) { return r >= min_sample_rate && r <= max_sample_rate; }

bool read_rate(const Value& x, const char* key, const std::string& where, double& v, std::string& err)
{
    if (!x.given())
        return true;
    // the SigMF bounds: a rate outside them is not one any reader will take
    if (x.kind != Value::Kind::scalar || !x.v.is_number() || !rate_taken(x.v.get<double>())) {
        err = where + key + " must be a number from 1 to 1e12 (samples per second), not " + shown(x);
        return false;
    }
    v = x.v.get<double>();
    return true;
}

// Seconds since the stream's first sample: finite and not negative. 2^64
// samples at the lowest rate (125 MHz / 131071) are 1.9e16 s; no stream of
// ours gets further.
constexpr double max_time = 1e17;

bool read_time(const Value& x, const char* key, const std::string& where, bool& have, double& v, std::string& err)
{
    if (!x.given())
        return true;
    // The negated comparisons refuse NaN as well as anything out of range; -0.0 passes as 0.
    if (x.kind != Value::Kind::scalar || !x.v.is_number() || !(x.v.get<double>() >= 0) ||
        !(x.v.get<double>() <= max_time)) {
        err = where + key + " must be a number of seconds from 0 to 1e17, not " + shown(x);
        return false;
    }
    v = x.v.get<double>();
    have = true;
    return true;
}

bool read_string(const Value& x, const char* key, const std::string& where, std::string& v, std::string& err)
{
    if (!x.given())
        return true;
    if (!x.is_string()) {
        err = where + key + " must be a string, not " + shown(x);
        return false;
    }
    v = x.v.get<std::string>();
    return true;
}

bool read_bool(const Value& x, const char* key, const std::string& where, bool& have, bool& v, std::string& err)
{
    if (!x.given())
        return true;
    if (!x.is_bool()) {
        err = where + key + " must be true or false, not " + shown(x);
        return false;
    }
    v = x.v.get<bool>();
    have = true;
    return true;
}

// ---- the lenient rules: whatever does not fit is not known

// A sample rate within the bounds every reader takes, else 0 (not known):
// over a rate of 1e-310 every time is infinite, and at 1e308 every density
// is below any floor.
double rate_of(const Value& x)
{
    // Anything absent, non-numeric or outside the bounds yields 0, which callers treat as no rate.
    return x.kind == Value::Kind::scalar && x.v.is_number() && rate_taken(x.v.get<double>()) ? x.v.get<double>() : 0.0;
}

// A stream index or a count no further than a stream gets.
bool count_of(const Value& x, uint64_t& v)
{
    // Negative, fractional, non-numeric or too-large values return false and leave `v` unchanged.
    if (!x.is_unsigned() || x.v.get<uint64_t>() > max_stream_count)
        return false;
    v = x.v.get<uint64_t>();
    return true;
}

// A text the viewer shows, cut to max_sidecar_text.
std::string text_of(const Value& x)
{
    if (!x.is_string())
        return {};
    const std::string& t = x.v.get_ref<const std::string&>();
    // Longer texts are cut to `max_sidecar_text` bytes; non-strings give an empty string.
    return t.substr(0, std::min(t.size(), max_sidecar_text));
}

// A SAX handler: the parser calls one method per token, and a false return stops the parse.
class Reader : public nlohmann::json_sax<json> {
public:
    // Capacity for the deepest stack that `enter()` allows, so pushes during a lenient parse never
    // reallocate.
    explicit Reader(Mode mode) : strict_(mode == Mode::strict)
    {
        if (!strict_)
            stack_.reserve(max_sidecar_depth);
    }

    // What was read into `sc` (error set when it cannot be used); false when
    // it cannot.
    bool result(bool parsed, SidecarData& sc, std::string& err)
    {
        // Nothing is copied into `sc` when there is an error, so the caller's data is left as it
        // was.
        err = first_error(parsed);
        if (!err.empty())
            return false;
        sc.sample_rate = g_rate_;
        sc.has_trailing_bytes = has_trailing_;
        sc.trailing_bytes = trailing_;
        sc.stream = std::move(stream_);
        sc.complete = complete_;
        sc.decimation = decimation_;
        sc.part = part_;
        sc.has_described = has_described_;
        sc.described_samples = described_;
        sc.has_unannotated = has_unannotated_;
        sc.unannotated_from = unannotated_from_;
        sc.unannotated_events = unannotated_events_;
        sc.unannotated_lost = unannotated_lost_;
        sc.unannotated_exact = unannotated_exact_;
        sc.loss_file = std::move(loss_file_);
        sc.loss_records = loss_records_;
        sc.collection = std::move(collection_);
        sc.segments = std::move(segments_);
        sc.start = std::move(cap0_datetime_);
        // One axis in seconds needs one rate: after a decimation change the
        // segments carry rates of their own, and the file is shown in samples.
        sc.rate = g_rate_ > 0 ? g_rate_ : cap0_rate_;
        // With a global rate of 0 and captures at 1e6 and then 5e5, `cap_rates_differ_` zeroes the
        // rate. With a global rate of 2e6 and every capture at 1e6, the mismatch zeroes it too.
        // Only the lenient `end_capture` records capture rates, so only that mode reaches 0 here.
        if (any_cap_rate_ && (cap_rates_differ_ || first_cap_rate_ != sc.rate))
            sc.rate = 0;
        sc.annotations = annotations_;
        // Totals saturate rather than wrap. They add kept losses, the unannotated count and losses
        // past the kept cap.
        sc.lost = sat_add(sat_add(losses_lost_, unannotated_lost_), unkept_lost_);
        sc.events = sat_add(sat_add(losses_events_, unannotated_events_), unkept_events_);
        sc.losses = std::move(losses_);
        // the lenient reader takes them in any order, the strict one refused that
        if (!strict_)
            std::stable_sort(sc.losses.begin(), sc.losses.end(),
                             [](const Loss& x, const Loss& y) { return x.sample_start < y.sample_start; });
        return true;
    }

    // Each scalar token becomes a json value handed to `scalar`.
    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    // Binary values, which JSON text does not produce, are recorded as a null scalar.
    bool binary(binary_t&) override { return scalar(json()); }

    // The top-level object becomes root. A nested object first records its kind in the parent
    // key's slot, then gets its context from the parent frame.
    bool start_object(std::size_t) override
    {
        if (!enter())
            return false;
        ctx k = ctx::other;
        if (stack_.empty()) {
            k = ctx::root;
            root_object_ = true;
        } else {
            const frame& p = stack_.back();
            nested(Value::Kind::object);
            if (p.kind == ctx::root && p.key == r_global) {
                k = ctx::global;
                // `reset_global` cleared this flag when the key was seen, so only an object value
                // sets it again. A "global" that holds a number leaves it false.
                global_ok_ = true;
            } else if (p.kind == ctx::captures) {
                k = ctx::capture;
                // Fields are cleared at each element, so one capture's keys never carry into the
                // next.
                cap_ = {};
            } else if (p.kind == ctx::annotations) {
                k = ctx::annotation;
                ann_ = {};
            } else if (p.kind == ctx::global && p.key == g_unannotated) {
                k = ctx::unannotated;
            }
        }
        stack_.push_back({k, no_field, 0});
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (!enter())
            return false;
        ctx k = ctx::other;
        if (stack_.empty()) {
            // A top-level array makes the text not an object.
            root_other_ = true;
        } else {
            const frame& p = stack_.back();
            nested(Value::Kind::array);
            if (p.kind == ctx::root && p.key == r_captures)
                k = ctx::captures;
            else if (p.kind == ctx::root && p.key == r_annotations)
                k = ctx::annotations;
            else if (p.kind == ctx::captures)
                capture_not_object();
            else if (p.kind == ctx::annotations)
                annotation_not_object();
        }
        stack_.push_back({k, no_field, 0});
        return true;
    }

    bool end_object() override
    {
        // The frame is popped first, so `stack_.back()` is the enclosing array. Its `index` is
        // still this element's number, because `value_done` advances it only afterwards.
        const frame f = stack_.back();
        stack_.pop_back();
        if (f.kind == ctx::global)
            end_global();
        else if (f.kind == ctx::capture)
            end_capture(stack_.back().index);
        else if (f.kind == ctx::annotation)
            end_annotation(stack_.back().index);
        return value_done();
    }

    bool end_array() override
    {
        stack_.pop_back();
        return value_done();
    }

    // Every key clears its slot first, so with duplicate keys the last value wins. A repeated root
    // key also resets that whole section, so only the last "global", "captures" or "annotations"
    // counts.
    bool key(string_t& k) override
    {
        frame& f = stack_.back();
        f.key = no_field;
        switch (f.kind) {
        case ctx::root:
            f.key = field_of(root_keys, k);
            if (f.key != no_field)
                root_[f.key] = {};
            if (f.key == r_global)
                reset_global();
            else if (f.key == r_captures)
                reset_captures();
            else if (f.key == r_annotations)
                reset_annotations();
            break;
        case ctx::global:
            f.key = field_of(global_keys, k);
            if (f.key != no_field)
                global_[f.key] = {};
            // A new "unannotated" key discards fields read from an earlier one.
            if (f.key == g_unannotated)
                unannotated_ = {};
            break;
        case ctx::unannotated:
            f.key = field_of(unannotated_keys, k);
            if (f.key != no_field)
                unannotated_[f.key] = {};
            break;
        case ctx::capture:
            f.key = field_of(capture_keys, k);
            if (f.key != no_field)
                cap_[f.key] = {};
            break;
        case ctx::annotation:
            f.key = field_of(annotation_keys, k);
            if (f.key != no_field)
                ann_[f.key] = {};
            break;
        default:
            break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag
        const std::string what = e.what();
        const size_t tag = what.find("] ");
        // Strips the library's bracketed tag: the text after "] ", or the whole message if there
        // is no tag. Only strict mode reports this text; lenient says "not a JSON object".
        parse_error_ = "bad JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
        return false;
    }

private:
    // `other` covers anything not looked into: keys inside it are ignored and its values never
    // reach a slot.
    enum class ctx : uint8_t { other, root, global, unannotated, captures, capture, annotations, annotation };
    struct frame {
        ctx kind;
        uint8_t key;    // the field whose value comes next, in an object we look into
        uint64_t index; // the element that comes next, in an array
    };

    const bool strict_;
    std::vector<frame> stack_;
    // Set when lenient depth runs out; it outranks every other error.
    bool too_deep_ = false;
    std::string parse_error_;
    // `root_other_` marks a top-level scalar or array, which strict mode refuses.
    bool root_object_ = false, root_other_ = false;
    std::array<Value, r_count> root_;

    // global
    std::array<Value, g_count> global_;
    std::array<Value, u_count> unannotated_;
    bool global_ok_ = true; // no "global" at all is as good as an empty one (lenient)
    std::string global_error_;
    double g_rate_ = 0;
    bool has_trailing_ = false;
    uint64_t trailing_ = 0;
    std::string stream_;
    // -1 means not said, 0 false, 1 true.
    int complete_ = -1;
    uint64_t decimation_ = 0, part_ = 0, loss_records_ = 0;
    std::string loss_file_, collection_;
    bool has_unannotated_ = false;
    bool has_described_ = false;
    uint64_t described_ = 0;
    uint64_t unannotated_from_ = 0, unannotated_events_ = 0, unannotated_lost_ = 0;
    // Counts are taken as exact unless the sidecar says otherwise or gives a count too large to
    // hold.
    bool unannotated_exact_ = true;

    // the last "captures"
    std::array<Value, c_count> cap_;
    std::string captures_error_;
    std::vector<Segment> segments_;
    std::string cap0_datetime_;
    double cap0_rate_ = 0;
    bool any_cap_rate_ = false, cap_rates_differ_ = false;
    double first_cap_rate_ = 0;

    // the last "annotations"
    std::array<Value, a_n> ann_;
    std::string annotations_error_;
    // `annotations_` counts every element, objects or not. `prev_start_` is the last start, used
    // for the strict order check.
    uint64_t annotations_ = 0, prev_start_ = 0;
    std::vector<Loss> losses_;
    uint64_t losses_lost_ = 0, losses_events_ = 0;
    // losses past max_losses_kept, counted only
    uint64_t unkept_events_ = 0, unkept_lost_ = 0;

    // Precedence: depth first. Then, in strict mode: the parse error, the shape of the root, each
    // root key's kind (global an object, captures and annotations arrays, all three required),
    // then the global, captures and annotations errors in that order. If global and a capture are
    // both wrong, the global message is the one reported.
    std::string first_error(bool parsed) const
    {
        if (too_deep_)
            return "nested deeper than " + std::to_string(max_sidecar_depth) + " levels";
        if (!strict_) {
            if (!parsed || !root_object_)
                return "not a JSON object";
            if (!global_ok_)
                return "no global object";
            return {};
        }
        if (!parse_error_.empty())
            return parse_error_;
        if (!parsed || !root_object_ || root_other_)
            return "not a JSON object";
        for (uint8_t r = 0; r < r_count; ++r) {
            const bool object = r == r_global;
            const Value::Kind want = object ? Value::Kind::object : Value::Kind::array;
            if (root_[r].kind != want)
                return std::string(root_keys[r]) + (object ? " must be an object" : " must be an array") +
                       (root_[r].given() ? "" : " and is missing");
        }
        if (!global_error_.empty())
            return global_error_;
        if (!captures_error_.empty())
            return captures_error_;
        return annotations_error_;
    }

    bool enter()
    {
        // Only lenient mode caps depth. With the stack already at `max_sidecar_depth`, the next
        // array or object sets `too_deep_` and stops the parse.
        if (!strict_ && stack_.size() >= size_t(max_sidecar_depth)) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    Value* slot(const frame& f)
    {
        // Null for a key the reader does not look at, or a context it does not look into; such
        // values are dropped.
        if (f.key == no_field)
            return nullptr;
        switch (f.kind) {
        case ctx::root:
            return &root_[f.key];
        case ctx::global:
            return &global_[f.key];
        case ctx::unannotated:
            return &unannotated_[f.key];
        case ctx::capture:
            return &cap_[f.key];
        case ctx::annotation:
            return &ann_[f.key];
        default:
            return nullptr;
        }
    }

    // An array or object begins as the value of the key on top.
    void nested(Value::Kind kind)
    {
        if (Value* v = slot(stack_.back()))
            *v = {kind, json()};
    }

    // A value that is neither an array nor an object.
    bool scalar(json v)
    {
        if (stack_.empty()) {
            // A scalar as the whole text.
            root_other_ = true; // the whole text: not an object
            return true;
        }
        const frame& f = stack_.back();
        if (Value* s = slot(f))
            *s = {Value::Kind::scalar, std::move(v)};
        else if (f.kind == ctx::captures)
            capture_not_object();
        else if (f.kind == ctx::annotations)
            annotation_not_object();
        return value_done();
    }

    // After a value inside the frame on top.
    bool value_done()
    {
        if (!stack_.empty()) {
            // Clearing the key keeps a later value from landing in this key's slot; `index` counts
            // the elements of an array.
            stack_.back().key = no_field;
            ++stack_.back().index;
        }
        return true;
    }

    // Clears everything an earlier "global" gave, so a repeated key starts afresh.
    void reset_global()
    {
        global_ = {};
        unannotated_ = {};
        global_ok_ = false; // until it turns out to be an object
        global_error_.clear();
        g_rate_ = 0;
        has_trailing_ = false;
        trailing_ = 0;
        stream_.clear();
        complete_ = -1;
        decimation_ = part_ = loss_records_ = 0;
        loss_file_.clear();
        collection_.clear();
        has_unannotated_ = false;
        has_described_ = false;
        described_ = 0;
        unannotated_from_ = unannotated_events_ = unannotated_lost_ = 0;
        unannotated_exact_ = true;
    }

    // Clears segments and rates from any earlier "captures" key.
    void reset_captures()
    {
        captures_error_.clear();
        segments_.clear();
        cap0_datetime_.clear();
        cap0_rate_ = 0;
        any_cap_rate_ = cap_rates_differ_ = false;
        first_cap_rate_ = 0;
    }

    // Clears counts and losses from any earlier "annotations" key.
    void reset_annotations()
    {
        annotations_error_.clear();
        annotations_ = prev_start_ = 0;
        losses_.clear();
        losses_lost_ = losses_events_ = 0;
        unkept_events_ = unkept_lost_ = 0;
    }

    void end_global()
    {
        if (strict_) {
            read_global_strict();
            return;
        }
        // Lenient mode takes each field only if its kind fits, otherwise keeps the reset value: a
        // part of -1 or 2.5 leaves 0.
        g_rate_ = rate_of(global_[g_sample_rate]);
        if (global_[g_complete].is_bool())
            complete_ = global_[g_complete].v.get<bool>() ? 1 : 0;
        stream_ = text_of(global_[g_stream]);
        collection_ = text_of(global_[g_collection]);
        if (global_[g_part].is_unsigned())
            part_ = global_[g_part].v.get<uint64_t>();
        // The loss file's name is taken only together with an unsigned record count.
        if (global_[g_loss_records].is_unsigned()) {
            loss_file_ = text_of(global_[g_loss_file]);
            loss_records_ = global_[g_loss_records].v.get<uint64_t>();
        }
        if (global_[g_described].is_unsigned()) {
            has_described_ = true;
            described_ = global_[g_described].v.get<uint64_t>();
        }
        if (global_[g_unannotated].kind == Value::Kind::object) {
            has_unannotated_ = true;
            if (unannotated_[u_from].is_unsigned())
                unannotated_from_ = unannotated_[u_from].v.get<uint64_t>();
            if (unannotated_[u_events].is_unsigned())
                unannotated_events_ = unannotated_[u_events].v.get<uint64_t>();
            if (unannotated_[u_exact].is_bool())
                unannotated_exact_ = unannotated_[u_exact].v.get<bool>();
            // When the count is over `max_stream_count`, `unannotated_lost_` stays 0 and the count
            // is marked not exact.
            if (unannotated_[u_lost].is_unsigned() && !count_of(unannotated_[u_lost], unannotated_lost_))
                unannotated_exact_ = false; // more than a stream holds: how many is not known
        }
    }

    // Checks run in order and each returns at the first failure, so `global_error_` names a single
    // key.
    void read_global_strict()
    {
        std::string& err = global_error_;
        const std::string where = std::string(key::global) + ": ";
        std::string datatype, version;
        bool have = false;
        if (!read_string(global_[g_datatype], key::datatype, where, datatype, err) ||
            !read_string(global_[g_version], key::version, where, version, err))
            return;
        // This comes after the type checks because `read_string` leaves an absent key untouched
        // instead of failing.
        if (!global_[g_datatype].given() || !global_[g_version].given()) {
            err = where + key::datatype + " and " + key::version + " are required";
            return;
        }
        // anything else describes other data than the words of a stream file
        if (datatype != value::datatype) {
            err = where + key::datatype + " is \"" + datatype + "\", not the stream file's \"" + value::datatype + "\"";
            return;
        }
        // Starts at the expected value, so an absent key passes the comparison below.
        uint64_t channels = value::num_channels;
        if (!read_uint(global_[g_num_channels], key::num_channels, where, have, channels, err))
            return;
        if (channels != value::num_channels) {
            err = where + key::num_channels + " is " + std::to_string(channels) + ", not the stream file's " +
                  std::to_string(value::num_channels);
            return;
        }
        std::string ignored;
        bool complete_given = false, complete = false;
        // The chain stops at the first failing read. Dataset and recorder are only checked to be
        // strings; their values go to `ignored`.
        if (!read_rate(global_[g_sample_rate], key::sample_rate, where, g_rate_, err) ||
            !read_uint(global_[g_trailing_bytes], key::trailing_bytes, where, has_trailing_, trailing_, err) ||
            !read_string(global_[g_stream], key::stream, where, stream_, err) ||
            !read_bool(global_[g_complete], key::complete, where, complete_given, complete, err) ||
            !read_uint(global_[g_decimation], key::decimation, where, have, decimation_, err) ||
            !read_uint(global_[g_part], key::part, where, have, part_, err) ||
            !read_string(global_[g_loss_file], key::loss_file, where, loss_file_, err) ||
            !read_string(global_[g_collection], key::collection, where, collection_, err) ||
            !read_uint(global_[g_loss_records], key::loss_records, where, have, loss_records_, err) ||
            !read_uint(global_[g_described], key::described_samples, where, has_described_, described_, err) ||
            !read_string(global_[g_dataset], key::dataset, where, ignored, err) ||
            !read_string(global_[g_recorder], key::recorder, where, ignored, err))
            return;
        if (complete_given)
            complete_ = complete ? 1 : 0;
        // Only its kind is checked; the extensions listed are not read.
        if (global_[g_extensions].given() && global_[g_extensions].kind != Value::Kind::array) {
            err = where + key::extensions + " must be an array";
            return;
        }
        if (const Value& u = global_[g_unannotated]; u.given()) {
            const std::string in = where + key::unannotated + ": ";
            bool have_from = false, have_exact = false;
            uint64_t ignored_count = 0;
            if (u.kind != Value::Kind::object) {
                err = in + "must be an object";
                return;
            }
            // Decimation changes are only type-checked; their count is dropped.
            if (!read_uint(unannotated_[u_from], key::from_sample, in, have_from, unannotated_from_, err) ||
                !read_uint(unannotated_[u_events], key::events_count, in, have, unannotated_events_, err) ||
                !read_count(unannotated_[u_lost], key::lost_count, in, have, unannotated_lost_, err) ||
                !read_bool(unannotated_[u_exact], key::exact_count, in, have_exact, unannotated_exact_, err) ||
                !read_uint(unannotated_[u_dec_changes], key::decimation_changes, in, have, ignored_count, err))
                return;
            if (!have_from) {
                err = in + key::from_sample + " is required";
                return;
            }
            has_unannotated_ = true;
        }
    }

    // "captures[3]", say: where a message puts an element
    static std::string element(const char* array, uint64_t k)
    {
        // For example "captures" and 3 give "captures[3]".
        return std::string(array) + "[" + std::to_string(k) + "]";
    }
    static std::string capture_where(uint64_t k) { return element(key::captures, k) + ": "; }
    static std::string annotation_where(uint64_t k) { return element(key::annotations, k) + ": "; }

    void capture_not_object()
    {
        // The element number comes from the array frame on top; only the first message is kept.
        if (strict_ && captures_error_.empty())
            captures_error_ = capture_where(stack_.back().index) + "not an object";
    }

    void annotation_not_object()
    {
        // A non-object still counts as an annotation in both modes.
        ++annotations_;
        if (strict_ && annotations_error_.empty())
            annotations_error_ = annotation_where(stack_.back().index) + "not an object";
    }

    void end_capture(uint64_t k)
    {
        if (!strict_) {
            const double rate = rate_of(cap_[c_rate]);
            // The first element's datetime and rate are kept even when `keep_segment_lenient`
            // drops the segment.
            if (k == 0) {
                cap0_datetime_ = text_of(cap_[c_datetime]);
                cap0_rate_ = rate;
            }
            keep_segment_lenient(rate);
            // Only usable rates take part in the same-rate check behind `sc.rate`.
            if (rate > 0) {
                if (!any_cap_rate_)
                    first_cap_rate_ = rate;
                else if (rate != first_cap_rate_)
                    cap_rates_differ_ = true;
                any_cap_rate_ = true;
            }
            return;
        }
        // Once one capture has failed, later ones are not checked.
        if (!captures_error_.empty())
            return; // the first one wrong is the one named
        std::string& err = captures_error_;
        const std::string where = capture_where(k);
        Segment s;
        bool have_start = false;
        if (!read_uint(cap_[c_start], key::sample_start, where, have_start, s.sample_start, err) ||
            !read_count(cap_[c_global_index], key::global_index, where, s.has_global_index, s.global_index, err) ||
            !read_string(cap_[c_datetime], key::datetime, where, s.datetime, err) ||
            !read_rate(cap_[c_rate], key::segment_rate, where, s.sample_rate, err) ||
            !read_time(cap_[c_time], key::segment_time, where, s.has_time, s.time, err) ||
            !read_string(cap_[c_time_source], key::time_source, where, s.time_source, err))
            return;
        if (!have_start) {
            err = where + key::sample_start + " is required";
            return;
        }
        // Equal starts are allowed; only a start below the previous one fails.
        if (!segments_.empty() && s.sample_start < segments_.back().sample_start) {
            err = std::string(key::captures) + ": not sorted by " + key::sample_start + " (" +
                  element(key::captures, k) + " at " + std::to_string(s.sample_start) + " after " +
                  std::to_string(segments_.back().sample_start) + ")";
            return;
        }
        if (k == 0) {
            cap0_datetime_ = s.datetime;
            cap0_rate_ = s.sample_rate;
        }
        segments_.push_back(std::move(s));
    }

    // A segment whose place is known, in order after the last one kept.
    void keep_segment_lenient(double rate)
    {
        // Needs an unsigned start and room under `max_segments_kept`. An out-of-order segment is
        // dropped without an error, and later ones are compared with the last one kept.
        if (!cap_[c_start].is_unsigned() || segments_.size() >= max_segments_kept)
            return;
        Segment s;
        s.sample_start = cap_[c_start].v.get<uint64_t>();
        if (!segments_.empty() && s.sample_start < segments_.back().sample_start)
            return;
        s.has_global_index = count_of(cap_[c_global_index], s.global_index);
        s.sample_rate = rate;
        std::string ignored;
        // `read_time` is reused for its bounds; its message is discarded, and a bad time just
        // leaves the segment without one.
        if (!read_time(cap_[c_time], key::segment_time, "", s.has_time, s.time, ignored))
            s.has_time = false;
        s.time_source = text_of(cap_[c_time_source]);
        segments_.push_back(std::move(s));
    }

    void end_annotation(uint64_t k)
    {
        ++annotations_;
        Loss l;
        bool is_loss = false;
        if (strict_) {
            if (!annotations_error_.empty())
                return;
            uint64_t start = 0;
            // `start` is read for every annotation, so the order check below covers non-losses
            // too.
            if (!read_annotation_strict(k, start, is_loss, l, annotations_error_))
                return;
            // Element 0 has nothing before it to compare with.
            if (k > 0 && start < prev_start_) {
                annotations_error_ = std::string(key::annotations) + ": not sorted by " + key::sample_start + " (" +
                                     element(key::annotations, k) + " at " + std::to_string(start) + " after " +
                                     std::to_string(prev_start_) + ")";
                return;
            }
            prev_start_ = start;
            if (!is_loss)
                return;
        } else {
            // a loss by its label, or by its key alone whatever the value
            is_loss =
                (ann_[a_label].is_string() && ann_[a_label].v.get_ref<const std::string&>() == value::loss_label) ||
                ann_[a_lost].given();
            // Without an unsigned start, a loss cannot be placed and is dropped.
            if (!is_loss || !ann_[a_start].is_unsigned())
                return;
            l.sample_start = ann_[a_start].v.get<uint64_t>();
            if (ann_[a_exact].is_bool())
                l.exact = ann_[a_exact].v.get<bool>();
            if (ann_[a_lost].is_unsigned() && !count_of(ann_[a_lost], l.lost))
                l.exact = false; // more than a stream holds: how many is not known
            l.cause = text_of(ann_[a_cause]);
            // An events count of 0 is ignored, keeping Loss's own default.
            if (ann_[a_events].is_unsigned() && ann_[a_events].v.get<uint64_t>() >= 1)
                l.events = ann_[a_events].v.get<uint64_t>();
            // Past the cap, a loss only adds to the totals, which keeps lenient memory bounded.
            // The strict path has no such cap.
            if (losses_.size() >= max_losses_kept) { // counted, not kept
                unkept_events_ = sat_add(unkept_events_, l.events);
                unkept_lost_ = sat_add(unkept_lost_, l.lost);
                return;
            }
        }
        losses_lost_ = sat_add(losses_lost_, l.lost);
        losses_events_ = sat_add(losses_events_, l.events);
        losses_.push_back(std::move(l));
    }

    // Returns through `is_loss` whether the annotation is one of ours.
    bool read_annotation_strict(uint64_t k, uint64_t& start, bool& is_loss, Loss& l, std::string& err) const
    {
        const std::string where = annotation_where(k);
        bool have_start = false, have_exact = false, have = false;
        uint64_t count = 0;
        std::string text;
        // A "lost" key, not the label, makes an annotation a loss here: `read_count` sets
        // `is_loss` when the key is present. Label and comment are only checked to be strings.
        if (!read_uint(ann_[a_start], key::sample_start, where, have_start, start, err) ||
            !read_uint(ann_[a_count], key::sample_count, where, have, count, err) ||
            !read_string(ann_[a_label], key::label, where, text, err) ||
            !read_string(ann_[a_comment], key::comment, where, text, err) ||
            !read_count(ann_[a_lost], key::lost, where, is_loss, l.lost, err) ||
            !read_bool(ann_[a_exact], key::exact, where, have_exact, l.exact, err) ||
            !read_string(ann_[a_cause], key::cause, where, l.cause, err) ||
            !read_uint(ann_[a_events], key::events, where, have, l.events, err))
            return false;
        // An events value of 0 is refused. An absent one keeps Loss's default, which this test
        // also checks.
        if (l.events == 0) {
            err = where + key::events + " must be at least 1";
            return false;
        }
        if (ann_[a_causes].given() && ann_[a_causes].kind != Value::Kind::object) {
            err = where + key::causes + " must be an object";
            return false;
        }
        if (!have_start) {
            err = where + key::sample_start + " is required";
            return false;
        }
        // a count read as exact when it is only a lower bound would prove a false gap
        if (is_loss && !have_exact) {
            err = where + key::lost + " without " + key::exact;
            return false;
        }
        l.sample_start = start;
        return true;
    }
};

} // namespace

// Any exception from the parse or the copy becomes an error message rather than escaping.
bool read_sidecar(std::string_view text, Mode mode, SidecarData& out, std::string& err)
{
    SidecarData sc;
    sc.present = true;
    bool ok;
    try {
        Reader r(mode);
        const bool parsed = json::sax_parse(text.begin(), text.end(), &r);
        ok = r.result(parsed, sc, err);
    } catch (const std::exception& e) {
        // only memory can run out; still an answer, not a crash
        err = std::string("cannot read it: ") + e.what();
        ok = false;
    }
    if (ok) {
        if (!sc.losses.empty()) {
            // A timeline built from the data just read gives each inexact loss its measured gap.
            const Timeline tl = make_timeline(&sc, 0);
            for (auto& l : sc.losses)
                if (!l.exact)
                    l.measured = tl.measured_gap(l.sample_start);
        }
        out = std::move(sc);
    } else if (mode == Mode::lenient) {
        out = SidecarData{};
        out.present = true;
        out.error = err;
    }
    return ok;
}

// Lenient reading for callers that only need the data; any error is in the result's `error` field.
SidecarData read_sidecar(std::string_view text)
{
    SidecarData sc;
    std::string err;
    read_sidecar(text, Mode::lenient, sc, err);
    return sc;
}

} // namespace recording
