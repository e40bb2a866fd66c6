// The recording format where its users meet: one sidecar read in both modes
// and the viewer's lenient reading of it, the names of a recording's files
// (made, taken and ordered), the min/max file's header, the replacement of a
// file beside a recording; and its writers: the min/max file, the sidecar,
// the reductions both use.
#include "recording/files.hpp"
#include "recording/loss_file.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "recording/timeline.hpp"
#include "tests/recording_files.hpp"
#include "tests/util.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <sys/resource.h>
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

namespace {

using testutil::reference_summary;
using testutil::slurp;
using testutil::TempDir;

// Writes a summary of `bin` fed in pieces of the given sizes, taken in turn
// and over again; returns the file.
std::string summary_in_pieces(const TempDir& dir, const std::vector<uint8_t>& bin, const std::vector<size_t>& sizes)
{
    recording::MinMaxWriter w(dir / "rec.bin");
    EXPECT_EQ(w.name(), dir / "rec.minmax");
    EXPECT_TRUE(w.open()) << std::strerror(errno);
    size_t at = 0;
    for (size_t i = 0; at < bin.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], bin.size() - at);
        EXPECT_TRUE(w.append(bin.data() + at, n)) << std::strerror(errno);
        at += n;
    }
    return slurp(w.name());
}

} // namespace

TEST(MinMax, HeaderAndPartialBuckets)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    const std::string header("WPMINMAX\x01\x00\x00\x00\x40\x00\x00\x00", 16);
    // bytes in the stream file -> records in the summary: a stream that ends
    // inside a bucket, or inside a word, has none for that bucket
    struct Case {
        size_t bytes, records;
    } cases[] = {{0, 0}, {3, 0}, {255, 0}, {256, 1}, {257, 1}, {4 * 64 * 7 - 1, 6}, {4 * 64 * 7 + 2, 7}};
    for (auto c : cases) {
        std::vector<uint8_t> bin(c.bytes);
        for (size_t i = 0; i < bin.size(); ++i)
            bin[i] = uint8_t(i * 37 + 11);
        const std::string got = summary_in_pieces(dir, bin, {100});
        EXPECT_EQ(got.size(), 16 + 8 * c.records) << c.bytes << " bytes";
        EXPECT_EQ(got.substr(0, 16), header) << c.bytes << " bytes";
        EXPECT_EQ(got, reference_summary(bin)) << c.bytes << " bytes";
    }
}

TEST(MinMax, AnyPiecesGiveTheSameFile)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The reduction comes in a version for AVX2 and one for any x86-64, chosen
    // by the processor; the second is proven by these tests run again under an
    // emulated processor without AVX2, which must really be one.
    if (std::getenv("RECORDING_TEST_NO_AVX2")) {
        ASSERT_FALSE(__builtin_cpu_supports("avx2"));
    }
#endif
    TempDir dir;
    ASSERT_NE(dir.path, "");
    // A stream file as the server stores it: sign-extended 14-bit samples,
    // and the 16-bit extremes the format can hold, at lanes all over buckets.
    std::mt19937 rng(21);
    std::vector<uint8_t> bin(256 * 700 + 131);
    for (auto& b : bin)
        b = uint8_t(rng());
    for (size_t i = 1; i < bin.size(); i += 2) // the receiver's sign extension of each high byte
        if (bin[i] & 0x20)
            bin[i] |= 0xC0;
    for (int i = 0; i < 400; ++i) {
        const size_t at = 2 * (rng() % (bin.size() / 2));
        const int16_t x = std::array<int16_t, 6>{-32768, 32767, -8192, 8191, 0, -1}[rng() % 6];
        bin[at] = uint8_t(uint16_t(x));
        bin[at + 1] = uint8_t(uint16_t(x) >> 8);
    }
    const std::string want = reference_summary(bin);
    ASSERT_EQ(want.size(), 16 + 8 * 700u);
    std::vector<size_t> randomly;
    for (int i = 0; i < 500; ++i)
        randomly.push_back(1 + rng() % 1000);
    const std::vector<std::vector<size_t>> splits = {
        {1}, {3}, {4}, {255}, {256}, {257}, {512, 1, 255}, {7, 256 * 3 - 7}, {65536 + 5}, {bin.size()}, randomly,
    };
    for (const auto& sizes : splits)
        EXPECT_TRUE(summary_in_pieces(dir, bin, sizes) == want) << "pieces of " << sizes[0] << " ...";
}

// Each bucket's extremes, wherever in the bucket they sit and whichever the
// channel: the even lanes must stay A and the odd ones B.
TEST(MinMax, ExtremesAtEveryWordOfABucket)
{
    struct Case {
        int16_t base_a, base_b, a, b;
    } cases[] = {
        {0, 0, -32768, 32767},      {0, 0, 32767, -32768},          {-1, 1, -8192, 8191},
        {8191, -8192, -8192, 8191}, {-32768, -32768, 32767, 32767}, {32767, 32767, -32768, -32768},
    };
    for (auto c : cases)
        for (size_t word = 0; word < 64; ++word) {
            std::vector<uint8_t> bucket(256);
            for (size_t w = 0; w < 64; ++w) {
                const int16_t a = w == word ? c.a : c.base_a, b = w == 63 - word ? c.b : c.base_b;
                std::memcpy(&bucket[4 * w], &a, 2);
                std::memcpy(&bucket[4 * w + 2], &b, 2);
            }
            recording::MinMax out;
            recording::reduce_buckets(bucket.data(), 1, &out);
            int16_t r[4];
            std::memcpy(r, &out, 8);
            const int16_t want[4] = {std::min(c.a, c.base_a), std::max(c.a, c.base_a), std::min(c.b, c.base_b),
                                     std::max(c.b, c.base_b)};
            ASSERT_TRUE(std::equal(r, r + 4, want))
                << "word " << word << ": " << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << ", want " << want[0]
                << " " << want[1] << " " << want[2] << " " << want[3];
        }
}

// What already sits at the summary's name: a leftover file or link is
// replaced, never written through; a folder cannot be written; after a failed
// open, nothing is appended anywhere. finish() leaves the summary's time of
// last writing no earlier than now.
TEST(MinMax, WhatIsAlreadyThere)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    const std::string target = dir / "elsewhere";
    {
        std::ofstream(target) << "not ours";
    }
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int err; // 0: opens
    } cases[] = {
        {"leftover file", [](const std::string& p) { std::ofstream(p) << std::string(1000, 'x'); }, 0},
        {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }, 0},
        {"another name of a file", [&](const std::string& p) { ASSERT_EQ(::link(target.c_str(), p.c_str()), 0); }, 0},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }, EISDIR},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(dir / "rec.minmax");
        c.make(dir / "rec.minmax");
        recording::MinMaxWriter w(dir / "rec.bin");
        const std::vector<uint8_t> bucket(256, 0x11);
        if (c.err == 0) {
            EXPECT_TRUE(w.open()) << c.what;
            EXPECT_TRUE(w.append(bucket.data(), bucket.size())) << c.what;
            EXPECT_EQ(slurp(w.name()), reference_summary(bucket)) << c.what;
            const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}}; // 2000-01-01
            ASSERT_EQ(::utimensat(AT_FDCWD, w.name().c_str(), long_ago, 0), 0);
            EXPECT_TRUE(w.finish()) << c.what;
            struct stat sb{};
            ASSERT_EQ(::stat(w.name().c_str(), &sb), 0);
            EXPECT_GE(sb.st_mtim.tv_sec, ::time(nullptr) - 3600) << c.what << ": finish() left its time";
        } else {
            errno = 0;
            EXPECT_FALSE(w.open()) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
            errno = 0;
            EXPECT_FALSE(w.append(bucket.data(), bucket.size())) << c.what;
            EXPECT_EQ(errno, EBADF) << c.what;
        }
    }
    EXPECT_EQ(slurp(target), "not ours");
}

// A write that fails part-way (a file size limit: a full disk without needing
// one) is reported, and the records before it stay whole and right; the part
// of a record that fitted is taken off again.
TEST(MinMax, WriteFailureIsReported)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    std::vector<uint8_t> bin(256 * 40);
    std::mt19937 rng(5);
    for (auto& b : bin)
        b = uint8_t(rng());
    const size_t limit = 16 + 8 * 10 + 3;
    const auto r = testutil::run_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 10;
        recording::MinMaxWriter w(dir / "rec.bin");
        if (!w.open())
            return 11;
        if (!w.append(bin.data(), 256 * 5 + 17)) // 5 records: within the limit
            return 12;
        errno = 0;
        if (w.append(bin.data() + 256 * 5 + 17, bin.size() - (256 * 5 + 17)))
            return 13;
        return errno == EFBIG ? 0 : 14;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = slurp(dir / "rec.minmax");
    EXPECT_EQ(got.size(), 16 + 8 * 10);
    EXPECT_EQ(got, reference_summary(bin).substr(0, 16 + 8 * 10));
}

namespace {

using nlohmann::json;

wire::StartEvent start_event(uint32_t dec)
{
    wire::StartEvent st;
    st.dec = dec;
    st.rate = 125e6 / dec;
    st.board_clock = 77;
    st.clock_valid = true;
    st.ring_len = 16384;
    st.send_min_len = 4096;
    st.version = "wavepump 1.1.0";
    return st;
}

wire::LossEvent loss_event(uint64_t index, uint64_t lost, bool exact, uint32_t cause)
{
    wire::LossEvent e;
    e.index = index;
    e.lost = lost;
    e.exact = exact;
    e.cause = cause;
    return e;
}

wire::DecEvent dec_event(uint64_t index, uint32_t d)
{
    wire::DecEvent e;
    e.index = index;
    e.dec = d;
    return e;
}

const timespec accepted{1709622489, 123456789}; // 2024-03-05T07:08:09.123456789Z

} // namespace

TEST(Sidecar, UnfoldedLossesAsBefore)
{
    recording::Sidecar s("2024-03-05_070809.bin", accepted);
    s.framed(start_event(64));
    s.loss(1000, loss_event(1005, 5, true, wire::count_overrun));
    s.dec_change(1000, dec_event(1005 + 200, 128));
    s.loss(3000, loss_event(3045, 40, false, wire::stall_rearm));
    wire::EndEvent e;
    e.samples = 4000;
    e.lost = 45;
    s.end(e);
    s.complete();
    std::string want = R"json({
 "global": {
  "core:datatype": "ri16_le",
  "core:version": "1.2.5",
  "core:num_channels": 2,
  "core:dataset": "2024-03-05_070809.bin",
  "core:recorder": "server @VERSION@",
  "core:sample_rate": 1953125.0,
  "core:trailing_bytes": 2,
  "core:extensions": [
   {
    "name": "wavepath",
    "version": "1.0.0",
    "optional": true
   }
  ],
  "wavepath:stream": "framed",
  "wavepath:complete": true,
  "wavepath:decimation": 64,
  "wavepath:board_clock": 77,
  "wavepath:ring_length": 16384,
  "wavepath:send_min_len": 4096,
  "wavepath:streamer": "wavepump 1.1.0",
  "wavepath:final": {
   "samples": 4000,
   "wp_glitch": 0,
   "wp_back": 0,
   "resync": 0,
   "ext_arm": 0,
   "rearm": 0,
   "overrun": 0,
   "lost": 45,
   "end_drop": 0
  }
 },
 "captures": [
  {
   "core:sample_start": 0,
   "core:global_index": 0,
   "core:datetime": "2024-03-05T07:08:09.123456Z",
   "wavepath:sample_rate": 1953125.0,
   "wavepath:time": 0.0,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 1000,
   "core:global_index": 1005,
   "core:datetime": "2024-03-05T07:08:09.123971Z",
   "wavepath:sample_rate": 1953125.0,
   "wavepath:time": 0.00051456,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 1200,
   "core:global_index": 1205,
   "core:datetime": "2024-03-05T07:08:09.124073Z",
   "wavepath:sample_rate": 976562.5,
   "wavepath:time": 0.00061696,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 3000,
   "core:global_index": 3045,
   "core:datetime": "2024-03-05T07:08:09.125957Z",
   "wavepath:sample_rate": 976562.5,
   "wavepath:time": 0.00250112,
   "wavepath:time_source": "samples"
  }
 ],
 "annotations": [
  {
   "core:sample_start": 1000,
   "core:sample_count": 0,
   "core:label": "loss",
   "core:comment": "5 samples lost (count overrun)",
   "wavepath:lost": 5,
   "wavepath:exact": true,
   "wavepath:cause": "count overrun"
  },
  {
   "core:sample_start": 3000,
   "core:sample_count": 0,
   "core:label": "loss",
   "core:comment": "at least 40 samples lost (stall re-arm)",
   "wavepath:lost": 40,
   "wavepath:exact": false,
   "wavepath:cause": "stall re-arm"
  }
 ]
}
)json";
    want.replace(want.find("@VERSION@"), 9, WAVEPATH_VERSION);
    EXPECT_EQ(s.json(4000 * 4 + 2), want);
}

// While the stream runs the sidecar says how many samples of the stream file
// it describes, and names the stream's kind only once it is known; the
// complete one describes the whole file and says neither.
TEST(Sidecar, DescribesWhatWasSyncedUntilComplete)
{
    struct Case {
        const char* what;
        int kind; // 0 not known, 1 raw, 2 framed
        bool complete;
        uint64_t bytes;
        const char* stream; // "" when absent
        int64_t described;  // -1 when absent
    };
    const Case cases[] = {
        {"before the first byte", 0, false, 0, "", 0},
        {"a few bytes, kind not known", 0, false, 4, "", 1},
        {"raw, running", 1, false, 4002, "raw", 1000},
        {"framed, running", 2, false, 16000, "framed", 4000},
        {"framed, complete", 2, true, 16000, "framed", -1},
        {"ended before its kind showed: raw", 0, true, 6, "raw", -1},
    };
    for (const auto& c : cases) {
        recording::Sidecar s("2024-03-05_070809.bin", accepted);
        if (c.kind == 1)
            s.raw();
        if (c.kind == 2)
            s.framed(start_event(64));
        if (c.complete)
            s.complete();
        const std::string text = s.json(c.bytes);
        const json g = json::parse(text)["global"];
        EXPECT_EQ(g.value("wavepath:stream", ""), c.stream) << c.what;
        EXPECT_EQ(g.value("wavepath:described_samples", int64_t(-1)), c.described) << c.what;
        recording::SidecarData back;
        std::string err;
        ASSERT_TRUE(recording::read_sidecar(text, recording::Mode::strict, back, err)) << c.what << ": " << err;
        EXPECT_EQ(back.has_described, c.described >= 0) << c.what;
        EXPECT_EQ(back.described_samples, uint64_t(std::max<int64_t>(c.described, 0))) << c.what;
        const recording::SidecarData lenient = recording::read_sidecar(text);
        EXPECT_EQ(lenient.has_described, c.described >= 0) << c.what;
        EXPECT_EQ(lenient.described_samples, back.described_samples) << c.what;
    }
}

TEST(Sidecar, LossesAtOnePositionFold)
{
    using wire::count_overrun, wire::overwritten, wire::stall_rearm, wire::end_drop;
    struct In {
        uint64_t pos, lost;
        bool exact;
        uint32_t cause;
    };
    struct Case {
        const char* what;
        std::vector<In> losses;
        const char* annotations; // JSON
    } cases[] = {
        {"one loss: the annotation as ever",
         {{100, 7, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"7 samples lost (count overrun)","wavepath:lost":7,"wavepath:exact":true,
              "wavepath:cause":"count overrun"}])json"},
        {"a stall re-armed five times",
         {{100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 0 samples lost (stall re-arm) in 5 events","wavepath:lost":0,
              "wavepath:exact":false,"wavepath:cause":"stall re-arm","wavepath:events":5,
              "wavepath:causes":{"stall re-arm":5}}])json"},
        {"exact ones stay exact, the cause that lost most is the cause",
         {{100, 3, true, overwritten}, {100, 9, true, count_overrun}, {100, 3, true, overwritten}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"15 samples lost (overwritten while read, count overrun) in 3 events",
              "wavepath:lost":15,"wavepath:exact":true,"wavepath:cause":"count overrun","wavepath:events":3,
              "wavepath:causes":{"overwritten while read":2,"count overrun":1}}])json"},
        {"equal samples: the first cause; one lower bound makes the sum one",
         {{100, 0, false, stall_rearm}, {100, 4, true, end_drop}, {100, 4, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 8 samples lost (stall re-arm, end-of-stream drop, count overrun) in 3 events",
              "wavepath:lost":8,"wavepath:exact":false,"wavepath:cause":"end-of-stream drop","wavepath:events":3,
              "wavepath:causes":{"stall re-arm":1,"end-of-stream drop":1,"count overrun":1}}])json"},
        {"a sum that would pass 2^64 - 1 stays there, as a lower bound",
         {{100, UINT64_MAX / 2 + 1, true, count_overrun}, {100, UINT64_MAX / 2 + 1, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 18446744073709551615 samples lost (count overrun) in 2 events",
              "wavepath:lost":18446744073709551615,"wavepath:exact":false,"wavepath:cause":"count overrun",
              "wavepath:events":2,"wavepath:causes":{"count overrun":2}}])json"},
        {"only losses at the same position fold",
         {{100, 1, true, count_overrun}, {101, 2, true, count_overrun}, {101, 0, false, stall_rearm}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"1 samples lost (count overrun)","wavepath:lost":1,"wavepath:exact":true,
              "wavepath:cause":"count overrun"},
             {"core:sample_start":101,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 2 samples lost (count overrun, stall re-arm) in 2 events","wavepath:lost":2,
              "wavepath:exact":false,"wavepath:cause":"count overrun","wavepath:events":2,
              "wavepath:causes":{"count overrun":1,"stall re-arm":1}}])json"},
    };
    for (const auto& c : cases) {
        recording::Sidecar s("rec.bin", accepted);
        s.framed(start_event(64));
        uint64_t lost = 0;
        for (const auto& l : c.losses) {
            lost = lost > UINT64_MAX - l.lost ? UINT64_MAX : lost + l.lost;
            s.loss(l.pos, loss_event(l.pos + lost, l.lost, l.exact, l.cause));
        }
        const json doc = json::parse(s.json(0));
        EXPECT_EQ(doc["annotations"], json::parse(c.annotations)) << c.what;
        // one segment from each position after a loss, as before (nothing
        // follows an end-of-stream drop)
        if (c.losses.back().cause != end_drop) {
            EXPECT_EQ(doc["captures"].back()["core:sample_start"], json(c.losses.back().pos)) << c.what;
        }
    }
}

// A decimation change placed ahead of the stream, then a loss before it: the
// segment at its stream index moves back by the loss, or is the loss's own
// when its index fell into the gap. Times from the sample clock never pass
// what a datetime can say.
TEST(Sidecar, SegmentsAndTimesFollowTheIndex)
{
    recording::Sidecar s("rec.bin", accepted);
    s.framed(start_event(64));
    s.dec_change(1000, dec_event(1000 + 16000, 128)); // 16000 unread samples already at the new rate
    s.loss(1000, loss_event(1000 + 11904, 11904, true, wire::count_overrun)); // the overrun skips to 4096 unread
    s.dec_change(2000, dec_event(11904 + 3000, 256));                         // and a change behind one placed ahead
    s.loss(2500, loss_event(2500 + 11904 + 100000, 100000, true, wire::count_overrun)); // beyond both
    const json caps = json::parse(s.json(0))["captures"];
    std::vector<std::array<double, 3>> got;
    for (const auto& c : caps)
        got.push_back({c["core:sample_start"].get<double>(), c["core:global_index"].get<double>(),
                       c["wavepath:sample_rate"].get<double>()});
    const std::vector<std::array<double, 3>> want = {
        {0, 0, 125e6 / 64}, {1000, 12904, 125e6 / 64}, {2500, 114404, 125e6 / 256}};
    EXPECT_EQ(got, want);

    // a loss of 2^63 samples at the lowest rate: far past the year 9999
    recording::Sidecar far("rec.bin", accepted);
    far.framed(start_event(0x1FFFF));
    far.loss(10, loss_event(10 + (1ull << 63), 1ull << 63, true, wire::count_overrun));
    far.dec_change(10, dec_event(10 + (1ull << 63) + 0xFFFFFFFFull, 1));
    const json later = json::parse(far.json(0))["captures"];
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0]["core:datetime"], "2024-03-05T07:08:09.123456Z");
    EXPECT_EQ(later[1]["core:datetime"], "9999-12-31T23:59:59.999999Z");
    EXPECT_EQ(later[2]["core:datetime"], "9999-12-31T23:59:59.999999Z");
}

// Each segment's time: the sample count while every loss before it was
// exact; after a loss that is only a lower bound, the board's clock since the
// first acquisition when it says more, never less than the sample count and
// never beyond what the receiver's own clock allows; the sample count goes on
// from there.
TEST(Sidecar, SegmentTimesFromSamplesOrBoardClock)
{
    const double rate = 125e6 / 64;
    constexpr uint64_t s0 = 1000000000; // the first acquisition's clock, ns
    struct Clock {
        uint64_t index, ns;
        double received;
    };
    struct Case {
        const char* what;
        bool exact;                // the loss at sample 1000 (index 1000 + 50)
        std::vector<Clock> clocks; // after the first acquisition's, at index 1050
        double time;               // of the segment after the loss
        bool board;
    } cases[] = {
        {"an exact loss: the sample count", true, {{1050, s0 + 500000000, 2}}, 1050 / rate, false},
        {"after a stall: the board's clock", false, {{1050, s0 + 500000000, 2}}, 0.5, true},
        {"a re-arm repeated before its first sample: the last one",
         false,
         {{1050, s0 + 300000000, 2}, {1050, s0 + 700000000, 2}},
         0.7,
         true},
        {"no clock for it: the sample count", false, {}, 1050 / rate, false},
        {"a clock that went backwards", false, {{1050, s0 - 5, 2}}, 1050 / rate, false},
        {"a clock earlier than the sample count", false, {{1050, s0 + 100000, 2}}, 1050 / rate, false},
        {"a clock beyond the receiver's", false, {{1050, s0 + 3003000000ull, 2}}, 1050 / rate, false},
        {"a clock just within it", false, {{1050, s0 + 3001000000ull, 2}}, 3.001, true},
        {"an absurd jump", false, {{1050, UINT64_MAX, 1e9}}, 1050 / rate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording::Sidecar s("2024-03-05_070809.bin", accepted);
        s.framed(start_event(64));
        s.clock({0, s0}, 0.001);
        s.loss(1000, loss_event(1050, 50, c.exact, c.exact ? wire::count_overrun : wire::foreign_arm));
        for (const auto& k : c.clocks)
            s.clock({k.index, k.ns}, k.received);
        s.loss(3000, loss_event(3050 + 7, 7, true, wire::overwritten)); // exact: the count goes on
        const auto t = s.segment_times();
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0], (std::pair<double, bool>{0, false}));
        EXPECT_DOUBLE_EQ(t[1].first, c.time);
        EXPECT_EQ(t[1].second, c.board);
        EXPECT_DOUBLE_EQ(t[2].first, c.time + (3057 - 1050) / rate);
        EXPECT_FALSE(t[2].second);
        EXPECT_GE(t[1].first, 1050 / rate) << "never before the sample count";

        const json caps = json::parse(s.json(0))["captures"];
        ASSERT_EQ(caps.size(), 3u);
        EXPECT_EQ(caps[1]["wavepath:time"].get<double>(), t[1].first);
        EXPECT_EQ(caps[1]["wavepath:time_source"], c.board ? "board clock" : "samples");
        EXPECT_EQ(caps[2]["wavepath:time_source"], "samples");
        if (std::string(c.what) == "after a stall: the board's clock") {
            EXPECT_EQ(caps[1]["core:datetime"], "2024-03-05T07:08:09.623456Z") << "the accept plus half a second";
        }

        // the time the board's clock measured, in the one wording of every reader: in the
        // comment, and read back, in the label; from one period after sample 999 to sample 1000
        const double gap = c.time - 1000 / rate;
        const std::string measured = c.board ? ", " + recording::gap_text(gap) : "";
        const json anns = json::parse(s.json(0))["annotations"];
        EXPECT_EQ(anns[0]["core:comment"], c.exact ? "50 samples lost (count overrun)"
                                                   : "at least 50 samples lost" + measured + " (foreign arm)");
        recording::SidecarData back;
        std::string err;
        ASSERT_TRUE(recording::read_sidecar(s.json(0), recording::Mode::strict, back, err)) << err;
        ASSERT_EQ(back.losses.size(), 2u);
        const recording::Loss& l = back.losses[0];
        EXPECT_EQ(std::isnan(l.measured), !c.board);
        if (c.board) {
            EXPECT_NEAR(l.measured, gap, 1e-9);
        }
        EXPECT_EQ(recording::loss_label(l.lost, l.exact, l.cause, l.measured),
                  c.exact ? "50 lost (count overrun)" : "at least 50 lost" + measured + " (foreign arm)");
        EXPECT_TRUE(std::isnan(back.losses[1].measured)) << "an exact loss took the time its count says";
    }

    // the furthest any stream gets, at the lowest rate, is a time the strict reader takes back
    recording::Sidecar far("rec.bin", accepted);
    far.framed(start_event(0x1FFFF));
    far.loss(10, loss_event(wire::max_stream_index, wire::max_stream_index - 10, false, wire::foreign_arm));
    recording::SidecarData back;
    std::string err;
    ASSERT_TRUE(recording::read_sidecar(far.json(0), recording::Mode::strict, back, err)) << err;
    ASSERT_EQ(back.segments.size(), 2u);
    EXPECT_TRUE(back.segments[1].has_time);
    EXPECT_EQ(back.segments[1].time, double(wire::max_stream_index) / board::rate_at(0x1FFFF));
    EXPECT_EQ(back.segments[1].time_source, "samples");

    // a version-1 stream has no clock: every time as the sample count gives it
    recording::Sidecar v1("rec.bin", accepted);
    v1.framed(start_event(64));
    v1.loss(1000, loss_event(1050, 50, false, wire::stall_rearm));
    const auto t = v1.segment_times();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], (std::pair<double, bool>{1050 / rate, false}));
}

// Losses at ever new positions: at most max_entries annotations and segments
// in the sidecar, the losses past them placed in the loss file beside it and
// the decimation changes past them counted; the text stays a few MiB.
TEST(Sidecar, BoundedWhateverComes)
{
    const size_t n = 3 * recording::Sidecar::max_entries;
    TempDir d;
    recording::Sidecar s(d / "rec.bin", accepted);
    s.framed(start_event(64));
    uint64_t lost = 0, pos = 0, events = 0, changes = 0;
    for (size_t i = 0; i < n; ++i) {
        pos += 1;
        // every cause folded at each position: the largest annotation there is
        for (uint32_t cause = 1; cause < wire::cause_count; ++cause) {
            lost += 3;
            ++events;
            s.loss(pos, loss_event(pos + lost, 3, cause != wire::stall_rearm, cause));
        }
        if (i % 3 == 0) {
            s.dec_change(pos, dec_event(pos + lost + 5, 64 + uint32_t(i % 2)));
            ++changes;
        }
    }
    // a sample after the last loss: every loss is final
    ASSERT_TRUE(s.write((pos + 1) * 4));
    const std::string text = slurp(d / "rec.sigmf-meta");
    EXPECT_LT(text.size(), 8u << 20);
    const json doc = json::parse(text);
    const auto& anns = doc["annotations"];
    EXPECT_GE(anns.size(), recording::Sidecar::max_entries - 1);
    EXPECT_LE(anns.size(), recording::Sidecar::max_entries);
    EXPECT_LE(doc["captures"].size(), recording::Sidecar::max_entries);
    // the decimation changes past the bound are counted from the first one left out
    const json& left = doc["global"]["wavepath:unannotated"];
    EXPECT_GT(left["decimation_changes"].get<uint64_t>(), 0u);
    EXPECT_LT(left["decimation_changes"].get<uint64_t>(), changes);
    EXPECT_EQ(doc["global"]["wavepath:loss_file"], "rec.losses");
    // every loss placed: the sidecar's and the loss file's together, nothing only counted
    recording::SidecarData sc;
    std::string err;
    ASSERT_TRUE(recording::read_sidecar(text, recording::Mode::strict, sc, err)) << err;
    ASSERT_TRUE(recording::read_loss_file(d / "rec.sigmf-meta", recording::Mode::strict, sc, err)) << err;
    uint64_t placed = 0, folded = 0;
    for (const auto& l : sc.losses) {
        placed += l.lost;
        folded += l.events;
    }
    EXPECT_EQ(placed + left.value("lost", uint64_t(0)), lost);
    EXPECT_EQ(folded + left.value("events", uint64_t(0)), events);
    EXPECT_EQ(left.value("events", uint64_t(0)), 0u);
}

// What sits at the sidecar's names. A file, a link (to a file outside the
// folder), a FIFO or an empty folder at the temporary name is replaced, never
// written through, followed or waited on; a folder with something in it
// there, or a folder at the sidecar's own name, fails the write, names the
// file, and leaves no temporary file.
TEST(Sidecar, WhatSitsAtItsNames)
{
    TempDir outside, dir;
    ASSERT_NE(dir.path, "");
    const std::string target = outside / "elsewhere";
    {
        std::ofstream(target) << "not ours";
    }
    const std::string meta = dir / "rec.sigmf-meta", tmp = meta + ".tmp";
    struct Case {
        const char* what;
        std::function<void()> make;
        int err; // 0: written
        std::string failed;
    } cases[] = {
        {"nothing", [] {}, 0, ""},
        {"leftover file", [&] { std::ofstream(tmp) << std::string(100000, 'x'); }, 0, ""},
        {"link to a file outside", [&] { ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0); }, 0, ""},
        {"link to nowhere", [&] { ASSERT_EQ(::symlink((outside / "nothing").c_str(), tmp.c_str()), 0); }, 0, ""},
        {"another name of a file outside", [&] { ASSERT_EQ(::link(target.c_str(), tmp.c_str()), 0); }, 0, ""},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }, 0, ""},
        {"empty folder", [&] { ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0); }, 0, ""},
        {"link at the sidecar's name", [&] { ASSERT_EQ(::symlink(target.c_str(), meta.c_str()), 0); }, 0, ""},
        {"folder with a file in it",
         [&] {
             ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
             std::ofstream(tmp + "/x") << "x";
         },
         EISDIR, tmp},
        {"folder at the sidecar's name", [&] { ASSERT_EQ(::mkdir(meta.c_str(), 0777), 0); }, EISDIR, meta},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(tmp);
        std::filesystem::remove_all(meta);
        c.make();
        // a write that waits for ever would hang the test: in a child that the alarm ends
        const auto r = testutil::run_child([&] {
            ::alarm(20);
            recording::Sidecar s(dir / "rec.bin", accepted);
            errno = 0;
            const bool ok = s.write(0);
            if (ok != (c.err == 0))
                return 1;
            if (!ok && (errno != c.err || s.failed_name() != c.failed))
                return 2;
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what;
        struct stat sb{};
        if (c.err == 0) {
            ASSERT_EQ(::lstat(meta.c_str(), &sb), 0) << c.what;
            EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
            EXPECT_EQ(json::parse(slurp(meta))["global"]["core:dataset"], dir / "rec.bin") << c.what;
            EXPECT_NE(::lstat(tmp.c_str(), &sb), 0) << c.what << ": the temporary name is left";
        } else if (c.failed == meta) {
            EXPECT_NE(::lstat(tmp.c_str(), &sb), 0) << c.what << ": the temporary file is left";
        }
        EXPECT_EQ(slurp(target), "not ours") << c.what;
        EXPECT_NE(::lstat((outside / "nothing").c_str(), &sb), 0) << c.what;
    }
}

namespace {

using testutil::text;

// A plain reduction of sample words, a byte at a time: what the vector
// reductions must agree with.
recording::MinMax scalar_words(const uint8_t* p, size_t words)
{
    recording::MinMax m;
    for (size_t i = 0; i < words; ++i) {
        const int16_t a = int16_t(p[4 * i] | p[4 * i + 1] << 8), b = int16_t(p[4 * i + 2] | p[4 * i + 3] << 8);
        m.amin = std::min(m.amin, a);
        m.amax = std::max(m.amax, a);
        m.bmin = std::min(m.bmin, b);
        m.bmax = std::max(m.bmax, b);
    }
    return m;
}

recording::MinMax scalar_minmax(const recording::MinMax* v, size_t n)
{
    recording::MinMax m;
    for (size_t i = 0; i < n; ++i) {
        m.amin = std::min(m.amin, v[i].amin);
        m.amax = std::max(m.amax, v[i].amax);
        m.bmin = std::min(m.bmin, v[i].bmin);
        m.bmax = std::max(m.bmax, v[i].bmax);
    }
    return m;
}

// Sample words of one kind of tricky data: the extremes where a lane-wise
// reduction could lose them (first and last word, one channel only, every
// lane position), a constant, and noise over the whole int16 range.
std::vector<uint8_t> tricky_words(int kind, size_t words, std::mt19937_64& rng)
{
    std::vector<int16_t> v(2 * words);
    for (size_t i = 0; i < v.size(); ++i) {
        switch (kind) {
        case 0:
            v[i] = int16_t(rng());
            break; // noise, full range
        case 1:
            v[i] = int16_t(i % 2 ? -7 : 3);
            break; // constant per channel
        case 2:
            v[i] = i % 2 ? INT16_MIN : INT16_MAX;
            break; // A at the top, B at the bottom
        case 3:
            v[i] = int16_t(int(rng() % 200) - 100);
            break; // quiet, extremes added below
        default:
            v[i] = int16_t(i % 2 ? int(rng() % 16384) - 8192 : -int(rng() % 100));
            break; // 14-bit codes
        }
    }
    if (kind >= 3 && words) {
        // one extreme of each kind at places that move with the length
        v[0] = INT16_MIN;                   // A, first word
        v[2 * (words - 1) + 1] = INT16_MAX; // B, last word
        v[2 * (words / 3)] = INT16_MAX;     // A, a third in
        v[2 * (words / 2) + 1] = INT16_MIN; // B, half way
    }
    std::vector<uint8_t> bytes(4 * words);
    for (size_t i = 0; i < v.size(); ++i) {
        bytes[2 * i] = uint8_t(uint16_t(v[i]));
        bytes[2 * i + 1] = uint8_t(uint16_t(v[i]) >> 8);
    }
    return bytes;
}

} // namespace

TEST(Reduce, WordsAndBucketsAgreeWithAPlainReduction)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The reductions come in a version for AVX2 and one for any x86-64,
    // chosen by the processor. This machine's picks the first; the second is
    // proven by the same tests run under an emulated processor without AVX2,
    // which must really be one.
    if (std::getenv("RECORDING_TEST_NO_AVX2")) {
        ASSERT_FALSE(__builtin_cpu_supports("avx2"));
    }
#endif
    std::mt19937_64 rng(21);
    const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 191, 1000, 4095, 4097};
    for (int kind = 0; kind < 5; ++kind) {
        for (size_t words : lengths) {
            const std::vector<uint8_t> data = tricky_words(kind, words, rng);
            // at every byte offset from an aligned start: the reductions load unaligned
            for (size_t shift = 0; shift < 4; ++shift) {
                std::vector<uint8_t> buf(data.size() + 64);
                uint8_t* p = buf.data() + (32 - uintptr_t(buf.data()) % 32) % 32 + shift;
                std::copy(data.begin(), data.end(), p);
                const std::string at = "kind " + std::to_string(kind) + ", " + std::to_string(words) +
                                       " words, shifted by " + std::to_string(shift);
                EXPECT_EQ(text(recording::reduce_words(p, words)), text(scalar_words(p, words))) << at;
                const size_t buckets = words / recording::bucket_words;
                std::vector<recording::MinMax> out(buckets + 1);
                out[buckets] = {1, 2, 3, 4};
                recording::reduce_buckets(p, buckets, out.data());
                for (size_t k = 0; k < buckets; ++k)
                    EXPECT_EQ(text(out[k]),
                              text(scalar_words(p + 4 * recording::bucket_words * k, recording::bucket_words)))
                        << at << ", bucket " << k;
                EXPECT_EQ(text(out[buckets]), text({1, 2, 3, 4})) << at << ": written past the last bucket";
            }
        }
    }
    EXPECT_TRUE(recording::reduce_words(nullptr, 0).empty());
}

TEST(Reduce, MinmaxRunsAgreeWithAPlainReduction)
{
    std::mt19937_64 rng(22);
    // minmax as the levels hold them: real ranges, empty ones, and the extremes
    auto any = [&] {
        switch (rng() % 6) {
        case 0:
            return recording::MinMax{};
        case 1:
            return recording::MinMax{INT16_MIN, INT16_MIN, INT16_MAX, INT16_MAX};
        case 2:
            return recording::MinMax{INT16_MAX, INT16_MAX, INT16_MIN, INT16_MIN};
        default: {
            const int16_t a = int16_t(rng()), b = int16_t(rng()), c = int16_t(rng()), d = int16_t(rng());
            return recording::MinMax{std::min(a, b), std::max(a, b), std::min(c, d), std::max(c, d)};
        }
        }
    };
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 1000, 4099}) {
        for (size_t first = 0; first < 3; ++first) { // starts that are not on a vector's boundary
            std::vector<recording::MinMax> v(first + n + 4);
            for (auto& m : v)
                m = any();
            const recording::MinMax* in = v.data() + first;
            EXPECT_EQ(text(recording::reduce_minmax(in, n)), text(scalar_minmax(in, n))) << n << " from " << first;
            recording::MinMax one = {};
            for (size_t i = 0; i < n; ++i)
                one.add(in[i]);
            EXPECT_EQ(text(one), text(scalar_minmax(in, n))) << n << " from " << first << ", one at a time";
            const size_t groups = n / 4;
            std::vector<recording::MinMax> out(groups + 1);
            out[groups] = {1, 2, 3, 4};
            recording::reduce_fours(in, groups, out.data());
            for (size_t k = 0; k < groups; ++k)
                EXPECT_EQ(text(out[k]), text(scalar_minmax(in + 4 * k, 4))) << n << " from " << first << ", four " << k;
            EXPECT_EQ(text(out[groups]), text({1, 2, 3, 4})) << n << ": written past the last four";
        }
    }
}
