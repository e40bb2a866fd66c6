// The API's replies as JSON text (through jsonio, so that names from outside
// never break a reply): the error replies, and the envelope, written mostly
// by hand since its four point arrays are nearly all of a reply.
#pragma once

#include "waveview/core/catalog.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/timeline.hpp"
#include "waveview/http/query.hpp"

#include <cstddef>
#include <cstdint>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

// `body` as the reply, with `status`; no reply is cached.
void reply(httplib::Response& res, int status, const nlohmann::json& body);
// {"error": msg}, with `status`.
void error_reply(httplib::Response& res, int status, const std::string& msg);
// A 200 reply of JSON text written beforehand.
void json_reply(httplib::Response& res, std::string text);

// One envelope's reply, as the recording and its follower gave it.
struct EnvelopeView {
    const std::string& name;
    double rate;        // samples per second; 0: unknown, positions in samples
    const Timeline& tl; // the times of the positions and the losses
    uint64_t samples, file_samples;
    bool live;
    const Envelope& e;
    const std::vector<recording::Loss>* losses; // those in the window; none without a recording listed
    size_t losses_omitted;
    const std::string& notice; // empty: none
    // why some of its losses (its loss file's) could not be read; empty: none
    std::string_view losses_error = {};
};

// The envelope's reply, appended to `out`.
void append_envelope(const EnvelopeView& v, std::string& out);

// A batch's entry for a request refused on its own.
std::string batch_refusal(const std::optional<std::string>& name, const Refusal& r);

} // namespace wv
