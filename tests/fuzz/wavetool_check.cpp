// wavetool check's counter-pattern proof (wavetool/check.hpp). The first input
// byte picks the word kind (bit 0 set: raw words as sent, else the stream
// file's sign-extended words); the rest is the file.
//
// Properties held:
// - the result (counts, verdict, every reported fault and its text) does not
//   depend on how the words are split into feed() calls: all at once, one at a
//   time, and at up to 8 cut points drawn from a generator seeded with the
//   input (each input its own cuts, the same every time);
// - the same samples written as the other kind of word give the same result,
//   but for the kind named in the "not a ... sample word" faults;
// - against an independent decoding of the words: every malformed word is
//   reported where it is, the word and byte counts are right, and a stream
//   with no fault really is in order, with the gaps and missing samples it
//   reports, and counts as compared each good word after a good one.
#include "wavetool/check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using wavetool::CheckResult;
using wavetool::StreamChecker;

constexpr size_t faults_kept = 20; // the report keeps the first 20 faults

CheckResult run(const std::vector<uint32_t>& w, bool raw, const std::vector<size_t>& cuts, uint64_t trailing)
{
    StreamChecker chk(raw);
    size_t at = 0;
    for (size_t c : cuts) {
        chk.feed(w.data() + at, c - at); // a repeated cut feeds nothing, which must be harmless
        at = c;
    }
    chk.feed(w.data() + at, w.size() - at);
    chk.finish(trailing);
    return chk.result();
}

struct Half {
    bool ok;
    uint32_t code; // the 14-bit code
};

// One 16-bit half decoded from the documented formats, without the checker.
Half half(uint32_t h, bool raw)
{
    const uint32_t top = h >> 13; // bits 13-15
    if (raw)
        return {(h >> 14) == 0, h & 0x3FFF};
    return {top == 0 || top == 7, h & 0x3FFF};
}

// The same half as the other kind of word; a malformed half stays malformed.
uint32_t other_half(uint32_t h, bool raw)
{
    const Half d = half(h, raw);
    if (raw) { // to sign-extended: bits 14-15 copy bit 13; malformed: bit 14 flipped
        const uint32_t s = d.code & 0x2000 ? d.code | 0xC000 : d.code;
        return d.ok ? s : s ^ 0x4000;
    }
    return d.ok ? d.code : d.code | 0x4000; // to raw: bits 14-15 clear, or not
}

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "wavetool_check: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string describe(const CheckResult& r)
{
    std::string s = "words " + std::to_string(r.words) + " gaps " + std::to_string(r.gaps) + " missing " +
                    std::to_string(r.missing) + " faults " + std::to_string(r.fault_count) + " trailing " +
                    std::to_string(r.trailing) + " in order " + std::to_string(r.in_order) + " of " +
                    std::to_string(r.compared) + "\n";
    for (const auto& f : r.faults)
        s += "  @" + std::to_string(f.offset) + " " + f.what + "\n";
    return s;
}

bool format_fault(const std::string& what) { return what.find(" sample word") != std::string::npos; }

std::string format_text(uint32_t w, bool raw)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "word 0x%08x is not a %s sample word", w, raw ? "raw" : "sign-extended");
    return msg;
}

void same(const CheckResult& a, const CheckResult& b, const char* what)
{
    bool eq = a.words == b.words && a.gaps == b.gaps && a.missing == b.missing && a.fault_count == b.fault_count &&
              a.trailing == b.trailing && a.compared == b.compared && a.in_order == b.in_order &&
              a.faults.size() == b.faults.size();
    for (size_t i = 0; eq && i < a.faults.size(); ++i)
        eq = a.faults[i].offset == b.faults[i].offset && a.faults[i].what == b.faults[i].what;
    if (!eq)
        fail(what, "all at once:\n" + describe(a) + "split:\n" + describe(b));
}

uint64_t splitmix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool raw = data[0] & 1;
    const uint8_t* body = data + 1;
    const size_t len = size - 1;
    std::vector<uint32_t> w(len / 4);
    for (size_t i = 0; i < w.size(); ++i) // little-endian, as the files are
        w[i] = uint32_t(body[4 * i]) | uint32_t(body[4 * i + 1]) << 8 | uint32_t(body[4 * i + 2]) << 16 |
               uint32_t(body[4 * i + 3]) << 24;
    const uint64_t trailing = len % 4;
    const size_t n = w.size();

    const CheckResult whole = run(w, raw, {}, trailing);

    std::vector<size_t> each;
    for (size_t i = 0; i <= n; ++i)
        each.push_back(i);
    same(whole, run(w, raw, each, trailing), "one word at a time differs from all at once");

    uint64_t seed = 14695981039346656037ULL; // FNV-1a of the input seeds the cut points
    for (size_t i = 0; i < size; ++i)
        seed = (seed ^ data[i]) * 1099511628211ULL;
    std::vector<size_t> cuts(splitmix(seed) % 9);
    for (auto& c : cuts)
        c = size_t(splitmix(seed) % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    same(whole, run(w, raw, cuts, trailing), "a split feed differs from all at once");

    // The other kind of word for the same samples.
    std::vector<uint32_t> o(n);
    for (size_t i = 0; i < n; ++i)
        o[i] = other_half(w[i] & 0xFFFF, raw) | other_half(w[i] >> 16, raw) << 16;
    CheckResult other = run(o, !raw, {}, trailing);
    for (auto& f : other.faults)
        if (format_fault(f.what)) {
            if (f.what != format_text(o[f.offset / 4], !raw))
                fail("malformed-word fault text", f.what);
            f.what = format_text(w[f.offset / 4], raw);
        }
    same(whole, other, "the other kind of word gives another result");

    // Against the words decoded here.
    if (whole.words != n || whole.trailing != trailing)
        fail("word or trailing byte count", describe(whole));
    if (whole.faults.size() != std::min<uint64_t>(whole.fault_count, faults_kept))
        fail("kept faults", describe(whole));
    if (whole.sound() != (whole.fault_count == 0 && trailing == 0))
        fail("verdict", describe(whole));
    std::vector<uint32_t> num(n);
    std::vector<bool> bad(n);
    size_t malformed = 0;
    for (size_t i = 0; i < n; ++i) {
        const Half a = half(w[i] & 0xFFFF, raw), b = half(w[i] >> 16, raw);
        bad[i] = !a.ok || !b.ok;
        malformed += bad[i];
        num[i] = a.code | b.code << 14;
    }
    if (whole.fault_count < malformed)
        fail("malformed words not all reported", describe(whole));
    size_t format_reported = 0;
    for (const auto& f : whole.faults) {
        if (f.offset % 4 != 0 || f.offset / 4 >= n)
            fail("fault offset outside the words", describe(whole));
        if (format_fault(f.what)) {
            ++format_reported;
            if (!bad[f.offset / 4] || f.what != format_text(w[f.offset / 4], raw))
                fail("malformed-word fault on a good word, or its text", describe(whole));
        } else if (bad[f.offset / 4]) {
            fail("sequence fault on a malformed word", describe(whole));
        }
    }
    if (whole.fault_count <= faults_kept && format_reported != malformed)
        fail("malformed words reported", describe(whole));
    // the words set against the one before them: each good word after a good one
    uint64_t compared = 0;
    for (size_t i = 1; i < n; ++i)
        compared += !bad[i] && !bad[i - 1];
    if (whole.compared != compared || whole.in_order > compared)
        fail("words compared, or in order", describe(whole));
    if (whole.fault_count == 0) {
        uint64_t gaps = 0, missing = 0, in_order = 0;
        for (size_t i = 1; i < n; ++i) {
            const uint32_t d = (num[i] - num[i - 1]) & 0x0FFFFFFF;
            if (d == 0 || d >= 0x08000000)
                fail("a stream out of order passed without a fault", describe(whole));
            gaps += d > 1;
            missing += d - 1;
            in_order += d == 1;
        }
        if (gaps != whole.gaps || missing != whole.missing || in_order != whole.in_order)
            fail("gaps or missing samples of a stream in order", describe(whole));
    }
    return 0;
}
