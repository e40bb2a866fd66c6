#include "waveview/http/render.hpp"
#include "recording/timeline.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/http/window.hpp"

#include <cstring>

namespace wv {

namespace {

using json = nlohmann::json;

// A code as decimal text at p; the end of it. A reply is mostly these, four
// per point: a table of digit pairs writes them in about half the time
// std::to_chars takes.
char* put_code(char* p, int16_t v)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    uint32_t u = uint32_t(v < 0 ? -int32_t(v) : int32_t(v));
    if (v < 0)
        *p++ = '-';
    if (u >= 10000) {
        *p++ = char('0' + u / 10000);
        u %= 10000;
        std::memcpy(p, pairs + 2 * (u / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (u % 100), 2);
        return p + 4;
    }
    if (u >= 1000) {
        std::memcpy(p, pairs + 2 * (u / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (u % 100), 2);
        return p + 4;
    }
    if (u >= 100) {
        *p = char('0' + u / 100);
        std::memcpy(p + 1, pairs + 2 * (u % 100), 2);
        return p + 3;
    }
    if (u >= 10) {
        std::memcpy(p, pairs + 2 * u, 2);
        return p + 2;
    }
    *p = char('0' + u);
    return p + 1;
}

// The text of every 14-bit code and its comma, 8 bytes each, the last the
// text's length: a reply's values are nearly all such codes, and a copy of
// 8 bytes writes one in a third of the time put_code takes.
struct CodeTexts {
    static constexpr int lo = -8192, hi = 8191;
    char t[hi - lo + 1][8];
    CodeTexts()
    {
        for (int v = lo; v <= hi; ++v) {
            char* e = put_code(t[v - lo], int16_t(v));
            *e++ = ',';
            t[v - lo][7] = char(e - t[v - lo]);
        }
    }
};
const CodeTexts codes;

void append_points(std::string& out, const char* key, const std::vector<recording::MinMax>& pts,
                   int16_t(recording::MinMax::* field))
{
    out += ",\"";
    out += key;
    out += "\":[";
    // "-32768," at most per value, written in place, and room for the last
    // 8-byte copy
    const size_t at = out.size();
    out.resize(at + 7 * pts.size() + 1);
    char* p = out.data() + at;
    for (const recording::MinMax& m : pts) {
        const int v = m.*field;
        if (v >= CodeTexts::lo && v <= CodeTexts::hi) {
            const char* c = codes.t[v - CodeTexts::lo];
            std::memcpy(p, c, 8);
            p += c[7];
        } else {
            p = put_code(p, int16_t(v));
            *p++ = ',';
        }
    }
    out.resize(size_t(p - out.data()) - (pts.empty() ? 0 : 1));
    out += ']';
}

} // namespace

void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_text(body), "application/json");
}

void error_reply(httplib::Response& res, int status, const std::string& msg)
{
    reply(res, status, json{{"error", msg}});
}

void json_reply(httplib::Response& res, std::string text)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Type", "application/json");
    res.body = std::move(text);
}

void append_envelope(const EnvelopeView& v, std::string& out)
{
    const double rate = v.rate;
    const Envelope& e = v.e;
    json losses = json::array();
    if (v.losses)
        for (const recording::Loss& l : *v.losses)
            losses.push_back(loss_json(l, v.tl));
    // the window's ends in the reply's unit: the stream's time, else samples
    auto place = [&](uint64_t s) { return rate > 0 ? number_or_null(v.tl.time_of(s)) : json(double(s)); };
    json body = {{"name", v.name},
                 {"unit", rate > 0 ? "s" : "samples"},
                 {"sample_rate", rate > 0 ? json(rate) : json(nullptr)},
                 {"samples", v.samples},
                 {"file_samples", v.file_samples},
                 {"live", v.live},
                 {"start", e.start},
                 {"end", e.end},
                 {"step", e.step},
                 {"from", place(e.start)},
                 {"to", place(e.end)},
                 {"count", e.points.size()},
                 {"losses", std::move(losses)},
                 {"losses_omitted", v.losses_omitted}};
    if (!v.notice.empty())
        body["notice"] = v.notice;
    if (!v.losses_error.empty())
        body["loss_file_error"] = std::string(v.losses_error);
    // the four point arrays, written straight: they are most of the reply
    const std::string head = json_text(body);
    out.reserve(out.size() + head.size() + 4 * (7 * e.points.size() + 12) + 1);
    out.append(head, 0, head.size() - 1);
    append_points(out, "a_min", e.points, &recording::MinMax::amin);
    append_points(out, "a_max", e.points, &recording::MinMax::amax);
    append_points(out, "b_min", e.points, &recording::MinMax::bmin);
    append_points(out, "b_max", e.points, &recording::MinMax::bmax);
    out += '}';
}

std::string batch_refusal(const std::optional<std::string>& name, const Refusal& r)
{
    return json_text(json{{"name", name ? json(*name) : json(nullptr)}, {"status", r.status}, {"error", r.error}});
}

} // namespace wv
