// The receiver's frame decoder on any bytes at all. Every input is decoded or
// refused with a reason; what comes out does not depend on how the stream is
// cut into pieces; every word that comes out is a sample word; nothing is
// given back from at or after the refused word.
#include "server/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Result {
    std::vector<uint8_t> samples;
    std::vector<std::pair<int, uint64_t>> events; // kind, file sample position
    std::string error;
    uint64_t error_at = 0;
    bool operator==(const Result&) const = default;
};

// The receiver's protocol: the n % 4 bytes left over go in front of the next piece.
Result run(const uint8_t* data, size_t size, const std::vector<size_t>& cuts)
{
    stream::FrameDecoder d;
    Result r;
    std::vector<uint8_t> carry, piece;
    size_t prev = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : size;
        piece = carry;
        piece.insert(piece.end(), data + prev, data + to);
        prev = to;
        const uint64_t before = r.samples.size();
        const size_t out = d.decode(piece.data(), piece.size());
        if (out > piece.size() - piece.size() % 4)
            std::abort();
        r.samples.insert(r.samples.end(), piece.begin(), piece.begin() + long(out));
        for (const auto& e : d.events())
            r.events.push_back({int(e.kind), (before + e.out_at) / 4});
        if (d.failed())
            break;
        carry.assign(piece.end() - long(piece.size() % 4), piece.end());
    }
    if (!d.failed())
        d.finish(carry.size());
    if (d.failed() && d.error().empty())
        std::abort();
    r.error = d.error();
    r.error_at = d.error_at();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Result whole = run(data, size, {});
    for (size_t i = 0; i + 4 <= whole.samples.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, &whole.samples[i], 4);
        if (w & wire::not_sample_bits)
            std::abort(); // only sample words reach the file
    }
    if (!whole.error.empty() && whole.samples.size() > whole.error_at)
        std::abort(); // nothing from the refused word on
    // the same bytes in pieces, cut where the input's own bytes say
    std::vector<size_t> cuts;
    uint64_t seed = size;
    for (size_t i = 0; i < size && cuts.size() < 16; i += 1 + (seed % 97)) {
        seed = seed * 6364136223846793005ull + data[i] + 1;
        const size_t at = size_t(seed >> 33) % (size + 1);
        cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    if (!(run(data, size, cuts) == whole))
        std::abort();
    return 0;
}
