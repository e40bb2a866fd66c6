// waveview's parts: recording names, sidecars, the min/max summary against a
// brute-force reduction of the same samples, and the follower on real files
// with and without the receiver's min/max file.
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "tests/recording_files.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/explore.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/levels.hpp"
#include "waveview/http/api.hpp"
#include "waveview/http/work.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <malloc.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#if defined(__SANITIZE_ADDRESS__)
// the sanitizer runtime's own count (GCC ships the runtime but not its header)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(WaveviewHost, IpAddressesLocalhostAndAllowedNames)
{
    const std::vector<std::string> names = {"scope.lab"};
    for (const char* h : {"127.0.0.1", "127.0.0.1:8080", "10.1.2.3:1", "[::1]", "[::1]:8080", "[fe80::1]:", "localhost",
                          "LocalHost:80", "scope.lab", "SCOPE.lab:8080", "0.0.0.0"})
        EXPECT_TRUE(wv::host_allowed(h, names)) << h;
    for (const char* h : {"",
                          ":80",
                          "evil.example",
                          "evil.example:8080",
                          "localhost.",
                          "localhost.evil.example",
                          "127.0.0.1.evil.example",
                          "127.1",
                          "0x7f.0.0.1",
                          "2130706433",
                          "::1",
                          "[::1",
                          "[::1]x",
                          "[::1]:x",
                          "[localhost]",
                          "127.0.0.1:808080",
                          "127.0.0.1:-1",
                          "127.0.0.1:80:80",
                          "scope.lab.evil",
                          "sub.scope.lab",
                          "[fe80::1%25eth0]",
                          "localhost\xff"})
        EXPECT_FALSE(wv::host_allowed(h, names)) << h;
    EXPECT_FALSE(wv::host_allowed(std::string_view("local\0host", 10), names));
    EXPECT_FALSE(wv::host_allowed("scope.lab", {}));
}

using testutil::text;

struct samples {
    std::vector<uint8_t> bytes;
    int16_t a(uint64_t i) const { return int16_t(bytes[4 * i] | bytes[4 * i + 1] << 8); }
    int16_t b(uint64_t i) const { return int16_t(bytes[4 * i + 2] | bytes[4 * i + 3] << 8); }
};

recording::MinMax brute(const samples& s, uint64_t a, uint64_t b)
{
    recording::MinMax m;
    for (uint64_t i = a; i < b; ++i) {
        m.amin = std::min(m.amin, s.a(i));
        m.amax = std::max(m.amax, s.a(i));
        m.bmin = std::min(m.bmin, s.b(i));
        m.bmax = std::max(m.bmax, s.b(i));
    }
    return m;
}

TEST(WaveviewSummary, EveryRangeMatchesTheSamples)
{
    // More than the finest ring keeps (16384 buckets of 64) and enough for the
    // top level to double its buckets once (32768 of 64), fed in uneven pieces.
    const uint64_t n = 3'000'000;
    samples s;
    s.bytes.resize(n * 4);
    std::mt19937_64 rng(11);
    for (uint64_t i = 0; i < n; ++i) {
        // a slow wave with rare spikes, so that ranges differ
        int16_t a = int16_t((i / 977) % 4000 - 2000), b = int16_t(-int((i / 131) % 3000));
        if (rng() % 5000 == 0)
            a = int16_t(rng() % 16384 - 8192);
        if (rng() % 7000 == 0)
            b = int16_t(rng() % 16384 - 8192);
        std::memcpy(&s.bytes[4 * i], &a, 2);
        std::memcpy(&s.bytes[4 * i + 2], &b, 2);
    }
    wv::Levels sum;
    for (uint64_t at = 0; at < n;) {
        const uint64_t piece = std::min<uint64_t>(n - at, 1 + rng() % 100000);
        sum.ingest(&s.bytes[4 * at], piece);
        at += piece;
    }
    ASSERT_EQ(sum.samples(), n);
    EXPECT_EQ(sum.top_bucket(), 128u);
    EXPECT_LT(sum.memory(), size_t(2) << 20);

    uint64_t raw_total = 0;
    wv::RawReader rd = [&](uint64_t first, size_t words, uint8_t* out) {
        if (first + words > n)
            return false;
        std::memcpy(out, &s.bytes[4 * first], words * 4);
        raw_total += words;
        return true;
    };
    auto check = [&](uint64_t a, uint64_t b) {
        recording::MinMax got;
        ASSERT_TRUE(sum.range(a, b, rd, got)) << a << ".." << b;
        const recording::MinMax want = brute(s, a, b);
        EXPECT_EQ(got.amin, want.amin) << a << ".." << b;
        EXPECT_EQ(got.amax, want.amax) << a << ".." << b;
        EXPECT_EQ(got.bmin, want.bmin) << a << ".." << b;
        EXPECT_EQ(got.bmax, want.bmax) << a << ".." << b;
    };
    for (int i = 0; i < 150; ++i) {
        const uint64_t len = uint64_t(std::exp2(double(rng() % 2100) / 100.0)) + 1;
        const uint64_t a = rng() % (n - std::min(len, n - 1));
        check(a, std::min(n, a + len));
    }
    check(0, n);
    check(n - 1, n);
    check(n - 100, n);
    check(0, 1);

    // The newest samples reduce from the rings: aligned pieces read nothing from
    // the file, in the old part anything finer than the top level must be read.
    raw_total = 0;
    check(n - 1000 * 64, n - 64);
    EXPECT_EQ(raw_total, 0u);
    EXPECT_EQ(sum.uncovered(n - 100000, n, 64), 0u);
    EXPECT_EQ(sum.uncovered(0, 100000, 64), 100000u);
    EXPECT_EQ(sum.uncovered(0, 100000, 128), 0u);
    raw_total = 0;
    check(128 * 10, 128 * 500);
    EXPECT_EQ(raw_total, 0u);

    // Grids as replies ask for them: every point against the samples, old
    // parts (the top level and the file), the rings, and the newest partial
    // bucket at the end.
    const struct {
        uint64_t start, step, end;
    } grids[] = {
        {n - 1000, 1, n},
        {n - 4096, 2, n - 3},
        {n - 64 * 800, 64, n},
        {n - 128 * 777, 128, n - 5},
        {n - 256 * 100, 256, n},
        {n - 16384 * 30, 16384, n},
        {0, 4096, n},
        {0, 8192, 8192 * 20 + 1},
        {128 * 7, 128, 128 * 900},
        {0, 1 << 20, n},
        {n - 200, 64, n},
        {n / 4096 * 4096, 4096, n},
    };
    for (const auto& g : grids) {
        const uint64_t start = g.start / g.step * g.step; // as replies place them
        std::vector<recording::MinMax> pts((g.end - start + g.step - 1) / g.step);
        ASSERT_TRUE(sum.grid(start, g.step, g.end, rd, pts.data())) << start << " step " << g.step;
        for (size_t i = 0; i < pts.size(); ++i) {
            const uint64_t a = start + i * g.step, b = std::min(a + g.step, g.end);
            ASSERT_EQ(text(pts[i]), text(brute(s, a, b)))
                << "grid from " << start << " step " << g.step << ", point " << i;
        }
    }

    sum.clear();
    EXPECT_EQ(sum.samples(), 0u);
    EXPECT_EQ(sum.top_bucket(), 64u);
}

// A folder of recordings that the test writes and followers read.
// The catalog on a real folder: it learns from the kernel which files
// changed, and tells a page only those. Every file is given a time of last
// writing long past, so that none counts as live however slowly the test
// runs; a file appended to is live for a while, which only adds changes of
// its own.
class WaveviewCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/waveview-catalog-XXXXXX";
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
    void write(const std::string& name, const std::string& bytes, bool append = false)
    {
        {
            std::ofstream f(dir + "/" + name, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
            f << bytes;
            ASSERT_TRUE(f.good()) << name;
        }
        const timespec t[2] = {{1577836800, 0}, {1577836800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0), 0) << name;
    }
    // The names in a listing's or a change's "recordings", in order.
    static std::vector<std::string> names(const std::string& text, const char* key = "recordings")
    {
        std::vector<std::string> out;
        const nlohmann::json j = nlohmann::json::parse(text);
        for (const auto& r : j.at(key))
            out.push_back(r.is_string() ? r.get<std::string>() : r.at("name").get<std::string>());
        return out;
    }
    std::string dir;
    int dirfd = -1;
};

TEST_F(WaveviewCatalog, SeesOnlyWhatChangedAndSendsOnlyThat)
{
    const std::string a = "2024-03-05_070809.bin", b = "2024-03-05_070809-2.bin", c = "2024-03-06_000000.bin",
                      d = "2024-03-05_070809-1.bin";
    for (const auto& n : {a, b, c, d})
        write(n, std::string(400, 'x'));
    write("notes.txt", "x");
    wv::Catalog cat(dirfd, dir);
    ASSERT_TRUE(cat.watching());
    ASSERT_TRUE(cat.update());
    uint64_t v0 = 0;
    const std::string listing = cat.listing_json(&v0);
    EXPECT_EQ(v0, cat.version());
    EXPECT_EQ(names(listing), (std::vector<std::string>{c, b, d, a}));
    EXPECT_EQ(nlohmann::json::parse(listing).at("version"), v0);
    EXPECT_FALSE(cat.update()) << "nothing changed";
    EXPECT_EQ(cat.changes_json(v0), R"({"version":)" + std::to_string(v0) + R"(,"recordings":[],"removed":[]})");
    write("notes.txt", "more", true);
    write("2024-03-05_070809.minmax", "x");
    EXPECT_FALSE(cat.update()) << "files that are not recordings";

    // one recording grows: the change names it alone, with its new size
    write(b, std::string(40, 'y'), true);
    ASSERT_TRUE(cat.update());
    uint64_t v1 = 0;
    const auto grew = cat.changes_json(v0, &v1);
    ASSERT_TRUE(grew);
    EXPECT_EQ(v1, cat.version());
    const auto g = nlohmann::json::parse(*grew);
    EXPECT_EQ(names(*grew), std::vector<std::string>{b});
    EXPECT_EQ(g.at("recordings")[0].at("bytes"), 440);
    EXPECT_EQ(g.at("removed"), nlohmann::json::array());
    EXPECT_EQ(g.at("version"), v1);

    // a sidecar written beside one counts as a change of that recording; a
    // deleted one is removed, and asked for it says so
    write("2024-03-06_000000.sigmf-meta", R"({"global":{"core:sample_rate":1000,"wavepath:complete":true}})");
    ASSERT_EQ(::unlink((dir + "/" + a).c_str()), 0);
    ASSERT_TRUE(cat.update());
    const auto since1 = cat.changes_json(v1);
    ASSERT_TRUE(since1);
    // (b grew a moment ago: on a slow machine its end of growing may come in
    // the same change, which names it again, no longer live)
    std::vector<std::string> changed1;
    const nlohmann::json doc1 = nlohmann::json::parse(*since1);
    for (const auto& r : doc1.at("recordings"))
        if (r.at("name") != b || r.at("live") != false)
            changed1.push_back(r.at("name"));
    EXPECT_EQ(changed1, std::vector<std::string>{c});
    EXPECT_EQ(nlohmann::json::parse(*since1).at("recordings")[0].at("sample_rate"), 1000);
    EXPECT_EQ(names(*since1, "removed"), std::vector<std::string>{a});
    EXPECT_TRUE(cat.gone(a));
    EXPECT_FALSE(cat.find(a));
    // changes over several versions add up; the whole listing agrees
    const auto since0 = cat.changes_json(v0);
    ASSERT_TRUE(since0);
    EXPECT_EQ(names(*since0), (std::vector<std::string>{c, b}));
    EXPECT_EQ(names(*since0, "removed"), std::vector<std::string>{a});
    EXPECT_EQ(names(cat.listing_json()), (std::vector<std::string>{c, b, d}));

    // a page too far behind gets no changes: it must take the listing
    for (int i = 0; i < 300; ++i) {
        write(d, "z", true);
        ASSERT_TRUE(cat.update()) << i;
    }
    EXPECT_EQ(cat.changes_json(v0), std::nullopt);
    EXPECT_TRUE(cat.changes_json(cat.version() - 1));
    // what the kernel does not tell (or tells too late) a scan finds
    write(a, "back");
    EXPECT_TRUE(cat.scan());
    EXPECT_EQ(names(cat.listing_json()), (std::vector<std::string>{c, b, d, a}));
}

TEST_F(WaveviewCatalog, CaptureFilesMoveTheirOwnVersionOnly)
{
    const std::string rec = "2024-03-05_070809.bin";
    write(rec, std::string(400, 'x'));
    write("shots.bin", std::string(100, 'x'));
    wv::Catalog cat(dirfd, dir);
    ASSERT_TRUE(cat.watching());
    ASSERT_TRUE(cat.update());
    const uint64_t c0 = cat.captures_version(), v0 = cat.version();
    EXPECT_FALSE(cat.update());
    EXPECT_EQ(cat.captures_version(), c0) << "nothing changed";

    // a recording, its sidecar and other files: not the captures'
    write(rec, "y", true);
    write("2024-03-05_070809.sigmf-meta", "{}");
    write("notes.txt", "x");
    write("2024-03-05_070809.minmax", "x");
    cat.update();
    EXPECT_EQ(cat.captures_version(), c0);
    EXPECT_GT(cat.version(), v0);

    // each kind of change to a capture file, told by the kernel: the records,
    // a description written, the records deleted; once a round however many
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"records grown", [&] { write("shots.bin", std::string(20, 'y'), true); }},
        {"a description", [&] { write("shots.sigmf-meta", "{}"); }},
        {"many files at once",
         [&] {
             for (int i = 0; i < 50; ++i)
                 write("junk" + std::to_string(i) + ".bin", "x");
         }},
        {"records deleted", [&] { ASSERT_EQ(::unlink((dir + "/shots.bin").c_str()), 0); }},
    };
    for (const auto& c : cases) {
        const uint64_t before = cat.captures_version(), v = cat.version();
        // a waiter on the captures alone (an event stream) is woken by them;
        // its own timeout is far past the bound that tells a hang
        auto waiter = std::async(std::launch::async, [&] {
            uint64_t caps = 0;
            cat.wait(v, before, std::chrono::seconds(240), caps);
            return caps;
        });
        c.change();
        cat.update();
        EXPECT_EQ(cat.captures_version(), before + 1) << c.what;
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.what;
        EXPECT_EQ(waiter.get(), before + 1) << c.what;
    }

    // what the kernel does not tell, a scan finds: a description rewritten
    // in place to another size
    cat.scan();
    const uint64_t c1 = cat.captures_version();
    cat.scan();
    EXPECT_EQ(cat.captures_version(), c1) << "a scan of an unchanged folder";
    cat.update(); // the kernel's notes of the writes above, taken
    const uint64_t c2 = cat.captures_version();
    write("shots.sigmf-meta", "{\"global\":{}}");
    cat.scan();
    EXPECT_EQ(cat.captures_version(), c2 + 1);
}

TEST_F(WaveviewCatalog, LossesOfAWindowAlone)
{
    write("2024-03-05_070809.bin", std::string(4000, 'x'));
    std::string anns;
    for (int k = 1; k <= 5; ++k)
        anns += std::string(k > 1 ? "," : "") + R"({"core:sample_start":)" + std::to_string(100 * k) +
                R"(,"core:label":"loss","wavepath:lost":)" + std::to_string(k) + "}";
    write("2024-03-05_070809.sigmf-meta", R"({"global":{},"annotations":[)" + anns + "]}");
    wv::Catalog cat(dirfd, dir);
    cat.scan();
    const auto rec = cat.find("2024-03-05_070809.bin");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->meta.losses.empty()) << "not copied with the recording";
    EXPECT_EQ(rec->meta.events, 5u);
    EXPECT_EQ(rec->meta.lost, 15u);
    const struct {
        uint64_t from, to;
        size_t most;
        std::vector<uint64_t> samples;
        size_t omitted;
    } cases[] = {
        {0, 1000, 10, {100, 200, 300, 400, 500}, 0},
        {200, 400, 10, {200, 300, 400}, 0}, // both ends belong
        {201, 399, 10, {300}, 0},
        {0, 1000, 2, {100, 200}, 3},
        {501, 1000, 10, {}, 0},
    };
    for (const auto& c : cases) {
        size_t omitted = 99;
        std::vector<uint64_t> got;
        for (const recording::Loss& l : cat.losses_between("2024-03-05_070809.bin", c.from, c.to, c.most, omitted))
            got.push_back(l.sample_start);
        EXPECT_EQ(got, c.samples) << c.from << ".." << c.to;
        EXPECT_EQ(omitted, c.omitted) << c.from << ".." << c.to;
    }
}

// Bytes the heap holds now, from the allocator in use.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A sidecar with `n` losses, each told apart by the recording's number `r`:
// at samples 10 * (k + 1) + r, r + 1 samples each, with a cause as long as
// a reader keeps.
std::string lossy_sidecar(int r, int n)
{
    std::string anns;
    const std::string cause(recording::max_sidecar_text, char('a' + r % 26));
    for (int k = 0; k < n; ++k)
        anns += std::string(k ? "," : "") + R"({"core:sample_start":)" + std::to_string(10 * (k + 1) + r) +
                R"(,"core:label":"loss","wavepath:lost":)" + std::to_string(r + 1) + R"(,"wavepath:cause":")" + cause +
                "\"}";
    return R"({"global":{"core:sample_rate":1000},"annotations":[)" + anns + "]}";
}

TEST_F(WaveviewCatalog, LossesAreNotKeptForTheWholeFolder)
{
    // A folder whose sidecars hold many losses each: the catalog lists their
    // counts and gives each recording's own when asked, holding those of a
    // few recordings at a time, not the folder's.
    const int recordings = 100, each = 4000;
    std::vector<std::string> names;
    for (int r = 0; r < recordings; ++r) {
        char stem[64];
        std::snprintf(stem, sizeof stem, "2024-03-%02d_%02d%02d00", 1 + r / 60, r / 60, r % 60);
        names.push_back(std::string(stem) + ".bin");
        write(names.back(), std::string(4 * 10 * (each + 2), 'x'));
        write(std::string(stem) + ".sigmf-meta", lossy_sidecar(r, each));
    }
    const size_t before = heap_in_use();
    wv::Catalog cat(dirfd, dir, 1e9); // every sidecar read in the scan
    cat.scan();
    const size_t scanned = heap_in_use();
    for (int r = 0; r < recordings; ++r) {
        const auto rec = cat.find(names[size_t(r)]);
        ASSERT_TRUE(rec) << r;
        EXPECT_EQ(rec->meta.events, uint64_t(each)) << r;
        EXPECT_EQ(rec->meta.lost, uint64_t(each) * uint64_t(r + 1)) << r;
        size_t omitted = 0;
        const auto l = cat.losses_between(names[size_t(r)], 0, UINT64_MAX, 10, omitted);
        ASSERT_EQ(l.size(), 10u) << r;
        EXPECT_EQ(omitted, size_t(each - 10)) << r;
        EXPECT_EQ(l[3].sample_start, uint64_t(40 + r)) << r;
        EXPECT_EQ(l[3].lost, uint64_t(r + 1)) << r;
        EXPECT_EQ(l[3].cause, std::string(recording::max_sidecar_text, char('a' + r % 26))) << r;
        const auto one = cat.losses_between(names[size_t(r)], 10 * each + r, 10 * each + r, 10, omitted);
        ASSERT_EQ(one.size(), 1u) << r;
        EXPECT_EQ(omitted, 0u);
        EXPECT_LE(cat.losses_held(), wv::Catalog::losses_cached);
    }
    const size_t asked = heap_in_use();
    // all of them would be 400000 losses of over 100 bytes each (a cause
    // as long as a reader keeps is not stored in place); the bound is a
    // third of that, and some twice what the kept ones take
    const size_t bound = 20u << 20;
    EXPECT_LT(scanned - std::min(scanned, before), bound) << "after the scan";
    EXPECT_LT(asked - std::min(asked, before), bound) << "after asking each recording's";
}

TEST_F(WaveviewCatalog, SidecarsReadNewestFirstWithinEachRoundsTime)
{
    // With no time for reading, a scan and each round after it read one
    // sidecar, the newest not read yet; until then the listing says what
    // they hold is not known (null, not none), and a request for one reads
    // it at once. A recording without one is seen to have none at once.
    const std::vector<std::string> stems = {"2024-03-07_000000", "2024-03-06_000000", "2024-03-05_000000"};
    for (size_t k = 0; k < stems.size(); ++k) {
        write(stems[k] + ".bin", std::string(4000, 'x'));
        write(stems[k] + ".sigmf-meta", lossy_sidecar(int(k), 3 + int(k)));
    }
    write("2024-03-04_000000.bin", std::string(4000, 'x')); // none
    wv::Catalog cat(dirfd, dir, 0.0);
    auto read = [&] {
        std::vector<std::string> out;
        const nlohmann::json listing = nlohmann::json::parse(cat.listing_json());
        for (const auto& r : listing.at("recordings"))
            out.push_back(r.at("sidecar").is_null() ? "?" : r.at("sidecar").get<bool>() ? "yes" : "no");
        return out;
    };
    ASSERT_TRUE(cat.scan());
    EXPECT_EQ(read(), (std::vector<std::string>{"yes", "?", "?", "no"}));
    EXPECT_EQ(cat.pending(), 2u);
    const auto listed = nlohmann::json::parse(cat.listing_json()).at("recordings")[1];
    EXPECT_EQ(listed.at("losses"), nullptr);
    EXPECT_EQ(listed.at("lost"), nullptr);
    EXPECT_EQ(listed.at("sample_rate"), nullptr);
    // asked for before its round: read for the request
    const auto rec = cat.find(stems[2] + ".bin");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->meta.rate, 1000);
    EXPECT_EQ(rec->meta.events, 5u);
    size_t omitted = 0;
    EXPECT_EQ(cat.losses_between(stems[2] + ".bin", 0, 1000, 10, omitted).size(), 5u);
    // each round one more, newest first, each a change a page is told of
    for (const auto& want :
         {std::vector<std::string>{"yes", "yes", "?", "no"}, std::vector<std::string>{"yes", "yes", "yes", "no"}}) {
        const uint64_t v = cat.version();
        ASSERT_TRUE(cat.update());
        EXPECT_EQ(read(), want);
        const auto changed = cat.changes_json(v);
        ASSERT_TRUE(changed);
        EXPECT_EQ(names(*changed).size(), 1u);
    }
    EXPECT_EQ(cat.pending(), 0u);
    EXPECT_FALSE(cat.update());
    const auto last = nlohmann::json::parse(cat.listing_json()).at("recordings")[2];
    EXPECT_EQ(last.at("losses"), 5);
    EXPECT_EQ(last.at("lost"), 15);
}

TEST_F(WaveviewCatalog, FolderNameThatIsNotTextIsShownReplaced)
{
    wv::Catalog cat(dirfd, "/tmp/rec\xff\xfe");
    cat.scan();
    const auto listing = nlohmann::json::parse(cat.listing_json());
    EXPECT_EQ(listing.at("dir"), "/tmp/rec\xef\xbf\xbd\xef\xbf\xbd");
}

class WaveviewFollow : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/waveview-follow-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dirfd = ::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override
    {
        ::close(dirfd);
        std::filesystem::remove_all(dir);
    }

    // Writes bytes [from, to) of `data` at their place in `name`, creating it,
    // and gives it one fixed time of last writing (2020-01-01), whatever the
    // time between two writes: the follower does not believe a min/max file
    // written well before its recording was.
    void put(const std::string& name, const std::vector<uint8_t>& data, size_t from, size_t to)
    {
        {
            std::fstream f(dir + "/" + name, std::ios::binary | std::ios::in | std::ios::out);
            if (!f.is_open())
                f.open(dir + "/" + name, std::ios::binary | std::ios::out);
            f.seekp(std::streamoff(from));
            f.write(reinterpret_cast<const char*>(data.data() + from), std::streamsize(to - from));
            ASSERT_TRUE(f.good()) << name;
        }
        const timespec t[2] = {{fixed_time, 0}, {fixed_time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0), 0) << name;
    }
    static constexpr time_t fixed_time = 1577836800;

    // The min/max file the receiver writes for these samples, as its format
    // describes it, reduced plainly here.
    static std::vector<uint8_t> minmax_file(const samples& s)
    {
        std::vector<uint8_t> out = {'W', 'P', 'M', 'I', 'N', 'M', 'A', 'X', 1, 0, 0, 0, 64, 0, 0, 0};
        for (uint64_t k = 0; (k + 1) * 64 <= s.bytes.size() / 4; ++k) {
            const recording::MinMax m = brute(s, 64 * k, 64 * k + 64);
            for (int16_t v : {m.amin, m.amax, m.bmin, m.bmax}) {
                out.push_back(uint8_t(uint16_t(v)));
                out.push_back(uint8_t(uint16_t(v) >> 8));
            }
        }
        return out;
    }

    static samples wave(uint64_t n, unsigned seed)
    {
        samples s;
        s.bytes.resize(n * 4);
        std::mt19937_64 rng(seed);
        for (uint64_t i = 0; i < n; ++i) {
            int16_t a = int16_t((i / 577) % 3000 - 1500), b = int16_t(-int((i / 97) % 2000));
            if (rng() % 3000 == 0)
                a = int16_t(rng() % 16384 - 8192);
            if (rng() % 4000 == 0)
                b = int16_t(rng() % 16384 - 8192);
            std::memcpy(&s.bytes[4 * i], &a, 2);
            std::memcpy(&s.bytes[4 * i + 2], &b, 2);
        }
        return s;
    }

    // Every point of envelopes over a table of windows against the samples
    // [0, n) of `s`, as the follower shows them.
    static void expect_envelopes(wv::Follower& f, const samples& s, uint64_t n, const std::string& what)
    {
        ASSERT_EQ(f.samples(), n) << what;
        const struct {
            uint64_t from_end, to_end, points; // window [n - from_end, n - to_end)
        } windows[] = {
            {n, 0, 1000},        // the whole recording
            {n, 0, 3},           //   in a few points
            {100000, 0, 1000},   // the last part, as a live view asks
            {1000, 0, 1000},     // the newest samples one by one, tail included
            {70, 0, 70},         //   the tail alone
            {n, n - 5000, 5000}, // the first samples one by one, read from the file
            {n - 777, 999, 333}, // an odd window
        };
        for (const auto& w : windows) {
            const uint64_t a = n - std::min(n, w.from_end), b = n - std::min(n, w.to_end);
            if (a >= b)
                continue;
            wv::Envelope e;
            ASSERT_TRUE(f.reduce(a, b, w.points, e)) << what << ": " << f.error();
            ASSERT_EQ(e.end, b) << what;
            ASSERT_LE(e.points.size(), w.points) << what;
            ASSERT_LE(e.start, a) << what;
            for (size_t i = 0; i < e.points.size(); ++i) {
                const uint64_t p0 = e.start + i * e.step, p1 = std::min(p0 + e.step, e.end);
                ASSERT_EQ(text(e.points[i]), text(brute(s, p0, p1)))
                    << what << ": window " << a << ".." << b << ", point " << i << " of step " << e.step;
            }
        }
    }

    // Advances until the follower shows `n` samples (a bounded number of looks).
    static void catch_up(wv::Follower& f, uint64_t n)
    {
        for (int i = 0; i < 1000 && f.samples() < n; ++i)
            ASSERT_TRUE(f.advance(1.0)) << f.error();
        ASSERT_EQ(f.samples(), n);
    }

    std::string dir;
    int dirfd = -1;
};

TEST_F(WaveviewFollow, MinmaxFileIsFollowedInsteadOfTheSamples)
{
    // Not a whole number of buckets, and more than the finest ring holds.
    const uint64_t n = 1'500'037;
    const samples s = wave(n, 5);
    const std::vector<uint8_t> mm = minmax_file(s);
    put("2030-01-01_000000.bin", s.bytes, 0, s.bytes.size());
    put("2030-01-01_000000.minmax", mm, 0, mm.size());
    put("2030-01-01_000001.bin", s.bytes, 0, s.bytes.size()); // the same without one

    wv::Follower with(dirfd, "2030-01-01_000000.bin"), without(dirfd, "2030-01-01_000001.bin");
    catch_up(with, n);
    catch_up(without, n);
    EXPECT_EQ(with.buckets_from_minmax(), n / 64);
    EXPECT_EQ(with.words_from_file(), 0u);
    EXPECT_EQ(without.buckets_from_minmax(), 0u);
    EXPECT_EQ(without.words_from_file(), n / 64 * 64);
    EXPECT_EQ(with.notice(), "");
    expect_envelopes(with, s, n, "with a min/max file");
    expect_envelopes(without, s, n, "without one");
}

TEST_F(WaveviewFollow, ReceiversMinmaxFileIsUnderstood)
{
    // The min/max file as the receiver's own writer makes it, fed the
    // recording in uneven pieces while both grow: followed, not the samples.
    const uint64_t n = 700'001;
    const samples s = wave(n, 8);
    const std::string bin = dir + "/2030-01-01_000000.bin";
    recording::MinMaxWriter w(bin);
    ASSERT_TRUE(w.open());
    wv::Follower f(dirfd, "2030-01-01_000000.bin");
    std::mt19937_64 rng(9);
    for (size_t at = 0; at < s.bytes.size();) {
        const size_t len = std::min<size_t>(s.bytes.size() - at, 1 + rng() % 300'000);
        put("2030-01-01_000000.bin", s.bytes, at, at + len);
        ASSERT_TRUE(w.append(&s.bytes[at], len));
        at += len;
        ASSERT_TRUE(f.advance(10.0));
    }
    catch_up(f, n);
    EXPECT_EQ(f.buckets_from_minmax(), n / 64);
    EXPECT_EQ(f.words_from_file(), 0u);
    expect_envelopes(f, s, n, "the receiver's min/max file");
}

TEST_F(WaveviewFollow, GrowingRecordingWithItsMinmaxFileBehind)
{
    // The recording and its min/max file grow in steps, the min/max file as a
    // receiver leaves it: written after the samples, a record at a time or
    // half of one, and not at all for a while.
    const uint64_t n = 2'000'000;
    const samples s = wave(n, 6);
    const std::vector<uint8_t> mm = minmax_file(s);
    const std::string bin = "2030-01-01_000000.bin", mmname = "2030-01-01_000000.minmax";
    const struct {
        uint64_t words;     // the recording so far
        uint64_t mm_bytes;  // the min/max file so far
        uint64_t from_file; // words the follower has read into its summary by this look
        const char* what;
    } looks[] = {
        {1000, 0, 960, "no min/max file yet: the recording is read but its last partial bucket"},
        {1000, 16, 960, "its header alone"},
        {50'000, 16 + 8 * 700 + 3, 960, "a record half written, the recording a tail ahead"},
        {50'000, 16 + 8 * 781, 960, "caught up but the last partial bucket"},
        {50'000, 16 + 8 * 781, 960, "nothing moved, nothing left to read"},
        {400'000, 16 + 8 * 781, 960, "behind: the tail is read for each reply"},
        {400'000, 16 + 8 * 781, 350'976, "behind and nothing moved: the rest is read"},
        {1'000'000, 16 + 8 * 6250, 950'976, "further behind than a receiver leaves it: the rest is read"},
        {n, mm.size(), 950'976, "whole: the rest from the min/max file"},
    };
    wv::Follower f(dirfd, bin);
    uint64_t words = 0, mm_bytes = 0;
    for (const auto& l : looks) {
        put(bin, s.bytes, size_t(4 * words), size_t(4 * l.words));
        if (l.mm_bytes > mm_bytes)
            put(mmname, mm, size_t(mm_bytes), size_t(l.mm_bytes));
        words = l.words;
        mm_bytes = l.mm_bytes;
        ASSERT_TRUE(f.advance(10.0));
        expect_envelopes(f, s, words, l.what);
        EXPECT_EQ(f.words_from_file(), l.from_file) << l.what;
        EXPECT_EQ(f.notice(), "") << l.what;
    }
    EXPECT_EQ(f.buckets_from_minmax(), (700u - 15) + (781 - 700) + (n / 64 - 1'000'000 / 64));
}

TEST_F(WaveviewFollow, MinmaxFileThatDoesNotMatchIsNotUsed)
{
    // Each damage is noticed (a record that cannot be, or a newest record
    // that disagrees with its samples) or ignored (not this format, or last
    // written well before the recording was), and the envelopes come from
    // the samples.
    const uint64_t n = 300'000;
    const samples s = wave(n, 7);
    const std::vector<uint8_t> good = minmax_file(s);
    const struct {
        const char* what;
        size_t at; // byte of the min/max file changed
        uint8_t value;
        bool noticed;
        int older_s = 0; // its time of last writing before the recording's
    } cases[] = {
        {"another magic", 0, 'X', false},
        {"a later version", 8, 2, false},
        {"another bucket size", 12, 128, false},
        {"a minimum above its maximum", 16 + 8 * 100 + 1, 0x7f, true},
        {"a newest record off by one", good.size() - 8, uint8_t(good[good.size() - 8] + 1), true},
        {"right, but last written 6 s before the recording", 0, 'W', false, 6},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string stem = "2030-01-01_0000" + std::to_string(10 + i++);
        std::vector<uint8_t> mm = good;
        mm[c.at] = c.value;
        put(stem + ".bin", s.bytes, 0, s.bytes.size());
        put(stem + ".minmax", mm, 0, mm.size());
        if (c.older_s) {
            const timespec t[2] = {{fixed_time - c.older_s, 0}, {fixed_time - c.older_s, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + stem + ".minmax").c_str(), t, 0), 0);
        }
        wv::Follower f(dirfd, stem + ".bin");
        catch_up(f, n);
        expect_envelopes(f, s, n, c.what);
        EXPECT_EQ(f.words_from_file(), n / 64 * 64) << c.what;
        EXPECT_EQ(f.notice().empty(), !c.noticed) << c.what << ": " << f.notice();
        if (c.noticed) {
            EXPECT_EQ(f.notice(),
                      stem + ".minmax does not match the samples of " + stem + ".bin; shown from the samples instead");
        }
    }
}

TEST_F(WaveviewFollow, FifoSwappedInNeverHoldsTheFollower)
{
    // A FIFO and the file trade places at a name, atomically, again and again
    // while the follower looks: whenever the name is looked up as the file
    // and opened as the FIFO, an open that waits for a FIFO's writer would
    // hold the follower (and its lock, and every request for the recording)
    // for good. The look goes on whatever it finds, and the recording is
    // shown again once the file is back.
    const uint64_t n = 64 * 1000;
    const samples s = wave(n, 11);
    const std::vector<uint8_t> mm = minmax_file(s);
    const std::string stem = "2030-01-01_000000";
    for (const std::string& raced : {stem + ".bin", stem + ".minmax"}) {
        SCOPED_TRACE(raced);
        put(stem + ".bin", s.bytes, 0, s.bytes.size());
        put(stem + ".minmax", mm, 0, mm.size());
        const std::string at = dir + "/" + raced, fifo = dir + "/fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        wv::Follower f(dirfd, stem + ".bin");
        std::atomic<bool> stop{false}, done{false};
        std::atomic<uint64_t> looks{0};
        std::thread looker([&] {
            while (!stop) {
                f.advance(1.0);
                ++looks;
            }
            done = true;
        });
        // Until the follower has looked often enough while they trade
        // places; one held in an open looks no more, and the trading ends
        // when it has not looked for a long while.
        uint64_t swaps = 0, since = 0, last = 0;
        while (looks < 50000 && since < 100000) {
            ASSERT_EQ(::renameat2(AT_FDCWD, fifo.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
            ++swaps;
            const uint64_t now = looks;
            since = now == last ? since + 1 : 0;
            last = now;
        }
        stop = true;
        // a generous bound on a hang, then the held open is let go (a writer
        // opens the FIFO, wherever it is now) so that the test can end
        bool held = false;
        for (int i = 0; i < 3000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            held = true;
            for (const std::string& p : {at, fifo})
                if (const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); w >= 0)
                    ::close(w);
        }
        looker.join();
        EXPECT_FALSE(held) << "an open waited for the FIFO's writer after " << looks << " looks";
        EXPECT_GE(looks.load(), 50000u) << "in " << swaps << " exchanges";
        // the file at its name again: shown again, whole
        struct stat sb{};
        ASSERT_EQ(::lstat(at.c_str(), &sb), 0);
        if (!S_ISREG(sb.st_mode)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, fifo.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
        }
        ASSERT_EQ(::unlink(fifo.c_str()), 0);
        ASSERT_TRUE(f.advance(1.0)) << f.error();
        catch_up(f, n);
        expect_envelopes(f, s, n, raced);
    }
}

} // namespace

namespace {

// Waits (bounded only against a hang) until `pool` has `n` jobs waiting.
void until_waiting(wv::WorkPool& pool, size_t n)
{
    for (int i = 0; i < 60000 && pool.waiting() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pool.waiting(), n);
}

} // namespace

TEST(WaveviewWork, ClientsTakeTurnsAndNoneHasMoreThanItsShare)
{
    wv::WorkPool pool(1, 3, 64);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::mutex m;
    std::vector<std::string> order;
    auto job = [&](std::string what, bool hold) {
        return [&, what, hold] {
            if (hold) {
                started.set_value();
                released.wait();
            }
            std::lock_guard<std::mutex> lk(m);
            order.push_back(what);
        };
    };
    std::vector<std::thread> callers;
    auto submit = [&](std::string client, std::string what, bool hold) {
        callers.emplace_back([&, client, what, hold] {
            EXPECT_TRUE(pool.run(client, job(what, hold), std::chrono::seconds(600))) << what;
        });
    };
    // a1 holds the one thread; a2, a3 and b1 wait, in that order
    submit("a", "a1", true);
    started.get_future().wait();
    submit("a", "a2", false);
    until_waiting(pool, 1);
    submit("a", "a3", false);
    until_waiting(pool, 2);
    submit("b", "b1", false);
    until_waiting(pool, 3);
    // a has its share (three) under way: a fourth is refused once the wait
    // is over, and not run
    bool ran = false;
    EXPECT_FALSE(pool.run("a", [&] { ran = true; }, std::chrono::milliseconds(100)));
    EXPECT_FALSE(ran);
    release.set_value();
    for (std::thread& t : callers)
        t.join();
    // b's turn comes before a's second waiting job, not after all of a's
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
    // the shares are free again
    EXPECT_TRUE(pool.run("a", [&] { ran = true; }, std::chrono::milliseconds(0)));
    EXPECT_TRUE(ran);
}

TEST(WaveviewWork, AnExceptionReachesTheCaller)
{
    wv::WorkPool pool(2, 1, 4);
    EXPECT_THROW(pool.run("a", [] { throw std::runtime_error("x"); }, std::chrono::seconds(1)), std::runtime_error);
    // and takes nothing of the client's share with it
    bool ran = false;
    EXPECT_TRUE(pool.run("a", [&] { ran = true; }, std::chrono::milliseconds(0)));
    EXPECT_TRUE(ran);
}

TEST(WaveviewWork, JobsRunBelowEveryOtherThread)
{
    // what the process may do: a thread of its own asks the same first
    const bool idle_allowed = std::async(std::launch::async, [] {
                                  sched_param p{};
                                  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &p) == 0;
                              }).get();
    wv::WorkPool pool(1, 1, 4);
    int policy = -1, nice = 0;
    ASSERT_TRUE(pool.run(
        "a",
        [&] {
            sched_param p{};
            pthread_getschedparam(pthread_self(), &policy, &p);
            errno = 0;
            nice = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
        },
        std::chrono::seconds(10)));
    if (idle_allowed)
        EXPECT_EQ(policy, SCHED_IDLE);
    else
        EXPECT_EQ(nice, std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10));
}

TEST_F(WaveviewFollow, ReadingThroughTheFollowerUnlockedLeavesItsLockBetweenPieces)
{
    const uint64_t n = 300'000;
    const samples s = wave(n, 9);
    put("2030-01-01_000000.bin", s.bytes, 0, s.bytes.size());
    auto f = std::make_shared<wv::Follower>(dirfd, "2030-01-01_000000.bin");
    {
        std::lock_guard<std::mutex> lk(f->m);
        catch_up(*f, n);
    }
    const wv::SampleReader inner = wv::through_unlocked(f, f->epoch());
    size_t reads = 0, free_after = 0;
    // the transform runs between the reads: each time, another thread (an
    // envelope's request) takes the follower's lock at once
    const wv::SampleReader read = [&](uint64_t a, uint64_t b, std::vector<int16_t>& x, std::vector<int16_t>& y) {
        const bool ok = inner(a, b, x, y);
        ++reads;
        free_after += std::async(std::launch::async, [&] {
                          std::unique_lock<std::mutex> lk(f->m, std::try_to_lock);
                          return lk.owns_lock();
                      }).get();
        return ok;
    };
    wv::SpectrumResult sp;
    ASSERT_TRUE(wv::spectrum(read, {{0, n}}, 1024, 1.0, wv::spectrum_budget, sp));
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(free_after, reads);
    std::vector<int16_t> a, b;
    ASSERT_TRUE(inner(1000, 2000, a, b));
    for (size_t i = 0; i < a.size(); ++i) {
        int16_t want;
        std::memcpy(&want, &s.bytes[4 * (1000 + i)], 2);
        ASSERT_EQ(a[i], want) << i;
    }
    // the file replaced since: what the follower holds is not of the same file
    const samples other = wave(n, 10);
    put("2030-01-01_000000.bin.new", other.bytes, 0, other.bytes.size());
    ASSERT_EQ(::renameat(dirfd, "2030-01-01_000000.bin.new", dirfd, "2030-01-01_000000.bin"), 0);
    {
        std::lock_guard<std::mutex> lk(f->m);
        ASSERT_TRUE(f->advance(1.0)) << f->error();
        catch_up(*f, n);
    }
    EXPECT_FALSE(inner(1000, 2000, a, b));
}
