/*
 * Checks a SigMF description against the exact layout capture_meta writes and fills a CaptureDesc.
 * Every failed check throws Bad with its reason; parse_capture_desc catches that and JSON library
 * exceptions and turns either into false plus `err`. is_capture_desc is the lighter probe for
 * telling such a description from other sidecars. unwritten() then uses the per-record
 * written_from values read here.
 */
#include "recording/capture_desc.hpp"
#include "recording/capture_meta.hpp"
#include "recording/keys.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace recording {

namespace {

using nlohmann::json;

// Carries a reason from the checks up to parse_capture_desc's catch.
struct Bad {
    std::string why;
};

const json& member(const json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end())
        throw Bad{std::string("no ") + key};
    return *it;
}

// Rejects floats, non-numbers and negative integers before get<uint64_t> could wrap them; `max` is
// inclusive.
uint64_t unsigned_of(const json& o, const char* key, uint64_t max)
{
    const json& v = member(o, key);
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
        v.get<uint64_t>() > max)
        throw Bad{std::string(key) + " is not a whole number 0 to " + std::to_string(max)};
    return v.get<uint64_t>();
}

} // namespace

// Gives {0,0} for a record beyond those read or one without written_from. Otherwise it gives
// [post_trigger_samples, written_from), which the parse guarantees is not reversed.
CaptureDesc::Unwritten CaptureDesc::unwritten(uint64_t k) const
{
    if (k >= written_from.size() || written_from[k] < 0)
        return {};
    return {post_trigger_samples(numdat, trg_delay), uint32_t(written_from[k])};
}

bool is_capture_desc(const std::string& text)
{
    // a stream's sidecar of megabytes is told apart without parsing it
    if (text.find(key::numdat) == std::string::npos)
        return false;
    // Parsing without exceptions returns a discarded value for text that is not JSON.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    const auto g = doc.find(key::global);
    return g != doc.end() && g->is_object() && g->contains(key::numdat);
}

bool parse_capture_desc(const std::string& text, CaptureDesc& d, std::string& err)
{
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        err = "not a JSON object";
        return false;
    }
    try {
        const json& g = member(doc, key::global);
        const json& caps = member(doc, key::captures);
        if (!g.is_object() || !caps.is_array() || !member(doc, key::annotations).is_array())
            throw Bad{"global, captures and annotations are not an object and two arrays"};
        // A datatype that is not a string compares unequal and is refused.
        if (member(g, key::datatype) != value::datatype)
            throw Bad{std::string(key::datatype) + " is not " + value::datatype};
        if (unsigned_of(g, key::num_channels, UINT32_MAX) != value::num_channels)
            throw Bad{std::string(key::num_channels) + " is not " + std::to_string(value::num_channels)};
        const json& rate = member(g, key::sample_rate);
        if (!rate.is_number() || !std::isfinite(rate.get<double>()) || rate.get<double>() <= 0)
            throw Bad{std::string(key::sample_rate) + " is not a rate"};
        d.rate = rate.get<double>();
        // NumDat above board::ring_len is refused, and so is 0 just below.
        d.numdat = uint32_t(unsigned_of(g, key::numdat, board::ring_len));
        if (d.numdat == 0)
            throw Bad{std::string(key::numdat) + " is 0"};
        d.dec = uint32_t(unsigned_of(g, key::dec, UINT32_MAX));
        d.trg_delay = uint32_t(unsigned_of(g, key::trg_delay, UINT32_MAX));
        const json& src = member(g, key::trg_src);
        if (!src.is_number_integer() || src.get<int64_t>() < -2147483647 || src.get<int64_t>() > 31)
            throw Bad{std::string(key::trg_src) + " is not a trigger source"};
        d.trg_src = int32_t(src.get<int64_t>());
        // A missing trailing_bytes reads as 0. It must be exactly 4 when there are records and 0
        // when there are none, as the writer emits.
        d.trailing_bytes = g.contains(key::trailing_bytes) ? unsigned_of(g, key::trailing_bytes, 4) : 0;
        if (d.trailing_bytes != (caps.empty() ? 0 : 4))
            throw Bad{std::string(key::trailing_bytes) + " is not the last record's end marker"};
        // Cleared so that a reused CaptureDesc holds only this text's records. After a failure `d`
        // may still hold partly filled values.
        d.clocks.clear();
        d.times.clear();
        d.written_from.clear();
        const uint32_t post = post_trigger_samples(d.numdat, d.trg_delay);
        for (size_t k = 0; k < caps.size(); ++k) {
            const json& c = caps[k];
            const std::string at = "capture " + std::to_string(k);
            if (!c.is_object())
                throw Bad{at + " is not an object"};
            // Records lie back to back: with NumDat 1000, record 2 must start at sample 2000.
            if (unsigned_of(c, key::sample_start, UINT64_MAX) != uint64_t(k) * d.numdat)
                throw Bad{at + ": " + key::sample_start + " is not where record " + std::to_string(k) + " starts"};
            if (unsigned_of(c, key::header_bytes, 12) != (k ? 12u : 8u))
                throw Bad{at + ": " + key::header_bytes + " is not the record's stamp" +
                          (k ? " and the end marker before it" : "")};
            d.clocks.push_back(unsigned_of(c, key::board_clock, UINT64_MAX));
            const auto t = c.find(key::datetime);
            if (t != c.end() && !t->is_string())
                throw Bad{at + ": " + key::datetime + " is not a text"};
            // A record without a datetime gets an empty string, so `times` stays index-aligned
            // with `clocks`.
            d.times.push_back(t != c.end() ? t->get<std::string>() : "");
            int64_t wf = -1;
            if (c.contains(key::written_from)) {
                wf = int64_t(unsigned_of(c, key::written_from, d.numdat));
                // written_from must lie from post to NumDat. For example, NumDat 100 and trg_delay
                // 10 give post 11, so 11..100 is accepted.
                if (uint64_t(wf) < post)
                    throw Bad{at + ": " + key::written_from + " is before the samples after the trigger end (" +
                              std::to_string(post) + ")"};
            }
            d.written_from.push_back(wf);
        }
    } catch (const Bad& b) {
        err = b.why;
        return false;
    } catch (const json::exception& e) {
        err = e.what();
        return false;
    }
    return true;
}

} // namespace recording
