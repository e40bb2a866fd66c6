// What the API's requests ask for, read from their parameters and bodies and
// checked before anything is looked up. Every text here comes from a request,
// which anybody may have written: each problem is a refusal, the HTTP status
// and the message of the error reply.
#pragma once

#include "waveview/http/limits.hpp"

#include <httplib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wv {

// A request refused: the status and message of its error reply.
struct Refusal {
    int status = 400;
    std::string error;
};

// The refusals of a request's name: none given, and one that is not a
// recording's name (nothing is looked up for it).
Refusal missing_name();
std::optional<Refusal> check_name(const std::string& name);

// A number parameter, or a message saying what is wrong with it.
bool number_param(const char* key, const std::string& s, double& v, std::string& err);

// A sample index: decimal digits alone, no more than fit in 64 bits.
bool index_param(const std::string& s, uint64_t& v);

// The points asked for: 1000 when not given; false when not a whole number
// from 1 to max_points.
bool points_param(const std::optional<std::string>& text, uint64_t& points);

// One end of a range as asked: a sample index of the file, or seconds of the
// stream's time (the recording library's convention), each negative counted
// back from the end; or, as /api/envelope's `from` and `to` take it, seconds
// where the recording's rate is known and samples where it is not.
struct Bound {
    enum Kind { sample, seconds, unit } kind = sample;
    double v = 0;
    std::optional<uint64_t> index; // a whole sample index as given, exactly
    std::string key, text;         // as asked, for messages
};

// A range: either end may be left out (the start, the end of the recording).
struct Range {
    std::optional<Bound> from, to;
};

// The range that a request's parameters give: `get` returns a parameter's
// text, or none. Every range takes `from_sample`/`to_sample` and
// `from_s`/`to_s`; `from` and `to` are whole sample indices where `legacy`
// is Bound::sample (both given out of order are refused here), else the
// envelope's pair. One end given two ways is refused.
using ParamOf = std::optional<std::string> (*)(const void* ctx, const char* key);
std::optional<Refusal> read_range(ParamOf get, const void* ctx, Bound::Kind legacy, Range& r);
// The same from a request's query.
std::optional<Refusal> read_range(const httplib::Request& req, Bound::Kind legacy, Range& r);

// What one envelope is asked for: the parameters as a query carries them, as
// text, so that a batch's numbers are checked and quoted in the same way.
struct EnvelopeQuery {
    std::optional<std::string> name, from, to, from_sample, to_sample, from_s, to_s, points;

    // each by its name in a query and in a batch; the name first
    static constexpr size_t field_count = 8;
    std::array<std::pair<const char*, std::optional<std::string>*>, field_count> fields()
    {
        return {{{"name", &name},
                 {"from", &from},
                 {"to", &to},
                 {"from_sample", &from_sample},
                 {"to_sample", &to_sample},
                 {"from_s", &from_s},
                 {"to_s", &to_s},
                 {"points", &points}}};
    }
};

// GET /api/envelope's parameters.
EnvelopeQuery envelope_query_of(const httplib::Request& req);

// One envelope's query, checked.
struct EnvelopeRequest {
    std::string name;
    uint64_t points = 1000;
    Range range;
};

// The query as a request, or why it is refused (the name first, then the
// points, then the range).
std::optional<Refusal> check_envelope(const EnvelopeQuery& q, EnvelopeRequest& r);

// The requests of a POST /api/envelopes body, or what is wrong with it (empty
// when nothing): not JSON, not an array, too many requests, then each request
// in turn, its fields in the order of EnvelopeQuery::fields(). A repeated key
// counts with its last value. A request refused on its own does not refuse
// the batch, except that the points of all may not pass max_batch_points.
std::string batch_queries(const std::string& body, std::vector<EnvelopeQuery>& out);

} // namespace wv
