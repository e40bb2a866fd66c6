// wavetool: looks at stream files and capture records, and proves them.
#include "tools/check.hpp"
#include "tools/sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// This prefixes every message that goes to standard error.
const char* prog = "wavetool";
// This word closes each capture record; frame_records expects it right after the NumDat sample
// words.
constexpr uint32_t end_marker = 0xFFFFFFFFu;

void usage(FILE* f)
{
    std::fprintf(f,
                 "Usage: wavetool COMMAND [OPTIONS] [FILE]\n"
                 "Looks at the stream files that server writes (signed sample words: two\n"
                 "little-endian int16, channel A first) and at shotgrab's capture records, and\n"
                 "proves them. FILE is a path, or - (the default) for standard input.\n"
                 "\n"
                 "Commands:\n"
                 "  check   prove data of the counter pattern: words in order, gaps found and\n"
                 "          summed, stale, reordered or corrupted words reported with their\n"
                 "          offset; exit status 0 only when the data are sound\n"
                 "  info    word count, and per channel minimum, maximum, mean and RMS\n"
                 "  csv     one line per sample\n"
                 "  plot    an SVG picture of both channels\n"
                 "\n"
                 "Every command takes --numdat N to read capture records of N samples instead\n"
                 "of a stream file. A stream file NAME.bin may have a sidecar beside it,\n"
                 "NAME.sigmf-meta (server writes one): then the commands know the sample rate,\n"
                 "the segments and every loss, and check proves them too. Run\n"
                 "'wavetool COMMAND --help' for the options of a command.\n");
}

// This prints the message and returns 2, the exit status for unusable input. Callers return its
// value directly.
int fail(const std::string& msg)
{
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return 2;
}

// The whole input as bytes: a mapping for a regular file, read into memory for
// a pipe.
class Input {
public:
    bool open(const std::string& path)
    {
        path_ = path;
        // "-" reads file descriptor 0; that descriptor is left open by the close below, which
        // skips fd 0.
        int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return error();
        struct stat sb{};
        // Only a regular file is mapped. MAP_POPULATE faults its pages in at once, and
        // MADV_SEQUENTIAL favours a front-to-back reading.
        if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
            size_ = size_t(sb.st_size);
            // An empty regular file maps nothing, since mmap refuses a length of 0. data_ stays
            // null and size_ stays 0, so callers see no words.
            if (size_ > 0) {
                map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
                if (map_ == MAP_FAILED) {
                    map_ = nullptr;
                    return error();
                }
                ::madvise(map_, size_, MADV_SEQUENTIAL);
                data_ = static_cast<const uint8_t*>(map_);
            }
        } else {
            // A pipe or terminal is read in 64 KiB pieces until end of file. A read interrupted by
            // a signal is retried; any other error fails open.
            char b[1 << 16];
            ssize_t n;
            while ((n = ::read(fd, b, sizeof b)) != 0) {
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return error();
                }
                buf_.insert(buf_.end(), b, b + n);
            }
            // data_ points into buf_ here, or into the mapping above. Either way, the bytes live
            // exactly as long as this Input.
            data_ = buf_.data();
            size_ = buf_.size();
        }
        if (fd > 0)
            ::close(fd);
        return true;
    }
    ~Input()
    {
        if (map_)
            ::munmap(map_, size_);
    }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(data_); }
    // Between 1 and 3 trailing bytes fall outside the word count; callers warn about them with
    // size() % 4.
    size_t word_count() const { return size_ / 4; }
    const std::string& path() const { return path_; }
    const std::string& err() const { return err_; }

private:
    std::string path_, err_;
    void* map_ = nullptr;
    std::vector<uint8_t> buf_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    // This reads errno at the moment it is called, so it must follow the failing call directly.
    bool error()
    {
        err_ = path_ + ": " + std::strerror(errno);
        return false;
    }
};

// Runs fn over the whole words of a stream file in large blocks as they are
// read, so that a file of any size streams at page-cache speed. Returns the
// number of bytes after the last whole word, or -1 (and a message) on error.
template <class Fn> int64_t for_each_block(const std::string& path, std::string& err, Fn fn)
{
    int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint32_t> buf(1 << 20); // 4 MiB
    char* bytes = reinterpret_cast<char*>(buf.data());
    size_t have = 0;
    for (;;) {
        // Each read appends after any bytes of a partial word left from the last call to fn.
        const ssize_t n = ::read(fd, bytes + have, buf.size() * 4 - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = path + ": " + std::strerror(errno);
            if (fd > 0)
                ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        have += size_t(n);
        const size_t words = have / 4;
        // fn runs when the 4 MiB buffer is full, or once at least 2^18 words (1 MiB) are held.
        // This batches the small reads that come from a pipe.
        if (have == buf.size() * 4 || words >= (1 << 18)) {
            fn(buf.data(), words);
            // The bytes of a word split across reads are moved to the front to be completed by the
            // next read. For example, 1048578 bytes give 262144 words and 2 bytes kept.
            const size_t rest = have - words * 4;
            std::memmove(bytes, bytes + words * 4, rest);
            have = rest;
        }
    }
    // Whole words left at end of file get one last call; have % 4 is then the 0 to 3 bytes of a
    // word the file ended inside.
    if (have / 4)
        fn(buf.data(), have / 4);
    if (fd > 0)
        ::close(fd);
    return int64_t(have % 4);
}

// Capture records of a known NumDat: clock counter, NumDat words, end marker.
struct Record {
    // The clock counter is read from two words, low word first.
    uint64_t stamp;
    // This points into the Input's bytes and is valid only while that Input lives.
    const uint32_t* words;
};

// Frames the input into records; false (and a message) when the end markers
// are not where NumDat puts them.
bool frame_records(const Input& in, uint32_t numdat, std::vector<Record>& recs, std::string& err)
{
    // A record is 8 bytes of stamp, 4 bytes per sample and a 4-byte marker. NumDat 1024 gives 4108
    // bytes.
    const size_t size = 4 * size_t(numdat) + 12;
    for (size_t off = 0, k = 0; off < in.size(); off += size, ++k) {
        // A last record shorter than a whole record fails, so any length that is not a multiple of
        // the record size is refused.
        if (in.size() - off < size) {
            err = "record " + std::to_string(k) + " is cut short: " + std::to_string(in.size() - off) + " of " +
                  std::to_string(size) + " bytes (is --numdat right?)";
            return false;
        }
        const uint8_t* p = in.data() + off;
        uint32_t lo, hi, marker;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // memcpy reads the marker and stamp words at any byte position without an aligned load.
        std::memcpy(&marker, p + 8 + 4 * size_t(numdat), 4);
        if (marker != end_marker) {
            err = "record " + std::to_string(k) + ": no end marker where --numdat " + std::to_string(numdat) +
                  " puts it (is --numdat right?)";
            return false;
        }
        recs.push_back({(uint64_t(hi) << 32) | lo, reinterpret_cast<const uint32_t*>(p + 8)});
    }
    return true;
}

// Opens the input and frames its records: -1 when done, else the exit status
// after the message.
int load_records(const std::string& path, uint32_t numdat, Input& in, std::vector<Record>& recs)
{
    // This follows the same convention as parse and load_sidecar: -1 to go on, or an exit status
    // after the message is printed.
    if (!in.open(path))
        return fail(in.err());
    std::string err;
    if (!frame_records(in, numdat, recs, err))
        return fail(in.path() + ": " + err);
    return -1;
}

// Options shared by the commands; each command reads what it needs.
struct Opts {
    std::string path = "-";
    uint32_t numdat = 0; // 0: a stream file
    bool raw = false;
    // --dec sets this; parse refuses 0, so 0 can only mean that it was not given.
    uint64_t dec = 0;    // 0: unknown, sample index on the time axis
    // UINT64_MAX as to means up to the end of the data; callers clip both ends to the sample
    // count.
    uint64_t from = 0, to = UINT64_MAX;
    // height has no option and stays 320 pixels per panel. width and records are clamped by parse.
    uint32_t width = 1200, height = 320, records = 4;
    std::string out;
    bool time = false;       // csv: a time column
    bool no_sidecar = false; // the data alone, whatever lies beside them
    std::string sidecar;     // a sidecar named on the command line
};

bool number(const char* s, uint64_t& v)
{
    char* end = nullptr;
    errno = 0;
    // strtoull is asked for base 10; errno is cleared first so that an ERANGE from this call alone
    // can be seen.
    v = std::strtoull(s, &end, 10);
    // A leading minus is refused, since strtoull would wrap it into a large value. The empty
    // string, trailing characters and values past UINT64_MAX are refused too.
    return s[0] != '-' && end != s && *end == '\0' && errno == 0;
}

// Parses the options a command accepts ("numdat", "raw", ...); -1 to go on,
// else an exit status (0 after --help).
int parse(int argc, char** argv, const std::vector<std::string>& accepted, const char* help, Opts& o)
{
    auto takes = [&](const std::string& name) { return std::find(accepted.begin(), accepted.end(), name) != accepted.end(); };
    bool have_path = false;
    // argv starts after the command name, so index 0 is the first option or file.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // --help prints and returns 0 as soon as it is reached; an error in an earlier argument is
        // reported first.
        if (a == "--help") {
            std::fputs(help, stdout);
            return 0;
        }
        // "-" and "--" are too short to be options and are taken as the file; "-" means standard
        // input.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            if (!takes(name))
                return fail("unknown option " + a + " (see --help)");
            // These three are flags and take no value.
            if (name == "raw" || name == "time" || name == "no-sidecar") {
                (name == "raw" ? o.raw : name == "time" ? o.time : o.no_sidecar) = true;
                continue;
            }
            if (i + 1 >= argc)
                return fail("option " + a + " needs a value");
            const char* v = argv[++i];
            // These two take a string value as it stands.
            if (name == "out" || name == "sidecar") {
                (name == "out" ? o.out : o.sidecar) = v;
                continue;
            }
            // All the remaining accepted options want a whole number.
            uint64_t n = 0;
            if (!number(v, n))
                return fail("option " + a + " wants a whole number, not '" + v + "'");
            if (name == "numdat") {
                if (n < 1 || n > 16384)
                    return fail("--numdat must be 1 to 16384");
                o.numdat = uint32_t(n);
            } else if (name == "dec") {
                if (n < 1)
                    return fail("--dec must be at least 1");
                o.dec = n;
            } else if (name == "from") {
                o.from = n;
            } else if (name == "to") {
                o.to = n;
            } else if (name == "width") {
                // An out-of-range width is clamped rather than refused: 50 becomes 200 and 20000
                // becomes 10000.
                o.width = uint32_t(std::clamp<uint64_t>(n, 200, 10000));
            } else if (name == "records") {
                // records is clamped to 1 to 64 in the same way, which bounds the number of panels
                // and the picture's height.
                o.records = uint32_t(std::clamp<uint64_t>(n, 1, 64));
            }
        } else if (!have_path) {
            o.path = a;
            have_path = true;
        } else {
            return fail("one input file at a time: '" + a + "'");
        }
    }
    return -1;
}

bool read_text(const std::string& path, std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char b[1 << 16];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
        text.append(b, n);
    // errno is saved across fclose so that load_sidecar can still tell a missing file (ENOENT)
    // from another error.
    const bool ok = !std::ferror(f);
    const int e = errno;
    std::fclose(f);
    errno = e;
    return ok;
}

// Reads the sidecar of a stream file, if it has one (`have`). Returns -1 to go
// on, else the exit status after the message. A sidecar that cannot be read
// stops a command that `needs` it (check cannot prove positions without it)
// and one named with --sidecar; the others say so and go on without it, as
// for a recording that has none.
int load_sidecar(const Opts& o, bool needs, wavetool::Sidecar& sc, bool& have)
{
    have = false;
    // An explicit --sidecar conflicts with capture records and with --no-sidecar, and is refused
    // with either.
    if (!o.sidecar.empty() && (o.numdat || o.no_sidecar))
        return fail(std::string("--sidecar goes with a stream file, not with ") + (o.numdat ? "--numdat" : "--no-sidecar"));
    if (o.numdat || o.no_sidecar)
        return -1;
    // The sidecar comes from --sidecar, or else sits beside a named stream file. Standard input,
    // or a name with neither known ending, has none unless one is named.
    const std::string path = !o.sidecar.empty() ? o.sidecar : o.path == "-" ? "" : wavetool::sidecar_path(o.path);
    if (path.empty())
        return -1;
    std::string text, err;
    if (!read_text(path, text)) {
        // A derived sidecar that does not exist is the normal case of a recording without one. A
        // named one that is missing is an error.
        if (errno == ENOENT && o.sidecar.empty())
            return -1;
        err = std::strerror(errno);
    } else if (wavetool::parse_sidecar(text, sc, err)) {
        have = true;
        return -1;
    }
    // Reaching this point means that reading or parsing failed, and err holds the reason.
    if (needs || !o.sidecar.empty())
        return fail(path + ": " + err + " (--no-sidecar to go on without it)");
    std::fprintf(stderr, "%s: %s: %s: going on without the sidecar\n", prog, path.c_str(), err.c_str());
    return -1;
}

std::string plural(uint64_t n, const char* one)
{
    // plural(1, "gap") gives "1 gap"; plural(0, "gap") gives "0 gaps".
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

void warn_tail(const std::string& path, uint64_t bytes)
{
    if (bytes)
        std::fprintf(stderr, "%s: %s: %" PRIu64 " trailing bytes after the last whole word (the stream ended inside a word)\n",
                     prog, path.c_str(), bytes);
}

// ---- check ----

const char* check_help = "Usage: wavetool check [--raw] [--numdat N] [--sidecar F | --no-sidecar] [FILE]\n"
                         "Proves data of the counter pattern (boardsim --pattern counter): each word's\n"
                         "sample number must be the one before plus 1, or larger (a gap, whose missing\n"
                         "samples are summed). A word that repeats or goes back (stale, from an earlier\n"
                         "lap, or reordered) or whose halves are not well-formed sample words\n"
                         "(corrupted) is a fault, reported with its byte offset, and so is a file that\n"
                         "ends inside a word.\n"
                         "  --raw        raw sample words as sent (bits 14-15 and 30-31 zero), not a\n"
                         "               stream file's sign-extended words\n"
                         "  --numdat N   capture records of N samples: each record must be one unbroken\n"
                         "               run (captures whose trigger delay is at least N - 1)\n"
                         "With a sidecar (NAME.sigmf-meta beside NAME.bin) its positions are proven\n"
                         "too: each gap must be annotated at its first sample after it with its count\n"
                         "(wavepath:exact true) or at most its count (a lower bound); an annotation\n"
                         "without a gap is a mismatch unless it is a lower bound of 0; each gap must\n"
                         "start a segment, and each segment's core:global_index must be its sample\n"
                         "index plus the samples lost before it (at most that after an inexact loss).\n"
                         "Annotations at either end of the file cannot be shown by the data and are\n"
                         "taken as they are. A sidecar that cannot be read is unusable input.\n"
                         "  --sidecar F  the sidecar to prove (also for standard input)\n"
                         "  --no-sidecar prove the data alone\n"
                         "Exit status: 0 sound, 1 not sound, 2 unusable input.\n";

void report(const wavetool::CheckResult& r)
{
    std::printf("words: %" PRIu64 "\n", r.words);
    std::printf("gaps: %" PRIu64 "\n", r.gaps);
    std::printf("missing samples: %" PRIu64 "\n", r.missing);
    std::printf("faults: %" PRIu64 "\n", r.fault_count);
    for (const auto& f : r.faults)
        std::printf("  offset %" PRIu64 ": %s\n", f.offset, f.what.c_str());
    // fault_count can exceed the faults listed; the rest are summed into one line.
    if (r.fault_count > r.faults.size())
        std::printf("  ... and %" PRIu64 " more\n", r.fault_count - r.faults.size());
    if (r.trailing)
        std::printf("trailing bytes: %" PRIu64 " (the file ends inside a word)\n", r.trailing);
}

int cmd_check(int argc, char** argv)
{
    Opts o;
    if (int st = parse(argc, argv, {"raw", "numdat", "sidecar", "no-sidecar"}, check_help, o); st >= 0)
        return st;
    wavetool::Sidecar sc;
    bool have_sc = false;
    // needs is true, so a sidecar that cannot be read stops check with status 2.
    if (int st = load_sidecar(o, true, sc, have_sc); st >= 0)
        return st;
    if (o.numdat == 0) {
        wavetool::StreamChecker chk(o.raw);
        std::vector<wavetool::Gap> gaps;
        // gaps are handed to the checker only when a sidecar is present, since only
        // prove_positions reads them.
        if (have_sc)
            chk.log_gaps(&gaps);
        std::string err;
        // The file is streamed rather than mapped, so check keeps one 4 MiB buffer whatever the
        // file's size.
        const int64_t tail = for_each_block(o.path, err, [&](const uint32_t* w, size_t n) { chk.feed(w, n); });
        if (tail < 0)
            return fail(err);
        // The trailing byte count goes to the checker, so a file that ends inside a word counts
        // against it.
        chk.finish(uint64_t(tail));
        report(chk.result());
        bool sound = chk.result().sound();
        if (have_sc && sc.stream == "raw") {
            // a raw stream tells the receiver nothing of its losses
            std::printf("sidecar: of a raw stream, which records no losses: positions not proven\n");
        } else if (have_sc) {
            // This uses the gaps seen, the word count and the trailing bytes, and needs the data's
            // pass to be finished.
            const auto p = wavetool::prove_positions(sc, gaps, chk.result().words, uint64_t(tail));
            std::string line = "sidecar: " + plural(sc.segments.size(), "segment") + ", " +
                               plural(sc.losses.size(), "annotation");
            // Annotations that are not losses are counted apart; they are only reported, never
            // proven.
            if (sc.annotations > sc.losses.size())
                line += " (and " + plural(sc.annotations - sc.losses.size(), "other annotation") + ", not of losses)";
            line += p.mismatch_count == 0 ? std::string(": positions proven")
                    : ": " + std::to_string(p.mismatch_count) + (p.mismatch_count == 1 ? " mismatch" : " mismatches");
            if (p.unprovable)
                line += " (" + std::to_string(p.unprovable) + " at an end of the file, where no gap can show)";
            std::printf("%s\n", line.c_str());
            for (const auto& m : p.mismatches) {
                // The byte offset is sample times 4, printed only when that product cannot
                // overflow 64 bits.
                if (m.sample <= UINT64_MAX / 4)
                    std::printf("  sample %" PRIu64 " (offset %" PRIu64 "): %s\n", m.sample, m.sample * 4, m.what.c_str());
                else
                    std::printf("  sample %" PRIu64 ": %s\n", m.sample, m.what.c_str());
            }
            if (p.mismatch_count > p.mismatches.size())
                std::printf("  ... and %" PRIu64 " more\n", p.mismatch_count - p.mismatches.size());
            // The data and the sidecar must both be sound for status 0; anything found wrong gives
            // status 1.
            sound = sound && p.mismatch_count == 0;
        }
        std::printf("result: %s\n", sound ? "sound" : "NOT SOUND");
        return sound ? 0 : 1;
    }
    Input in;
    std::vector<Record> recs;
    if (int st = load_records(o.path, o.numdat, in, recs); st >= 0)
        return st;
    uint64_t bad = 0;
    uint64_t prev_stamp = 0;
    for (size_t k = 0; k < recs.size(); ++k) {
        // A new checker for each record makes each record be judged on its own, with no gap
        // counted across records.
        wavetool::StreamChecker chk(o.raw);
        chk.feed(recs[k].words, o.numdat);
        const auto& r = chk.result();
        // A record passes when it has no faults, no gap, and a stamp strictly greater than the
        // previous record's. The first record has no stamp to compare with.
        const bool ok = r.sound() && r.gaps == 0 && (k == 0 || recs[k].stamp > prev_stamp);
        if (!ok) {
            ++bad;
            std::printf("record %zu (time stamp %" PRIu64 "): %s\n", k, recs[k].stamp,
                        !r.sound() ? "faults" : r.gaps ? "not one unbroken run" : "time stamp not after the last");
            for (const auto& f : r.faults)
                std::printf("  sample %" PRIu64 ": %s\n", f.offset / 4, f.what.c_str());
        }
        // The stamp is kept even for a failed record, so each record is compared with the one just
        // before it.
        prev_stamp = recs[k].stamp;
    }
    std::printf("records: %zu of %" PRIu32 " samples\n", recs.size(), o.numdat);
    std::printf("records with faults: %" PRIu64 "\n", bad);
    std::printf("result: %s\n", bad == 0 ? "sound" : "NOT SOUND");
    return bad == 0 ? 0 : 1;
}

// ---- info ----

struct ChannelStats {
    // min and max start at the extremes, so the first sample replaces both.
    int64_t min = INT64_MAX, max = INT64_MIN, sum = 0;
    uint64_t sumsq = 0;
};

void accumulate(const uint32_t* w, size_t n, ChannelStats& a, ChannelStats& b)
{
    // Each call keeps 32-bit extremes and local sums and merges them into the totals once at the
    // end.
    int32_t amin = INT32_MAX, amax = INT32_MIN, bmin = INT32_MAX, bmax = INT32_MIN;
    int64_t asum = 0, bsum = 0;
    uint64_t asq = 0, bsq = 0;
    for (size_t i = 0; i < n; ++i) {
        // The low half is channel A and the high half is channel B, each sign-extended from 16
        // bits.
        const int32_t x = int16_t(uint16_t(w[i]));
        const int32_t y = int16_t(uint16_t(w[i] >> 16));
        amin = std::min(amin, x);
        amax = std::max(amax, x);
        bmin = std::min(bmin, y);
        bmax = std::max(bmax, y);
        asum += x;
        bsum += y;
        // A square is at most 32768 squared (2^30), so it fits the unsigned sum without sign
        // trouble.
        asq += uint64_t(int64_t(x) * x);
        bsq += uint64_t(int64_t(y) * y);
    }
    a.min = std::min<int64_t>(a.min, amin);
    a.max = std::max<int64_t>(a.max, amax);
    b.min = std::min<int64_t>(b.min, bmin);
    b.max = std::max<int64_t>(b.max, bmax);
    a.sum += asum;
    b.sum += bsum;
    a.sumsq += asq;
    b.sumsq += bsq;
}

void print_channel(const char* name, const ChannelStats& c, uint64_t n)
{
    // With no samples, nothing is divided; the channel is reported as empty.
    if (n == 0) {
        std::printf("channel %s: no samples\n", name);
        return;
    }
    // mean is sum / n and RMS is sqrt(sumsq / n). The samples 3 and -4 give a mean of -0.5 and an
    // RMS of 3.536.
    std::printf("channel %s: min %" PRId64 " max %" PRId64 " mean %.3f rms %.3f\n", name, c.min, c.max,
                double(c.sum) / double(n), std::sqrt(double(c.sumsq) / double(n)));
}

const char* info_help = "Usage: wavetool info [--dec D] [--numdat N] [--sidecar F | --no-sidecar] [FILE]\n"
                        "Prints the number of sample words and, per channel, the minimum, maximum,\n"
                        "mean and RMS of the signed 14-bit codes. With a sidecar (NAME.sigmf-meta\n"
                        "beside NAME.bin) also the sample rate, the duration, the start time (UTC),\n"
                        "the segments and the losses; one that cannot be read is named on standard\n"
                        "error and left out.\n"
                        "  --dec D      the decimation the data were taken at: also print the\n"
                        "               duration (8 ns times D per sample); overrides the sidecar's rate\n"
                        "  --numdat N   capture records of N samples: also the record count and the\n"
                        "               time stamps (clock counter ticks)\n"
                        "  --sidecar F  the sidecar to read (also for standard input)\n"
                        "  --no-sidecar leave the sidecar out\n";

// What the sidecar tells about a recording of n samples.
void print_recording(const wavetool::Sidecar& sc, uint64_t n, const Opts& o)
{
    // --dec D gives 125e6 / D samples per second (D = 8 gives 15.625e6) and overrides every
    // sidecar rate.
    const wavetool::Timeline tl = wavetool::make_timeline(&sc, o.dec ? 125e6 / double(o.dec) : 0);
    // With --dec, cmd_info has already printed the rate and duration, so the sidecar's rate lines
    // are left out.
    if (!o.dec) {
        if (!tl.known) {
            std::printf("sample rate: unknown (the sidecar gives none; --dec D sets it)\n");
        } else if (const double r = tl.rate_over(0, n); r > 0) {
            std::printf("sample rate: %.10g samples/s", r);
            if (sc.decimation)
                std::printf(" (decimation %" PRIu64 ")", sc.decimation);
            std::printf("\n");
        } else {
            std::printf("sample rate: changes between segments\n");
        }
        if (tl.known) {
            // each segment's samples at its own rate
            double d = 0;
            // Duration sums each span's samples over its own rate, clipped to n, without the lost
            // samples. Spans at 0 (1e6/s) and 1000 (2e6/s) with n = 3000 give 0.001 + 0.001 =
            // 0.002 s.
            for (size_t k = 0; k < tl.spans.size() && tl.spans[k].start < n; ++k) {
                const uint64_t end = k + 1 < tl.spans.size() ? std::min(tl.spans[k + 1].start, n) : n;
                d += double(end - tl.spans[k].start) / tl.spans[k].rate;
            }
            const double r = tl.rate_over(0, n);
            if (r > 0)
                std::printf("duration: %.6f s at %.10g samples/s\n", d, r);
            else
                std::printf("duration: %.6f s\n", d);
        }
    }
    // The first segment's datetime is the recording's start; an empty or absent datetime prints as
    // unknown.
    const std::string start = sc.segments.empty() ? "" : sc.segments.front().datetime;
    std::printf("start: %s\n", start.empty() ? "unknown" : start.c_str());
    std::printf("segments: %zu\n", sc.segments.size());
    uint64_t lost = 0, bounds = 0;
    for (const auto& l : sc.losses) {
        // The sum saturates at UINT64_MAX instead of wrapping.
        lost = lost > UINT64_MAX - l.lost ? UINT64_MAX : lost + l.lost;
        bounds += !l.exact;
    }
    if (sc.stream == "raw")
        std::printf("losses: not recorded (a raw stream)\n");
    else if (bounds)
        std::printf("losses: %zu, at least %" PRIu64 " samples lost (%" PRIu64 " of them lower bounds)\n",
                    sc.losses.size(), lost, bounds);
    else
        std::printf("losses: %zu, %" PRIu64 " samples lost\n", sc.losses.size(), lost);
    // This includes the lost samples through the stream indices. With spans at 0 (t0 0) and 1000
    // (t0 0.0015 s) at 1e6/s, 2000 samples span 0.0025 s against a duration of 0.002 s.
    if (tl.known && lost > 0 && n > 0)
        std::printf("time spanned: %.6f s with the lost samples\n", tl.time_of(n) - tl.time_of(0));
}

int cmd_info(int argc, char** argv)
{
    Opts o;
    if (int st = parse(argc, argv, {"dec", "numdat", "sidecar", "no-sidecar"}, info_help, o); st >= 0)
        return st;
    wavetool::Sidecar sc;
    bool have_sc = false;
    // needs is false, so a sidecar that cannot be read only draws a warning, unless it was named
    // with --sidecar.
    if (int st = load_sidecar(o, false, sc, have_sc); st >= 0)
        return st;
    ChannelStats a, b;
    uint64_t n = 0;
    if (o.numdat == 0) {
        std::string err;
        const int64_t tail = for_each_block(o.path, err, [&](const uint32_t* w, size_t k) {
            // blocks keep the partial sums of one pass far from overflow
            for (size_t off = 0; off < k; off += 1 << 16)
                accumulate(w + off, std::min<size_t>(1 << 16, k - off), a, b);
            // n counts whole words; bytes of a partial word are only reported by warn_tail.
            n += k;
        });
        if (tail < 0)
            return fail(err);
        warn_tail(o.path, uint64_t(tail));
        std::printf("words: %" PRIu64 "\n", n);
    } else {
        Input in;
        std::vector<Record> recs;
        if (int st = load_records(o.path, o.numdat, in, recs); st >= 0)
            return st;
        for (const auto& r : recs)
            accumulate(r.words, o.numdat, a, b);
        // Every record holds exactly NumDat samples, since frame_records refused any short one.
        n = uint64_t(recs.size()) * o.numdat;
        std::printf("records: %zu of %" PRIu32 " samples\n", recs.size(), o.numdat);
        // The first 20 stamps are printed one per line; beyond that, only the last is shown, so
        // the output stays short for many records.
        for (size_t k = 0; k < recs.size() && k < 20; ++k)
            std::printf("record %zu: time stamp %" PRIu64 "\n", k, recs[k].stamp);
        if (recs.size() > 20)
            std::printf("... record %zu: time stamp %" PRIu64 "\n", recs.size() - 1, recs.back().stamp);
        std::printf("words: %" PRIu64 "\n", n);
    }
    print_channel("A", a, n);
    print_channel("B", b, n);
    // One sample takes 8 ns times D; 1e6 samples at D = 8 take 0.064 s.
    if (o.dec)
        std::printf("duration: %.6f s at decimation %" PRIu64 " (%.0f samples/s)\n",
                    double(n) * 8e-9 * double(o.dec), o.dec, 125e6 / double(o.dec));
    if (have_sc)
        print_recording(sc, n, o);
    return 0;
}

// ---- csv ----

const char* csv_help = "Usage: wavetool csv [--from I] [--to I] [--time] [--dec D] [--numdat N]\n"
                       "                    [--sidecar F | --no-sidecar] [FILE]\n"
                       "Writes one line per sample: index,a,b (the two channels as signed codes);\n"
                       "for capture records record,time_stamp,index,a,b. The first line names the\n"
                       "columns.\n"
                       "  --from I, --to I   only samples I <= index < I (stream files)\n"
                       "  --time             a time column: index,time,a,b, the seconds since the\n"
                       "                     stream began, lost samples counted (from the sidecar's\n"
                       "                     segments; after an inexact loss, a lower bound)\n"
                       "  --dec D            decimation of the data, for --time: overrides the\n"
                       "                     sidecar's rate\n"
                       "  --numdat N         capture records of N samples\n"
                       "  --sidecar F        the sidecar to read (also for standard input)\n"
                       "  --no-sidecar       leave the sidecar out\n";

int cmd_csv(int argc, char** argv)
{
    Opts o;
    if (int st = parse(argc, argv, {"from", "to", "numdat", "time", "dec", "sidecar", "no-sidecar"}, csv_help, o);
        st >= 0)
        return st;
    // Capture records have no stream time, so a time column is refused for them.
    if (o.time && o.numdat)
        return fail("--time goes with a stream file, not with --numdat");
    wavetool::Sidecar sc;
    bool have_sc = false;
    // without a time column nothing in the sidecar changes a line
    if (o.time || !o.sidecar.empty())
        if (int st = load_sidecar(o, false, sc, have_sc); st >= 0)
            return st;
    // Without a sidecar, the timeline is one span at the --dec rate, or unknown when --dec is
    // absent.
    const wavetool::Timeline tl = wavetool::make_timeline(have_sc ? &sc : nullptr, o.dec ? 125e6 / double(o.dec) : 0);
    if (o.time && !tl.known)
        return fail(have_sc ? "--time needs the sample rate, which the sidecar does not give: add --dec D"
                            : "--time needs the sample rate: a sidecar that gives it, or --dec D");
    // The input is mapped or read whole, because lines start at --from rather than at sample 0.
    Input in;
    if (!in.open(o.path))
        return fail(in.err());
    std::vector<char> obuf(1 << 20);
    // Full buffering of 1 MiB keeps millions of short lines from costing a write each; the fflush
    // at the end reports any write error.
    std::setvbuf(stdout, obuf.data(), _IOFBF, obuf.size());
    if (o.numdat == 0) {
        warn_tail(in.path(), in.size() % 4);
        std::printf(o.time ? "index,time,a,b\n" : "index,a,b\n");
        // The end is clipped to the word count; a --from at or past it writes only the header.
        const uint64_t end = std::min<uint64_t>(o.to, in.word_count());
        for (uint64_t i = o.from; i < end; ++i) {
            const uint32_t w = in.words()[i];
            if (o.time) {
                // Nine decimals give nanosecond resolution, below one sample period at any rate up
                // to 1e9.
                std::printf("%" PRIu64 ",%.9f,%d,%d\n", i, tl.time_of(i), int(int16_t(uint16_t(w))),
                            int(int16_t(uint16_t(w >> 16))));
                continue;
            }
            std::printf("%" PRIu64 ",%d,%d\n", i, int(int16_t(uint16_t(w))), int(int16_t(uint16_t(w >> 16))));
        }
    } else {
        std::vector<Record> recs;
        std::string err;
        if (!frame_records(in, o.numdat, recs, err))
            return fail(in.path() + ": " + err);
        std::printf("record,time_stamp,index,a,b\n");
        // Every sample of every record is written; --from and --to are not applied to records.
        for (size_t k = 0; k < recs.size(); ++k)
            for (uint32_t i = 0; i < o.numdat; ++i) {
                const uint32_t w = recs[k].words[i];
                std::printf("%zu,%" PRIu64 ",%" PRIu32 ",%d,%d\n", k, recs[k].stamp, i, int(int16_t(uint16_t(w))),
                            int(int16_t(uint16_t(w >> 16))));
            }
    }
    if (std::fflush(stdout) != 0)
        return fail(std::string("writing: ") + std::strerror(errno));
    return 0;
}

// ---- plot ----

const char* plot_help = "Usage: wavetool plot [--out FILE.svg] [--from I] [--to I] [--dec D] [--width PX]\n"
                        "                     [--numdat N] [--records K] [--sidecar F | --no-sidecar] [FILE]\n"
                        "Draws both channels against time (with --dec, or the rate of a sidecar) or\n"
                        "sample index as an SVG picture, with axes, labels and a legend. Long data\n"
                        "are reduced to the minimum and maximum of each pixel column, so the envelope\n"
                        "stays visible. With a sidecar (NAME.sigmf-meta beside NAME.bin) each loss is\n"
                        "marked where it happened, with its count; the time axis starts at the\n"
                        "stream time of the first sample drawn (lost samples before it counted) and\n"
                        "counts the samples drawn, so it runs on across a loss. A sidecar that\n"
                        "cannot be read is named on standard error and left out.\n"
                        "  --out FILE          where to write the picture (default: standard output)\n"
                        "  --from I, --to I    only samples I <= index < I\n"
                        "  --dec D             decimation of the data: time axis in seconds\n"
                        "  --width PX          picture width (default 1200)\n"
                        "  --numdat N          capture records of N samples: one panel per record\n"
                        "  --records K         at most K panels (default 4)\n"
                        "  --sidecar F         the sidecar to read (also for standard input)\n"
                        "  --no-sidecar        leave the sidecar out\n";

struct Column {
    // These are the extremes of each channel over the samples of one pixel column.
    int16_t amin, amax, bmin, bmax;
};

// A loss to mark: before sample `sample`, at `x` on the axis.
struct Mark {
    // The position is in the units of the x axis (seconds or sample index), not in pixels.
    double x;
    uint64_t sample, lost;
    bool exact;
    std::string cause;
};

// Min/max reduction of words[0..n) into `cols` pixel columns.
std::vector<Column> reduce(const uint32_t* w, uint64_t n, uint32_t cols)
{
    std::vector<Column> out;
    if (n == 0)
        return out;
    // With no more samples than columns, each sample gets its own column, so fewer columns than
    // asked may come back.
    if (n <= cols) {
        for (uint64_t i = 0; i < n; ++i) {
            const int16_t a = int16_t(uint16_t(w[i])), b = int16_t(uint16_t(w[i] >> 16));
            out.push_back({a, a, b, b});
        }
        return out;
    }
    out.reserve(cols);
    for (uint32_t c = 0; c < cols; ++c) {
        // Column c covers samples [n*c/cols, n*(c+1)/cols). For n = 10 and cols = 4, the columns
        // are [0,2), [2,5), [5,7) and [7,10), none of them empty since n > cols.
        const uint64_t lo = n * c / cols, hi = n * (c + 1) / cols;
        int16_t amin = INT16_MAX, amax = INT16_MIN, bmin = INT16_MAX, bmax = INT16_MIN;
        for (uint64_t i = lo; i < hi; ++i) {
            const int16_t a = int16_t(uint16_t(w[i])), b = int16_t(uint16_t(w[i] >> 16));
            amin = std::min(amin, a);
            amax = std::max(amax, a);
            bmin = std::min(bmin, b);
            bmax = std::max(bmax, b);
        }
        out.push_back({amin, amax, bmin, bmax});
    }
    return out;
}

// A round step for about `want` ticks over `span`.
double tick_step(double span, int want)
{
    // This picks the smallest of 1, 2, 5 or 10 times a power of ten that is at least the raw step.
    // A span of 730 with 8 wanted gives a raw step of 91.25, and so a step of 100.
    const double raw = span / want;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * mag)
            return m * mag;
    return 10 * mag;
}

std::string fmt(double v)
{
    char b[32];
    // Values within 1e-12 of 0, left over from adding steps, print as 0 instead of a tiny
    // exponent.
    std::snprintf(b, sizeof b, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return b;
}

// One panel: frame, ticks, labels and the two envelopes.
void panel(std::string& svg, const std::vector<Column>& cols, double x0, double x1, const char* xunit,
           const std::string& title, double top, const Opts& o, const std::vector<Mark>& marks = {})
{
    // The margins are 70 pixels left for the code labels, 20 right, 30 on top for the title and 45
    // below for the tick labels.
    const double left = 70, right = o.width - 20.0, ptop = top + 30, pbot = top + o.height - 45.0;
    // The start values are the 14-bit code extremes; any sample within 14 bits replaces them.
    int lo = 8191, hi = -8192;
    for (const auto& c : cols) {
        lo = std::min({lo, int(c.amin), int(c.bmin)});
        hi = std::max({hi, int(c.amax), int(c.bmax)});
    }
    if (cols.empty())
        lo = -1, hi = 1;
    // A flat trace is widened by 1 each way so that Y never divides by a zero range.
    if (lo == hi)
        --lo, ++hi;
    const double pad = (hi - lo) * 0.05;
    const double ylo = lo - pad, yhi = hi + pad;
    // X maps column indices onto the frame; max(1, size - 1) keeps a single column from dividing
    // by zero.
    auto X = [&](double i) { return left + (right - left) * i / std::max<double>(1.0, double(cols.size() - 1)); };
    auto Y = [&](double v) { return pbot - (pbot - ptop) * (v - ylo) / (yhi - ylo); };
    char b[512];
    std::snprintf(b, sizeof b,
                  "<text x=\"%g\" y=\"%g\" font-size=\"14\" font-weight=\"bold\">%s</text>\n"
                  "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"white\" stroke=\"#444\"/>\n",
                  left, top + 20, title.c_str(), left, ptop, right - left, pbot - ptop);
    svg += b;
    // y ticks: sample codes
    const double ys = tick_step(yhi - ylo, 6);
    // Ticks start at the first multiple of the step at or above the lower edge.
    for (double v = std::ceil(ylo / ys) * ys; v <= yhi; v += ys) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                      "<text x=\"%g\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%s</text>\n",
                      left, Y(v), right, Y(v), left - 6, Y(v) + 4, fmt(v).c_str());
        svg += b;
    }
    // x ticks: time or sample index
    const double xs = tick_step(x1 - x0, 8);
    // The small tolerance keeps a tick at exactly x1 that rounding would push past it.
    for (double v = std::ceil(x0 / xs) * xs; v <= x1 + xs * 1e-9; v += xs) {
        // max(1e-300, ...) keeps a zero span, when one sample is drawn, from dividing by zero.
        const double px = left + (right - left) * (v - x0) / std::max(1e-300, x1 - x0);
        std::snprintf(b, sizeof b,
                      "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#ddd\"/>"
                      "<text x=\"%.1f\" y=\"%g\" font-size=\"11\" text-anchor=\"middle\">%s</text>\n",
                      px, ptop, px, pbot, px, pbot + 16, fmt(v).c_str());
        svg += b;
    }
    std::snprintf(b, sizeof b,
                  "<text x=\"%g\" y=\"%g\" font-size=\"12\" text-anchor=\"middle\">%s</text>\n"
                  "<text x=\"16\" y=\"%g\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 16 %g)\">"
                  "sample code</text>\n",
                  (left + right) / 2, pbot + 34, xunit, (ptop + pbot) / 2, (ptop + pbot) / 2);
    svg += b;
    // the two envelopes: a zig-zag through each column's minimum and maximum
    const char* colour[2] = {"#1f77b4", "#ff7f0e"};
    for (int ch = 0; ch < 2; ++ch) {
        svg += "<polyline class=\"trace\" data-channel=\"";
        svg += ch ? "B" : "A";
        svg += "\" fill=\"none\" stroke-width=\"1\" stroke=\"";
        svg += colour[ch];
        svg += "\" points=\"";
        for (size_t i = 0; i < cols.size(); ++i) {
            const double lo_v = ch ? cols[i].bmin : cols[i].amin, hi_v = ch ? cols[i].bmax : cols[i].amax;
            // Odd columns draw max then min and even ones min then max, so the line alternates
            // between the extremes rather than doubling back in each column.
            const bool up = i % 2;
            std::snprintf(b, sizeof b, "%.1f,%.1f ", X(double(i)), Y(up ? hi_v : lo_v));
            svg += b;
            // A column whose minimum equals its maximum needs only one point.
            if (hi_v != lo_v) {
                std::snprintf(b, sizeof b, "%.1f,%.1f ", X(double(i)), Y(up ? lo_v : hi_v));
                svg += b;
            }
        }
        svg += "\"/>\n";
    }
    // losses: those closer than a pixel share one mark, so that a file with
    // many draws a picture of bounded size; labels keep their distance
    const char* loss_colour = "#d62728";
    auto mark_x = [&](const Mark& m) {
        // Marks are clamped to the frame, so a loss right after the last sample drawn is still
        // shown at the right edge.
        return std::clamp(left + (right - left) * (m.x - x0) / std::max(1e-300, x1 - x0), left, right);
    };
    double last_label = -1e300;
    // Marks arrive in sample order. Each group runs until a mark at least 1 pixel right of the
    // group's first one. The sum saturates, the group is exact only if all its marks are, and the
    // first mark's sample and cause stand for the group.
    for (size_t k = 0; k < marks.size();) {
        const double px = mark_x(marks[k]);
        Mark m = marks[k];
        size_t count = 1;
        for (++k; k < marks.size(); ++k, ++count) {
            if (mark_x(marks[k]) - px >= 1)
                break;
            m.lost = m.lost > UINT64_MAX - marks[k].lost ? UINT64_MAX : m.lost + marks[k].lost;
            m.exact = m.exact && marks[k].exact;
        }
        const std::string amount = std::string(m.exact ? "" : "at least ") + std::to_string(m.lost);
        std::snprintf(b, sizeof b,
                      "<g class=\"loss\" data-sample=\"%" PRIu64 "\" data-lost=\"%" PRIu64 "\" data-exact=\"%s\" "
                      "data-count=\"%zu\"><title>",
                      m.sample, m.lost, m.exact ? "true" : "false", count);
        svg += b;
        // the cause is the sidecar's text: escaped for XML, which has no control characters
        std::string t = count == 1 ? "sample " + std::to_string(m.sample) + ": " + amount + " samples lost" +
                                         (m.cause.empty() ? "" : " (" + m.cause + ")")
                                   : std::to_string(count) + " losses from sample " + std::to_string(m.sample) +
                                         ": " + amount + " samples lost";
        // Bytes of 0x80 and above are negative as char and pass through unchanged, which keeps
        // UTF-8 text whole.
        for (char c : t)
            svg += c == '<'                        ? "&lt;"
                   : c == '>'                      ? "&gt;"
                   : c == '&'                      ? "&amp;"
                   : c >= 0 && c < 0x20 && c != '\t' ? " "
                                                    : std::string(1, c);
        std::snprintf(b, sizeof b,
                      "</title><line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"%s\" stroke-width=\"1\" "
                      "stroke-dasharray=\"4,3\"/>",
                      px, ptop, px, pbot, loss_colour);
        svg += b;
        // The dashed line is always drawn, but a label only 60 pixels or more after the last one,
        // so labels do not overlap.
        if (px - last_label >= 60) {
            std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%g\" font-size=\"10\" fill=\"%s\">%s%" PRIu64 " lost</text>",
                          px + 3, ptop + 12, loss_colour, m.exact ? "" : "&#8805;", m.lost);
            svg += b;
            last_label = px;
        }
        svg += "</g>\n";
    }
    // The loss entry in the legend appears only when the panel has at least one mark.
    if (!marks.empty()) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" stroke-width=\"2\" "
                      "stroke-dasharray=\"4,3\"/><text x=\"%g\" y=\"%g\" font-size=\"12\">loss</text>\n",
                      right - 270, top + 15, right - 250, top + 15, loss_colour, right - 245, top + 19);
        svg += b;
    }
    // legend
    for (int ch = 0; ch < 2; ++ch) {
        // The two channel entries sit 95 pixels apart, left of the right edge.
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" stroke-width=\"3\"/>"
                      "<text x=\"%g\" y=\"%g\" font-size=\"12\">channel %c</text>\n",
                      right - 190 + ch * 95.0, top + 15, right - 170 + ch * 95.0, top + 15, colour[ch],
                      right - 165 + ch * 95.0, top + 19, ch ? 'B' : 'A');
        svg += b;
    }
}

int cmd_plot(int argc, char** argv)
{
    Opts o;
    if (int st = parse(argc, argv, {"out", "from", "to", "dec", "width", "numdat", "records", "sidecar", "no-sidecar"},
                       plot_help, o);
        st >= 0)
        return st;
    wavetool::Sidecar sc;
    bool have_sc = false;
    if (int st = load_sidecar(o, false, sc, have_sc); st >= 0)
        return st;
    Input in;
    if (!in.open(o.path))
        return fail(in.err());
    // One column per pixel of the frame: right minus left is width - 90.
    const uint32_t cols = o.width - 90;
    std::string svg;
    const std::string name = o.path == "-" ? "standard input" : o.path;
    // a time axis from the sidecar: from the stream time of the first sample
    // drawn, at its rate
    double rate = 0, t_first = 0;
    uint64_t first = 0;
    const char* xunit = o.dec ? "time (s)" : "sample index";
    // The x value is i times 8 ns times D with --dec. With a sidecar rate, it is the time of the
    // first sample drawn plus the samples since it over the rate, so it runs on across a loss.
    // Otherwise it is the sample index.
    auto xval = [&](uint64_t i) {
        return o.dec ? double(i) * 8e-9 * double(o.dec) : rate > 0 ? t_first + double(i - first) / rate : double(i);
    };
    uint32_t panels = 1;
    if (o.numdat == 0) {
        warn_tail(in.path(), in.size() % 4);
        const uint64_t n = in.word_count();
        // from is clipped to the word count, and to is kept at or above from, so the range is
        // never reversed.
        const uint64_t from = std::min<uint64_t>(o.from, n), to = std::max(from, std::min<uint64_t>(o.to, n));
        std::vector<Mark> marks;
        if (have_sc && !o.dec) {
            const wavetool::Timeline tl = wavetool::make_timeline(&sc, 0);
            // rate_over gives 0 when the rate changes inside the range; then the axis stays sample
            // index.
            rate = tl.rate_over(from, to);
            first = from;
            t_first = rate > 0 ? tl.time_of(from) : 0;
            if (rate > 0)
                xunit = "time (s)";
            else if (tl.known)
                std::fprintf(stderr, "%s: %s: the sample rate changes between the samples drawn: sample index axis\n",
                             prog, name.c_str());
        }
        // Losses are marked on whatever axis is in use. The bound is inclusive at to, so a loss
        // right after the last sample drawn still shows.
        if (have_sc)
            for (const auto& l : sc.losses)
                if (l.sample_start >= from && l.sample_start <= to)
                    marks.push_back({xval(l.sample_start), l.sample_start, l.lost, l.exact, l.cause});
        auto c = reduce(in.words() + from, to - from, cols);
        char t[256];
        // The title names the last index drawn, which is to - 1, or from when nothing is drawn.
        std::snprintf(t, sizeof t, "%s: samples %" PRIu64 " to %" PRIu64 " of %" PRIu64, name.c_str(), from,
                      to == from ? from : to - 1, n);
        panel(svg, c, xval(from), xval(to == from ? from : to - 1), xunit, t, 0, o, marks);
    } else {
        std::vector<Record> recs;
        std::string err;
        if (!frame_records(in, o.numdat, recs, err))
            return fail(in.path() + ": " + err);
        // Never more panels than records or --records.
        panels = uint32_t(std::min<size_t>(recs.size(), o.records));
        for (uint32_t k = 0; k < panels; ++k) {
            const uint64_t n = o.numdat;
            // --from and --to apply within each record, clipped to its NumDat samples.
            const uint64_t from = std::min<uint64_t>(o.from, n), to = std::max(from, std::min<uint64_t>(o.to, n));
            auto c = reduce(recs[k].words + from, to - from, cols);
            char t[256];
            std::snprintf(t, sizeof t, "%s: record %u of %zu, time stamp %" PRIu64, name.c_str(), k, recs.size(),
                          recs[k].stamp);
            // Each panel sits one height below the one before; records carry no loss marks.
            panel(svg, c, xval(from), xval(to == from ? from : to - 1), xunit, t, double(k) * o.height, o);
        }
        // With no records, the picture still gets one panel's height.
        if (panels == 0)
            panels = 1;
    }
    char head[256];
    // The header is built last because its height depends on the number of panels drawn.
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" font-family=\"sans-serif\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#fafafa\"/>\n",
                  o.width, panels * o.height);
    svg = head + svg + "</svg>\n";
    FILE* f = o.out.empty() ? stdout : std::fopen(o.out.c_str(), "wb");
    if (!f)
        return fail(o.out + ": " + std::strerror(errno));
    const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size() && std::fflush(f) == 0;
    // A failed close of the --out file is reported even when the write went through.
    if (f != stdout && std::fclose(f) != 0)
        return fail(o.out + ": " + std::strerror(errno));
    if (!ok)
        return fail(std::string("writing the picture: ") + std::strerror(errno));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        // With no command, the usage goes to standard error with status 2; asked for with --help
        // or -h, it goes to standard output with status 0.
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    // Each command gets only the arguments after its name.
    if (cmd == "check")
        return cmd_check(argc - 2, argv + 2);
    if (cmd == "info")
        return cmd_info(argc - 2, argv + 2);
    if (cmd == "csv")
        return cmd_csv(argc - 2, argv + 2);
    if (cmd == "plot")
        return cmd_plot(argc - 2, argv + 2);
    std::fprintf(stderr, "%s: unknown command '%s' (see wavetool --help)\n", prog, cmd.c_str());
    return 2;
}
