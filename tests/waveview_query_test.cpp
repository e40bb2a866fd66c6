// waveview's requests read and checked, and its envelope replies written,
// without a server: what query.cpp refuses and takes, what render.cpp writes.
#include "waveview/http/query.hpp"
#include "waveview/http/render.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// A well-formed recording name, shared by the cases that must get past the name check.
const std::string NAME = "2024-03-05_070809.bin";

// Null stands for a parameter absent from the request, as opposed to one present but empty.
std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

wv::EnvelopeQuery query(const char* name, const char* from, const char* to, const char* points)
{
    wv::EnvelopeQuery q;
    q.name = text(name);
    q.from = text(from);
    q.to = text(to);
    q.points = text(points);
    return q;
}

// A timeline of `rate` samples per second from a sidecar's segments: (first
// sample, time), each timed by the board's clock after the first.
wv::Timeline timeline(double rate, std::vector<std::pair<uint64_t, double>> segments)
{
    recording::SidecarData sc;
    sc.sample_rate = rate;
    // Every segment gets the same rate; only the first is timed from the samples and the rest by
    // the board clock, which is what gives position_of a gap to find between segments.
    for (size_t i = 0; i < segments.size(); ++i) {
        recording::Segment s;
        s.sample_start = segments[i].first;
        s.sample_rate = rate;
        s.has_time = true;
        s.time = segments[i].second;
        s.time_source = i ? "board clock" : "samples";
        sc.segments.push_back(s);
    }
    return wv::Timeline::make(&sc);
}

TEST(WaveviewQuery, EnvelopeRefusalsInTheirOrder)
{
    struct Case {
        const char *name, *from, *to, *points;
        int status;
        const char* error;
    };
    // Each case passes every earlier check and fails exactly one, so the list pins their order:
    // name, then points, then from, then to; the second case has from 'x' but is refused for its
    // name with 404.
    const Case cases[] = {
        {nullptr, "x", "y", "0", 400, "name: missing (the file name of a recording, e.g. 2024-03-05_070809.bin)"},
        {"../x.bin", "x", nullptr, "0", 404, "no recording named '../x.bin' (names look like YYYY-MM-DD_HHMMSS.bin)"},
        {NAME.c_str(), "x", nullptr, "0", 400, "points: not a whole number from 1 to 100000: '0'"},
        {NAME.c_str(), nullptr, nullptr, "100001", 400, "points: not a whole number from 1 to 100000: '100001'"},
        {NAME.c_str(), nullptr, nullptr, "-1", 400, "points: not a whole number from 1 to 100000: '-1'"},
        {NAME.c_str(), nullptr, nullptr, "", 400, "points: not a whole number from 1 to 100000: ''"},
        {NAME.c_str(), nullptr, nullptr, "5x", 400, "points: not a whole number from 1 to 100000: '5x'"},
        {NAME.c_str(), "x", "y", "5", 400, "from: not a finite number: 'x'"},
        {NAME.c_str(), "1", "inf", nullptr, 400, "to: not a finite number: 'inf'"},
        {NAME.c_str(), "1e400", nullptr, nullptr, 400, "from: not a finite number: '1e400'"},
        {NAME.c_str(), "", nullptr, nullptr, 400, "from: not a finite number: ''"},
    };
    for (const Case& c : cases) {
        const wv::EnvelopeQuery q = query(c.name, c.from, c.to, c.points);
        wv::EnvelopeRequest r;
        // A refusal comes back as a value with status and error; an empty optional means the
        // request was taken.
        const auto refused = wv::check_envelope(q, r);
        ASSERT_TRUE(refused) << c.error;
        EXPECT_EQ(refused->status, c.status) << c.error;
        EXPECT_EQ(refused->error, c.error);
    }
}

TEST(WaveviewQuery, EnvelopeTaken)
{
    wv::EnvelopeRequest r;
    // With every optional parameter absent, points defaults to 1000 and the range stays open at
    // both ends.
    EXPECT_FALSE(wv::check_envelope(query(NAME.c_str(), nullptr, nullptr, nullptr), r));
    EXPECT_EQ(r.name, NAME);
    EXPECT_EQ(r.points, 1000u);
    EXPECT_FALSE(r.range.from);
    EXPECT_FALSE(r.range.to);

    EXPECT_FALSE(wv::check_envelope(query(NAME.c_str(), "-0.5", "2e1", "100000"), r));
    EXPECT_EQ(r.points, 100000u);
    ASSERT_TRUE(r.range.from && r.range.to);
    EXPECT_EQ(r.range.from->v, -0.5);
    EXPECT_EQ(r.range.to->v, 20.0);
    EXPECT_EQ(r.range.from->kind, wv::Bound::unit);
    // Each bound keeps its text as given beside the parsed value, so '2e1' is reported back as
    // written while v is 20.
    EXPECT_EQ(r.range.from->text + "|" + r.range.to->text, "-0.5|2e1");
}

// Every route's range: by sample or by the stream's seconds under names of
// their own, each end one way; `from` and `to` as the route always took them.
TEST(WaveviewQuery, RangesTheirFormsAndRefusals)
{
    using P = std::vector<std::pair<const char*, const char*>>;
    struct Case {
        wv::Bound::Kind legacy;
        P params;
        std::string error; // empty: taken
        wv::Bound::Kind from_kind = wv::Bound::sample, to_kind = wv::Bound::sample;
    };
    // The message is prefixed with the two keys that clashed, as in the 'from, from_s' case.
    const std::string twice = ": the start of the range given twice (one of from, from_sample, from_s; to likewise)";
    // legacy decides only how bare from and to are read, as sample indexes or in the route's unit;
    // from_s and to_s are always seconds, and the _sample keys are parsed as finite numbers, so
    // to_sample -3 is taken where from -1 is refused.
    const Case cases[] = {
        {wv::Bound::sample, {{"from", "5"}, {"to", "9"}}, ""},
        {wv::Bound::sample, {{"from_s", "1.5"}, {"to_sample", "-3"}}, "", wv::Bound::seconds},
        {wv::Bound::unit, {{"from", "1.5"}, {"to_s", "3"}}, "", wv::Bound::unit, wv::Bound::seconds},
        {wv::Bound::sample, {{"from", "-1"}}, "from: not a sample index (a whole number from 0): '-1'"},
        {wv::Bound::sample, {{"from", "1.5"}}, "from: not a sample index (a whole number from 0): '1.5'"},
        {wv::Bound::sample, {{"from", "9"}, {"to", "9"}}, "from must be less than to (from=9, to=9)"},
        {wv::Bound::unit, {{"from", "1"}, {"from_s", "2"}}, "from, from_s" + twice},
        {wv::Bound::sample, {{"to_s", "nan"}}, "to_s: not a finite number: 'nan'"},
        {wv::Bound::sample, {{"from_sample", ""}}, "from_sample: not a finite number: ''"},
    };
    for (const Case& c : cases) {
        const std::string& error = c.error;
        // Captures nothing and reads the pairs through ctx, the pointer read_range is handed
        // beside it; the first pair with the key wins.
        const auto get = [](const void* ctx, const char* key) -> std::optional<std::string> {
            for (const auto& [k, v] : *static_cast<const P*>(ctx))
                if (std::string(k) == key)
                    return v;
            return std::nullopt;
        };
        wv::Range r;
        const auto refused = wv::read_range(get, &c.params, c.legacy, r);
        if (error.empty()) {
            ASSERT_FALSE(refused) << refused->error;
            // A bound's kind is checked only when that end was given.
            if (r.from) {
                EXPECT_EQ(r.from->kind, c.from_kind) << r.from->key;
            }
            if (r.to) {
                EXPECT_EQ(r.to->kind, c.to_kind) << r.to->key;
            }
        } else {
            ASSERT_TRUE(refused) << error;
            EXPECT_EQ(refused->status, 400);
            EXPECT_EQ(refused->error, error);
        }
    }
}

// A time's place among the samples, across a gap the board's clock measured:
// the inverse of a sample's time, and a time in the gap at the sample after it.
TEST(WaveviewQuery, TimeToSampleAcrossAGap)
{
    // At 1000 samples per second, samples 0 to 299 span 0 to 0.3 s, then the clock puts sample 300
    // at 0.8 s, leaving a 0.5 s gap.
    const wv::Timeline tl = timeline(1000, {{0, 0.0}, {300, 0.8}});
    for (uint64_t s : {0u, 1u, 299u, 300u, 301u, 999u})
        EXPECT_NEAR(tl.position_of(tl.time_of(s)), double(s), 1e-9) << s;
    // Times between samples interpolate: 0.2995 s lies halfway between sample 299 at 0.299 s and
    // the first segment's 0.3 s.
    EXPECT_NEAR(tl.position_of(0.2995), 299.5, 1e-9);
    EXPECT_EQ(tl.position_of(0.5), 300.0); // in the gap
    EXPECT_EQ(tl.position_of(-1), 0.0);
    // end_of(n) is the time just after sample n-1: 700 samples past 300 at 1 ms each give 0.8 +
    // 0.7 = 1.5 s, and end_of(300) stops at 0.3 s, before the gap.
    EXPECT_NEAR(tl.end_of(1000), 0.8 + 700 / 1000.0, 1e-12);
    EXPECT_NEAR(tl.end_of(300), 0.3, 1e-12);
    EXPECT_EQ(tl.end_of(0), 0.0);
    // Without a sidecar no time is known, so both conversions give NaN rather than a guess.
    const wv::Timeline unknown = wv::Timeline::make(nullptr);
    EXPECT_TRUE(std::isnan(unknown.position_of(0.1)));
    EXPECT_TRUE(std::isnan(unknown.end_of(10)));
}

TEST(WaveviewQuery, BatchRefusals)
{
    const std::string form =
        " (an array of {\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, all but name optional)";
    // 65 empty objects, one over the limit of 64 requests.
    std::string many = "[";
    for (int i = 0; i < 65; ++i)
        many += i ? ",{}" : "{}";
    many += "]";
    // Six requests of 100000 points each make 600000 in all, over the 524288 total even though
    // each alone is within range.
    std::string heavy = "[";
    for (int i = 0; i < 6; ++i)
        heavy += (i ? "," : "") + std::string("{\"points\":100000}");
    heavy += "]";
    // Errors in the body's shape come before checks on its requests, and the first bad request is
    // the one named: in the case with 1 and a numeric name, request 1 is reported, not request 2.
    const std::pair<std::string, std::string> cases[] = {
        {"", "body: not JSON" + form},
        {"[{}", "body: not JSON" + form},
        {"{}", "body: not an array" + form},
        {"5", "body: not an array" + form},
        {many, "body: 65 requests, at most 64 in one"},
        {std::string(70, '[') + std::string(70, ']'), "body: nested deeper than 64 levels"},
        {"[{}, 1, {\"name\": 5}]", "request 1: not an object" + form},
        {"[{\"name\": 5}, 1]", "request 0: name: a string expected, not number"},
        {"[{\"name\": \"a\", \"from\": \"x\"}]", "request 0: from: a number expected, not string"},
        {"[{\"to\": [1]}]", "request 0: to: a number expected, not array"},
        {"[{\"points\": null}]", "request 0: points: a number expected, not null"},
        {heavy, "body: 600000 points asked in all, at most 524288 in one request"},
    };
    for (const auto& [body, error] : cases) {
        std::vector<wv::EnvelopeQuery> qs;
        EXPECT_EQ(wv::batch_queries(body, qs), error) << body.substr(0, 80);
        // A refused batch yields no queries at all, not even the ones before the fault.
        EXPECT_TRUE(qs.empty());
    }
}

TEST(WaveviewQuery, BatchTakenAsQueriesWouldCarryIt)
{
    std::vector<wv::EnvelopeQuery> qs;
    // Numbers come back as the text a query string would carry: 2000.0 as '2000', 4.0 as '4',
    // 1e300 as '1e+300'; an unknown key such as x is ignored.
    ASSERT_EQ(wv::batch_queries(R"([{"name": "a", "name": "b", "from": 1.5, "to": 2000.0, "points": 4.0, "x": {}},
                                    {}, {"from": -3, "to": 1e300, "points": 0}])",
                                qs),
              "");
    ASSERT_EQ(qs.size(), 3u);
    EXPECT_EQ(qs[0].name, "b"); // a repeated key counts with its last value
    EXPECT_EQ(qs[0].from, "1.5");
    EXPECT_EQ(qs[0].to, "2000");
    EXPECT_EQ(qs[0].points, "4");
    // An empty object gives a query with every parameter absent, left for check_envelope to
    // default or refuse.
    EXPECT_FALSE(qs[1].name || qs[1].from || qs[1].to || qs[1].points);
    EXPECT_EQ(qs[2].from, "-3");
    EXPECT_EQ(qs[2].to, "1e+300");
    EXPECT_EQ(qs[2].points, "0"); // refused on its own, not with the batch
}

TEST(WaveviewRender, EnvelopeReplyByteForByte)
{
    wv::Envelope e;
    // start 4, step 4 and end 12 make two buckets, [4,8) and [8,12), one for each of the two
    // points.
    e.start = 4;
    e.end = 12;
    e.step = 4;
    e.points = {{-8192, 8191, 0, 9}, {-32768, 32767, -10, 12345}};
    const std::vector<::recording::Loss> losses = {{8, 3, true, "overrun", 2}};
    const std::string notice = "truncated";
    // At 2 samples per second from time 0, sample 4 falls at 2.0 s and sample 12 at 6.0 s, which
    // are written as from and to, and the loss at sample 8 at 4.0 s.
    const wv::Timeline tl = timeline(2.0, {{0, 0.0}});
    std::string out = "[";
    wv::append_envelope({.name = NAME,
                         .rate = 2.0,
                         .tl = tl,
                         .samples = 12,
                         .file_samples = 13,
                         .live = false,
                         .e = e,
                         .losses = &losses,
                         .losses_omitted = 1,
                         .notice = notice},
                        out);
    // Keys are written in sorted order, followed by the four per-point arrays, each holding one
    // field of every point in turn.
    EXPECT_EQ(out, "[{\"count\":2,\"end\":12,\"file_samples\":13,\"from\":2.0,\"live\":false,\"losses\":[{\"cause\":"
                   "\"overrun\",\"events\":2,\"exact\":true,\"lost\":3,\"sample\":8,\"text\":\"3 lost "
                   "(overrun)\",\"time\":4.0}],\"losses_omitted\":1,"
                   "\"name\":\"2024-03-05_070809.bin\",\"notice\":\"truncated\",\"sample_rate\":2.0,\"samples\":12,"
                   "\"start\":4,\"step\":4,\"to\":6.0,\"unit\":\"s\",\"a_min\":[-8192,-32768],\"a_max\":[8191,32767],"
                   "\"b_min\":[0,-10],\"b_max\":[9,12345]}");

    const std::string none;
    wv::Envelope empty;
    out.clear();
    const wv::Timeline none_tl = wv::Timeline::make(nullptr);
    // An invalid UTF-8 byte in the name becomes U+FFFD (EF BF BD); rate 0 gives a null sample_rate
    // and unit 'samples', and an empty envelope still reports step 1.
    wv::append_envelope({.name = "bad\xff.bin",
                         .rate = 0,
                         .tl = none_tl,
                         .samples = 0,
                         .file_samples = 0,
                         .live = true,
                         .e = empty,
                         .losses = nullptr,
                         .losses_omitted = 0,
                         .notice = none},
                        out);
    EXPECT_EQ(out,
              "{\"count\":0,\"end\":0,\"file_samples\":0,\"from\":0.0,\"live\":true,\"losses\":[],\"losses_omitted\":"
              "0,\"name\":\"bad\xef\xbf\xbd.bin\",\"sample_rate\":null,\"samples\":0,\"start\":0,\"step\":1,\"to\":"
              "0.0,\"unit\":\"samples\",\"a_min\":[],\"a_max\":[],\"b_min\":[],\"b_max\":[]}");
}

TEST(WaveviewRender, BatchRefusal)
{
    // A refusal without a name writes name as null, and a quote in a name is escaped as JSON
    // requires.
    EXPECT_EQ(wv::batch_refusal(std::nullopt, {400, "name: missing"}),
              "{\"error\":\"name: missing\",\"name\":null,\"status\":400}");
    EXPECT_EQ(wv::batch_refusal("x\"y", {404, "no"}), "{\"error\":\"no\",\"name\":\"x\\\"y\",\"status\":404}");
}

} // namespace
