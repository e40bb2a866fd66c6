// The capture description's writer: the records' time axis against a model
// of the ring, the UTC times, the text itself, and the file written in one
// piece and never through a link.
#include "recording/capture_meta.hpp"
#include "recording/utc.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using recording::CaptureSetup;
using recording::CaptureStamp;

namespace {

// The ring as the acquisition leaves it: sample n (n = 0 the first after the
// arm) at position n mod 16384, the trigger at n_trig, the last written
// dly later. Returns, for each sample of the record read from the trigger's
// position on, its time from the trigger.
std::vector<int64_t> ring_times(uint32_t numdat, uint32_t dly, uint64_t n_trig)
{
    std::vector<int64_t> when(16384, INT64_MIN);
    for (uint64_t n = 0; n <= n_trig + dly; ++n)
        when[n % 16384] = int64_t(n) - int64_t(n_trig);
    std::vector<int64_t> out;
    for (uint32_t j = 0; j < numdat; ++j)
        out.push_back(when[(n_trig + j) % 16384]);
    return out;
}

std::string text_of(const CaptureSetup& s, const std::vector<CaptureStamp>& recs)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_TRUE(recording::write_capture_meta(f, s, recs.data(), recs.size()));
    std::fclose(f);
    std::string t(buf, len);
    std::free(buf);
    return t;
}

} // namespace

TEST(CaptureMeta, RecordTimesFollowTheRing)
{
    const uint32_t cases[][2] = {{5000, 1000},   {5000, 0},    {5000, 4999},   {100, 5000}, {16384, 100},
                                 {16384, 16383}, {500, 20000}, {16384, 16384}, {1, 0},      {300, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " samples, delay " + std::to_string(c[1]));
        const auto want = ring_times(c[0], c[1], 20000);
        for (uint32_t j = 0; j < c[0]; ++j)
            ASSERT_EQ(recording::record_time(c[1], j), want[j]) << "sample " << j;
        uint32_t post = 0; // from the record's start, written at or after the trigger
        while (post < c[0] && want[post] >= 0)
            ++post;
        EXPECT_EQ(recording::post_trigger_samples(c[0], c[1]), post);
        EXPECT_EQ(recording::trigger_index(c[1]), want[0] == 0 ? 0 : -1);
    }
}

TEST(CaptureMeta, UtcTimes)
{
    struct Case {
        int64_t sec;
        uint32_t nsec;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {-1, 999999999, "1969-12-31T23:59:59.999999Z"},
        {951782400, 1000, "2000-02-29T00:00:00.000001Z"},
        {2147483648, 0, "2038-01-19T03:14:08.000000Z"}, // past a 32-bit time_t
        {253402300799, 123456789, "9999-12-31T23:59:59.123456Z"},
    };
    for (const auto& c : cases) {
        char b[40];
        ASSERT_TRUE(recording::utc_datetime(c.sec, c.nsec, b, sizeof b));
        EXPECT_STREQ(b, c.want);
    }
    char b[40];
    EXPECT_FALSE(recording::utc_datetime(253402300800, 0, b, sizeof b));
    EXPECT_FALSE(recording::wall_clock_plausible(0));
    EXPECT_TRUE(recording::wall_clock_plausible(1800000000));
}

TEST(CaptureMeta, TheText)
{
    CaptureSetup s;
    s.numdat = 10;
    s.dec = 64;
    s.trg_delay = 3;
    s.trg_src = -1;
    s.recorder = "shotgrab \"x\"";
    s.dataset = "cap.bin";
    // seen complete at 12:00:00.000100: the first sample 3 samples (1536 ns) earlier
    const std::vector<CaptureStamp> recs = {{7, true, 1800000000, 100000}, {9, false, 0, 0}};
    EXPECT_EQ(text_of(s, recs), "{\n"
                                " \"global\": {\n"
                                "  \"core:datatype\": \"ri16_le\",\n"
                                "  \"core:version\": \"1.2.5\",\n"
                                "  \"core:num_channels\": 2,\n"
                                "  \"core:sample_rate\": 1953125,\n"
                                "  \"core:dataset\": \"cap.bin\",\n"
                                "  \"core:recorder\": \"shotgrab \\\"x\\\"\",\n"
                                "  \"core:trailing_bytes\": 4,\n"
                                "  \"core:extensions\": [\n"
                                "   {\n"
                                "    \"name\": \"wavepath\",\n"
                                "    \"version\": \"1.0.0\",\n"
                                "    \"optional\": true\n"
                                "   }\n"
                                "  ],\n"
                                "  \"wavepath:records\": \"capture\",\n"
                                "  \"wavepath:NumDat\": 10,\n"
                                "  \"wavepath:Dec\": 64,\n"
                                "  \"wavepath:TrgDelay\": 3,\n"
                                "  \"wavepath:TrgSrc\": -1,\n"
                                "  \"wavepath:trigger_index\": 0,\n"
                                "  \"wavepath:post_trigger_samples\": 4,\n"
                                "  \"wavepath:first_sample_time\": 0,\n"
                                "  \"wavepath:ring_length\": 16384,\n"
                                "  \"wavepath:record_count\": 2\n"
                                " },\n"
                                " \"captures\": [\n"
                                "  {\n"
                                "   \"core:sample_start\": 0,\n"
                                "   \"core:header_bytes\": 8,\n"
                                "   \"wavepath:board_clock\": 7,\n"
                                "   \"core:datetime\": \"2027-01-15T08:00:00.000098Z\"\n"
                                "  },\n"
                                "  {\n"
                                "   \"core:sample_start\": 10,\n"
                                "   \"core:header_bytes\": 12,\n"
                                "   \"wavepath:board_clock\": 9\n"
                                "  }\n"
                                " ],\n"
                                " \"annotations\": []\n"
                                "}\n");
    // no records: nothing trails; a delay past the ring: no trigger sample
    s.trg_delay = 20000;
    s.recorder.clear();
    const std::string empty = text_of(s, {});
    EXPECT_EQ(empty.find("trailing_bytes"), std::string::npos);
    EXPECT_EQ(empty.find("core:recorder"), std::string::npos);
    EXPECT_NE(empty.find("\"wavepath:trigger_index\": null,"), std::string::npos);
    EXPECT_NE(empty.find(" \"captures\": [],\n"), std::string::npos);
    // JSON is UTF-8: a file name that is not is left out, other text marked
    s.dataset = "cap\xff.bin";
    s.recorder = "sh\xc3\xb6t\xc3grab";
    const std::string odd = text_of(s, {});
    EXPECT_EQ(odd.find("core:dataset"), std::string::npos);
    EXPECT_NE(odd.find("\"core:recorder\": \"sh\xc3\xb6t\\ufffdgrab\",\n"), std::string::npos) << odd;
}

TEST(CaptureMeta, FileInOnePieceNeverThroughALink)
{
    char dir[] = "/tmp/capmeta-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/cap.sigmf-meta";
    CaptureSetup s;
    s.numdat = 1;
    const std::vector<CaptureStamp> recs = {{1, false, 0, 0}};
    EXPECT_EQ(recording::write_capture_meta_file(path, s, recs.data(), recs.size()), "");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), text_of(s, recs).size());

    // a link planted at the temporary name is neither followed nor replaced
    const std::string target = std::string(dir) + "/target";
    const std::string tmp = path + ".tmp-" + std::to_string(long(getpid()));
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    EXPECT_EQ(recording::write_capture_meta_file(path, s, recs.data(), recs.size()), "File exists");
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing written through the link";
    struct stat again{};
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino) << "the description before is left as it was";
    unlink(tmp.c_str());
    unlink(path.c_str());
    rmdir(dir);
}

// The samples a record holds from before the acquisition that triggered:
// against the ring model, for triggers early and late in the acquisition and
// counts that end the pre-trigger wait at any time before the trigger.
// Never a sample taken in that was not written; where the count places the
// trigger within a ring lap, none left out that was.
TEST(CaptureMeta, WrittenFromNeverTakesInASampleNotWritten)
{
    const uint32_t cases[][2] = {{5000, 1000},   {5000, 0},    {5000, 4999}, {100, 5000}, {16384, 100},
                                 {16384, 16383}, {500, 20000}, {1, 0},       {16383, 0},  {12000, 3000}};
    const uint64_t triggers[] = {0, 10, 3999, 4000, 11384, 15382, 15383, 16383, 16384, 20000, 40000};
    for (const auto& c : cases)
        for (const uint64_t n_trig : triggers) {
            const auto when = ring_times(c[0], c[1], n_trig);
            const uint32_t post = recording::post_trigger_samples(c[0], c[1]);
            for (const uint64_t counted : {uint64_t(0), uint64_t(1), n_trig / 2, n_trig, n_trig + 1,
                                           n_trig + 1 >= 16383 ? n_trig + 1 - 16383 : 0}) {
                SCOPED_TRACE(std::to_string(c[0]) + " samples, delay " + std::to_string(c[1]) + ", trigger " +
                             std::to_string(n_trig) + ", counted " + std::to_string(counted));
                const uint32_t wf = recording::written_from(c[0], c[1], uint32_t(counted), uint32_t(n_trig % 16384));
                ASSERT_GE(wf, post);
                ASSERT_LE(wf, c[0]);
                for (uint32_t j = wf; j < c[0]; ++j)
                    ASSERT_NE(when[j], INT64_MIN) << "sample " << j << " taken in, never written";
                for (uint32_t j = 0; j < post; ++j)
                    ASSERT_NE(when[j], INT64_MIN) << "sample " << j;
                if (counted + 16383 > n_trig) {
                    for (uint32_t j = post; j < wf; ++j)
                        ASSERT_EQ(when[j], INT64_MIN) << "sample " << j << " left out, but written";
                }
            }
        }
}
