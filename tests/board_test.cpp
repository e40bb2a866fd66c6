#include "board/map.hpp"
#include "board/regs.hpp"
#include "board/sample.hpp"
#include "util.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace board;

TEST(SampleWords, FixSign)
{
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
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        MapLine m;
        char dash;
        std::istringstream ls(line);
        ls >> std::hex >> m.start >> dash >> m.end >> m.perms >> m.offset;
        out.push_back(m);
    }
    return out;
}

} // namespace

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

TEST(Mapping, Failures)
{
    testutil::MemImage mem;
    struct Case {
        const char* what;
        bool missing;
        uint64_t fail_at;
        int pump_status;
        std::string pump_err;
        std::string grab_err;
    } cases[] = {
        {"no device", true, 0, 1, "[-] Error trying to open /dev/mem: No such file or directory\n",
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
            if (!grab_map(m))
                return 99;
            // what was acquired is released: the osc block when only the lock failed
            bool osc_mapped = m.osc_ptr != MAP_FAILED;
            grab_unmap(m);
            return osc_mapped ? 3 : 1;
        });
        EXPECT_EQ(grab.status, c.fail_at == lock_base ? 3 : 1);
        EXPECT_EQ(grab.err, c.grab_err);
    }
}
