// The recording library where its users meet: one sidecar read in both modes,
// the names of a recording's files, the min/max file's header.
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/timeline.hpp"

#include <cstring>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

const std::string global_ok = R"("global": {"core:datatype": "ri16_le", "core:version": "1.2.5"})";

std::string doc(const std::string& captures, const std::string& annotations)
{
    return "{" + global_ok + R"(, "captures": [)" + captures + R"(], "annotations": [)" + annotations + "]}";
}

// A file that one mode takes and the other refuses or reads otherwise: the
// strict reader holds it to what the receiver writes, the lenient one to the
// viewer's bounds.
TEST(SidecarModes, OneFileReadBothWays)
{
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const std::string long_cause(100, 'c');
    struct Case {
        std::string what, text;
        std::string strict_error; // empty: read
        std::string lenient_error;
        size_t strict_losses, lenient_losses;
    } cases[] = {
        {"nested deep in a key nobody reads",
         "{" + global_ok + R"(, "x": )" + deep + R"(, "captures": [], "annotations": []})", "",
         "nested deeper than 64 levels", 0, 0},
        {"a loss by its label only", doc("", R"({"core:sample_start": 5, "core:label": "loss"})"), "", "", 0, 1},
        {"losses out of order", doc("", R"({"core:sample_start": 7, "wavepath:lost": 1, "wavepath:exact": true},
                    {"core:sample_start": 3, "wavepath:lost": 2, "wavepath:exact": true})"),
         "annotations: not sorted by core:sample_start (annotations[1] at 3 after 7)", "", 0, 2},
        {"a loss count that is not one",
         doc("", R"({"core:sample_start": 7, "wavepath:lost": -4, "wavepath:exact": true})"),
         "annotations[0]: wavepath:lost must be a whole number of at least 0, not -4", "", 0, 1},
        {"no global at all", R"({"captures": [], "annotations": []})", "global must be an object and is missing", "", 0,
         0},
        {"a rate in words",
         R"({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:sample_rate": "fast"},
                               "captures": [], "annotations": []})",
         R"(global: core:sample_rate must be a number from 1 to 1e12 (samples per second), not "fast")", "", 0, 0},
        {"a capture that is not an object", doc("7", ""), "captures[0]: not an object", "", 0, 0},
        {"not JSON", "{\"global\": ",
         "bad JSON: parse error at line 1, column 12: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal",
         "not a JSON object", 0, 0},
        {"a long cause",
         doc("", R"({"core:sample_start": 1, "wavepath:lost": 2, "wavepath:exact": false,
                                    "wavepath:cause": ")" +
                     long_cause + R"("})"),
         "", "", 1, 1},
    };
    for (const auto& c : cases) {
        recording::SidecarData s;
        std::string err;
        const bool read = recording::read_sidecar(c.text, recording::Mode::strict, s, err);
        EXPECT_EQ(read, c.strict_error.empty()) << c.what;
        EXPECT_EQ(err, c.strict_error) << c.what;
        if (read) {
            EXPECT_EQ(s.losses.size(), c.strict_losses) << c.what;
        }

        const recording::SidecarData l = recording::read_sidecar(c.text);
        EXPECT_TRUE(l.present) << c.what;
        EXPECT_EQ(l.error, c.lenient_error) << c.what;
        EXPECT_EQ(l.losses.size(), c.lenient_losses) << c.what;
    }
}

// Numbers no stream declares, planted in a sidecar: a rate outside SigMF's
// bounds (over 1e-310 every time is infinite; at 1e308 every density is
// below any floor), a stream index or a count of lost samples past 2^53. The
// strict reader refuses them; the lenient one takes them as not known, and
// the times it gives stay finite.
TEST(SidecarModes, NumbersNoStreamDeclares)
{
    auto with_rate = [](const std::string& r) {
        return R"({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:sample_rate": )" + r +
               R"(}, "captures": [{"core:sample_start": 0, "core:global_index": 0}, {"core:sample_start": 100,
               "core:global_index": 10000}], "annotations": []})";
    };
    const std::string rate_error =
        "global: core:sample_rate must be a number from 1 to 1e12 (samples per second), not ";
    const std::string index_error =
        " must be at most 9007199254740992 (2^53, further than any stream gets), not 9007199254740993";
    struct Case {
        std::string what, text;
        std::string strict_error; // empty: read
        double lenient_rate;
        uint64_t lenient_global; // of the second segment
        uint64_t lenient_lost;
        bool lenient_exact;
    } cases[] = {
        {"a rate of 1e-310", with_rate("1e-310"), rate_error + "1e-310", 0, 10000, 0, true},
        {"a rate of 1e308", with_rate("1e308"), rate_error + "1e+308", 0, 10000, 0, true},
        {"a rate below 1", with_rate("0.5"), rate_error + "0.5", 0, 10000, 0, true},
        {"a rate of 1", with_rate("1"), "", 1, 10000, 0, true},
        {"a rate of 1e12", with_rate("1e12"), "", 1e12, 10000, 0, true},
        {"a stream index of 2^53",
         doc(R"({"core:sample_start": 0}, {"core:sample_start": 5,
            "core:global_index": 9007199254740992})",
             ""),
         "", 0, 9007199254740992u, 0, true},
        {"a stream index past 2^53",
         doc(R"({"core:sample_start": 0}, {"core:sample_start": 5,
            "core:global_index": 9007199254740993})",
             ""),
         "captures[1]: core:global_index" + index_error, 0, 5, 0, true},
        {"a loss of 2^53",
         doc(R"({"core:sample_start": 0}, {"core:sample_start": 5})",
             R"({"core:sample_start": 5, "wavepath:lost": 9007199254740992, "wavepath:exact": true})"),
         "", 0, 5, 9007199254740992u, true},
        {"a loss past 2^53",
         doc(R"({"core:sample_start": 0}, {"core:sample_start": 5})",
             R"({"core:sample_start": 5, "wavepath:lost": 9007199254740993, "wavepath:exact": true})"),
         "annotations[0]: wavepath:lost" + index_error, 0, 5, 0, false},
        {"an unannotated count past 2^53",
         R"({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "wavepath:unannotated":
            {"from_sample": 3, "lost": 9007199254740993, "exact": true}}, "captures": [{"core:sample_start": 0},
            {"core:sample_start": 5}], "annotations": []})",
         "global: wavepath:unannotated: lost" + index_error, 0, 5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording::SidecarData s;
        std::string err;
        EXPECT_EQ(recording::read_sidecar(c.text, recording::Mode::strict, s, err), c.strict_error.empty());
        EXPECT_EQ(err, c.strict_error);

        const recording::SidecarData l = recording::read_sidecar(c.text);
        EXPECT_EQ(l.error, "");
        EXPECT_EQ(l.rate, c.lenient_rate);
        ASSERT_EQ(l.segments.size(), 2u);
        EXPECT_EQ(l.segments[1].has_global_index ? l.segments[1].global_index : 5, c.lenient_global);
        EXPECT_EQ(l.lost, c.lenient_lost);
        if (!l.losses.empty()) {
            EXPECT_EQ(l.losses[0].exact, c.lenient_exact);
        } else if (l.has_unannotated) {
            EXPECT_EQ(l.unannotated_exact, c.lenient_exact);
        }
    }
}

// What each mode keeps of what both read: the strict reader every text whole
// and every segment; the lenient one texts cut to its bound, losses in order.
TEST(SidecarModes, WhatEachKeeps)
{
    const std::string cause(100, 'c');
    const std::string text = doc(R"({"core:sample_start": 0, "core:datetime": "2026-12-17T03:04:05Z"},
                                     {"core:sample_start": 10, "core:global_index": 12})",
                                 R"({"core:sample_start": 10, "wavepath:lost": 2, "wavepath:exact": false,
                                     "wavepath:cause": ")" +
                                     cause + R"("})");
    recording::SidecarData s;
    std::string err;
    ASSERT_TRUE(recording::read_sidecar(text, recording::Mode::strict, s, err)) << err;
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[1].global_index, 12u);
    ASSERT_EQ(s.losses.size(), 1u);
    EXPECT_EQ(s.losses[0].cause, cause);
    EXPECT_FALSE(s.losses[0].exact);
    EXPECT_EQ(s.start, "2026-12-17T03:04:05Z");

    const recording::SidecarData l = recording::read_sidecar(text);
    EXPECT_EQ(l.error, "");
    // the viewer times samples by the segments too
    ASSERT_EQ(l.segments.size(), 2u);
    EXPECT_EQ(l.segments[1].global_index, 12u);
    EXPECT_EQ(l.start, "2026-12-17T03:04:05Z");
    ASSERT_EQ(l.losses.size(), 1u);
    EXPECT_EQ(l.losses[0].cause, cause.substr(0, recording::max_sidecar_text));
    EXPECT_EQ(l.lost, 2u);
    EXPECT_EQ(l.events, 1u);

    // a refused text leaves the strict reader's result as it was
    recording::SidecarData kept;
    kept.stream = "framed";
    EXPECT_FALSE(recording::read_sidecar("[]", recording::Mode::strict, kept, err));
    EXPECT_EQ(err, "not a JSON object");
    EXPECT_EQ(kept.stream, "framed");
}

TEST(RecordingNames, SidecarBesideTheData)
{
    const struct {
        const char *data, *meta;
    } cases[] = {
        {"2024-03-05_070809.bin", "2024-03-05_070809.sigmf-meta"},
        {"/data/run.1/2024-03-05_070809-2.bin", "/data/run.1/2024-03-05_070809-2.sigmf-meta"},
        {"x.sigmf-data", "x.sigmf-meta"},
        {"capture", ""},
        {"dir/.bin", ""},
        {".bin", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording::sidecar_name(c.data), c.meta) << c.data;
        if (*c.meta && std::string(c.data).ends_with(".bin")) {
            EXPECT_EQ(recording::bin_of_sidecar(c.meta), c.data) << c.meta;
        }
    }
    EXPECT_EQ(recording::bin_of_sidecar(".sigmf-meta"), "");
    EXPECT_EQ(recording::bin_of_sidecar("x.sigmf-meta.tmp"), "");
}

TEST(MinMaxFile, HeaderIsOursOnlyWhole)
{
    uint8_t ok[recording::minmax_header_len] = {'W', 'P', 'M', 'I', 'N', 'M', 'A', 'X', 1, 0, 0, 0, 64, 0, 0, 0};
    EXPECT_TRUE(recording::minmax_header_ok(ok));
    const struct {
        size_t at;
        uint8_t v;
    } wrong[] = {{0, 'w'}, {7, 'Y'}, {8, 2}, {11, 1}, {12, 32}, {14, 1}};
    for (const auto& w : wrong) {
        uint8_t h[sizeof ok];
        std::memcpy(h, ok, sizeof ok);
        h[w.at] = w.v;
        EXPECT_FALSE(recording::minmax_header_ok(h)) << "byte " << w.at;
    }
}

} // namespace

// The one wording of a loss: its count, and where the board's clock measured a
// lower bound's time, that time to three significant digits.
TEST(LossWords, CountAndMeasuredTime)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint64_t lost;
        bool exact;
        const char* cause;
        double measured;
        const char* want;
    } cases[] = {
        {12, true, "count overrun", nan, "12 lost (count overrun)"},
        {12, true, "count overrun", 0.5, "12 lost (count overrun)"}, // an exact count's time is the count's
        {984, false, "foreign arm", nan, "at least 984 lost (foreign arm)"},
        {0, false, "stall re-arm", 0.5249, "0.525 s without samples (stall re-arm)"},
        {0, false, "stall re-arm", 0.52, "0.520 s without samples (stall re-arm)"},
        {3110, false, "foreign arm", 12.34, "at least 3110 lost, 12.3 s without samples (foreign arm)"},
        {0, false, "", 1234.6, "1235 s without samples"},
        {0, false, "stall re-arm", 0.000123456, "0.000123 s without samples (stall re-arm)"},
        {0, false, "stall re-arm", 0, "0.00 s without samples (stall re-arm)"},
        {0, false, "x", 1e-12, "0.000000000 s without samples (x)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recording::loss_label(c.lost, c.exact, c.cause, c.measured), c.want);
    EXPECT_EQ(recording::loss_label(7, false, "stuck count"), "at least 7 lost (stuck count)");
}
