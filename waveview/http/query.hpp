// What the API's requests ask for, read from their parameters and bodies and
// checked before anything is looked up. Every text here comes from a request,
// which anybody may have written: each problem is a refusal, the HTTP status
// and the message of the error reply.
#pragma once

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

// Points in one envelope at most.
constexpr uint64_t max_points = 100000;
// Requests in one POST /api/envelopes at most: more panels than a page
// shows. The reply is as large as that many GET replies (2.8 MB each at the
// most points), as it would be with the GETs in parallel.
constexpr size_t max_batch = 64;
// A POST body at most; a full batch is a few KiB.
constexpr size_t max_body = 1 << 20;
// Points in one POST /api/envelopes in all: as many as 64 panels 8192 pixels
// wide (the page asks for one point per pixel column of each panel), five
// times the most one GET may ask. A reply is at most 28 bytes a point (the
// four values), 15 MB, where 64 requests of 100000 points each would be 180.
constexpr uint64_t max_batch_points = max_batch * 8192;

// A number parameter, or a message saying what is wrong with it.
bool number_param(const char* key, const std::string& s, double& v, std::string& err);

// The points asked for: 1000 when not given; false when not a whole number
// from 1 to max_points.
bool points_param(const std::optional<std::string>& text, uint64_t& points);

// What one envelope is asked for: the parameters as a query carries them, as
// text, so that a batch's numbers are checked and quoted in the same way.
struct EnvelopeQuery {
    std::optional<std::string> name, from, to, points;

    // each by its name in a query and in a batch
    std::array<std::pair<const char*, std::optional<std::string>*>, 4> fields()
    {
        return {{{"name", &name}, {"from", &from}, {"to", &to}, {"points", &points}}};
    }
};

// GET /api/envelope's parameters.
EnvelopeQuery envelope_query_of(const httplib::Request& req);

// One envelope's query, checked: the window in the recording's unit (seconds
// when its rate is known, else samples; negative counts back from the end).
struct EnvelopeRequest {
    std::string name;
    uint64_t points = 1000;
    std::optional<double> from, to;
    // as given, for the message of a window that holds nothing
    std::string from_text, to_text;
};

// The query as a request, or why it is refused (the name first, then the
// points, then from and to).
std::optional<Refusal> check_envelope(const EnvelopeQuery& q, EnvelopeRequest& r);

// The requests of a POST /api/envelopes body, or what is wrong with it (empty
// when nothing): not JSON, not an array, too many requests, then each request
// in turn, its fields in the order name, from, to, points. A repeated key
// counts with its last value. A request refused on its own does not refuse
// the batch, except that the points of all may not pass max_batch_points.
std::string batch_queries(const std::string& body, std::vector<EnvelopeQuery>& out);

} // namespace wv
