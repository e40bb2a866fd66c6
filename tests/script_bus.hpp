// Scripted bus for tests: every register returns queued readings (then keeps
// the last value read or written), every access lands in an ordered log, and
// the clock is fake: sleeps advance it, and readings can be queued too.
#pragma once

#include "board/regs.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace board {

struct Access {
    char kind;        // 'r' read, 'w' write, 's' sleep (value in us), 't' clock reading
    std::string name; // register name, "vecA"/"vecB" for the buffers
    uint32_t value;   // value read or written; ring position for buffer reads

    bool operator==(const Access&) const = default;
};

// Readable test failures: "w conf=2".
inline std::ostream& operator<<(std::ostream& o, const Access& a)
{
    return o << a.kind << ' ' << a.name << '=' << a.value;
}

class ScriptBus {
public:
    bool lock_mapped = true;
    bool log_vec = false;      // buffer reads are many; log them only when asked
    int64_t clock = 0;         // ns; advanced by sleeps
    std::deque<int64_t> times; // queued now_ns() readings, used before `clock`
    std::vector<uint32_t> ring_a = std::vector<uint32_t>(ring_len);
    std::vector<uint32_t> ring_b = std::vector<uint32_t>(ring_len);
    std::vector<Access> log;
    uint64_t vec_reads = 0;

    // Readings to return, in order, for one register.
    void script(const Reg& r, std::initializer_list<uint32_t> vals)
    {
        auto& q = slot(r).queue;
        q.insert(q.end(), vals);
    }
    void script(const Reg& r, uint32_t v, size_t times_n)
    {
        auto& q = slot(r).queue;
        q.insert(q.end(), times_n, v);
    }
    void set(const Reg& r, uint32_t v) { slot(r).value = v; }
    uint32_t value(const Reg& r) { return slot(r).value; }
    size_t pending(const Reg& r) { return slot(r).queue.size(); }

    bool has_lock() const { return lock_mapped; }

    uint32_t read(const Reg& r)
    {
        auto& s = slot(r);
        if (!s.queue.empty()) {
            s.value = s.queue.front();
            s.queue.pop_front();
        }
        log.push_back({'r', r.name, s.value});
        return s.value;
    }
    void write(const Reg& r, uint32_t v)
    {
        slot(r).value = v;
        log.push_back({'w', r.name, v});
    }
    uint32_t vec_a(uint32_t pos)
    {
        ++vec_reads;
        if (log_vec)
            log.push_back({'r', "vecA", pos});
        return ring_a.at(pos);
    }
    uint32_t vec_b(uint32_t pos)
    {
        ++vec_reads;
        if (log_vec)
            log.push_back({'r', "vecB", pos});
        return ring_b.at(pos);
    }
    int64_t now_ns()
    {
        if (!times.empty()) {
            clock = times.front();
            times.pop_front();
        }
        log.push_back({'t', "clock", 0});
        return clock;
    }
    int sleep_us(uint32_t us)
    {
        clock += int64_t(us) * 1000;
        log.push_back({'s', "sleep", us});
        return 0;
    }

    // The log without clock readings and, unless kept, without buffer reads.
    std::vector<Access> accesses(bool keep_clock = false) const
    {
        std::vector<Access> out;
        for (const auto& a : log)
            if (keep_clock || a.kind != 't')
                out.push_back(a);
        return out;
    }
    std::vector<Access> writes() const
    {
        std::vector<Access> out;
        for (const auto& a : log)
            if (a.kind == 'w')
                out.push_back(a);
        return out;
    }

private:
    struct Slot {
        std::deque<uint32_t> queue;
        uint32_t value = 0;
    };
    std::map<std::pair<int, uint32_t>, Slot> slots_;
    Slot& slot(const Reg& r) { return slots_[{int(r.blk), r.off}]; }
};

static_assert(Bus<ScriptBus>);

} // namespace board
