// wavetool's sidecar reader on any text, and on what the receiver writes.
// Any text is read or refused with a reason, and what is read is in order; a
// sidecar that the receiver's writer makes from losses drawn from the input
// reads back with every loss where it was written: those at one position
// folded into one annotation, their sum, exact when all were.
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

uint64_t take(const uint8_t*& p, const uint8_t* end, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i)
        v = v << 8 | *p++;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    recording::SidecarData sc;
    std::string err;
    if (recording::read_sidecar(std::string_view(reinterpret_cast<const char*>(data), size), recording::Mode::strict,
                                sc, err)) {
        for (size_t i = 1; i < sc.segments.size(); ++i)
            if (sc.segments[i].sample_start < sc.segments[i - 1].sample_start)
                std::abort();
        for (size_t i = 1; i < sc.losses.size(); ++i)
            if (sc.losses[i].sample_start < sc.losses[i - 1].sample_start)
                std::abort();
    } else if (err.empty()) {
        std::abort(); // a refusal says why
    }

    // The writer's side: a framed recording with the losses the bytes describe.
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    recording::Sidecar w("2026-01-01_000000.bin", timespec{1767225600, 0});
    wire::StartEvent start;
    start.dec = uint32_t(1 + take(p, end, 2) % 0x1FFFF);
    start.rate = 125e6 / start.dec;
    start.version = "fuzz";
    w.framed(start);
    uint64_t pos = 0, lost_total = 0;
    struct Written {
        uint64_t pos, lost;
        bool exact;
        uint32_t cause;
    };
    Written written[64];
    int n = 0;
    while (p < end && n < 64) {
        pos += take(p, end, 3);
        wire::LossEvent e;
        e.lost = take(p, end, 3);
        const uint64_t f = take(p, end, 1);
        e.exact = f & 1;
        e.cause = uint32_t(1 + (f >> 1) % (wire::cause_count - 1));
        lost_total += e.lost;
        e.index = pos + lost_total;
        w.loss(pos, e);
        written[n++] = {pos, e.lost, e.exact, e.cause};
    }
    w.complete();
    const std::string text = w.json(pos * 4);
    recording::SidecarData back;
    if (!recording::read_sidecar(text, recording::Mode::strict, back, err))
        std::abort();
    size_t k = 0;
    for (int i = 0; i < n; ++k) {
        if (k >= back.losses.size())
            std::abort();
        const auto& l = back.losses[k];
        uint64_t lost = 0, events = 0;
        bool exact = true, cause_seen = false;
        for (; i < n && written[i].pos == l.sample_start; ++i) {
            lost += written[i].lost; // 64 losses of at most 2^24 each: no sum passes 2^30
            exact = exact && written[i].exact;
            ++events;
            cause_seen = cause_seen || l.cause == wire::cause_name(written[i].cause);
        }
        if (events == 0 || l.lost != lost || l.exact != exact || l.events != events || !cause_seen)
            std::abort();
    }
    if (k != back.losses.size())
        std::abort();
    if (back.sample_rate != start.rate)
        std::abort();
    return 0;
}
