#include "boardsim/model.hpp"

#include "board/regs.hpp"
#include "board/sample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace sim {

using board::Reg;
namespace reg = board::reg;

namespace {

constexpr uint32_t mask = board::ring_mask;
constexpr uint64_t max_per_step = 1u << 20; // without a burst limit (tests stepping far)
constexpr uint32_t backstep_by = 6000;      // a stepped-back pointer trails the writer by this much
constexpr uint32_t glitch_by = 5000;

// Junk in the bits above the 14-bit fields, which every reader must mask.
inline uint32_t junk(uint64_t n) { return (uint32_t(n * 0x9E3779B1u) | 0x10000u) << 14; }

} // namespace

// Each kind's name on the command line, in the enumeration's order.
constexpr const char* fault_names[] = {"glitch",      "backstep", "stall",   "foreign-arm",
                                       "stuck-count", "app-grab", "app-stop"};

const char* fault_name(FaultKind k)
{
    const auto i = size_t(k);
    return i < std::size(fault_names) ? fault_names[i] : "?";
}

bool parse_fault(const std::string& s, Fault& f)
{
    auto at = s.find('@');
    if (at == std::string::npos)
        return false;
    const std::string name = s.substr(0, at);
    const auto* known = std::find(std::begin(fault_names), std::end(fault_names), name);
    if (known == std::end(fault_names))
        return false;
    f.kind = FaultKind(known - std::begin(fault_names));
    const char* p = s.c_str() + at + 1;
    char* end = nullptr;
    double when = std::strtod(p, &end);
    if (end == p || when < 0)
        return false;
    double dur = f.kind == FaultKind::stall ? 0.5 : f.kind == FaultKind::backstep ? 0.002 : 0.3;
    if (*end == ':') {
        p = end + 1;
        dur = std::strtod(p, &end);
        if (end == p || dur < 0)
            return false;
    }
    if (*end)
        return false;
    f.at_ns = int64_t(when * 1e9);
    f.dur_ns = int64_t(dur * 1e9);
    return true;
}

Model::Model(uint32_t* osc, uint32_t* lock, Config cfg)
    : osc_(osc), lock_(lock), cfg_(std::move(cfg)), fault_started_(cfg_.faults.size())
{}

uint32_t Model::load(uint32_t* blk, uint32_t off)
{
    return std::atomic_ref<uint32_t>(blk[off / 4]).load(std::memory_order_acquire);
}

// Release: a reader that sees this store also sees every store before it
// (the samples before CurWpt, CurWpt before WeCnt).
void Model::store(uint32_t* blk, uint32_t off, uint32_t v)
{
    std::atomic_ref<uint32_t>(blk[off / 4]).store(v, std::memory_order_release);
}

uint32_t Model::exchange(uint32_t* blk, uint32_t off, uint32_t v)
{
    return std::atomic_ref<uint32_t>(blk[off / 4]).exchange(v, std::memory_order_acq_rel);
}

void Model::start(int64_t t)
{
    store(lock_, reg::StreamRate.off, cfg_.dec);
    store(osc_, reg::DecReg.off, cfg_.dec);
    store(osc_, reg::TrgDelayReg.off, cfg_.trg_delay);
    store(osc_, reg::TrgSrcReg.off, 0);
    store(osc_, reg::CurWpt.off, 0);
    store(osc_, reg::WeCnt.off, 0);
    store(osc_, reg::conf.off, 0);
    store(lock_, reg::CntCtrl.off, 2);
    store(lock_, reg::StreamCmd.off, cfg_.stream_cmd);
    seen_cmd_ = cfg_.stream_cmd;
    seen_ctrl_ = 2;
    seen_dec_ = cfg_.dec;
    cnt_origin_ = t;
    t_start_ = t;
    t_last_ = t;
}

void Model::step(int64_t t)
{
    gap_ = t - t_last_;
    if (gap_ > st_.max_gap_ns)
        st_.max_gap_ns = gap_;
    if (running_ && gap_ > cfg_.max_still_ns) {
        ++st_.unfaithful;
        unfaithful_.push_back({t, gap_, "writer stood still"});
    }
    t_last_ = t;
    commands(t);
    faults(t);
    write_samples(t);
    trigger(t);
    clock_counter(t);
    app(t);
}

// The model sees a program's command at its next poll, so a command may have
// waited as long as the time since the poll before. The bound is the shortest
// wait that a board program still takes on trust: the capture tool's 10 ms
// between setting DecReg, TrgDelayReg and CntCtrl and arming. The shorter
// waits are checked, or their lateness changes nothing here: the 3 us after
// an arm, since the streamer reads the count to know when its arm is in force
// and the capture tool waits for the count to grow (WeCnt reads 0 after a
// capture until the next arm is seen); the 300 us between a re-arm's conf 2
// and conf 1, since a stop overtaken by its arm is that arm, which stops
// first; the 100 us after a pre-trigger strobe, since the capture tool then
// waits for the trigger. The clock latch (CntCtrl 3 and a read at once) can be
// true of no model that polls: it costs a capture's time stamp at most the
// time between two polls.
void Model::taken(int64_t t, const std::string& what)
{
    if (gap_ <= cfg_.max_gap_ns)
        return;
    ++st_.unfaithful;
    unfaithful_.push_back({t, gap_, what + " taken late"});
}

// A written command is consumed with an exchange, so none is missed however
// late the model looks; conf then reads as the acquisition's status.
void Model::commands(int64_t t)
{
    // The strobe first: a program writes it after its arm, so a strobe seen
    // here belongs to whatever arm the conf exchange below finds (or to the
    // acquisition already running), never to an earlier one.
    const bool strobe = exchange(osc_, reg::PreTrgStrobe.off, 0) != 0;
    const uint32_t old = exchange(osc_, reg::conf.off, status_);
    if (strobe)
        taken(t, "PreTrgStrobe");
    if (old == 2) {
        taken(t, "conf 2");
        ++st_.stops;
        halt();
    } else if (old == 1) {
        taken(t, "conf 1");
        arm(t);
    }
    if (strobe && running_)
        strobe_ = true;
    // Words the model only reads: a change is a command the model acts on now.
    const uint32_t cmd = load(lock_, reg::StreamCmd.off);
    if (cmd != seen_cmd_)
        taken(t, "StreamCmd " + std::to_string(cmd));
    seen_cmd_ = cmd;
    const uint32_t ctrl = load(lock_, reg::CntCtrl.off);
    if (ctrl != seen_ctrl_)
        taken(t, "CntCtrl " + std::to_string(ctrl));
    seen_ctrl_ = ctrl;
    const uint32_t dec = load(osc_, reg::DecReg.off);
    if (dec != seen_dec_)
        taken(t, "DecReg " + std::to_string(dec));
    seen_dec_ = dec;
}

void Model::halt()
{
    running_ = false;
    triggered_ = false;
    strobe_ = false;
    src_seen_ = -1;
    we_cnt_ = 0;
    set_status(0);
    store(osc_, reg::CurWpt.off, 0);
    store(osc_, reg::WeCnt.off, 0);
}

void Model::arm(int64_t t)
{
    if (cfg_.times_from_arm && st_.arms == 0)
        t_start_ = t;
    ++st_.arms;
    halt();
    running_ = true;
    next_t_ = t;
}

void Model::faults(int64_t t)
{
    for (size_t i = 0; i < cfg_.faults.size(); ++i) {
        const Fault& f = cfg_.faults[i];
        if (fault_started_[i] || t - t_start_ < f.at_ns || (cfg_.times_from_arm && st_.arms == 0))
            continue;
        fault_started_[i] = true;
        ++st_.faults;
        switch (f.kind) {
        case FaultKind::glitch:
            glitch_now_ = true;
            break;
        case FaultKind::backstep:
            backstep_until_ = t + f.dur_ns;
            break;
        case FaultKind::stall:
            stall_until_ = t + f.dur_ns;
            break;
        case FaultKind::stuck_count:
            stuck_until_ = t + f.dur_ns;
            break;
        case FaultKind::foreign_arm:
            arm(t);
            --st_.arms; // counted as a fault, not as a program's arm
            break;
        case FaultKind::app_grab:
            store(lock_, reg::StreamCmd.off, 2);
            seen_cmd_ = 2;
            break;
        case FaultKind::app_stop:
            store(lock_, reg::StreamCmd.off, 0);
            seen_cmd_ = 0;
            ++st_.app_stop;
            break;
        }
    }
}

void Model::write_samples(int64_t t)
{
    if (!running_)
        return;
    if (t < stall_until_) {
        next_t_ = stall_until_; // a stopped writer owes nothing when it resumes
        return;
    }
    uint32_t dec = load(osc_, reg::DecReg.off);
    if (dec == 0)
        dec = 1;
    const int64_t period = 8 * int64_t(dec);
    if (t < next_t_)
        return;
    uint64_t due = uint64_t((t - next_t_) / period) + 1;
    // A real writer never moves faster than its clock: samples owed beyond one
    // burst (the model was descheduled) are not written in a rush but dropped
    // from the schedule, and counted.
    const uint64_t cap = cfg_.burst ? cfg_.burst : max_per_step;
    if (due > cap) {
        st_.dropped += due - cap;
        due = cap;
        next_t_ = t - period * int64_t(due - 1);
    }
    for (uint64_t i = 0; i < due && running_; ++i) {
        write_one();
        next_t_ += period;
    }
}

void Model::write_one()
{
    const uint32_t pos = uint32_t(we_cnt_) & mask;
    uint32_t a, b;
    if (cfg_.pattern == Pattern::counter) {
        a = counter_a(seq_);
        b = counter_b(seq_);
    } else {
        const double x = double(seq_);
        a = uint32_t(int32_t(std::lround(6000.0 * std::sin(x * 0.0123)))) & mask;
        b = uint32_t(int32_t(std::lround(3000.0 * std::sin(x * 0.0051) + 1500.0 * std::sin(x * 0.071)))) & mask;
    }
    std::atomic_ref<uint32_t>(osc_[board::vec_a_off / 4 + pos]).store(a | junk(seq_), std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(osc_[board::vec_b_off / 4 + pos]).store(b | junk(seq_ + 1), std::memory_order_relaxed);

    uint32_t cur = pos;
    if (t_last_ < backstep_until_)
        cur = (pos - backstep_by) & mask;
    if (glitch_now_) {
        cur = (pos + glitch_by) & mask;
        glitch_now_ = false;
    }
    store(osc_, reg::CurWpt.off, cur | junk(we_cnt_));
    ++we_cnt_;
    uint32_t cnt = we_cnt_ >= 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(we_cnt_);
    if (t_last_ < stuck_until_)
        cnt = 0xFFFFFFFFu;
    store(osc_, reg::WeCnt.off, cnt);
    ++seq_;
    ++st_.samples;

    if (triggered_ && post_left_ > 0 && --post_left_ == 0)
        complete();
}

// Acquisition complete: conf shows it, and WeCnt reads 0 until the next arm so
// that a program arming and reading at once never sees the last count.
void Model::complete()
{
    running_ = false;
    triggered_ = false;
    ++st_.captures;
    set_status(board::conf_complete);
    store(osc_, reg::WeCnt.off, 0);
}

// Publishes a status unless a command is waiting in conf; that command is
// consumed by the next step and sets its own status.
bool Model::set_status(uint32_t v)
{
    uint32_t expect = status_;
    status_ = v;
    return std::atomic_ref<uint32_t>(osc_[reg::conf.off / 4]).compare_exchange_strong(expect, v);
}

void Model::trigger(int64_t t)
{
    if (!running_ || triggered_ || !strobe_)
        return;
    if ((load(osc_, reg::TrgSrcReg.off) & 0x1F) == 0) {
        src_seen_ = -1;
        return;
    }
    if (src_seen_ < 0)
        src_seen_ = t;
    if (t - src_seen_ < cfg_.trigger_after_ns)
        return;
    // conf must show the trigger before TrgSrcReg reads 0: a program that reads
    // the source first then never sees "source cleared, not triggered".
    const uint32_t before = status_;
    if (!set_status(board::conf_triggered)) {
        status_ = before;
        return; // a command is pending; it goes first
    }
    const uint32_t trg = (uint32_t(we_cnt_) - 1) & mask;
    store(osc_, reg::TrgWpt.off, trg | junk(seq_ + 7));
    store(osc_, reg::TrgSrcReg.off, 0);
    triggered_ = true;
    ++st_.triggers;
    post_left_ = load(osc_, reg::TrgDelayReg.off);
    if (post_left_ == 0)
        complete();
}

void Model::clock_counter(int64_t t)
{
    const uint32_t ctrl = load(lock_, reg::CntCtrl.off);
    if (ctrl == 0)
        cnt_origin_ = t;
    if (ctrl == 3)
        return; // latched: the value stays for the reader
    constexpr uint64_t ns_per_tick = 1'000'000'000 / board::clock_hz;
    static_assert(ns_per_tick * board::clock_hz == 1'000'000'000, "the clock's period is whole nanoseconds");
    const uint64_t ticks = uint64_t(t - cnt_origin_) / ns_per_tick;
    store(lock_, reg::CntHi.off, uint32_t(ticks >> 32));
    store(lock_, reg::CntLo.off, uint32_t(ticks));
}

void Model::app(int64_t t)
{
    const bool by_count = cfg_.stop_after_samples && seq_ >= cfg_.stop_after_samples;
    const bool by_time =
        cfg_.stop_after_ns && t - t_start_ >= cfg_.stop_after_ns && !(cfg_.times_from_arm && st_.arms == 0);
    if ((by_count || by_time) && !app_stopped_) {
        app_stopped_ = true;
        store(lock_, reg::StreamCmd.off, 0);
        seen_cmd_ = 0;
        ++st_.app_stop;
    }
}

} // namespace sim
