// grow [--no-minmax] [--until BYTES] DIR RATE MARK_EVERY NAME...: grows the
// recordings NAME in DIR as a receiver writes them, each at RATE bytes/s (or
// as fast as it manages), until killed or each has BYTES: quiet sample words (a small triangle on channel A,
// its negative on B) with a marked sample (A = 8000) every MARK_EVERY
// seconds, and each recording's min/max file written by the receiver's own
// writer unless --no-minmax. Prints "NAME INDEX TIME" once a marked sample
// is written: its sample index and the monotonic clock in seconds (its
// min/max record follows with the rest of its bucket; until then a viewer
// reads it from the recording). Without --until, all but the last 32 MiB of each
// recording (and the matching part of its min/max file) are punched out, to
// bound memory.
#include "recording/files.hpp"
#include "recording/minmax.hpp"
#include "server/stream_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int16_t mark = 8000;
constexpr double tick = 0.01;
constexpr uint64_t keep = 32u << 20;
constexpr size_t max_chunk = 4u << 20;
constexpr size_t piece = 1u << 20;

double mono()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void put_word(uint8_t* p, int16_t a, int16_t b)
{
    const uint16_t ua = uint16_t(a), ub = uint16_t(b);
    p[0] = uint8_t(ua), p[1] = uint8_t(ua >> 8), p[2] = uint8_t(ub), p[3] = uint8_t(ub >> 8);
}

struct growing {
    std::string name;
    int fd = -1;
    std::unique_ptr<recording::MinMaxWriter> mm;
    int mm_fd = -1; // the same file, for punching
    uint64_t size = 0, punched = 0;
    double next_mark = 0;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "grow: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    bool minmax = true;
    uint64_t until = 0;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--no-minmax") == 0)
            minmax = false;
        else if (std::strcmp(argv[i], "--until") == 0 && i + 1 < argc)
            until = std::strtoull(argv[++i], nullptr, 10) / 4 * 4;
        else
            break;
    }
    if (argc - i < 4) {
        std::fprintf(stderr, "usage: grow [--no-minmax] [--until BYTES] DIR RATE MARK_EVERY NAME...\n");
        return 2;
    }
    if (::chdir(argv[i]) != 0)
        die(argv[i]);
    const double rate = std::atof(argv[i + 1]), mark_every = std::atof(argv[i + 2]);

    // quiet words, then room for the mark
    std::vector<uint8_t> quiet(max_chunk);
    for (size_t w = 0; w < max_chunk / 4; ++w) {
        const int k = int(w % 400), v = k < 200 ? k - 100 : 300 - k;
        put_word(&quiet[4 * w], int16_t(v), int16_t(-v));
    }
    uint8_t marked_word[4];
    put_word(marked_word, mark, -mark);

    std::vector<growing> recs;
    const double t0 = mono();
    for (int k = i + 3; k < argc; ++k) {
        growing r;
        r.name = argv[k];
        r.fd = ::open(r.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (r.fd < 0)
            die(r.name);
        if (minmax) {
            r.mm = std::make_unique<recording::MinMaxWriter>(r.name);
            if (!r.mm->open())
                die(r.mm->name());
            r.mm_fd = ::open(r.mm->name().c_str(), O_WRONLY | O_CLOEXEC);
            if (r.mm_fd < 0)
                die(r.mm->name());
        }
        recs.push_back(std::move(r));
    }
    for (size_t k = 0; k < recs.size(); ++k) // staggered, so that marks do not come in one burst
        recs[k].next_mark = t0 + 0.5 + mark_every * double(k) / double(recs.size());

    for (;;) {
        const double now = mono();
        bool all = until > 0;
        for (growing& r : recs) {
            uint64_t due = uint64_t((now - t0) * rate) / 4 * 4;
            if (until) {
                due = std::min(due, until);
                all = all && r.size == until;
            }
            const size_t n = size_t(std::min<uint64_t>(max_chunk, due > r.size ? due - r.size : 0));
            if (n < 4)
                continue;
            // in pieces of at most 1 MiB, each written to the recording and
            // then to its min/max file, as the receiver writes what one read
            // from its connection gives it; quiet words, the last one marked
            // now and then
            const bool marked = now >= r.next_mark;
            const size_t q = marked ? n - 4 : n;
            for (size_t at = 0; at < q; at += piece) {
                const size_t len = std::min(piece, q - at);
                if (!recording::write_all(r.fd, quiet.data() + at, len))
                    die(r.name);
                if (r.mm && !r.mm->append(quiet.data() + at, len))
                    die(r.mm->name());
            }
            if (marked && (!recording::write_all(r.fd, marked_word, 4) || (r.mm && !r.mm->append(marked_word, 4))))
                die(r.name);
            r.size += n;
            if (marked) {
                const double t = mono();
                std::printf("%s %llu %.6f\n", r.name.c_str(), (unsigned long long)(r.size / 4 - 1), t);
                std::fflush(stdout);
                r.next_mark = t + mark_every;
            }
            if (!until && r.size - r.punched >= keep + (16u << 20)) {
                const uint64_t end = (r.size - keep) / 4096 * 4096;
                ::fallocate(r.fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, off_t(r.punched), off_t(end - r.punched));
                if (r.mm_fd >= 0) // the records of the words punched out, which now read as 0 as they do
                    ::fallocate(r.mm_fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE,
                                off_t(recording::minmax_header_len + r.punched / 32), off_t((end - r.punched) / 32));
                r.punched = end;
            }
        }
        if (all)
            return 0;
        const double rest = tick - (mono() - now);
        if (rest > 0)
            ::usleep(useconds_t(rest * 1e6));
    }
}
