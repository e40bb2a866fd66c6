// Register map of the acquisition board: the two FPGA register blocks, their
// physical bases and lengths, every register either board program touches,
// and the production bus that reaches them through a /dev/mem mapping.
#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace board {

inline constexpr uint32_t osc_base = 0x40100000;  // osc block, 1 MiB aligned
inline constexpr uint32_t osc_len = 0x30000;      // control words + vecA + vecB
inline constexpr uint32_t lock_base = 0x40600000; // clock counter, stream words
inline constexpr uint32_t lock_len = 0x1000;      // shotgrab's fixed lock length

inline constexpr uint32_t vec_a_off = 0x10000;
inline constexpr uint32_t vec_b_off = 0x20000;

inline constexpr uint32_t ring_len = 16384;
inline constexpr uint32_t ring_mask = 0x3FFF;

// StreamCmd ownership values.
inline constexpr uint32_t cmd_idle = 0;
inline constexpr uint32_t cmd_grab = 2;

enum class Blk : uint8_t { osc, lock };

struct Reg {
    Blk blk;
    uint32_t off;
    const char* name;
};

constexpr bool operator==(const Reg& a, const Reg& b) { return a.blk == b.blk && a.off == b.off; }

namespace reg {
inline constexpr Reg conf{Blk::osc, 0x00, "conf"};
inline constexpr Reg TrgSrcReg{Blk::osc, 0x04, "TrgSrcReg"};
inline constexpr Reg TrgDelayReg{Blk::osc, 0x10, "TrgDelayReg"};
inline constexpr Reg DecReg{Blk::osc, 0x14, "DecReg"};
inline constexpr Reg CurWpt{Blk::osc, 0x18, "CurWpt"};
inline constexpr Reg TrgWpt{Blk::osc, 0x1C, "TrgWpt"};
inline constexpr Reg WeCnt{Blk::osc, 0x2C, "WeCnt"};
inline constexpr Reg PreTrgStrobe{Blk::osc, 0x94, "PreTrgStrobe"};
inline constexpr Reg CntLo{Blk::lock, 0x100, "CntLo"};
inline constexpr Reg CntHi{Blk::lock, 0x104, "CntHi"};
inline constexpr Reg CntCtrl{Blk::lock, 0x108, "CntCtrl"};
inline constexpr Reg StreamRate{Blk::lock, 0x184, "StreamRate"};
inline constexpr Reg StreamCmd{Blk::lock, 0x188, "StreamCmd"};

// Every register above, for tools that print or check the layout.
inline constexpr Reg all[] = {conf,         TrgSrcReg, TrgDelayReg, DecReg,  CurWpt,     TrgWpt,   WeCnt,
                              PreTrgStrobe, CntLo,     CntHi,       CntCtrl, StreamRate, StreamCmd};
} // namespace reg

// A register's physical address.
constexpr uint32_t phys(const Reg& r) { return (r.blk == Blk::osc ? osc_base : lock_base) + r.off; }

// conf status bits while a capture runs.
inline constexpr uint32_t conf_triggered = 0x4;
inline constexpr uint32_t conf_complete = 0x10;

// Single 32-bit volatile accesses: one bus access each, never merged or split.
inline uint32_t reg_read(volatile uint32_t* base, uint32_t off) { return base[off / 4]; }
inline void reg_write(volatile uint32_t* base, uint32_t off, uint32_t v) { base[off / 4] = v; }

inline int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}

// The hardware seam. Code that touches registers is a template over a Bus:
// single reads and writes of a register, the two channel buffers by ring
// position, a monotonic clock in ns and a sleep in us. MemBus is the
// production one: everything inlines to plain volatile accesses. The tests'
// scripted bus (tests/script_bus.hpp) returns queued readings and logs every
// access instead.
template <class B>
concept Bus = requires(B& b, const Reg& r, uint32_t v) {
    { b.has_lock() } -> std::convertible_to<bool>; // false: the lock block is not mapped
    { b.read(r) } -> std::same_as<uint32_t>;
    b.write(r, v);
    { b.vec_a(v) } -> std::same_as<uint32_t>;
    { b.vec_b(v) } -> std::same_as<uint32_t>;
    { b.now_ns() } -> std::same_as<int64_t>;
    b.sleep_us(v);
};

struct MemBus {
    volatile uint32_t* osc = nullptr;
    volatile uint32_t* lock = nullptr; // null when the lock block is not mapped

    bool has_lock() const { return lock != nullptr; }
    uint32_t read(const Reg& r) { return reg_read(r.blk == Blk::osc ? osc : lock, r.off); }
    void write(const Reg& r, uint32_t v) { reg_write(r.blk == Blk::osc ? osc : lock, r.off, v); }
    uint32_t vec_a(uint32_t pos) { return osc[(vec_a_off / 4) + pos]; }
    uint32_t vec_b(uint32_t pos) { return osc[(vec_b_off / 4) + pos]; }
    // The channel buffers as mapped, for a reader that copies whole runs.
    const volatile uint32_t* mapped_a() const { return osc + vec_a_off / 4; }
    const volatile uint32_t* mapped_b() const { return osc + vec_b_off / 4; }
    int64_t now_ns() { return monotonic_ns(); }
    int sleep_us(uint32_t us) { return ::usleep(us); }
};
static_assert(Bus<MemBus>);

} // namespace board
