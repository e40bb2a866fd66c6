// The receiver's frame decoder on any bytes at all. Every input is decoded or
// refused with a reason; what comes out does not depend on how the stream is
// cut into pieces; every word that comes out is a sample word; nothing is
// given back from at or after the refused word.
#include "server/frames.hpp"
#include "tests/frame_pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using testframes::decode_in_pieces;
    const auto whole = decode_in_pieces(data, size, {});
    if (!whole.contract_kept)
        std::abort();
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
    if (!(decode_in_pieces(data, size, cuts) == whole))
        std::abort();
    return 0;
}
