// The receiver's frame decoder on any bytes at all. Every input is decoded or
// refused with a reason; what comes out does not depend on how the stream is
// cut into pieces; every word that comes out is a sample word; nothing is
// given back from at or after the refused word. The sidecar of what was
// decoded is valid JSON whose segments and annotations are in order, none
// with a stream index below its sample position, and one the strict reader
// takes whole: no rate or stream index that readers refuse gets into it.
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "server/frame_decoder.hpp"
#include "tests/frame_pieces.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

    // the sidecar, fed as the receiver feeds it
    std::vector<uint8_t> copy(data, data + size);
    server::FrameDecoder d;
    const size_t out = d.decode(copy.data(), copy.size());
    recording::Sidecar meta("2026-01-01_000000.bin", timespec{1767225600, 0});
    for (const auto& e : d.events()) {
        const uint64_t pos = e.out_at / 4;
        if (e.kind == server::Event::start)
            meta.framed(e.start_ev);
        else if (e.kind == server::Event::loss)
            meta.loss(pos, e.loss_ev);
        else if (e.kind == server::Event::dec)
            meta.dec_change(pos, e.dec_ev);
        else if (e.kind == server::Event::end)
            meta.end(e.end_ev);
        else
            meta.clock(e.clock_ev, 1e9); // a receiver that took its time: the board's clock decides
    }
    if (d.failed())
        meta.refused(d.error(), d.error_at());
    meta.complete();
    // every number in it is one the readers take: the receiver refused the
    // rates and the stream indices no stream declares where they came in
    const std::string text = meta.json(out);
    recording::SidecarData back;
    std::string why;
    if (!recording::read_sidecar(text, recording::Mode::strict, back, why)) {
        std::fprintf(stderr, "server_frames: the sidecar is refused: %s\n", why.c_str());
        std::abort();
    }
    const auto doc = nlohmann::json::parse(text);
    uint64_t prev = 0;
    for (const auto& c : doc["captures"]) {
        const uint64_t start = c["core:sample_start"].get<uint64_t>();
        if (start < prev || c["core:global_index"].get<uint64_t>() < start ||
            c["core:datetime"].get<std::string>().size() != 27)
            std::abort();
        const double t = c["wavepath:time"].get<double>();
        if (!(t >= 0 && t < 1e300))
            std::abort(); // a time, whatever the clock events said
        prev = start;
    }
    prev = 0;
    for (const auto& a : doc["annotations"]) {
        const uint64_t start = a["core:sample_start"].get<uint64_t>();
        if (start < prev)
            std::abort();
        prev = start;
    }
    return 0;
}
