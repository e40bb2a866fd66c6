#include "board/sample.hpp"
#include "recording/loss_file.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "recording/timeline.hpp"
#include "server/frame_decoder.hpp"
#include "server/limits.hpp"
#include "server/receiver.hpp"
#include "server/stream_format.hpp"
#include "tests/frame_pieces.hpp"
#include "tests/recording_files.hpp"
#include "tests/util.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

namespace {

// Byte by byte, straight from the rule: odd stream offsets are high bytes.
void reference(std::vector<uint8_t>& v, uint64_t offset)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (((offset + i) % 2 == 1) && (v[i] & 0x20))
            v[i] = uint8_t(v[i] | 0xC0);
}

} // namespace

TEST(SignExtension, WorkedExamples)
{
    struct Case {
        std::vector<uint8_t> sent, stored;
    } cases[] = {
        {{0xFF, 0x3F, 0x64, 0x00}, {0xFF, 0xFF, 0x64, 0x00}},
        {{0x00, 0x20, 0xFF, 0x1F}, {0x00, 0xE0, 0xFF, 0x1F}},
        {{0x34, 0x12, 0xBC, 0x2A}, {0x34, 0x12, 0xBC, 0xEA}},
        // even offsets keep bit 5 as it is; a clear bit 5 changes nothing
        {{0x20, 0x1F, 0x3F, 0x00}, {0x20, 0x1F, 0x3F, 0x00}},
    };
    for (auto& c : cases) {
        auto v = c.sent;
        server::sign_extend(v.data(), v.size(), 0);
        EXPECT_EQ(v, c.stored);
    }
}

TEST(SignExtension, AnyPieceBoundaryMatchesByteRule)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // A version for AVX2 and one for any x86-64, chosen by the processor: the
    // second is proven by this test run again under an emulated processor
    // without AVX2, which must really be one.
    if (std::getenv("SERVER_TEST_NO_AVX2")) {
        ASSERT_FALSE(__builtin_cpu_supports("avx2"));
    }
#endif
    std::mt19937 rng(7);
    std::vector<uint8_t> data(4099);
    for (auto& b : data)
        b = uint8_t(rng());
    auto want = data;
    reference(want, 0);
    // The same stream cut into pieces of every small length and at odd starts.
    std::vector<size_t> pieces;
    for (size_t piece = 1; piece <= 70; ++piece)
        pieces.push_back(piece);
    pieces.insert(pieces.end(), {255, 1000, 4097, 4099});
    for (size_t piece : pieces) {
        auto got = data;
        for (size_t off = 0; off < got.size(); off += piece)
            server::sign_extend(got.data() + off, std::min(piece, got.size() - off), off);
        ASSERT_EQ(got, want) << "piece " << piece;
    }
}

TEST(FileName, Formation)
{
    struct Case {
        int y, mon, d, h, min, s;
        unsigned n;
        const char* name;
        const char* tod;
    } cases[] = {
        {2024, 3, 5, 7, 8, 9, 1, "2024-03-05_070809.bin", "07:08:09"},
        {1999, 12, 31, 23, 59, 59, 1, "1999-12-31_235959.bin", "23:59:59"},
        {2000, 1, 1, 0, 0, 0, 1, "2000-01-01_000000.bin", "00:00:00"},
        {2024, 3, 5, 7, 8, 9, 2, "2024-03-05_070809-2.bin", "07:08:09"},
        {2024, 3, 5, 7, 8, 9, 13, "2024-03-05_070809-13.bin", "07:08:09"},
    };
    for (auto c : cases) {
        std::tm t{};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.d;
        t.tm_hour = c.h;
        t.tm_min = c.min;
        t.tm_sec = c.s;
        EXPECT_EQ(recording::file_name(t, c.n), c.name);
        EXPECT_EQ(server::time_of_day(t), c.tod);
    }
}

// The framed stream's decoder gives the same samples and the same events at
// the same file positions however the stream is cut into pieces.
namespace {

using testframes::decode_in_pieces;
using testframes::Decoded;

void put(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(w >> (8 * i)));
}

} // namespace

TEST(FrameDecoder, PiecesDoNotMatter)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> s;
    put(s, wire::header(wire::start, wire::start_words + 1));
    const double rate = 125e6 / 64;
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    for (uint32_t w :
         {wire::magic, 1u, 64u, uint32_t(bits), uint32_t(bits >> 32), 0u, 0u, 0u, 16384u, 4096u, 3u, 0x00636261u})
        put(s, w);
    uint64_t pos = 0, lost = 0;
    uint32_t n = 0;
    for (int f = 0; f < 20; ++f) {
        n = 2 + rng() % 3000;
        put(s, wire::header(wire::samples, n));
        for (uint32_t i = 0; i < n; ++i)
            put(s, rng() & 0x3FFF3FFFu);
        pos += n;
        const uint64_t l = rng() % 500;
        lost += l;
        put(s, wire::header(wire::loss, wire::loss_words));
        for (uint32_t w : {uint32_t(pos + lost), uint32_t((pos + lost) >> 32), uint32_t(l), 0u, 1u | 1u << 8})
            put(s, w);
    }
    put(s, wire::header(wire::end, wire::end_words));
    for (int i = 0; i < 12; ++i)
        put(s, 0);

    const Decoded whole = decode_in_pieces(s, {});
    ASSERT_EQ(whole.error, "");
    ASSERT_TRUE(whole.contract_kept);
    EXPECT_EQ(whole.samples.size(), pos * 4);
    EXPECT_EQ(whole.events.size(), 22u);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i)
            cuts.push_back(1 + rng() % (s.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        EXPECT_EQ(decode_in_pieces(s, cuts), whole) << "round " << round;
    }
    // cut short anywhere inside the last sample frame: the samples before the cut are kept
    std::vector<uint8_t> cut(s.begin(), s.end() - 4 * (13 + 6 + n / 2) - 1);
    const Decoded part = decode_in_pieces(cut, {cut.size() / 2});
    EXPECT_EQ(part.error, "the stream ended inside a sample frame");
    EXPECT_EQ(part.samples,
              std::vector<uint8_t>(whole.samples.begin(), whole.samples.begin() + long(part.samples.size())));
}

// The min/max summary beside a stream file.
namespace {

using nlohmann::json;
using testutil::reference_summary;
using testutil::slurp;
using testutil::TempDir;

} // namespace

// Events at the wrong stream index are refused, at the event's last word,
// with everything before it kept; none of the checks may wrap at 2^64, and
// none lets the stream index pass wire::max_stream_index.
namespace {

constexpr uint64_t u64max = UINT64_MAX;
constexpr uint64_t furthest = wire::max_stream_index;

struct Built {
    std::vector<uint8_t> bytes;
    uint64_t samples = 0; // sample words so far
};

void start_frame(Built& b, uint32_t version = 1)
{
    put(b.bytes, wire::header(wire::start, wire::start_words + 1));
    const double rate = 125e6 / 64;
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    for (uint32_t w :
         {wire::magic, version, 64u, uint32_t(bits), uint32_t(bits >> 32), 0u, 0u, 0u, 16384u, 4096u, 3u, 0x00636261u})
        put(b.bytes, w);
}

void clock(Built& b, uint64_t index, uint64_t ns, uint32_t len = wire::clock_words)
{
    put(b.bytes, wire::header(wire::clock, len));
    const uint32_t w[] = {uint32_t(index), uint32_t(index >> 32), uint32_t(ns), uint32_t(ns >> 32)};
    for (uint32_t i = 0; i < len && i < 4; ++i)
        put(b.bytes, w[i]);
}

void samples(Built& b, uint32_t n)
{
    put(b.bytes, wire::header(wire::samples, n));
    for (uint32_t i = 0; i < n; ++i)
        put(b.bytes, uint32_t(b.samples + i) & 0x3FFF3FFFu);
    b.samples += n;
}

void loss(Built& b, uint64_t index, uint64_t lost, uint32_t flags = 1u | 1u << 8)
{
    put(b.bytes, wire::header(wire::loss, wire::loss_words));
    for (uint32_t w : {uint32_t(index), uint32_t(index >> 32), uint32_t(lost), uint32_t(lost >> 32), flags})
        put(b.bytes, w);
}

void dec(Built& b, uint64_t index, uint32_t d)
{
    put(b.bytes, wire::header(wire::dec_change, wire::dec_change_words));
    for (uint32_t w : {uint32_t(index), uint32_t(index >> 32), d})
        put(b.bytes, w);
}

} // namespace

TEST(FrameDecoder, EventsAtTheWrongIndex)
{
    const uint64_t ahead_max = wire::max_dec_ahead;
    struct Case {
        const char* what;
        // the stream up to the event under test (10 samples after the start frame), then the event
        std::function<void(Built&)> before, event;
        const char* error; // empty: accepted
    } cases[] = {
        {"a loss where the stream is", [](Built&) {}, [](Built& b) { loss(b, 15, 5); }, ""},
        {"a loss whose index plus count wraps past 2^64", [](Built&) {}, [](Built& b) { loss(b, 4, u64max - 5); },
         "loss event at stream index 4, not where the stream is"},
        {"a loss that reaches the furthest stream index", [](Built&) {},
         [](Built& b) { loss(b, furthest, furthest - 10); }, ""},
        {"a loss one past it, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, furthest + 1, furthest - 9); },
         "loss event of 9007199254740983 samples, taking the stream index to 9007199254740993, past the "
         "9007199254740992 samples no stream reaches"},
        // 1.8e19 samples at decimation 131071 would be 1.9e16 s
        {"a loss of 1.8e19 samples, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, 10 + 18000000000000000000ull, 18000000000000000000ull); },
         "loss event of 18000000000000000000 samples"},
        {"a loss that reaches the last 64-bit index, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, u64max, u64max - 10); }, "past the 9007199254740992 samples no stream reaches"},
        {"a loss one past the last 64-bit index", [](Built&) {}, [](Built& b) { loss(b, 0, u64max - 9); },
         "loss event at stream index 0, not where the stream is"},
        {"losses whose sum passes the furthest index", [](Built& b) { loss(b, 10 + (1ull << 52), 1ull << 52); },
         [](Built& b) { loss(b, 10 + (1ull << 53) + 1, (1ull << 52) + 1); }, "samples no stream reaches"},
        {"losses whose sum wraps", [](Built& b) { loss(b, 10 + (1ull << 52), 1ull << 52); },
         [](Built& b) { loss(b, 10 + (1ull << 52) - 1, u64max); }, "not where the stream is"},
        {"a loss of nothing after the stream index reached its end",
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
         },
         [](Built& b) { loss(b, furthest + 1, 0); }, "not where the stream is"},
        {"a decimation change where the stream is", [](Built&) {}, [](Built& b) { dec(b, 10, 128); }, ""},
        {"a decimation change as far ahead as a streamer places one", [](Built&) {},
         [&](Built& b) { dec(b, 10 + ahead_max, 128); }, ""},
        {"a decimation change one further", [](Built&) {}, [&](Built& b) { dec(b, 10 + ahead_max + 1, 128); },
         "decimation event at stream index 4294967306"},
        {"a decimation change at the last stream index", [](Built&) {}, [](Built& b) { dec(b, u64max, 128); },
         "decimation event at stream index 18446744073709551615"},
        {"a decimation change behind the stream", [](Built& b) { loss(b, 15, 5); }, [](Built& b) { dec(b, 14, 128); },
         "behind the stream"},
        {"a decimation change after the stream index reached its end",
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
         },
         [](Built& b) { dec(b, furthest + 1, 128); }, "decimation event at stream index"},
        {"a decimation change ahead, at the furthest stream index",
         [](Built& b) { loss(b, furthest - 5, furthest - 15); }, [](Built& b) { dec(b, furthest, 128); }, ""},
        {"a decimation change ahead, past the furthest stream index",
         [](Built& b) { loss(b, furthest - 5, furthest - 15); }, [](Built& b) { dec(b, furthest + 1, 128); },
         "decimation event at stream index 9007199254740993"},
        {"a decimation of 0", [](Built&) {}, [](Built& b) { dec(b, 10, 0); }, "out of range"},
    };
    for (const auto& c : cases) {
        Built b;
        start_frame(b);
        samples(b, 10);
        c.before(b);
        const std::vector<uint8_t> kept = b.bytes;
        const uint64_t kept_samples = b.samples;
        c.event(b);
        const uint64_t last_word = b.bytes.size() - 4;
        samples(b, 3); // after it: never stored when it is refused
        const Decoded whole = decode_in_pieces(b.bytes, {});
        ASSERT_TRUE(whole.contract_kept) << c.what;
        const Decoded cut = decode_in_pieces(b.bytes, {kept.size() - 1, kept.size() + 5});
        EXPECT_EQ(cut, whole) << c.what;
        if (!*c.error) {
            EXPECT_EQ(whole.error, "") << c.what;
            EXPECT_EQ(whole.samples.size(), 4 * b.samples) << c.what;
            continue;
        }
        EXPECT_NE(whole.error.find(c.error), std::string::npos) << c.what << ": " << whole.error;
        EXPECT_EQ(whole.error_at, last_word) << c.what;
        EXPECT_EQ(whole.samples.size(), 4 * kept_samples) << c.what;
    }
}

// The sidecar: what today's streams got stays byte for byte; losses at one
// position fold into one annotation; its size is bounded whatever comes.
// The receiver's way from received bytes to its files, without a socket: the
// same stream fed whole and in pieces of every size gives the same stream
// file, description and summary, and the same messages.
namespace {

constexpr const char* rec_bin = "2024-03-05_070809.bin";
constexpr const char* rec_meta = "2024-03-05_070809.sigmf-meta";
constexpr const char* rec_minmax = "2024-03-05_070809.minmax";
const timespec rec_t0{1709618889, 250000000};

struct Stored {
    std::string bin, meta, minmax, out;
    std::optional<int> status;
    bool operator==(const Stored&) const = default;
};

// Feeds s in pieces of `piece` bytes (0: all at once) to a receiver in a
// folder of its own, as the server does after creating the stream file.
Stored receive(const std::vector<uint8_t>& s, size_t piece, bool stopped = false)
{
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    Stored r;
    const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    testing::internal::CaptureStdout();
    {
        server::Receiver rx(fd, rec_bin, rec_t0, {});
        const size_t step = piece ? piece : s.size();
        for (size_t at = 0; at < s.size() && !rx.refused() && !r.status; at += step)
            r.status = rx.feed(s.data() + at, std::min(step, s.size() - at));
        if (!r.status)
            r.status = rx.finish(stopped);
    }
    r.out = testing::internal::GetCapturedStdout();
    r.bin = slurp(rec_bin);
    r.meta = slurp(rec_meta);
    r.minmax = slurp(rec_minmax);
    std::filesystem::current_path(cwd);
    return r;
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

template <size_t N> void put_words(std::vector<uint8_t>& v, const uint32_t (&w)[N])
{
    for (uint32_t x : w)
        put(v, x);
}

// Format version 2's clock events: taken only in a version-2 stream, only
// where the stream is (after the samples and losses before them), and
// reported in stream order at their file positions like every other event.
// A reader of version 1 alone refuses a version-2 stream at its start frame,
// keeping nothing.
TEST(FrameDecoder, ClockEvents)
{
    struct Case {
        const char* what;
        uint32_t version;
        // after the start frame and 10 samples
        std::function<void(Built&)> event;
        const char* error;    // empty: accepted
        uint64_t header_back; // the refused word's bytes before the event's last word
    } cases[] = {
        {"a clock where the stream is", 2, [](Built& b) { clock(b, 10, 123456789); }, "", 0},
        {"a clock after an inexact loss", 2,
         [](Built& b) {
             loss(b, 15, 5, 0u | uint32_t(wire::stall_rearm) << 8);
             clock(b, 15, 1);
         },
         "", 0},
        {"a clock before the loss it follows", 2,
         [](Built& b) {
             loss(b, 15, 5);
             clock(b, 14, 1);
         },
         "clock event at stream index 14, not where the stream is", 0},
        {"a clock ahead of the stream", 2, [](Built& b) { clock(b, 11, 1); },
         "clock event at stream index 11, not where the stream is", 0},
        {"a clock after the stream index reached its end", 2,
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
             clock(b, furthest + 1, 1);
         },
         "clock event at stream index 9007199254740993, not where the stream is", 0},
        {"a clock frame of the wrong length", 2, [](Built& b) { clock(b, 10, 1, 3); },
         "event frame (type 6) of 3 words, not its length", 12},
        {"a clock in a version-1 stream", 1, [](Built& b) { clock(b, 10, 1); }, "unknown frame type 6 (0x86000004)",
         16},
    };
    for (const auto& c : cases) {
        Built b;
        start_frame(b, c.version);
        samples(b, 10);
        c.event(b);
        const uint64_t kept_samples = b.samples;
        const uint64_t last_word = b.bytes.size() - 4;
        samples(b, 3);
        const Decoded whole = decode_in_pieces(b.bytes, {});
        ASSERT_TRUE(whole.contract_kept) << c.what;
        EXPECT_EQ(decode_in_pieces(b.bytes, {7, 51, b.bytes.size() - 13}), whole) << c.what;
        if (!*c.error) {
            EXPECT_EQ(whole.error, "") << c.what;
            EXPECT_EQ(whole.samples.size(), 4 * b.samples) << c.what;
            ASSERT_FALSE(whole.events.empty());
            EXPECT_EQ(whole.events.back(), (std::pair<int, uint64_t>{server::Event::clock, 10})) << c.what;
            continue;
        }
        EXPECT_EQ(whole.error, c.error) << c.what;
        EXPECT_EQ(whole.error_at, last_word - c.header_back) << c.what;
        EXPECT_EQ(whole.samples.size(), 4 * kept_samples) << c.what;
    }

    // what the events say, in stream order: the first acquisition's clock
    // right after the start, a re-arm's after its loss
    Built b;
    start_frame(b, 2);
    clock(b, 0, 1000);
    samples(b, 10);
    loss(b, 15, 5, 0u | uint32_t(wire::foreign_arm) << 8);
    clock(b, 15, 0x1234567890ull);
    samples(b, 4);
    server::FrameDecoder d;
    std::vector<uint8_t> bytes = b.bytes;
    EXPECT_EQ(d.decode(bytes.data(), bytes.size()), 4 * 14u);
    ASSERT_EQ(d.events().size(), 4u);
    EXPECT_EQ(d.events()[0].kind, server::Event::start);
    EXPECT_EQ(d.events()[0].start_ev.format, 2u);
    EXPECT_EQ(d.events()[1].kind, server::Event::clock);
    EXPECT_EQ(d.events()[1].out_at, 0u);
    EXPECT_EQ(d.events()[1].clock_ev.index, 0u);
    EXPECT_EQ(d.events()[1].clock_ev.ns, 1000u);
    EXPECT_EQ(d.events()[2].kind, server::Event::loss);
    EXPECT_EQ(d.events()[3].kind, server::Event::clock);
    EXPECT_EQ(d.events()[3].out_at, 4 * 10u);
    EXPECT_EQ(d.events()[3].clock_ev.index, 15u);
    EXPECT_EQ(d.events()[3].clock_ev.ns, 0x1234567890ull);

    // a reader of version 1 only: refused at the start frame, with the
    // message it always gave, nothing stored
    const Decoded old = decode_in_pieces(b.bytes, {}, wire::format_version);
    EXPECT_EQ(old.error, "start frame without the stream's magic and version 1");
    EXPECT_EQ(old.error_at, 4u * (wire::start_words + 1));
    EXPECT_TRUE(old.samples.empty());
    EXPECT_TRUE(old.events.empty());
    // and a version this reader does not know either
    Built v3;
    start_frame(v3, 3);
    samples(v3, 2);
    EXPECT_EQ(decode_in_pieces(v3.bytes, {}).error, "start frame without the stream's magic and version 1");
}

// Sample words whose codes have bit 13 set now and then, so that sign
// extension shows; their stored form is appended to `stored`.
void sample_frame(std::vector<uint8_t>& s, std::vector<uint8_t>& stored, std::mt19937& rng, uint32_t n)
{
    put(s, wire::samples_header(n));
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> w;
        put(w, rng() & 0x3FFF3FFFu);
        s.insert(s.end(), w.begin(), w.end());
        stored.insert(stored.end(), w.begin(), w.end());
    }
}

wire::StartEvent test_start()
{
    wire::StartEvent e;
    e.dec = 64;
    e.rate = board::rate_at(64);
    e.ring_len = 16384;
    e.send_min_len = 4096;
    e.version = "wavepump test";
    return e;
}

void start_frame(std::vector<uint8_t>& s, const wire::StartEvent& e)
{
    uint32_t w[64];
    const uint32_t n = wire::encode_start(e, w, 64);
    for (uint32_t i = 0; i < n; ++i)
        put(s, w[i]);
}

struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> stored; // the stream file, before sign extension
    recording::Sidecar meta;     // fed what the stream says
    std::string out;             // the messages
};

std::vector<Case> receiver_cases()
{
    std::mt19937 rng(5);
    std::vector<Case> cases;
    const std::string written = std::string("[+] File Written: ") + rec_bin + "\n";
    {
        // raw, ending inside its last word
        Case c{"raw", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        for (int i = 0; i < 1500; ++i)
            put(c.stream, rng() & 0x3FFF3FFFu);
        for (uint8_t b : {0x11, 0x3F, 0x02})
            c.stream.push_back(b);
        c.stored = c.stream;
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        Case c{"raw, fewer than 8 bytes",
               {0x01, 0x20, 0x03, 0x24, 0x05},
               {},
               recording::Sidecar(rec_bin, rec_t0),
               written};
        c.stored = c.stream;
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        // framed: samples, a loss, a decimation change, the end
        Case c{"framed", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 700);
        const wire::LossEvent loss{737, 37, true, wire::overwritten};
        uint32_t lw[wire::loss_frame_words];
        wire::encode_loss(loss, lw);
        put_words(c.stream, lw);
        c.meta.loss(700, loss);
        sample_frame(c.stream, c.stored, rng, 500);
        const wire::DecEvent dec{1300, 128};
        uint32_t dw[wire::dec_frame_words];
        wire::encode_dec(dec, dw);
        put_words(c.stream, dw);
        c.meta.dec_change(1200, dec);
        sample_frame(c.stream, c.stored, rng, 300);
        wire::EndEvent end;
        end.samples = 1500;
        end.overrun = 1;
        end.lost = 37;
        uint32_t ew[wire::end_frame_words];
        wire::encode_end(end, ew);
        put_words(c.stream, ew);
        c.meta.end(end);
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        // framed, version 2: the first acquisition's clock, then a re-arm's
        // 0.2 s later after a stall, which places the segment after it
        Case c{"framed, version 2", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        wire::StartEvent start = test_start();
        start.format = wire::format_version_clock;
        start_frame(c.stream, start);
        c.meta.framed(start);
        uint32_t cw[wire::clock_frame_words];
        const wire::ClockEvent first{0, 7000000000};
        wire::encode_clock(first, cw);
        put_words(c.stream, cw);
        c.meta.clock(first, 0); // well within what the receiver's clock allows
        sample_frame(c.stream, c.stored, rng, 600);
        const wire::LossEvent loss{600, 0, false, wire::stall_rearm};
        uint32_t lw[wire::loss_frame_words];
        wire::encode_loss(loss, lw);
        put_words(c.stream, lw);
        c.meta.loss(600, loss);
        const wire::ClockEvent again{600, 7200000000};
        wire::encode_clock(again, cw);
        put_words(c.stream, cw);
        c.meta.clock(again, 0);
        sample_frame(c.stream, c.stored, rng, 400);
        c.meta.complete();
        EXPECT_NE(c.meta.json(4000).find("\"wavepath:time\": 0.2,\n   \"wavepath:time_source\": \"board clock\""),
                  std::string::npos);
        cases.push_back(std::move(c));
    }
    {
        // framed, the connection broken two bytes into a sample word
        Case c{"framed, broken inside a word", {}, {}, recording::Sidecar(rec_bin, rec_t0), {}};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 900);
        c.stream.resize(c.stream.size() - 4 * 400 - 2);
        c.stored.resize(c.stored.size() - 4 * 400 - 2);
        const std::string why = "the stream ended inside a sample frame";
        c.meta.refused(why, c.stream.size());
        c.meta.complete();
        c.out = std::string("[-] ") + rec_bin + ": bad framed stream at byte " + std::to_string(c.stream.size()) +
                ": " + why + "; nothing after it is stored\n" + written;
        cases.push_back(std::move(c));
    }
    {
        // framed, refused at a word in a sample frame that is no sample word:
        // nothing from it on is stored, the rest is not read
        Case c{"framed, refused", {}, {}, recording::Sidecar(rec_bin, rec_t0), {}};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 400);
        std::vector<uint8_t> rest;
        sample_frame(c.stream, rest, rng, 300);
        const size_t bad = c.stream.size() - 4 * 100;
        c.stored.insert(c.stored.end(), rest.begin(), rest.begin() + 4 * 200);
        c.stream[bad + 3] |= 0x80;
        uint32_t w;
        std::memcpy(&w, &c.stream[bad], 4);
        sample_frame(c.stream, rest, rng, 300);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", w);
        const std::string why = std::string("word ") + hex + " in a sample frame is not a sample word";
        c.meta.refused(why, bad);
        c.meta.complete();
        c.out = std::string("[-] ") + rec_bin + ": bad framed stream at byte " + std::to_string(bad) + ": " + why +
                "; nothing after it is stored\n" + written;
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace

TEST(Receiver, PiecesOfEverySizeGiveTheSameFiles)
{
    for (auto& c : receiver_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bin = c.stored;
        reference(bin, 0);
        const Stored whole = receive(c.stream, 0);
        EXPECT_EQ(whole.status, std::nullopt);
        EXPECT_EQ(whole.bin, text(bin));
        EXPECT_EQ(whole.minmax, reference_summary(bin));
        EXPECT_EQ(whole.meta, c.meta.json(bin.size()));
        EXPECT_EQ(whole.out, c.out);
        for (size_t piece : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 31, 63, 64, 65, 255, 1021, 4096}) {
            EXPECT_EQ(receive(c.stream, piece), whole) << "pieces of " << piece;
            if (HasFailure())
                return;
        }
    }
}

// The first description, at the accept, knows neither the stream's kind nor
// any sample; the next one is written as soon as the kind shows, with the
// samples that came with it, not when the rewrites' pace would allow.
TEST(Receiver, DescribedAsSoonAsTheKindShows)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> framed, stored;
    start_frame(framed, test_start());
    sample_frame(framed, stored, rng, 100);
    std::vector<uint8_t> raw(4 * 100, 0x11);
    for (const auto& [what, s, kind] : {std::tuple{"framed", framed, "framed"}, std::tuple{"raw", raw, "raw"}}) {
        SCOPED_TRACE(what);
        TempDir dir;
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        {
            server::Receiver rx(fd, rec_bin, rec_t0, {});
            json g = json::parse(slurp(rec_meta))["global"];
            EXPECT_FALSE(g.contains("wavepath:stream"));
            EXPECT_EQ(g["wavepath:described_samples"], 0);
            EXPECT_EQ(rx.feed(s.data(), s.size()), std::nullopt);
            g = json::parse(slurp(rec_meta))["global"];
            EXPECT_EQ(g["wavepath:stream"], kind);
            EXPECT_EQ(g["wavepath:described_samples"], 100);
            EXPECT_EQ(g["wavepath:complete"], false);
            testing::internal::CaptureStdout();
            EXPECT_EQ(rx.finish(false), std::nullopt);
            testing::internal::GetCapturedStdout();
        }
        const json g = json::parse(slurp(rec_meta))["global"];
        EXPECT_EQ(g["wavepath:complete"], true);
        EXPECT_FALSE(g.contains("wavepath:described_samples"));
        std::filesystem::current_path(cwd);
    }
}

TEST(Receiver, StoppedInsideAFrameIsNoFault)
{
    // a stream the receiver cut short mid-frame is stored up to the cut,
    // described as stopped, not refused
    std::mt19937 rng(7);
    std::vector<uint8_t> s, stored;
    const wire::StartEvent start = test_start();
    start_frame(s, start);
    sample_frame(s, stored, rng, 100);
    s.resize(s.size() - 4 * 50 - 1);
    stored.resize(stored.size() - 4 * 50 - 1);
    recording::Sidecar meta(rec_bin, rec_t0);
    meta.framed(start);
    meta.stopped("the receiver was stopped (SIGTERM or SIGINT) while the stream ran");
    meta.complete();
    for (size_t piece : {0, 1, 7, 13}) {
        const Stored r = receive(s, piece, true);
        std::vector<uint8_t> bin = stored; // the incomplete last word too
        reference(bin, 0);
        EXPECT_EQ(r.bin, text(bin)) << piece;
        EXPECT_EQ(r.meta, meta.json(bin.size())) << piece;
        EXPECT_EQ(r.out, std::string("[!] ") + rec_bin + ": stopped by a signal; everything that arrived is stored\n" +
                             "[+] File Written: " + rec_bin + "\n")
            << piece;
    }
}

// Who may send: addresses and ranges, IPv4 peers also as IPv6-mapped ones.
TEST(Limits, AllowList)
{
    const auto v4 = [](const char* a) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, a, &s.sin_addr);
        return s;
    };
    const auto v6 = [](const char* a) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        inet_pton(AF_INET6, a, &s.sin6_addr);
        return s;
    };
    server::AllowList l;
    ASSERT_EQ(l.parse("192.168.1.0/24, 10.0.0.7 fd00::/8"), "");
    struct Case {
        const char* addr;
        bool ipv6, allowed;
    } cases[] = {
        {"192.168.1.0", false, true},     {"192.168.1.255", false, true}, {"192.168.2.1", false, false},
        {"10.0.0.7", false, true},        {"10.0.0.8", false, false},     {"::ffff:192.168.1.9", true, true},
        {"::ffff:10.0.0.8", true, false}, {"fd12::1", true, true},        {"fe80::1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        if (c.ipv6) {
            const auto s = v6(c.addr);
            EXPECT_EQ(l.allows(reinterpret_cast<const sockaddr*>(&s), sizeof s), c.allowed);
        } else {
            const auto s = v4(c.addr);
            EXPECT_EQ(l.allows(reinterpret_cast<const sockaddr*>(&s), sizeof s), c.allowed);
        }
    }
    const auto any = v4("1.2.3.4");
    ASSERT_EQ(l.parse("0.0.0.0/0"), "");
    EXPECT_TRUE(l.allows(reinterpret_cast<const sockaddr*>(&any), sizeof any));
    for (const char* bad :
         {"", " , ", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "::/129", "300.1.1.1", "host.lan", "10.0.0.1/8x"})
        EXPECT_NE(l.parse(bad), "") << bad;
}

TEST(Limits, Floors)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t of_1g;
    } cases[] = {
        {"0", true, 0},
        {"300M", true, 300ull << 20},
        {"300MiB", true, 300ull << 20},
        {"2G", true, 2ull << 30},
        {"1.5K", true, 1536},
        {"4096", true, 4096},
        {"5%", true, (1ull << 30) / 20},
        {"100%", true, 1ull << 30},
        {"101%", false, 0},
        {"-1M", false, 0},
        {"lots", false, 0},
        {"3X", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto f = server::parse_floor(c.text);
        ASSERT_EQ(bool(f), c.ok);
        if (f) {
            EXPECT_EQ(f->of(1ull << 30), c.of_1g);
        }
    }
    EXPECT_EQ(server::size_text(17), "17 B");
    EXPECT_EQ(server::size_text(3ull << 29), "1.5 GiB");
    EXPECT_EQ(server::duration_text(7500), "2 h 5 min");
    EXPECT_EQ(server::duration_text(3 * 86400 + 4 * 3600 + 5), "3 d 4 h");
}

// Whether a stream file is locked by a writer (exclusively), seen as prune
// sees it: through a descriptor of its own.
bool locked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// A cut whose next part cannot be created ends the stream in the part it is
// in: every finished part and the collection stay valid, and both say why
// the rest of the stream is not there instead of claiming it complete. The
// first part stays locked until the collection is final, which is how prune
// tells a stream still being written from one whose receiver died.
TEST(Receiver, ACutThatFailsEndsTheStreamTruthfully)
{
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const std::string second = "2024-03-05_070810.bin";
    int opened = 0;
    server::Receiver::Split split;
    split.bytes = 4096;
    split.open_next = [&](std::string& name) {
        name = ++opened == 1 ? second : "2024-03-05_070811.bin";
        if (opened > 1) {
            errno = ENOSPC;
            return -1;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    };
    std::vector<uint8_t> s;
    for (uint32_t n = 0; n < 3 * 1024; ++n)
        put(s, n & 0x3FFF);
    const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> fed, finished;
    bool first_held = false, full = false;
    {
        server::Receiver rx(fd, rec_bin, rec_t0, {}, std::move(split));
        fed = rx.feed(s.data(), 4096 + 4); // one cut: the second part holds a sample
        first_held = locked(rec_bin) && locked(second);
        if (!fed)
            fed = rx.feed(s.data() + 4100, s.size() - 4100);
        full = rx.full();
        finished = rx.finish(false);
    }
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    const bool first_free = !locked(rec_bin);
    const std::string bin1 = slurp(rec_bin), bin2 = slurp(second);
    const auto meta2 = nlohmann::json::parse(slurp("2024-03-05_070810.sigmf-meta"), nullptr, false);
    const auto coll = nlohmann::json::parse(slurp("2024-03-05_070809.sigmf-collection"), nullptr, false);
    const bool third = std::filesystem::exists("2024-03-05_070811.bin");
    std::filesystem::current_path(cwd);

    EXPECT_EQ(fed, std::nullopt);
    EXPECT_EQ(finished, std::nullopt);
    EXPECT_TRUE(full) << "the caller need not read on";
    EXPECT_TRUE(first_held) << "the first part is locked while the stream runs";
    EXPECT_TRUE(first_free) << "and let go once its collection is final";
    EXPECT_FALSE(third);
    EXPECT_EQ(bin1, std::string(s.begin(), s.begin() + 4096));
    EXPECT_EQ(bin2, std::string(s.begin() + 4096, s.begin() + 8192)) << "every sample up to the failed cut";
    const std::string why = "the next part could not be created: No space left on device";
    ASSERT_TRUE(meta2.is_object());
    EXPECT_EQ(meta2["global"]["wavepath:stopped"], why);
    EXPECT_EQ(meta2["global"]["wavepath:part"], 2);
    EXPECT_EQ(meta2["global"]["wavepath:complete"], true);
    ASSERT_TRUE(coll.is_object());
    const auto& c = coll["collection"];
    EXPECT_EQ(c["wavepath:stopped"], why);
    EXPECT_EQ(c["wavepath:complete"], true);
    ASSERT_EQ(c["core:streams"].size(), 2u);
    EXPECT_EQ(c["core:streams"][0]["name"], "2024-03-05_070809");
    EXPECT_EQ(c["core:streams"][1]["name"], "2024-03-05_070810");
    EXPECT_NE(err.find("Cannot create the next part 2024-03-05_070811.bin: No space left on device"), std::string::npos)
        << err;
    EXPECT_NE(out.find("2024-03-05_070810.bin: " + why + "; the stream ends in this part (4096 bytes)"),
              std::string::npos)
        << out;
}
