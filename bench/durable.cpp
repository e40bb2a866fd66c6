// durable DIR BYTES RUNS: the receiver's ingest with its durability rules on
// (the stream file synced before each description, every finished file
// synced, every rename made durable) against the same code with them off, in
// one run, alternating, into DIR (a real disk: a tmpfs makes every sync
// free). A framed stream with a loss every 64 KiB, fed in 1 MiB pieces as
// the socket delivers them. Prints the median MiB/s of each and their ratio.
#include "server/receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The framed stream's frames as the streamer sends them (board/wire.hpp).
void frame(std::vector<uint32_t>& w, uint32_t kind, const std::vector<uint32_t>& payload)
{
    w.push_back(0x80000000u | kind << 24 | uint32_t(payload.size()));
    w.insert(w.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> framed_stream(uint64_t bytes)
{
    std::vector<uint32_t> w;
    const double rate = 125e6 / 8;
    uint32_t r[2];
    std::memcpy(r, &rate, 8);
    frame(w, 2, {0x46505657, 1, 8, r[0], r[1], 0, 0, 0, 16384, 4096, 4, 0x68636e65}); // start, "ench"
    uint64_t n = 0;
    std::vector<uint32_t> s(16384);
    while (uint64_t(w.size()) * 4 < bytes) {
        for (auto& x : s) {
            x = uint32_t(n & 0x3FFF) | uint32_t((n >> 14) & 0x3FFF) << 16;
            ++n;
        }
        frame(w, 1, s);
        n += 7;
        frame(w, 4, {uint32_t(n), uint32_t(n >> 32), 7, 0, 1u | 3u << 8}); // an exact loss of 7
    }
    std::vector<uint8_t> out(w.size() * 4);
    std::memcpy(out.data(), w.data(), out.size());
    return out;
}

double run(const std::vector<uint8_t>& stream, bool sync, int k)
{
    const std::string name = "bench-" + std::to_string(k) + (sync ? "-on" : "-off") + ".bin";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::perror(name.c_str()), std::exit(1);
    timespec t0;
    ::clock_gettime(CLOCK_REALTIME, &t0);
    const auto a = std::chrono::steady_clock::now();
    {
        server::Receiver rx(fd, name, t0, {true, true, sync});
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(server::Receiver::space_len, stream.size() - at);
            std::memcpy(rx.space(), stream.data() + at, n);
            if (rx.received(n))
                std::exit(1);
            at += n;
        }
        if (rx.finish(false))
            std::exit(1);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    for (const char* ext : {".bin", ".sigmf-meta", ".minmax"})
        ::unlink((name.substr(0, name.size() - 4) + ext).c_str());
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || ::chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: durable DIR BYTES RUNS\n");
        return 2;
    }
    const auto stream = framed_stream(std::strtoull(argv[2], nullptr, 10));
    const int runs = std::atoi(argv[3]);
    std::vector<double> on, off;
    for (int k = 0; k < runs; ++k) {
        // alternating, and which goes first too, so that neither gets the quiet moments
        if (k % 2) {
            on.push_back(run(stream, true, k));
            off.push_back(run(stream, false, k));
        } else {
            off.push_back(run(stream, false, k));
            on.push_back(run(stream, true, k));
        }
    }
    const double mib = double(stream.size()) / (1 << 20), a = median(on), b = median(off);
    std::printf("durability on %.0f MiB/s, off %.0f MiB/s (median of %d runs of %.0f MiB): on at %.3f x off\n", mib / a,
                mib / b, runs, mib, b / a);
    return 0;
}
