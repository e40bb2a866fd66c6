/*
 * Turns requests for envelopes into checked queries, from the parameters of a GET or from the JSON
 * array of a POST body. BatchReader reads the body through nlohmann's SAX callbacks. It tracks the
 * nesting depth, keeps each field of the current object as text in a slot, and turns each finished
 * object into an EnvelopeQuery of strings, so a batch element and a GET's parameters reach
 * check_envelope in one form. check_envelope checks the name, then points, then the range through
 * read_range, which takes its values from a lookup callback. batch_queries adds the bound on the
 * points of a whole batch.
 */
#include "waveview/http/query.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/jsonio.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace wv {

namespace {

using json = nlohmann::json;

// A batch's number as a query would carry it: whole numbers as integers (a
// JSON number is a number: 1000.0 is 1000), others in the shortest text that
// reads back as the same double.
std::string number_text(const json& v)
{
    // Tested before is_number_integer, which is also true for unsigned values, so a value above
    // INT64_MAX never passes through int64_t.
    if (v.is_number_unsigned())
        return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<int64_t>());
    const double d = v.get<double>();
    // 1000.0 becomes "1000", which the integer parse of points accepts. 1e20 is whole but not
    // below 2^63, so it goes to json_text instead of overflowing int64_t. 0.5 goes to json_text as
    // well.
    if (d == std::trunc(d) && std::fabs(d) < 0x1p63)
        return std::to_string(int64_t(d));
    return wv::json_text(v);
}

// The requests of a POST /api/envelopes body, read as it is parsed: a
// document of 1 MiB would cost 30 MiB built whole (350000 empty objects), and
// only the requests are needed. It says what a lookup in the whole document
// would: the first problem in the order of batch_queries' checks (not JSON,
// not an array, too many requests, then each request in turn, its fields in
// the order name, from, to, points), a repeated key counting with its last
// value.
class BatchReader : public nlohmann::json_sax<json> {
public:
    // One query for each well-formed object, in order. It is complete only when error() is empty.
    std::vector<EnvelopeQuery> out;

    // What is wrong with the body, after the parse; empty when nothing.
    std::string error(bool parsed) const
    {
        static const std::string form =
            " (an array of {\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, all but name optional)";
        // Checked before parsed: open stops the parse when the body is too deep, and the depth
        // message is more exact than "not JSON".
        if (too_deep_)
            return "body: nested deeper than " + std::to_string(max_json_depth) + " levels";
        if (!parsed)
            return "body: not JSON" + form;
        if (!root_array_)
            return "body: not an array" + form;
        // count_ keeps counting past max_batch, so 70 elements report "70 requests, at most 64".
        if (count_ > max_batch)
            return "body: " + std::to_string(count_) + " requests, at most " + std::to_string(max_batch) + " in one";
        if (!first_error_.empty())
            return first_error_ + (error_shows_form_ ? form : "");
        return {};
    }

    // Every value goes through scalar, open or close, which act only at depths 0 to 2. Anything
    // nested deeper is walked and ignored.
    bool null() override { return scalar("null", json(nullptr)); }
    bool boolean(bool v) override { return scalar("boolean", json(v)); }
    bool number_integer(number_integer_t v) override { return scalar("number", json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar("number", json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar("number", json(v)); }
    bool string(string_t& v) override { return scalar("string", json(std::move(v))); }
    bool binary(binary_t&) override { return scalar("binary", json()); }

    bool start_object(std::size_t) override { return open("object"); }
    bool start_array(std::size_t) override { return open("array"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Only keys of a request object are matched (depth 2: the array is level 1, the object level
    // 2). An unknown key leaves field_ at -1, so its value is skipped.
    bool key(string_t& k) override
    {
        if (depth_ == 2) {
            field_ = -1;
            for (int i = 0; i < nfields; ++i)
                if (k == names()[size_t(i)])
                    field_ = i;
        }
        return true;
    }

    // Returning false stops the parse, and error() then reports the body as not JSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr int nfields = int(EnvelopeQuery::field_count);
    // Taken once from fields() of a default query, so the names and their order match the fields
    // that finish writes.
    static const std::array<const char*, EnvelopeQuery::field_count>& names()
    {
        static const std::array<const char*, EnvelopeQuery::field_count> n = [] {
            EnvelopeQuery q;
            std::array<const char*, EnvelopeQuery::field_count> out{};
            const auto f = q.fields();
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = f[i].first;
            return out;
        }();
        return n;
    }

    // One field of the request being read: absent, its text, or the type of
    // a value of the wrong type.
    struct slot {
        bool present = false;
        std::string text;
        const char* wrong = nullptr;
    };

    // depth_ counts the containers already open. At depth 0 this is the root, at 1 an element of
    // the array, and at 2 a field's value, which is of the wrong type as a container.
    bool open(const char* type)
    {
        if (depth_ >= max_json_depth) {
            too_deep_ = true;
            return false;
        }
        if (depth_ == 0)
            root_array_ = type[0] == 'a';
        else if (depth_ == 1)
            element(type[0] == 'o');
        else if (depth_ == 2)
            take(type, nullptr);
        ++depth_;
        return true;
    }

    // When depth_ falls back to 1, a request object has closed and is finished. At depth 2, a
    // container value has closed and field_ is cleared.
    bool close()
    {
        --depth_;
        if (depth_ == 1 && in_request_) {
            in_request_ = false;
            finish();
        }
        if (depth_ == 2)
            field_ = -1;
        return true;
    }

    bool scalar(const char* type, const json& v)
    {
        // At depth 1 a scalar is an element that is not an object. A scalar root leaves
        // root_array_ false.
        if (depth_ == 1)
            element(false);
        else if (depth_ == 2)
            take(type, &v);
        return true;
    }

    // An element of the array begins.
    void element(bool is_object)
    {
        // Counted even after an error or past the limit. Only the first error is kept, as a lookup
        // in the whole document would find it.
        const size_t i = count_++;
        if (!first_error_.empty() || count_ > max_batch)
            return;
        if (!is_object) {
            // The index counts from 0: [{}, 5] gives "request 1: not an object".
            first_error_ = "request " + std::to_string(i) + ": not an object";
            error_shows_form_ = true;
            return;
        }
        in_request_ = true;
        field_ = -1;
        // Cleared so that no field of the previous request carries over.
        for (slot& s : slots_)
            s = {};
    }

    // The value of a field of the request being read; `v` null for an array
    // or an object.
    void take(const char* type, const json* v)
    {
        if (!in_request_ || field_ < 0)
            return;
        slot& s = slots_[size_t(field_)];
        // A repeated key resets its slot, so the last value wins: {"points": "x", "points": 10}
        // reads as 10.
        s = {};
        s.present = true;
        // Field 0 is name, and every other field takes a number.
        const bool is_name = field_ == 0;
        if (!v || (is_name ? !v->is_string() : !v->is_number()))
            s.wrong = type;
        else
            s.text = is_name ? v->get<std::string>() : number_text(*v);
        field_ = -1;
    }

    void finish()
    {
        // count_ was already incremented for this element.
        const size_t i = count_ - 1;
        EnvelopeQuery q;
        auto fields = q.fields();
        for (int f = 0; f < nfields; ++f) {
            const slot& s = slots_[size_t(f)];
            if (!s.present)
                continue;
            // Nothing is pushed for this request, and no later request is read. Type errors leave
            // out the form: {"points": "10"} gives "request 0: points: a number expected, not
            // string".
            if (s.wrong) {
                first_error_ = "request " + std::to_string(i) + ": " + names()[size_t(f)] + ": a " +
                               (f == 0 ? "string" : "number") + " expected, not " + s.wrong;
                return;
            }
            *fields[size_t(f)].second = s.text;
        }
        out.push_back(std::move(q));
    }

    int depth_ = 0;
    bool too_deep_ = false;
    bool root_array_ = false;
    size_t count_ = 0;
    bool in_request_ = false;
    int field_ = -1;
    std::array<slot, EnvelopeQuery::field_count> slots_;
    std::string first_error_;
    bool error_shows_form_ = false;
};

} // namespace

Refusal missing_name()
{
    return Refusal{400, "name: missing (the file name of a recording, e.g. 2024-03-05_070809.bin)"};
}

// 404 rather than 400: a name not in the form of a recording cannot name any recording.
std::optional<Refusal> check_name(const std::string& name)
{
    if (is_recording_name(name))
        return std::nullopt;
    return Refusal{404, "no recording named '" + name + "' (names look like YYYY-MM-DD_HHMMSS.bin)"};
}

// strtod accepts forms such as "1e3" and "-2.5". isfinite refuses "inf" and "nan", s.empty()
// refuses "", and *end refuses "3abc".
bool number_param(const char* key, const std::string& s, double& v, std::string& err)
{
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end || !std::isfinite(v)) {
        err = std::string(key) + ": not a finite number: '" + s + "'";
        return false;
    }
    return true;
}

bool points_param(const std::optional<std::string>& text, uint64_t& points)
{
    // Without points, 1000 is used.
    points = 1000;
    if (!text)
        return true;
    const std::string& s = *text;
    char* end = nullptr;
    errno = 0;
    const unsigned long long p = std::strtoull(s.c_str(), &end, 10);
    // Checked separately because strtoull accepts "-1" and wraps it to a huge value. "0" and
    // "100001" fail the range check.
    if (s.empty() || *end || errno || s[0] == '-' || p < 1 || p > max_points)
        return false;
    points = p;
    return true;
}

bool index_param(const std::string& s, uint64_t& v)
{
    // Digits only, so no sign or space gets in. 20 digits is the length of UINT64_MAX. A 20-digit
    // number above it still fails through errno (ERANGE).
    if (s.empty() || s.size() > 20 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    v = x;
    return true;
}

// Each key is looked up through get. legacy sets what plain from and to mean for this route.
// from=1&from_s=2 is refused as giving the start twice.
std::optional<Refusal> read_range(ParamOf get, const void* ctx, Bound::Kind legacy, Range& r)
{
    struct form {
        const char* key;
        Bound::Kind kind;
        bool start;
    };
    const form forms[] = {{"from", legacy, true},
                          {"to", legacy, false},
                          {"from_sample", Bound::sample, true},
                          {"to_sample", Bound::sample, false},
                          {"from_s", Bound::seconds, true},
                          {"to_s", Bound::seconds, false}};
    for (const form& f : forms) {
        const std::optional<std::string> text = get(ctx, f.key);
        if (!text)
            continue;
        std::optional<Bound>& end = f.start ? r.from : r.to;
        if (end)
            return Refusal{400, end->key + ", " + f.key + ": the " + (f.start ? "start" : "end") +
                                    " of the range given twice (one of from, from_sample, from_s; to likewise)"};
        Bound b;
        b.kind = f.kind;
        b.key = f.key;
        b.text = *text;
        // With legacy set to sample, from and to must be whole indices and carry index. Every
        // other form is read as a double and leaves index unset.
        if (legacy == Bound::sample && (b.key == "from" || b.key == "to")) {
            uint64_t i = 0;
            if (!index_param(*text, i))
                return Refusal{400, b.key + ": not a sample index (a whole number from 0): '" + *text + "'"};
            b.index = i;
            b.v = double(i);
        } else if (std::string err; !number_param(f.key, *text, b.v, err)) {
            return Refusal{400, err};
        }
        end = std::move(b);
    }
    // Compared only when both ends are sample indices: from=5&to=5 is refused. Bounds of other
    // kinds are not compared here.
    if (r.from && r.to && r.from->index && r.to->index && *r.from->index >= *r.to->index)
        return Refusal{400, "from must be less than to (from=" + r.from->text + ", to=" + r.to->text + ")"};
    return std::nullopt;
}

std::optional<Refusal> read_range(const httplib::Request& req, Bound::Kind legacy, Range& r)
{
    // has_param is asked first, so an absent parameter (nullopt) stays distinct from an empty one.
    return read_range(
        [](const void* ctx, const char* key) -> std::optional<std::string> {
            const auto& rq = *static_cast<const httplib::Request*>(ctx);
            if (!rq.has_param(key))
                return std::nullopt;
            return rq.get_param_value(key);
        },
        &req, legacy, r);
}

// Uses the field names the batch reader uses, so a GET and a batch element give the same
// EnvelopeQuery.
EnvelopeQuery envelope_query_of(const httplib::Request& req)
{
    EnvelopeQuery q;
    for (auto [key, field] : q.fields())
        if (req.has_param(key))
            *field = req.get_param_value(key);
    return q;
}

// Returns the first problem, checked in the order name, form of the name, points, range.
std::optional<Refusal> check_envelope(const EnvelopeQuery& q, EnvelopeRequest& r)
{
    if (!q.name)
        return missing_name();
    r.name = *q.name;
    if (auto refused = check_name(r.name))
        return refused;
    if (!points_param(q.points, r.points))
        return Refusal{400,
                       "points: not a whole number from 1 to " + std::to_string(max_points) + ": '" + *q.points + "'"};
    return read_range(
        [](const void* ctx, const char* key) -> std::optional<std::string> {
            // fields() only points at them
            for (auto [k, field] : const_cast<EnvelopeQuery*>(static_cast<const EnvelopeQuery*>(ctx))->fields())
                if (std::string_view(k) == key)
                    return *field;
            return std::nullopt;
        },
        &q, Bound::unit, r.range);
}

// Returns an error text, or an empty string on success. out is only written on success.
std::string batch_queries(const std::string& body, std::vector<EnvelopeQuery>& out)
{
    BatchReader r;
    const bool parsed = json::sax_parse(body, &r);
    if (std::string err = r.error(parsed); !err.empty())
        return err;
    uint64_t all = 0;
    for (const EnvelopeQuery& q : r.out) {
        uint64_t points = 0;
        // A request whose points are invalid is left out of the sum, and one without points counts
        // 1000. 64 requests without points make 64000; six of 100000 make 600000, over the limit
        // of 524288.
        if (points_param(q.points, points)) // else refused on its own
            all += points;
    }
    if (all > max_batch_points)
        return "body: " + std::to_string(all) + " points asked in all, at most " + std::to_string(max_batch_points) +
               " in one request";
    out = std::move(r.out);
    return {};
}

} // namespace wv
