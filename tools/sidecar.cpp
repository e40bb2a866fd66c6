/*
 * Reads the JSON text of a SigMF sidecar into a Sidecar, and turns its segments into a Timeline of
 * sample times. parse_sidecar runs parse_json inside a catch, so any input ends in true or false
 * with a message. parse_json checks the top-level shape. It then passes "global" to read_global,
 * each capture to read_segment and each annotation to read_annotation, all built on typed key
 * readers that leave an absent key's value untouched. Everything is read into a local Sidecar,
 * which reaches the caller only when every check passes. make_timeline turns segment stream
 * indices and rates into sorted spans, which time_of and rate_over search.
 */
#include "tools/sidecar.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace wavetool {

namespace {

using json = nlohmann::json;

// A value as a message shows it: nested values by their kind only, since
// printing them recurses as deep as they nest.
std::string shown(const json& v)
{
    // Arrays and objects are named only by their kind, so a deeply nested value never reaches
    // dump.
    if (v.is_array())
        return "an array";
    if (v.is_object())
        return "an object";
    // A string of 41 characters or more is also named only by its kind, which keeps a message to
    // one short line; a shorter one is dumped with its quotes.
    if (v.is_string() && v.get_ref<const std::string&>().size() > 40)
        return "a long string";
    return v.dump();
}

// Each reader below returns false with a message naming the key; a key that
// is absent leaves the value as it was.

bool read_uint(const json& obj, const char* key, const std::string& where, bool& have, uint64_t& v, std::string& err)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    // SigMF indices and counts are JSON integers: 4096.0 or -1 are not one
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
        err = where + key + " must be a whole number of at least 0, not " + shown(*it);
        return false;
    }
    // This is reached only for a JSON integer of at least 0, so the conversion keeps its value.
    // have is set only here, which lets a caller tell an absent key from a given 0.
    v = it->get<uint64_t>();
    have = true;
    return true;
}

bool read_rate(const json& obj, const char* key, const std::string& where, double& v, std::string& err)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    // the SigMF bounds: a rate outside them is not one any reader will take
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 1 || it->get<double>() > 1e12) {
        err = where + key + " must be a number from 1 to 1e12 (samples per second), not " + shown(*it);
        return false;
    }
    // v is written only after every check passes, so a rejected key leaves the caller's default (0
    // in Sidecar and Segment) in place.
    v = it->get<double>();
    return true;
}

bool read_string(const json& obj, const char* key, const std::string& where, std::string& v, std::string& err)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    if (!it->is_string()) {
        err = where + key + " must be a string, not " + shown(*it);
        return false;
    }
    v = it->get<std::string>();
    return true;
}

bool read_bool(const json& obj, const char* key, const std::string& where, bool& have, bool& v, std::string& err)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    if (!it->is_boolean()) {
        err = where + key + " must be true or false, not " + shown(*it);
        return false;
    }
    v = it->get<bool>();
    have = true;
    return true;
}

bool read_global(const json& g, Sidecar& sc, std::string& err)
{
    const std::string where = "global: ";
    std::string datatype, version;
    bool have = false;
    // Types are checked before presence, so a datatype given as a number is reported as the wrong
    // type rather than as missing.
    if (!read_string(g, "core:datatype", where, datatype, err) || !read_string(g, "core:version", where, version, err))
        return false;
    if (!g.contains("core:datatype") || !g.contains("core:version")) {
        err = where + "core:datatype and core:version are required";
        return false;
    }
    // anything else describes other data than the words of a stream file
    if (datatype != "ri16_le") {
        err = where + "core:datatype is \"" + datatype + "\", not the stream file's \"ri16_le\"";
        return false;
    }
    // When core:num_channels is absent, the default of 2 passes; any given value other than 2
    // fails.
    uint64_t channels = 2;
    if (!read_uint(g, "core:num_channels", where, have, channels, err))
        return false;
    if (channels != 2) {
        err = where + "core:num_channels is " + std::to_string(channels) + ", not the stream file's 2";
        return false;
    }
    // ignored takes core:dataset and core:recorder only to check that they are strings.
    // complete_given is dropped, so an absent wavepath:complete leaves sc.complete false.
    std::string ignored;
    bool complete_given = false;
    // The reads run left to right, and the first failing key is the one whose message is returned.
    if (!read_rate(g, "core:sample_rate", where, sc.sample_rate, err) ||
        !read_uint(g, "core:trailing_bytes", where, sc.has_trailing_bytes, sc.trailing_bytes, err) ||
        !read_string(g, "wavepath:stream", where, sc.stream, err) ||
        !read_bool(g, "wavepath:complete", where, complete_given, sc.complete, err) ||
        !read_uint(g, "wavepath:decimation", where, have, sc.decimation, err) ||
        !read_string(g, "core:dataset", where, ignored, err) || !read_string(g, "core:recorder", where, ignored, err))
        return false;
    // Only the type of core:extensions is checked; its entries are not read.
    if (auto it = g.find("core:extensions"); it != g.end() && !it->is_array()) {
        err = where + "core:extensions must be an array";
        return false;
    }
    if (auto it = g.find("wavepath:unannotated"); it != g.end()) {
        const std::string in = where + "wavepath:unannotated: ";
        bool have_from = false, have_exact = false;
        uint64_t ignored_count = 0;
        if (!it->is_object()) {
            err = in + "must be an object";
            return false;
        }
        // decimation_changes is read into a throwaway value only for its type check. events and
        // lost keep their default of 0 and exact keeps true when they are absent.
        if (!read_uint(*it, "from_sample", in, have_from, sc.unannotated_from, err) ||
            !read_uint(*it, "events", in, have, sc.unannotated_events, err) ||
            !read_uint(*it, "lost", in, have, sc.unannotated_lost, err) ||
            !read_bool(*it, "exact", in, have_exact, sc.unannotated_exact, err) ||
            !read_uint(*it, "decimation_changes", in, have, ignored_count, err))
            return false;
        if (!have_from) {
            err = in + "from_sample is required";
            return false;
        }
        // This is set only after every key inside the object has passed, so a rejected object
        // leaves has_unannotated false.
        sc.has_unannotated = true;
    }
    return true;
}

bool read_segment(const json& c, size_t k, Segment& s, std::string& err)
{
    // The prefix places each message at the capture, for example "captures[3]: core:sample_start
    // is required".
    const std::string where = "captures[" + std::to_string(k) + "]: ";
    if (!c.is_object()) {
        err = where + "not an object";
        return false;
    }
    bool have_start = false;
    // read_uint sets has_global_index only when the key is present, which make_timeline uses to
    // choose between the given index and one carried on from the segment before.
    if (!read_uint(c, "core:sample_start", where, have_start, s.sample_start, err) ||
        !read_uint(c, "core:global_index", where, s.has_global_index, s.global_index, err) ||
        !read_string(c, "core:datetime", where, s.datetime, err) ||
        !read_rate(c, "wavepath:sample_rate", where, s.sample_rate, err))
        return false;
    if (!have_start) {
        err = where + "core:sample_start is required";
        return false;
    }
    return true;
}

// Returns through `is_loss` whether the annotation is one of ours.
bool read_annotation(const json& a, size_t k, uint64_t& start, bool& is_loss, Loss& l, std::string& err)
{
    const std::string where = "annotations[" + std::to_string(k) + "]: ";
    if (!a.is_object()) {
        err = where + "not an object";
        return false;
    }
    bool have_start = false, have_exact = false, have = false;
    uint64_t count = 0;
    std::string text;
    // label and comment share text because they are only type-checked. The presence of
    // wavepath:lost sets is_loss, and that alone decides whether the annotation is kept as a Loss.
    if (!read_uint(a, "core:sample_start", where, have_start, start, err) ||
        !read_uint(a, "core:sample_count", where, have, count, err) ||
        !read_string(a, "core:label", where, text, err) || !read_string(a, "core:comment", where, text, err) ||
        !read_uint(a, "wavepath:lost", where, is_loss, l.lost, err) ||
        !read_bool(a, "wavepath:exact", where, have_exact, l.exact, err) ||
        !read_string(a, "wavepath:cause", where, l.cause, err) ||
        !read_uint(a, "wavepath:events", where, have, l.events, err))
        return false;
    // Loss::events starts at 1, so an absent key passes; only an explicit 0 fails. The check
    // applies to every annotation, loss or not.
    if (l.events == 0) {
        err = where + "wavepath:events must be at least 1";
        return false;
    }
    if (auto it = a.find("wavepath:causes"); it != a.end() && !it->is_object()) {
        err = where + "wavepath:causes must be an object";
        return false;
    }
    if (!have_start) {
        err = where + "core:sample_start is required";
        return false;
    }
    // a count read as exact when it is only a lower bound would prove a false gap
    if (is_loss && !have_exact) {
        err = where + "wavepath:lost without wavepath:exact";
        return false;
    }
    // start is returned separately as well, because the caller checks the order of all
    // annotations, including those that are not losses.
    l.sample_start = start;
    return true;
}

bool parse_json(std::string_view text, Sidecar& sc, std::string& err)
{
    json doc;
    try {
        // The library parses from the view's iterators, so the text needs no terminating zero.
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag
        std::string what = e.what();
        // Everything up to and including the first "] " is cut; a message without it is kept
        // whole.
        const size_t tag = what.find("] ");
        err = "bad JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
        return false;
    }
    if (!doc.is_object()) {
        err = "not a JSON object";
        return false;
    }
    // "global" must be an object and the other two must be arrays. A missing key yields, for
    // example, "captures must be an array and is missing".
    for (const char* key : {"global", "captures", "annotations"}) {
        auto it = doc.find(key);
        const bool ok = it != doc.end() && (std::string_view(key) == "global" ? it->is_object() : it->is_array());
        if (!ok) {
            err = std::string(key) + (std::string_view(key) == "global" ? " must be an object" : " must be an array") +
                  (it == doc.end() ? " and is missing" : "");
            return false;
        }
    }
    // The loop above has proven all three keys present, so operator[] on the non-const doc finds
    // them instead of inserting a null.
    if (!read_global(doc["global"], sc, err))
        return false;
    const json& caps = doc["captures"];
    // Segments are filled in place. Equal starts are allowed by the order check below: starts 0,
    // 100, 100 pass, while 0, 100, 50 fail at k = 2.
    sc.segments.resize(caps.size());
    for (size_t k = 0; k < caps.size(); ++k) {
        if (!read_segment(caps[k], k, sc.segments[k], err))
            return false;
        if (k > 0 && sc.segments[k].sample_start < sc.segments[k - 1].sample_start) {
            err = "captures: not sorted by core:sample_start (captures[" + std::to_string(k) + "] at " +
                  std::to_string(sc.segments[k].sample_start) + " after " +
                  std::to_string(sc.segments[k - 1].sample_start) + ")";
            return false;
        }
    }
    const json& anns = doc["annotations"];
    // This counts every annotation, so a caller can tell how many were not losses.
    sc.annotations = anns.size();
    // prev follows every annotation, not only losses, so sc.losses comes out sorted by
    // sample_start as well.
    uint64_t prev = 0;
    for (size_t k = 0; k < anns.size(); ++k) {
        uint64_t start = 0;
        bool is_loss = false;
        Loss l;
        if (!read_annotation(anns[k], k, start, is_loss, l, err))
            return false;
        if (k > 0 && start < prev) {
            err = "annotations: not sorted by core:sample_start (annotations[" + std::to_string(k) + "] at " +
                  std::to_string(start) + " after " + std::to_string(prev) + ")";
            return false;
        }
        prev = start;
        if (is_loss)
            sc.losses.push_back(std::move(l));
    }
    return true;
}

} // namespace

bool parse_sidecar(std::string_view text, Sidecar& out, std::string& err)
{
    // Parsing into a local Sidecar leaves out unchanged when the text fails part way through.
    Sidecar sc;
    bool ok;
    try {
        ok = parse_json(text, sc, err);
    } catch (const std::exception& e) {
        // only memory can run out past the type checks; still an answer, not a crash
        err = std::string("cannot read it: ") + e.what();
        ok = false;
    }
    // On success the whole Sidecar replaces out, including any segments or losses it held before.
    if (ok)
        out = std::move(sc);
    return ok;
}

std::string sidecar_path(const std::string& data_path)
{
    // "rec.bin" gives "rec.sigmf-meta". A name that is only the ending, or whose ending follows a
    // '/' (such as "dir/.bin"), matches nothing and yields an empty path.
    for (std::string_view ext : {".bin", ".sigmf-data"}) {
        if (data_path.size() > ext.size() && data_path.compare(data_path.size() - ext.size(), ext.size(), ext) == 0 &&
            data_path[data_path.size() - ext.size() - 1] != '/')
            return data_path.substr(0, data_path.size() - ext.size()) + ".sigmf-meta";
    }
    return {};
}

Timeline make_timeline(const Sidecar* sc, double rate)
{
    Timeline tl;
    // Each segment's first file sample, its stream index, and the rate it runs at.
    struct Seg {
        uint64_t start, global;
        double rate;
    };
    std::vector<Seg> segs;
    if (sc) {
        for (const auto& s : sc->segments) {
            // stream indices run on where a segment gives none: no loss known there
            const uint64_t global = s.has_global_index ? s.global_index
                                    : segs.empty()     ? s.sample_start
                                                       : segs.back().global + (s.sample_start - segs.back().start);
            // The rate comes first from the argument, then from the segment's own
            // wavepath:sample_rate, then from core:sample_rate.
            const double r = rate > 0 ? rate : s.sample_rate > 0 ? s.sample_rate : sc->sample_rate;
            segs.push_back({s.sample_start, global, r});
        }
    }
    // A leading span at sample 0 is added when there is no sidecar, no segment, or a first segment
    // after 0. This lets time_of assume that a span covers sample 0.
    if (segs.empty() || segs.front().start > 0) {
        // samples before the first segment: the rate of the recording, no loss
        const double r = rate > 0 ? rate : !segs.empty() ? segs.front().rate : sc ? sc->sample_rate : 0;
        segs.insert(segs.begin(), {0, 0, r});
    }
    // known is cleared by any span whose rate is not above 0; time_of needs a rate in every span
    // to give finite times.
    tl.known = true;
    for (size_t k = 0; k < segs.size(); ++k) {
        if (!(segs[k].rate > 0))
            tl.known = false;
        // the lost samples between two segments ran at the rate of the first
        double t0 = 0;
        // Example: a first span at rate 1e6 with stream index 0 has t0 = 0. The next segment, at
        // file sample 1000 with stream index 1500, gets t0 = 0 + 1500 / 1e6 = 0.0015 s, counting
        // 500 lost samples. When the previous rate is not above 0, t0 stays 0.
        if (k == 0 && segs[0].rate > 0)
            t0 = double(segs[0].global) / segs[0].rate;
        else if (k > 0 && segs[k - 1].rate > 0)
            t0 = tl.spans.back().t0 + (double(segs[k].global) - double(segs[k - 1].global)) / segs[k - 1].rate;
        if (!tl.spans.empty() && tl.spans.back().start == segs[k].start)
            tl.spans.back() = {segs[k].start, segs[k].rate, t0}; // an empty segment times nothing
        else
            tl.spans.push_back({segs[k].start, segs[k].rate, t0});
    }
    return tl;
}

double Timeline::time_of(uint64_t sample) const
{
    // upper_bound finds the first span that starts after sample, so the span before it holds the
    // sample. With spans at 0 and 1000, sample 999 falls in the first and sample 1000 in the
    // second.
    auto it =
        std::upper_bound(spans.begin(), spans.end(), sample, [](uint64_t s, const Span& sp) { return s < sp.start; });
    const Span& sp = *(it - 1); // the first span starts at 0
    return sp.t0 + double(sample - sp.start) / sp.rate;
}

double Timeline::rate_over(uint64_t from, uint64_t to) const
{
    if (!known)
        return 0;
    double r = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        // A span ends where the next one starts; the last span runs to the end of the index range.
        const uint64_t end = k + 1 < spans.size() ? spans[k + 1].start : UINT64_MAX;
        // max(to, from + 1) makes an empty range still look at the span that holds from. With
        // spans at 0 and 1000, from = to = 1000 selects only the second span.
        const bool overlaps = spans[k].start < std::max(to, from + 1) && end > from;
        if (!overlaps)
            continue;
        // The first span that overlaps sets r. A later overlapping span with a different rate
        // gives 0, while equal rates across several spans still count as one rate.
        if (r != 0 && spans[k].rate != r)
            return 0;
        r = spans[k].rate;
    }
    return r;
}

} // namespace wavetool
