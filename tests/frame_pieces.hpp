// The receiver's frame decoder fed a stream cut into pieces, the way the
// receiver feeds it: the n % 4 bytes left over from one piece go in front of
// the next. The unit test and the fuzz target compare what comes out of the
// same bytes cut in different places.
#pragma once

#include "server/frame_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testframes {

struct Decoded {
    std::vector<uint8_t> samples;
    std::vector<std::pair<int, uint64_t>> events; // kind, file sample position
    std::string error;
    uint64_t error_at = 0;
    // the decoder kept its word: it never gave back more than the piece's
    // whole words, and every failure came with a reason
    bool contract_kept = true;
    bool operator==(const Decoded&) const = default;
};

// cuts: ascending offsets into data[0..size); max_version: the highest
// format version the decoder takes.
inline Decoded decode_in_pieces(const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                                uint32_t max_version = wire::max_format_version)
{
    server::FrameDecoder d(max_version);
    Decoded r;
    std::vector<uint8_t> carry, piece;
    size_t prev = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : size;
        piece = carry;
        piece.insert(piece.end(), data + prev, data + to);
        prev = to;
        const uint64_t before = r.samples.size();
        const size_t out = d.decode(piece.data(), piece.size());
        if (out > piece.size() - piece.size() % 4) {
            r.contract_kept = false;
            break;
        }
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
        r.contract_kept = false;
    r.error = d.error();
    r.error_at = d.error_at();
    return r;
}

inline Decoded decode_in_pieces(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts,
                                uint32_t max_version = wire::max_format_version)
{
    return decode_in_pieces(data.data(), data.size(), cuts, max_version);
}

} // namespace testframes
