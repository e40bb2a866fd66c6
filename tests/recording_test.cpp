// The recording format where its users meet: one sidecar read in both modes
// and the viewer's lenient reading of it, the names of a recording's files
// (made, taken and ordered), the min/max file's header, the replacement of a
// file beside a recording.
#include "recording/files.hpp"
#include "recording/loss_file.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "recording/timeline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

TEST(RecordingNames, MinMaxBesideTheData)
{
    EXPECT_EQ(recording::minmax_name("2024-03-05_070809.bin"), "2024-03-05_070809.minmax");
    EXPECT_EQ(recording::minmax_name("2024-03-05_070809-2.bin"), "2024-03-05_070809-2.minmax");
    EXPECT_EQ(recording::minmax_name("/data/run.1/2024-03-05_070809.bin"), "/data/run.1/2024-03-05_070809.minmax");
    EXPECT_EQ(recording::minmax_name("capture"), "capture.minmax");
}

// The last step of every replacement: the new file at the name, or, when the
// rename cannot be made, the old name untouched and the new file left for the
// caller to remove.
TEST(RecordingFiles, RenameIntoPlace)
{
    char tmpl[] = "/tmp/recording_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, tmp = dir + "/new.tmp", path = dir + "/file";
    const auto put = [](const std::string& name, const std::string& text) { std::ofstream(name) << text; };
    const auto slurp = [](const std::string& name) {
        std::ifstream f(name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (const bool sync : {true, false}) {
        put(path, "old");
        put(tmp, "new");
        bool renamed = false;
        EXPECT_TRUE(recording::rename_into_place(tmp, path, sync, renamed));
        EXPECT_TRUE(renamed);
        EXPECT_EQ(slurp(path), "new");
        EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
    }
    // a folder with something in it at the name: nothing is replaced
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    put(path + "/inside", "x");
    put(tmp, "new");
    bool renamed = true;
    errno = 0;
    EXPECT_FALSE(recording::rename_into_place(tmp, path, true, renamed));
    EXPECT_FALSE(renamed);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(slurp(tmp), "new");
    EXPECT_EQ(slurp(path + "/inside"), "x");
    std::filesystem::remove_all(dir);
}

TEST(RecordingNames, OnlyServersNames)
{
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"2024-03-05_070809.bin", true},
        {"2024-03-05_070809-2.bin", true},
        {"2024-03-05_070809-123.bin", true},
        {"2024-03-05_070809-0.bin", false},
        {"2024-03-05_070809-.bin", false},
        {"2024-03-05_070809-02.bin", false},
        {"2024-03-05_070809.bin.tmp", false},
        {"2024-03-05_070809.sigmf-meta", false},
        {"../2024-03-05_070809.bin", false},
        {"a/2024-03-05_070809.bin", false},
        {"2024-03-05_07080.bin", false},
        {"2024-03-05 070809.bin", false},
        {"x.bin", false},
        {"", false},
        {"2024-03-05_070809-2a.bin", false},
        {"2024-03-05_070809-1234567890.bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recording::is_recording_name(c.name), c.ok) << c.name;
}

TEST(RecordingNames, NewestFirst)
{
    std::vector<std::string> v = {"2024-03-05_070809.bin", "2024-03-05_070809-10.bin", "2024-03-05_070809-2.bin",
                                  "2024-03-06_000000.bin", "2023-12-31_235959.bin"};
    std::sort(v.begin(), v.end(), recording::newer);
    const std::vector<std::string> want = {"2024-03-06_000000.bin", "2024-03-05_070809-10.bin",
                                           "2024-03-05_070809-2.bin", "2024-03-05_070809.bin", "2023-12-31_235959.bin"};
    EXPECT_EQ(v, want);
    EXPECT_EQ(recording::sidecar_name("2024-03-05_070809-2.bin"), "2024-03-05_070809-2.sigmf-meta");
}

TEST(SidecarLenient, ReadsRateCompletenessAndLosses)
{
    const recording::SidecarData s = recording::read_sidecar(R"({
      "global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:sample_rate": 1953125.0,
                 "wavepath:stream": "framed", "wavepath:complete": false, "unknown:key": [1, 2]},
      "captures": [{"core:sample_start": 0, "core:global_index": 0, "core:datetime": "2026-12-17T03:04:05Z"}],
      "annotations": [
        {"core:sample_start": 9000, "core:label": "loss", "wavepath:lost": 7, "wavepath:exact": false,
         "wavepath:cause": "time overrun"},
        {"core:sample_start": 4096, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": 10241,
         "wavepath:exact": true, "wavepath:cause": "count overrun"},
        {"core:sample_start": 5000, "core:label": "something else"}]})");
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.rate, 1953125.0);
    EXPECT_EQ(s.complete, 0);
    EXPECT_EQ(s.stream, "framed");
    EXPECT_EQ(s.start, "2026-12-17T03:04:05Z");
    ASSERT_EQ(s.losses.size(), 2u);
    EXPECT_EQ(s.losses[0].sample_start, 4096u);
    EXPECT_EQ(s.losses[0].lost, 10241u);
    EXPECT_TRUE(s.losses[0].exact);
    EXPECT_EQ(s.losses[1].cause, "time overrun");
    EXPECT_FALSE(s.losses[1].exact);
    EXPECT_EQ(s.lost, 10248u);
}

// The receiver's own sidecar, with losses folded at one sample and losses
// past its bound only counted: the viewer counts every one of them.
TEST(SidecarLenient, ReceiversFoldedAndCountedLosses)
{
    auto loss = [](uint64_t index, uint64_t lost, bool exact, uint32_t cause) {
        return wire::LossEvent{.index = index, .lost = lost, .exact = exact, .cause = cause};
    };
    recording::Sidecar folded("2024-03-05_070809.bin", timespec{1700000000, 0});
    for (int i = 0; i < 5; ++i)
        folded.loss(1000, loss(1000, 0, false, wire::stall_rearm));
    folded.loss(2000, loss(2010, 10, true, wire::count_overrun));
    const recording::SidecarData f = recording::read_sidecar(folded.json(12000));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.losses.size(), 2u);
    EXPECT_EQ(f.losses[0].sample_start, 1000u);
    EXPECT_EQ(f.losses[0].events, 5u);
    EXPECT_EQ(f.losses[0].lost, 0u);
    EXPECT_FALSE(f.losses[0].exact);
    EXPECT_EQ(f.losses[0].cause, "stall re-arm");
    EXPECT_EQ(f.losses[1].events, 1u);
    EXPECT_EQ(f.events, 6u);
    EXPECT_EQ(f.lost, 10u);

    // past the bound, the receiver places losses in its loss file: the
    // viewer's lenient reading counts every one, those it keeps and the rest
    const std::string dir = testing::TempDir() + "lenient-bound-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    recording::Sidecar bounded(dir + "/2024-03-05_070809.bin", timespec{1700000000, 0});
    const uint64_t n = recording::Sidecar::max_entries + 500;
    for (uint64_t k = 0; k < n; ++k)
        bounded.loss(k + 1, loss(2 * (k + 1), 1, true, wire::overwritten));
    ASSERT_TRUE(bounded.write(4 * (n + 1)));
    std::ifstream in(dir + "/2024-03-05_070809.sigmf-meta");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    recording::SidecarData b = recording::read_sidecar(text);
    ASSERT_EQ(b.error, "");
    EXPECT_LT(b.losses.size(), n);
    std::string err;
    ASSERT_TRUE(recording::read_loss_file(dir + "/2024-03-05_070809.sigmf-meta", recording::Mode::lenient, b, err))
        << err;
    std::filesystem::remove_all(dir);
    uint64_t events = b.has_unannotated ? b.unannotated_events : 0, lost = b.has_unannotated ? b.unannotated_lost : 0;
    for (const auto& l : b.losses) {
        events += l.events;
        lost += l.lost;
    }
    EXPECT_EQ(events, n);
    EXPECT_EQ(lost, n);
}

// What a planted sidecar may hold that the viewer would copy into every
// reply: texts are cut, losses beyond twice the receiver's bound are counted
// but not kept.
TEST(SidecarLenient, PlantedSidecarStaysSmall)
{
    std::string anns;
    for (int k = 0; k < 20000; ++k)
        anns += std::string(k ? "," : "") + R"({"core:sample_start":)" + std::to_string(k) +
                R"(,"wavepath:lost":2,"wavepath:cause":")" + (k == 0 ? std::string(16000, 'c') : "x") + "\"}";
    const recording::SidecarData s = recording::read_sidecar(
        R"({"global":{"wavepath:stream":")" + std::string(5000, 's') + R"("},"annotations":[)" + anns + "]}");
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.stream.size(), 64u);
    ASSERT_EQ(s.losses.size(), 16384u);
    EXPECT_EQ(s.losses[0].cause, std::string(64, 'c'));
    EXPECT_EQ(s.losses.back().sample_start, 16383u);
    EXPECT_EQ(s.events, 20000u);
    EXPECT_EQ(s.lost, 40000u);
}

TEST(SidecarLenient, ToleratesWhatReadersMust)
{
    // a raw stream's sidecar: no rate, no annotations; a rate only on the segment; junk
    const recording::SidecarData raw = recording::read_sidecar(
        R"({"global": {"wavepath:stream": "raw", "wavepath:complete": true}, "captures": [], "annotations": []})");
    EXPECT_EQ(raw.error, "");
    EXPECT_EQ(raw.rate, 0.0);
    EXPECT_EQ(raw.complete, 1);
    EXPECT_TRUE(raw.losses.empty());
    const recording::SidecarData seg = recording::read_sidecar(
        R"({"global": {}, "captures": [{"core:sample_start": 0, "wavepath:sample_rate": 976562.5}], "annotations": []})");
    EXPECT_EQ(seg.rate, 976562.5);
    EXPECT_EQ(seg.complete, -1);
    EXPECT_NE(recording::read_sidecar("{\"global\": ").error, "");
    EXPECT_NE(recording::read_sidecar("[1, 2]").error, "");
    EXPECT_EQ(recording::read_sidecar(R"({"global": {"core:sample_rate": "fast"}})").rate, 0.0);
    // a decimation change: no one rate for the whole file, so no axis in seconds
    const recording::SidecarData changed = recording::read_sidecar(R"({"global": {"core:sample_rate": 976562.5},
      "captures": [{"core:sample_start": 0, "wavepath:sample_rate": 976562.5},
                   {"core:sample_start": 5000, "wavepath:sample_rate": 1953125.0}], "annotations": []})");
    EXPECT_EQ(changed.error, "");
    EXPECT_EQ(changed.rate, 0.0);
    const recording::SidecarData same = recording::read_sidecar(R"({"global": {"core:sample_rate": 976562.5},
      "captures": [{"core:sample_start": 0, "wavepath:sample_rate": 976562.5},
                   {"core:sample_start": 5000, "wavepath:sample_rate": 976562.5}], "annotations": []})");
    EXPECT_EQ(same.rate, 976562.5);
}

TEST(SidecarLenient, RefusesDeepNestingAtAnyDepth)
{
    // parsed as it comes, never built: 100000 and 1000000 levels (2 MB) cost
    // no stack, and are refused at the 65th
    for (const size_t depth : {size_t(65), size_t(100000), size_t(1000000)}) {
        for (const char* open : {"[", "{\"k\":"}) {
            std::string text = R"({"global": {"x": )";
            for (size_t i = 2; i < depth; ++i)
                text += open;
            const recording::SidecarData s = recording::read_sidecar(text); // cut short too: the depth is what is said
            EXPECT_EQ(s.error, "nested deeper than 64 levels") << depth << open;
            EXPECT_EQ(s.rate, 0.0);
        }
    }
    std::string deepest = R"({"global": {"core:sample_rate": 5, "x": )";
    for (int i = 2; i < 64; ++i)
        deepest += "[";
    for (int i = 2; i < 64; ++i)
        deepest += "]";
    const recording::SidecarData ok = recording::read_sidecar(deepest + "}}");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.rate, 5.0);
}

TEST(SidecarLenient, ReadsAsALookupInTheWholeDocument)
{
    // a repeated key counts with its last value, wherever the keys stand
    const recording::SidecarData s = recording::read_sidecar(R"({
      "annotations": [{"core:sample_start": 1, "core:label": "loss"}],
      "global": {"core:sample_rate": 10, "wavepath:stream": "raw", "core:sample_rate": [10],
                 "wavepath:complete": true, "wavepath:complete": "yes"},
      "captures": [{"core:datetime": "first", "core:datetime": 5, "wavepath:sample_rate": 20}, 3,
                   {"wavepath:sample_rate": -1}, {"wavepath:sample_rate": 20, "nested": {"core:datetime": "no"}}],
      "annotations": [
        {"core:label": "loss", "core:sample_start": 7, "wavepath:lost": 18446744073709551615},
        {"wavepath:lost": null, "core:sample_start": 3, "wavepath:exact": false, "wavepath:cause": 1},
        {"core:label": "loss", "core:sample_start": -1},
        {"core:label": "loss", "core:sample_start": 2.0},
        {"core:label": "loss", "core:label": "note", "core:sample_start": 4},
        [], "x",
        {"core:label": "loss", "core:sample_start": 9, "wavepath:lost": 2, "wavepath:cause": "c"}]})");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.rate, 20.0); // none in global, the first segment's, which all segments share
    EXPECT_EQ(s.complete, -1);
    EXPECT_EQ(s.stream, "raw");
    EXPECT_EQ(s.start, "");
    ASSERT_EQ(s.losses.size(), 3u);
    EXPECT_EQ(s.losses[0].sample_start, 3u);
    EXPECT_FALSE(s.losses[0].exact);
    EXPECT_EQ(s.losses[0].cause, "");
    EXPECT_EQ(s.losses[1].sample_start, 7u);
    EXPECT_EQ(s.losses[1].lost, 0u) << "more than a stream holds: not known";
    EXPECT_FALSE(s.losses[1].exact);
    EXPECT_EQ(s.losses[2].cause, "c");
    EXPECT_EQ(s.lost, 2u);
    // the sum saturates rather than wrapping: 2^11 losses of 2^53 are 2^64
    std::string many = R"({"global": {}, "annotations": [)";
    for (int i = 0; i < 2048; ++i)
        many += R"({"core:sample_start": 1, "wavepath:lost": 9007199254740992},)";
    many += R"({"core:sample_start": 1, "wavepath:lost": 1}]})";
    EXPECT_EQ(recording::read_sidecar(many).lost, UINT64_MAX);
    // the last "global" is not an object
    EXPECT_EQ(recording::read_sidecar(R"({"global": {"core:sample_rate": 5}, "global": 3})").error, "no global object");
    EXPECT_EQ(recording::read_sidecar(R"({"global": 3, "global": {"core:sample_rate": 5}})").rate, 5.0);
    // the first element of the last "captures" gives the start
    EXPECT_EQ(
        recording::read_sidecar(R"({"captures": [{"core:datetime": "a"}], "captures": [7, {"core:datetime": "b"}]})")
            .start,
        "");
    EXPECT_EQ(recording::read_sidecar("{} x").error, "not a JSON object");
    EXPECT_EQ(recording::read_sidecar("{\"global\": \"\xff\"}").error, "not a JSON object");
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
