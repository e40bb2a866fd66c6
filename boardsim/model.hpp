// boardsim: a model of the FPGA acquisition and of the board's App, working on
// the same register words the programs map. Time is given to step() so that
// tests drive it deterministically; the command line drives it in real time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class Pattern { counter, sine };

enum class FaultKind { glitch, backstep, stall, foreign_arm, stuck_count, app_grab, app_stop };

struct Fault {
    FaultKind kind;
    int64_t at_ns;
    int64_t dur_ns; // how long it lasts (backstep, stall, stuck_count)
};

// "glitch@1.5", "stall@2:0.3" (seconds); false on a malformed text.
bool parse_fault(const std::string& s, Fault& f);
const char* fault_name(FaultKind k);

struct Config {
    uint32_t dec = 64; // App's decimation: StreamRate and DecReg
    Pattern pattern = Pattern::counter;
    uint32_t stream_cmd = 1;            // what the App writes to StreamCmd at start (0: captures)
    uint32_t trg_delay = 16364;         // App's TrgDelayReg
    uint64_t stop_after_samples = 0;    // App writes StreamCmd = 0 then (0: never)
    int64_t stop_after_ns = 0;          // likewise after this time (0: never)
    int64_t trigger_after_ns = 1000000; // a set trigger source fires this long after it is seen
    std::vector<Fault> faults;
    // Fault and stop times count from the first arm instead of from start, so
    // that they fall inside a stream however long its program took to start.
    bool times_from_arm = false;
    uint32_t burst = 32; // most samples written in one step (0: all that are due)
    // A command taken at a poll that came longer than this after the one
    // before may have waited too long: see Model::taken.
    int64_t max_gap_ns = 10000000;
    // A writer that stood still this long (the model not running) is close
    // to what the streamer takes for a stalled writer (200 ms).
    int64_t max_still_ns = 100000000;
};

// A moment at which the model may not have behaved as the board would.
struct Unfaithful {
    int64_t t_ns;     // when the model noticed it
    int64_t gap_ns;   // time since the poll before
    std::string what; // "conf 1 taken late", "writer stood still"
};

struct Stats {
    uint64_t samples = 0; // samples written into the ring
    uint64_t arms = 0;    // arms seen (written 1), own foreign arms included
    uint64_t stops = 0;   // stops seen (written 2)
    uint64_t triggers = 0;
    uint64_t captures = 0; // acquisitions completed after a trigger
    uint64_t faults = 0;
    uint64_t dropped = 0;   // sample periods that passed while the model was not running
    uint64_t app_stop = 0;  // times the App wrote 0 to StreamCmd
    int64_t max_gap_ns = 0; // longest time between two polls
    uint64_t unfaithful = 0;
};

// Position of the counter pattern's sample number n: channel A holds bits
// 0-13 of n, channel B bits 14-27. The number runs on across arms, so a word
// from an earlier lap or acquisition is always older than its neighbours.
inline uint32_t counter_a(uint64_t n) { return uint32_t(n) & 0x3FFF; }
inline uint32_t counter_b(uint64_t n) { return uint32_t(n >> 14) & 0x3FFF; }

class Model {
public:
    // osc: 0x30000 bytes of the osc block; lock: 0x1000 bytes of the lock block.
    Model(uint32_t* osc, uint32_t* lock, Config cfg);

    // The App's start: StreamRate, DecReg, TrgDelayReg and StreamCmd; the
    // acquisition idle, the clock counter running from 0.
    void start(int64_t t_ns);
    // Advances the model to t_ns: commands, samples due, trigger, faults, App.
    void step(int64_t t_ns);
    // Makes the write count jump as if n samples had been written long ago.
    void age_count(uint64_t n) { we_cnt_ += n; }

    const Stats& stats() const { return st_; }
    // Unfaithful moments not yet collected (all are counted in stats()).
    std::vector<Unfaithful> take_unfaithful() { return std::exchange(unfaithful_, {}); }

private:
    uint32_t* osc_;
    uint32_t* lock_;
    Config cfg_;
    Stats st_;

    bool running_ = false;
    uint64_t we_cnt_ = 0; // samples since the last arm
    uint64_t seq_ = 0;    // samples since the model started: the counter pattern
    int64_t next_t_ = 0;  // when the next sample is due
    int64_t t_last_ = 0;
    int64_t gap_ = 0; // t of this step minus t of the one before
    std::vector<Unfaithful> unfaithful_;
    uint32_t seen_cmd_ = 0, seen_ctrl_ = 0, seen_dec_ = 0; // last values of the plain command words
    uint32_t status_ = 0;                                  // what conf reads: 0, 0x4 triggered, 0x10 complete
    bool strobe_ = false;
    int64_t src_seen_ = -1; // when a trigger source was first seen set
    bool triggered_ = false;
    uint64_t post_left_ = 0;
    int64_t cnt_origin_ = 0;
    int64_t t_start_ = 0;
    bool app_stopped_ = false;
    std::vector<bool> fault_started_;
    bool glitch_now_ = false;
    int64_t backstep_until_ = -1, stall_until_ = -1, stuck_until_ = -1;

    uint32_t load(uint32_t* blk, uint32_t off);
    void store(uint32_t* blk, uint32_t off, uint32_t v);
    uint32_t exchange(uint32_t* blk, uint32_t off, uint32_t v);

    void commands(int64_t t);
    void taken(int64_t t, const std::string& what);
    void arm(int64_t t);
    void halt();
    void faults(int64_t t);
    void write_samples(int64_t t);
    void write_one();
    void trigger(int64_t t);
    void complete();
    bool set_status(uint32_t v);
    void clock_counter(int64_t t);
    void app(int64_t t);
};

} // namespace sim
