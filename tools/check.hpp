// Proof of a counter-pattern stream: every sample word carries the low 28 bits
// of its sample number (channel A bits 0-13, channel B bits 14-27), so a
// receiver can show that the words are in order and find every gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wavetool {

struct Fault {
    uint64_t offset; // byte offset of the word in the file
    std::string what;
};

struct CheckResult {
    uint64_t words = 0;
    uint64_t gaps = 0;
    uint64_t missing = 0;    // samples missing inside the stream (sum of the gaps)
    uint64_t fault_count = 0;
    uint64_t trailing = 0;   // bytes after the last whole word
    std::vector<Fault> faults; // the first few, for the report
    bool sound() const { return fault_count == 0 && trailing == 0; }
};

// Feeds whole words in file order; `raw` for raw sample words (bits 14-15 and
// 30-31 zero) instead of the stream file's sign-extended words.
class StreamChecker {
public:
    explicit StreamChecker(bool raw = false) : raw_(raw) {}
    void feed(const uint32_t* w, size_t n);
    void finish(uint64_t trailing_bytes) { r_.trailing = trailing_bytes; }
    const CheckResult& result() const { return r_; }

private:
    bool raw_;
    bool have_prev_ = false, have_prev2_ = false;
    uint32_t prev_ = 0, prev2_ = 0; // the last word in order, and the one before it
    uint32_t prev_gap_ = 0;         // samples missing between those two
    uint64_t prev_index_ = 0;
    CheckResult r_;
    void fault(uint64_t word_index, std::string what);
    void feed_slow(const uint32_t* w, size_t n);
};

// The 28-bit sample number a word carries, or -1 when its halves are not
// well-formed sample words of the given kind.
int64_t sample_number(uint32_t w, bool raw);

} // namespace wavetool
