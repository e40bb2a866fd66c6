// The operator's view on a real folder: the write rate measured from the
// growth of the live recordings, each one's from the first look that saw it
// within the window, and the retention options as the viewer reads them.
// The looks are given their times, so that no rate depends on how fast the
// test runs.
#include "waveview/core/catalog.hpp"
#include "waveview/core/status.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace {

constexpr char A[] = "2030-01-01_000000.bin";
constexpr char B[] = "2030-01-01_000001.bin";

class DiskStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/waveview-status-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override
    {
        ::close(dirfd);
        std::filesystem::remove_all(dir);
    }
    void grow(const std::string& name, size_t bytes)
    {
        std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::app);
        f << std::string(bytes, '\0');
        ASSERT_TRUE(f.good());
    }
    // the reply's recordings being written: name -> rate (-1: null)
    static std::map<std::string, double> rates(const nlohmann::json& j)
    {
        std::map<std::string, double> out;
        for (const auto& r : j["streaming"])
            out[r["name"]] = r["rate_bytes_per_s"].is_null() ? -1 : r["rate_bytes_per_s"].get<double>();
        return out;
    }
    std::string dir;
    int dirfd = -1;
};

TEST_F(DiskStatusTest, RateOfTheRecordingsBeingWritten)
{
    grow(A, 1000);
    wv::Catalog cat(dirfd, dir);
    cat.scan();
    wv::DiskStatus st(cat);
    st.sample(100.0);
    auto j = nlohmann::json::parse(st.json(0));
    // seen once: being written, at a rate not known yet
    EXPECT_EQ(rates(j), (std::map<std::string, double>{{A, -1}}));
    EXPECT_TRUE(j["rate_bytes_per_s"].is_null());
    EXPECT_TRUE(j["full_in_s"].is_null());
    EXPECT_EQ(j["recordings"], (nlohmann::json{{"count", 1}, {"bytes", 1000}}));

    grow(A, 4000);
    cat.scan();
    st.sample(100.5); // within a period of the last look: not a look
    st.sample(102.0);
    j = nlohmann::json::parse(st.json(0));
    EXPECT_EQ(rates(j), (std::map<std::string, double>{{A, 2000}}));
    EXPECT_EQ(j["rate_bytes_per_s"], 2000);
    EXPECT_EQ(j["full_in_s"], j["free_bytes"].get<double>() / 2000);

    // a second one: no rate of its own until seen for a second; its min/max file counts with it
    grow(B, 10);
    grow(A, 2000);
    cat.scan();
    st.sample(103.0);
    j = nlohmann::json::parse(st.json(0));
    EXPECT_EQ(rates(j), (std::map<std::string, double>{{A, 2000}, {B, -1}}));
    grow(B, 100);
    grow("2030-01-01_000001.minmax", 50);
    cat.scan();
    st.sample(104.0);
    j = nlohmann::json::parse(st.json(0));
    EXPECT_EQ(rates(j), (std::map<std::string, double>{{A, 1500}, {B, 150}}));
    EXPECT_EQ(j["rate_bytes_per_s"], 1650);

    // the window moves on: looks older than it are forgotten
    grow(A, 1000);
    cat.scan();
    st.sample(120.0);
    j = nlohmann::json::parse(st.json(0));
    EXPECT_EQ(rates(j)[A], -1);
    EXPECT_TRUE(j["rate_bytes_per_s"].is_null());
    grow(A, 300);
    cat.scan();
    st.sample(121.5);
    EXPECT_EQ(rates(nlohmann::json::parse(st.json(0)))[A], 200);

    // a recording cut short grows by nothing, never by less
    ASSERT_EQ(::truncate((dir + "/" + A).c_str(), 10), 0);
    cat.scan();
    st.sample(123.0);
    EXPECT_EQ(rates(nlohmann::json::parse(st.json(0)))[A], 0);
}

TEST(Retention, ReadAsPruneReadsIt)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t days = -1;
        uint64_t keep_bytes = 0, free_bytes = 0;
        double free_percent = -1;
    };
    const Case cases[] = {
        {"--keep-days 90 --min-free 5%", true, 90, 0, 0, 5},
        {"--keep-size=2G", true, -1, uint64_t(2) << 30},
        {"  --min-free 1.5M  --dry-run ", true, -1, 0, uint64_t(3) << 19},
        {"", true},
        {"--keep-days 0 --keep-size 300KiB", true, 0, 300 << 10},
        {"--keep-days -1", false},
        {"--keep-days 1.5", false},
        {"--keep-days", false},
        {"--min-free 5Q", false},
        {"--min-free 101%", false},
        {"--min-free 1.5", false},
        {"--min-free -1K", false},
        {"--bogus 1", false},
        {"keep-days 3", false},
        {"--dry-run=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cli::Retention r;
        const std::string err = cli::parse_retention(c.text, r);
        EXPECT_EQ(err.empty(), c.ok) << err;
        if (!c.ok)
            continue;
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.keep_days, c.days);
        EXPECT_EQ(r.keep_size.bytes, c.keep_bytes);
        EXPECT_EQ(r.min_free.bytes, c.free_bytes);
        EXPECT_EQ(r.min_free.percent, c.free_percent);
        EXPECT_EQ(r.any(), c.days >= 0 || c.keep_bytes || c.free_bytes || c.free_percent >= 0);
    }
}

} // namespace
