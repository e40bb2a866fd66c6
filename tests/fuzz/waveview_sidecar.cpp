// waveview's sidecar reader (recording::read_sidecar, read as it is parsed) on any
// text, against a reading of the whole document built first, as the viewer
// used to read it: the same rate, completeness, stream, start, losses and
// total wherever the text is no more than 64 levels deep, a refusal that says
// so wherever it is deeper, and in every case a result that holds together
// (losses in order, rates within SigMF's bounds or 0, no stream index or loss
// past 2^53, nothing but the refusal from a refused text).
#include "recording/sidecar_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("waveview_sidecar: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

// Arrays and objects inside each other at most, outside strings, up to the
// first NUL byte (where the parser's input ends); for a text that is not JSON,
// up to where it stops being JSON or further.
size_t depth_of(const std::string& t)
{
    size_t d = 0, most = 0;
    bool in_string = false, escaped = false;
    for (const char c : t.substr(0, t.find('\0'))) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            most = std::max(most, ++d);
        } else if ((c == ']' || c == '}') && d > 0) {
            --d;
        }
    }
    return most;
}

// The document built whole, then looked up: the reader as it was.
recording::SidecarData reference(const std::string& text)
{
    recording::SidecarData sc;
    sc.present = true;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        sc.error = "not a JSON object";
        return sc;
    }
    const json g = j.value("global", json::object());
    if (!g.is_object()) {
        sc.error = "no global object";
        return sc;
    }
    // rates within SigMF's bounds, counts no further than a stream gets
    auto rate_of = [](const json& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_number() && it->get<double>() >= 1 && it->get<double>() <= 1e12
                   ? it->get<double>()
                   : 0.0;
    };
    constexpr uint64_t furthest = uint64_t(1) << 53;
    sc.rate = rate_of(g, "core:sample_rate");
    if (auto it = g.find("wavepath:complete"); it != g.end() && it->is_boolean())
        sc.complete = it->get<bool>() ? 1 : 0;
    // texts are kept to 64 bytes, losses to the first 16384; the totals count them all
    auto shown = [](const json& v) { return v.get<std::string>().substr(0, 64); };
    auto add = [](uint64_t& sum, uint64_t v) { sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v; };
    if (auto it = g.find("wavepath:stream"); it != g.end() && it->is_string())
        sc.stream = shown(*it);
    uint64_t unannotated_lost = 0, unannotated_events = 0;
    if (auto it = g.find("wavepath:unannotated"); it != g.end() && it->is_object()) {
        if (auto e = it->find("events"); e != it->end() && e->is_number_unsigned())
            unannotated_events = e->get<uint64_t>();
        if (auto l = it->find("lost"); l != it->end() && l->is_number_unsigned() && l->get<uint64_t>() <= furthest)
            unannotated_lost = l->get<uint64_t>();
    }
    const json caps = j.value("captures", json::array());
    if (caps.is_array() && !caps.empty() && caps[0].is_object()) {
        if (auto it = caps[0].find("core:datetime"); it != caps[0].end() && it->is_string())
            sc.start = shown(*it);
        if (sc.rate == 0)
            sc.rate = rate_of(caps[0], "wavepath:sample_rate");
    }
    if (caps.is_array())
        for (const json& c : caps)
            if (c.is_object()) {
                const double r = rate_of(c, "wavepath:sample_rate");
                if (r > 0 && r != sc.rate)
                    sc.rate = 0;
            }
    const json anns = j.value("annotations", json::array());
    if (anns.is_array()) {
        for (const json& a : anns) {
            if (!a.is_object())
                continue;
            auto start = a.find("core:sample_start");
            auto label = a.find("core:label");
            auto lost = a.find("wavepath:lost");
            const bool is_loss = (label != a.end() && label->is_string() && *label == "loss") || lost != a.end();
            if (!is_loss || start == a.end() || !start->is_number_unsigned())
                continue;
            recording::Loss l;
            l.sample_start = start->get<uint64_t>();
            if (auto it = a.find("wavepath:exact"); it != a.end() && it->is_boolean())
                l.exact = it->get<bool>();
            if (lost != a.end() && lost->is_number_unsigned()) {
                if (lost->get<uint64_t>() <= furthest)
                    l.lost = lost->get<uint64_t>();
                else
                    l.exact = false;
            }
            if (auto it = a.find("wavepath:cause"); it != a.end() && it->is_string())
                l.cause = shown(*it);
            if (auto it = a.find("wavepath:events"); it != a.end() && it->is_number_unsigned() && it->get<uint64_t>())
                l.events = it->get<uint64_t>();
            add(sc.lost, l.lost); // the totals saturate
            add(sc.events, l.events);
            if (sc.losses.size() < 16384)
                sc.losses.push_back(std::move(l));
        }
        std::stable_sort(sc.losses.begin(), sc.losses.end(), [](const recording::Loss& x, const recording::Loss& y) {
            return x.sample_start < y.sample_start;
        });
    }
    add(sc.lost, unannotated_lost);
    add(sc.events, unannotated_events);
    return sc;
}

bool same(const recording::SidecarData& x, const recording::SidecarData& y)
{
    if (x.present != y.present || x.error != y.error || x.rate != y.rate || x.complete != y.complete ||
        x.stream != y.stream || x.start != y.start || x.lost != y.lost || x.events != y.events ||
        x.losses.size() != y.losses.size())
        return false;
    for (size_t i = 0; i < x.losses.size(); ++i) {
        const recording::Loss &a = x.losses[i], &b = y.losses[i];
        if (a.sample_start != b.sample_start || a.lost != b.lost || a.exact != b.exact || a.cause != b.cause ||
            a.events != b.events)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const recording::SidecarData sc = recording::read_sidecar(text);

    if (!sc.present)
        fail("not present");
    if (sc.rate != 0 && !(sc.rate >= 1 && sc.rate <= 1e12))
        fail("rate %g", sc.rate);
    for (const recording::Segment& g : sc.segments) {
        if (g.sample_rate != 0 && !(g.sample_rate >= 1 && g.sample_rate <= 1e12))
            fail("segment rate %g", g.sample_rate);
        if (g.has_global_index && g.global_index > recording::max_stream_count)
            fail("stream index %llu", (unsigned long long)g.global_index);
    }
    for (const recording::Loss& l : sc.losses)
        if (l.lost > recording::max_stream_count)
            fail("a loss of %llu", (unsigned long long)l.lost);
    if (sc.complete < -1 || sc.complete > 1)
        fail("complete %d", sc.complete);
    uint64_t total = 0;
    for (size_t i = 0; i < sc.losses.size(); ++i) {
        if (i && sc.losses[i].sample_start < sc.losses[i - 1].sample_start)
            fail("losses out of order at %zu", i);
        total = sc.losses[i].lost > UINT64_MAX - total ? UINT64_MAX : total + sc.losses[i].lost;
    }
    // the total counts also the losses past the bounds, which are not listed
    if (total > sc.lost)
        fail("lost %llu, the losses listed add up to %llu", (unsigned long long)sc.lost, (unsigned long long)total);
    if (sc.losses.size() > 16384)
        fail("%zu losses kept", sc.losses.size());
    if (!sc.error.empty() &&
        (sc.rate != 0 || sc.complete != -1 || !sc.stream.empty() || !sc.start.empty() || !sc.losses.empty()))
        fail("refused (%s), yet with values", sc.error.c_str());

    static const std::string deep = "nested deeper than 64 levels";
    if (depth_of(text) <= 64) {
        const recording::SidecarData want = reference(text);
        if (!same(sc, want))
            fail("differs from the whole document's reading: error '%s' / '%s', rate %g / %g, %zu / %zu losses",
                 sc.error.c_str(), want.error.c_str(), sc.rate, want.rate, sc.losses.size(), want.losses.size());
    } else if (sc.error != deep && sc.error != "not a JSON object") {
        fail("deeper than 64 levels, yet '%s'", sc.error.c_str());
    } else if (sc.error != deep && json::accept(text)) {
        fail("JSON deeper than 64 levels refused as '%s'", sc.error.c_str());
    }
    return 0;
}
