// wavetool's reader of capture descriptions on any text, and on what the
// board's writer makes. Any text is read or refused with a reason, and what
// is read places every record where the records file has it; a description
// that the writer makes from parameters and stamps drawn from the input reads
// back with every one of them.
#include "recording/capture_desc.hpp"
#include "recording/capture_meta.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t take(const uint8_t*& p, const uint8_t* end, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i)
        v = v << 8 | *p++;
    return v;
}

std::string written(const recording::CaptureSetup& s, const std::vector<recording::CaptureStamp>& recs)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f || !recording::write_capture_meta(f, s, recs.data(), recs.size()))
        std::abort();
    std::fclose(f);
    std::string t(buf, len);
    std::free(buf);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    recording::CaptureDesc d;
    std::string err;
    if (recording::parse_capture_desc(text, d, err)) {
        if (d.numdat < 1 || d.numdat > 16384 || d.clocks.size() != d.times.size() || !(d.rate > 0) ||
            d.trailing_bytes != (d.clocks.empty() ? 0u : 4u) || d.written_from.size() != d.clocks.size())
            std::abort();
        for (size_t k = 0; k < d.clocks.size(); ++k) {
            const auto u = d.unwritten(k);
            if (u.first > u.end || u.end > d.numdat)
                std::abort();
        }
    } else if (err.empty()) {
        std::abort(); // a refusal says why
    }

    // the writer's own text, from the input's numbers
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    recording::CaptureSetup s;
    s.numdat = uint32_t(take(p, end, 2) % 16384 + 1);
    s.dec = uint32_t(take(p, end, 4));
    s.trg_delay = uint32_t(take(p, end, 4));
    s.trg_src = int32_t(take(p, end, 1) % 64) - 32;
    s.recorder = std::string(reinterpret_cast<const char*>(p), size_t(end - p) < 8 ? size_t(end - p) : 8);
    std::vector<recording::CaptureStamp> recs;
    while (end - p >= 9 && recs.size() < 64) {
        recording::CaptureStamp r;
        r.clock = take(p, end, 8);
        r.has_time = take(p, end, 1) & 1;
        r.sec = int64_t(r.clock % 400000000000) - 100000000000;
        r.nsec = uint32_t(r.clock % 1000000000);
        // what the run saw of the trigger, from the same bytes
        r.has_written = r.clock & 2;
        r.written_from =
            recording::written_from(s.numdat, s.trg_delay, uint32_t(r.clock >> 20), uint32_t(r.clock >> 2));
        recs.push_back(r);
    }
    recording::CaptureDesc back;
    if (!recording::parse_capture_desc(written(s, recs), back, err))
        std::abort();
    if (back.numdat != s.numdat || back.dec != s.dec || back.trg_delay != s.trg_delay || back.trg_src != s.trg_src ||
        back.clocks.size() != recs.size())
        std::abort();
    for (size_t k = 0; k < recs.size(); ++k)
        if (back.clocks[k] != recs[k].clock ||
            back.written_from[k] != (recs[k].has_written ? int64_t(recs[k].written_from) : -1))
            std::abort();
    return 0;
}
