/*
 * GoogleTest checks for the board library, in three parts. First, the 14-bit sample codes: sign
 * fixing, packing into words and reading those words back. Second, mapping the osc and lock blocks
 * from a testutil memory image file, with the failure paths run in child processes that can be
 * made to fail a chosen mmap. Third, the framed stream's encoders and decoders, checked word by
 * word together with the faults decode_start reports.
 */
#include "board/frame_events.hpp"
#include "board/map.hpp"
#include "board/regs.hpp"
#include "board/sample.hpp"
#include "util.hpp"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace board;

TEST(SampleWords, FixSign)
{
    // Codes are 14-bit two's complement: 0x2000 (bit 13 set) gives -8192, 0x4000 gives 0 because
    // bits above 13 are dropped, and 0xABCD2ABC keeps 0x2ABC = 10940, and 10940 - 16384 = -5444.
    struct Case {
        uint32_t in;
        int32_t out;
    } cases[] = {
        {0x1FFF, 8191},   {0x2000, -8192}, {0x3FFF, -1},  {0, 0},
        {0xFFFFFFFF, -1}, {0x4000, 0},     {0x0064, 100}, {0xABCD2ABC, -5444},
    };
    for (auto c : cases)
        EXPECT_EQ(fix_sign(c.in), c.out) << std::hex << c.in;
}

// Code A goes to the low half and code B to the high half. In the signed word each half is
// sign-extended to 16 bits, so A = 0x3FFF (-1) and B = 0x0064 (100) give 0x0064FFFF.
TEST(SampleWords, WorkedExamplesAndReadBack)
{
    // codes A, B -> raw word; the signed word is what the stream file holds
    struct Case {
        uint32_t a, b, raw, signed_word;
        int16_t sa, sb;
    } cases[] = {
        {0x3FFF, 0x0064, 0x00643FFF, 0x0064FFFF, -1, 100},     {0x2000, 0x1FFF, 0x1FFF2000, 0x1FFFE000, -8192, 8191},
        {0x1234, 0x2ABC, 0x2ABC1234, 0xEABC1234, 4660, -5444}, {0xFFFFFFFF, 0xFFFFFFFF, 0x3FFF3FFF, 0xFFFFFFFF, -1, -1},
        {0x2000, 0, 0x00002000, 0x0000E000, -8192, 0},         {0x1FFF, 0x2000, 0x20001FFF, 0xE0001FFF, 8191, -8192},
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.a << " " << c.b);
        EXPECT_EQ(pack_raw_word(c.a, c.b), c.raw);
        EXPECT_EQ(pack_raw_word(c.a | 0xFFFFC000, c.b | 0x5555C000), c.raw); // junk above bit 13
        EXPECT_EQ(pack_signed_word(fix_sign(c.a), fix_sign(c.b)), c.signed_word);
        EXPECT_EQ(signed_word_a(c.signed_word), c.sa);
        EXPECT_EQ(signed_word_b(c.signed_word), c.sb);
    }
    EXPECT_EQ(pack_signed_word(-1, -1), 0xFFFFFFFFu);
}

namespace {

// One /proc/self/maps line: the address range, the permission letters and the file offset, all as
// printed in hex.
struct MapLine {
    unsigned long start = 0, end = 0, offset = 0;
    std::string perms;
};

// The mappings of this process that come from `path`.
std::vector<MapLine> mappings_of(const std::string& path)
{
    std::ifstream in("/proc/self/maps");
    std::vector<MapLine> out;
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that end with the image's path are kept, which leaves out anonymous mappings
        // and other files.
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        MapLine m;
        char dash;
        std::istringstream ls(line);
        // The dash is read into a char so that the end address can follow it; the file offset is
        // hex too, and that is what identifies the osc and lock blocks.
        ls >> std::hex >> m.start >> dash >> m.end >> m.perms >> m.offset;
        out.push_back(m);
    }
    return out;
}

} // namespace

// The poked values read back through MemBus show that each block is mapped from the right file
// offset: the osc block whole and read-write, the lock block as a single read-only page.
TEST(Mapping, PumpMapsOscAndOnePageOfLock)
{
    testutil::MemImage mem;
    mem.poke(osc_base + reg::CurWpt.off, 0x1234);
    mem.poke(lock_base + reg::StreamCmd.off, 7);
    PumpMap m;
    ASSERT_EQ(pump_map(m), std::nullopt);
    ASSERT_NE(m.lock_ptr, nullptr);
    EXPECT_EQ(m.osc_addr, osc_base);
    MemBus bus{static_cast<volatile uint32_t*>(m.osc_ptr), static_cast<volatile uint32_t*>(m.lock_ptr)};
    EXPECT_EQ(bus.read(reg::CurWpt), 0x1234u);
    EXPECT_EQ(bus.read(reg::StreamCmd), 7u);

    auto maps = mappings_of(mem.path());
    ASSERT_EQ(maps.size(), 2u);
    const long page = sysconf(_SC_PAGESIZE);
    for (auto& l : maps) {
        if (l.offset == osc_base) {
            EXPECT_EQ(l.end - l.start, osc_len);
            EXPECT_EQ(l.perms.substr(0, 2), "rw");
        } else {
            EXPECT_EQ(l.offset, lock_base);
            EXPECT_EQ(long(l.end - l.start), page);
            EXPECT_EQ(l.perms.substr(0, 2), "r-"); // read-only: wavepump never writes StreamCmd
        }
    }
    pump_unmap(m);
    EXPECT_TRUE(mappings_of(mem.path()).empty());
    // Unlike grab_unmap, which sets fd to -1, pump_unmap leaves the descriptor open, so the test
    // closes it itself.
    EXPECT_EQ(fcntl(m.fd, F_GETFD), 0) << "the descriptor stays open";
    close(m.fd);
}

TEST(Mapping, GrabMapsFixedLengthsReadWrite)
{
    testutil::MemImage mem;
    GrabMap m;
    ASSERT_EQ(grab_map(m), std::nullopt);
    MemBus bus{static_cast<volatile uint32_t*>(m.osc_ptr), static_cast<volatile uint32_t*>(m.lock_ptr)};
    bus.write(reg::StreamCmd, cmd_grab);
    bus.write(reg::DecReg, 64);
    EXPECT_EQ(mem.peek(lock_base + reg::StreamCmd.off), cmd_grab);
    EXPECT_EQ(mem.peek(osc_base + reg::DecReg.off), 64u);

    auto maps = mappings_of(mem.path());
    ASSERT_EQ(maps.size(), 2u);
    for (auto& l : maps) {
        EXPECT_EQ(l.perms.substr(0, 2), "rw");
        EXPECT_EQ(l.end - l.start, l.offset == osc_base ? osc_len : lock_len);
    }
    grab_unmap(m);
    EXPECT_TRUE(mappings_of(mem.path()).empty());
    EXPECT_EQ(m.fd, -1);
}

// Each case runs in a child process so that its exit status and stderr can be compared. fail_at
// names the file offset whose mmap fails with ENODEV, the 19 in the messages.
TEST(Mapping, Failures)
{
    testutil::MemImage mem;
    struct Case {
        const char* what;
        bool missing;
        uint64_t fail_at;
        // The streamer's status differs per case: 1 with no device, 255 when the osc block fails,
        // and 0 when only the lock block fails, since it goes on without that block.
        int pump_status;
        std::string pump_err;
        std::string grab_err;
    } cases[] = {
        // the streamer names the file that BOARD_MEM gave, the fixed line still last
        {"no device", true, 0, 1,
         "[-] Cannot open /nonexistent/boardmem (BOARD_MEM): No such file or directory\n"
         "[-] Error trying to open /dev/mem: No such file or directory\n",
         "[-] Error trying to open /dev/mem: No such file or directory\n"},
        {"osc block", false, osc_base, 255, "[-] osc mmap() failed: 19\n", "[-] osc mmap() failed: 19\n"},
        {"lock block", false, lock_base, 0,
         "[-] lock mmap() failed: 19 (decimation taken as 128, stream_cmd not checked)\n",
         "[-] lock mmap() failed: 19\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fail_at && !testutil::can_fail_mmap())
            continue; // the failure injection is x86-64 seccomp; the board build checks the rest
        if (c.missing)
            setenv("BOARD_MEM", "/nonexistent/boardmem", 1);
        else
            setenv("BOARD_MEM", mem.path().c_str(), 1);
        auto pump = testutil::run_child([&] {
            if (c.fail_at)
                testutil::fail_mmap_at(c.fail_at, ENODEV);
            PumpMap m;
            const auto st = pump_map(m);
            // a missing lock block leaves the osc block usable
            if (!st && (m.lock_ptr != nullptr || m.osc_ptr == MAP_FAILED))
                return 99;
            return st.value_or(0);
        });
        EXPECT_EQ(pump.status, c.pump_status);
        EXPECT_EQ(pump.err, c.pump_err);

        auto grab = testutil::run_child([&] {
            if (c.fail_at)
                testutil::fail_mmap_at(c.fail_at, ENODEV);
            GrabMap m;
            // Every case here is a failure, so a grab_map that reports success returns 99 and
            // fails the status check.
            if (!grab_map(m))
                return 99;
            // what was acquired is released: the osc block when only the lock failed
            bool osc_mapped = m.osc_ptr != MAP_FAILED;
            grab_unmap(m);
            return osc_mapped ? 3 : 1;
        });
        // Only a lock failure leaves the osc block mapped, which makes the child return 3 and
        // exercises grab_unmap after a partial mapping.
        EXPECT_EQ(grab.status, c.fail_at == lock_base ? 3 : 1);
        EXPECT_EQ(grab.err, c.grab_err);
    }
}

// The frames of the framed stream, word by word as the receiver reads them,
// and back.
namespace {

// Copies a fixed array into a vector so that a whole frame can be compared in one EXPECT_EQ.
template <size_t N> std::vector<uint32_t> words(const uint32_t (&w)[N]) { return {w, w + N}; }

} // namespace

TEST(Frames, LossDecAndEndLayout)
{
    wire::LossEvent loss{0x100000002ull, 0x300000004ull, true, wire::stall_rearm};
    uint32_t lw[wire::loss_frame_words];
    wire::encode_loss(loss, lw);
    // The header's low bits count the payload words after it (5 here). 64-bit fields go low word
    // first (0x100000002 gives 2, 1), and 0x501 holds cause 5 from bit 8 with exact in bit 0.
    EXPECT_EQ(words(lw), (std::vector<uint32_t>{0x84000005u, 2, 1, 4, 3, 0x501}));
    wire::LossEvent back;
    // The decoders take the payload, which starts after the header, hence lw + 1.
    EXPECT_TRUE(wire::decode_loss(lw + 1, back));
    EXPECT_EQ(back.index, loss.index);
    EXPECT_EQ(back.lost, loss.lost);
    EXPECT_EQ(back.exact, true);
    EXPECT_EQ(back.cause, uint32_t(wire::stall_rearm));

    uint32_t dw[wire::dec_frame_words];
    wire::encode_dec({0x500000006ull, 64}, dw);
    EXPECT_EQ(words(dw), (std::vector<uint32_t>{0x83000003u, 6, 5, 64}));
    wire::DecEvent dec;
    wire::decode_dec(dw + 1, dec);
    EXPECT_EQ(dec.index, 0x500000006ull);
    EXPECT_EQ(dec.dec, 64u);

    // every counter its own value, 64-bit ones above 2^32
    wire::EndEvent end;
    end.samples = 0x1000000011ull;
    end.wp_glitch = 2;
    end.wp_back = 3;
    end.resync = 4;
    end.ext_arm = 5;
    end.rearm = 6;
    end.overrun = 7;
    end.lost = 0x2000000088ull;
    end.end_drop = 0x3000000099ull;
    uint32_t ew[wire::end_frame_words];
    wire::encode_end(end, ew);
    // After the header come samples as two words, the six 32-bit counters in declaration order,
    // and then lost and end_drop, again low word first.
    EXPECT_EQ(words(ew), (std::vector<uint32_t>{0x8500000Cu, 0x11, 0x10, 2, 3, 4, 5, 6, 7, 0x88, 0x20, 0x99, 0x30}));
    wire::EndEvent got;
    wire::decode_end(ew + 1, got);
    EXPECT_EQ(got.samples, end.samples);
    EXPECT_EQ(got.overrun, 7u);
    EXPECT_EQ(got.lost, end.lost);
    EXPECT_EQ(got.end_drop, end.end_drop);
}

// Format version 2: the clock frame, and a start frame that says version 2,
// which only a reader that knows it takes.
TEST(Frames, ClockLayoutAndVersions)
{
    uint32_t cw[wire::clock_frame_words];
    wire::encode_clock({0x100000002ull, 0x300000004ull}, cw);
    EXPECT_EQ(words(cw), (std::vector<uint32_t>{0x86000004u, 2, 1, 4, 3}));
    wire::ClockEvent back;
    wire::decode_clock(cw + 1, back);
    EXPECT_EQ(back.index, 0x100000002ull);
    EXPECT_EQ(back.ns, 0x300000004ull);

    wire::StartEvent s;
    s.dec = 8;
    s.rate = rate_at(8);
    s.version = "v";
    uint32_t w[32];
    for (uint32_t format : {1u, 2u}) {
        s.format = format;
        // Formats 1 and 2 encode to the same 13 words; w[2] holds the format, just after the
        // header and the magic.
        ASSERT_EQ(wire::encode_start(s, w, 32), 13u);
        EXPECT_EQ(w[2], format);
        struct Reader {
            uint32_t max_version;
            bool takes;
        } readers[] = {{1, format == 1}, {2, true}};
        for (auto r : readers) {
            wire::StartEvent got;
            EXPECT_EQ(wire::decode_start(w + 1, 12, got, r.max_version),
                      r.takes ? wire::StartFault::none : wire::StartFault::not_ours)
                << "version " << format << " to a reader of " << r.max_version;
            if (r.takes) {
                EXPECT_EQ(got.format, format);
            }
        }
    }
    // A format of 0 or 3 is refused as not_ours even by a reader that allows
    // wire::max_format_version.
    for (uint32_t format : {0u, 3u}) {
        w[2] = format;
        wire::StartEvent got;
        EXPECT_EQ(wire::decode_start(w + 1, 12, got, wire::max_format_version), wire::StartFault::not_ours) << format;
    }
}

TEST(Frames, LossCausesAndFlags)
{
    const char* names[] = {nullptr,       "count overrun", "time overrun", "overwritten while read",
                           "foreign arm", "stall re-arm",  "stuck count",  "end-of-stream drop"};
    ASSERT_EQ(wire::cause_count, 8u);
    for (uint32_t c = 0; c < 10; ++c) {
        const char* want = c < wire::cause_count ? names[c] : nullptr;
        EXPECT_STREQ(wire::cause_name(c), want) << c;
        const uint32_t p[wire::loss_words] = {0, 0, 0, 0, c << 8};
        wire::LossEvent e;
        EXPECT_EQ(wire::decode_loss(p, e), want != nullptr) << c;
    }
    // flags beyond exact and the cause
    const uint32_t p[wire::loss_words] = {0, 0, 0, 0, 0x10102};
    wire::LossEvent e;
    EXPECT_FALSE(wire::decode_loss(p, e));
}

TEST(Frames, StartLayoutAndFaults)
{
    wire::StartEvent s;
    s.dec = 64;
    s.rate = rate_at(64);
    s.board_clock = 0x700000008ull;
    s.clock_valid = true;
    s.ring_len = 16384;
    s.send_min_len = 4096;
    s.version = "abcde";
    uint32_t w[32];
    // With a five-character version the text takes two words: payload word 10 holds its length (5)
    // and words 11 and 12 hold the characters.
    ASSERT_EQ(wire::encode_start(s, w, 32), 14u);
    uint64_t bits;
    // The rate travels as the raw bits of its double, low word first, in payload words 3 and 4.
    std::memcpy(&bits, &s.rate, 8);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 14),
              (std::vector<uint32_t>{0x8200000Du, wire::magic, 1, 64, uint32_t(bits), uint32_t(bits >> 32), 8, 7, 1,
                                     16384, 4096, 5, 0x64636261u, 0x65}));
    EXPECT_EQ(wire::encode_start(s, w, 13), 0u) << "no room";

    wire::StartEvent back;
    ASSERT_EQ(wire::decode_start(w + 1, 13, back), wire::StartFault::none);
    EXPECT_EQ(back.dec, 64u);
    EXPECT_EQ(back.rate, s.rate);
    EXPECT_EQ(back.board_clock, s.board_clock);
    EXPECT_TRUE(back.clock_valid);
    EXPECT_EQ(back.ring_len, 16384u);
    EXPECT_EQ(back.send_min_len, 4096u);
    EXPECT_EQ(back.version, "abcde");

    // Each case changes one payload word of a good start frame. Word 10 claiming 9 characters,
    // more than the words present, and claiming 4 while two text words are present, are both
    // refused as text.
    struct Case {
        uint32_t at, value;
        wire::StartFault fault;
    } cases[] = {
        {0, 0x12345678, wire::StartFault::not_ours},
        {1, 2, wire::StartFault::not_ours},
        {10, 9, wire::StartFault::text},
        {10, 4, wire::StartFault::text},
        {2, 0, wire::StartFault::decimation},
        {2, 0x20000, wire::StartFault::decimation},
        {3, 0, wire::StartFault::rate},
        {11, 0x0a636261u, wire::StartFault::none},
    };
    for (auto c : cases) {
        uint32_t p[13];
        std::memcpy(p, w + 1, sizeof p);
        p[c.at] = c.value;
        // The rate spans words 3 and 4, so both are cleared to make the double exactly 0.
        if (c.at == 3)
            p[4] = 0; // a rate of 0
        EXPECT_EQ(wire::decode_start(p, 13, back), c.fault) << "word " << c.at;
    }
    // back still holds the last decode of the loop, the case at word 11, whose changed character
    // is not printable but is accepted.
    EXPECT_EQ(back.version, "abc?e") << "what is not printable comes out as '?'";

    // the rates a board streams at, from decimation 1 to 131071, and none else
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        bool takes;
    } rates[] = {
        {rate_at(1), true},
        {rate_at(0x1FFFF), true},
        {rate_at(3), true},
        {std::nextafter(rate_at(1), inf), false},
        {std::nextafter(rate_at(0x1FFFF), 0.0), false},
        {1e-310, false}, // a subnormal: 1 over it is infinite
        {1e308, false},
        {1.0, false},
        {0.0, false},
        {-rate_at(64), false},
        {nan, false},
        {inf, false},
    };
    for (const auto& r : rates) {
        uint32_t p[13];
        std::memcpy(p, w + 1, sizeof p);
        std::memcpy(&bits, &r.rate, 8);
        p[3] = uint32_t(bits);
        p[4] = uint32_t(bits >> 32);
        EXPECT_EQ(wire::decode_start(p, 13, back), r.takes ? wire::StartFault::none : wire::StartFault::rate) << r.rate;
    }
}
