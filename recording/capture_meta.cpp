#include "recording/capture_meta.hpp"
#include "recording/files.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace recording {

namespace {

constexpr double clock_hz = 125e6;
constexpr int64_t ns_per_tick = 8;

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without
// time_t: the board's is 32 bits wide.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// The length of the UTF-8 sequence at s[i], or 0 where it is not one (JSON
// text must be UTF-8, and a file name need not be).
size_t utf8_at(const std::string& s, size_t i)
{
    const auto c = [&](size_t k) { return k < s.size() ? uint8_t(s[k]) : uint8_t(0); };
    const uint8_t b = c(i);
    if (b < 0x80)
        return 1;
    const auto cont = [&](size_t k) { return (c(k) & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return c(i + 1) >= lo && c(i + 1) <= hi && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return c(i + 1) >= lo && c(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// JSON text of a string: quotes, backslashes and control characters escaped,
// a byte that is not UTF-8 as U+FFFD.
void json_string(FILE* f, const std::string& s)
{
    std::fputc('"', f);
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = uint8_t(s[i]);
        const size_t n = utf8_at(s, i);
        if (n == 0)
            std::fputs("\\ufffd", f);
        else if (c == '"' || c == '\\')
            std::fprintf(f, "\\%c", c);
        else if (c < 0x20)
            std::fprintf(f, "\\u%04x", c);
        else
            std::fwrite(s.data() + i, 1, n, f);
        i += n ? n : 1;
    }
    std::fputc('"', f);
}

// The time of a record's first sample: the capture was seen complete when its
// last sample, the one `trg_delay` after the trigger, had been written.
bool first_sample_time(const CaptureSetup& s, const CaptureStamp& r, char* out, size_t size)
{
    const int64_t back_ns =
        (int64_t(s.trg_delay) - record_time(s.trg_delay, 0)) * int64_t(s.dec ? s.dec : 1) * ns_per_tick;
    int64_t sec = r.sec - back_ns / 1000000000;
    int64_t nsec = int64_t(r.nsec) - back_ns % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    return capture_datetime(sec, uint32_t(nsec), out, size);
}

} // namespace

bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_at(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

double capture_rate(uint32_t dec) { return clock_hz / double(dec ? dec : 1); }

bool capture_datetime(int64_t sec, uint32_t nsec, char* out, size_t size)
{
    if (sec < -62167219200 || sec > 253402300799) // 0000-01-01 .. 9999-12-31
        return false;
    const int64_t days = (sec >= 0 ? sec : sec - 86399) / 86400;
    const int64_t rem = sec - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::snprintf(out, size, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%06uZ", y, m, d, unsigned(rem / 3600),
                  unsigned(rem / 60 % 60), unsigned(rem % 60), unsigned(nsec / 1000));
    return true;
}

bool wall_clock_plausible(int64_t sec) { return sec >= 1704067200; } // 2024-01-01, before any build of this

bool write_capture_meta(FILE* f, const CaptureSetup& s, const CaptureStamp* recs, size_t n)
{
    // one SigMF sample is one time step of both channels: 4 bytes
    std::fprintf(f,
                 "{\n \"global\": {\n  \"core:datatype\": \"ri16_le\",\n  \"core:version\": \"%s\",\n"
                 "  \"core:num_channels\": 2,\n",
                 capture_sigmf_version);
    std::fprintf(f, "  \"core:sample_rate\": %.17g,\n", capture_rate(s.dec));
    // a name that is not UTF-8 cannot be told in JSON: left out rather than changed
    if (!s.dataset.empty() && valid_utf8(s.dataset)) {
        std::fputs("  \"core:dataset\": ", f);
        json_string(f, s.dataset);
        std::fputs(",\n", f);
    }
    if (!s.recorder.empty()) {
        std::fputs("  \"core:recorder\": ", f);
        json_string(f, s.recorder);
        std::fputs(",\n", f);
    }
    if (n > 0)
        std::fputs("  \"core:trailing_bytes\": 4,\n", f); // the last record's end marker
    std::fprintf(f,
                 "  \"core:extensions\": [\n   {\n    \"name\": \"wavepath\",\n    \"version\": \"%s\",\n"
                 "    \"optional\": true\n   }\n  ],\n",
                 capture_extension_version);
    std::fprintf(f,
                 "  \"wavepath:records\": \"capture\",\n  \"wavepath:NumDat\": %" PRIu32 ",\n"
                 "  \"wavepath:Dec\": %" PRIu32 ",\n  \"wavepath:TrgDelay\": %" PRIu32 ",\n"
                 "  \"wavepath:TrgSrc\": %" PRId32 ",\n",
                 s.numdat, s.dec, s.trg_delay, s.trg_src);
    const int64_t ti = trigger_index(s.trg_delay);
    if (ti >= 0)
        std::fprintf(f, "  \"wavepath:trigger_index\": %" PRId64 ",\n", ti);
    else
        std::fputs("  \"wavepath:trigger_index\": null,\n", f);
    std::fprintf(f,
                 "  \"wavepath:post_trigger_samples\": %" PRIu32 ",\n  \"wavepath:first_sample_time\": %" PRId64
                 ",\n  \"wavepath:ring_length\": %" PRIu32 ",\n  \"wavepath:record_count\": %zu\n },\n",
                 post_trigger_samples(s.numdat, s.trg_delay), record_time(s.trg_delay, 0), capture_ring_len, n);
    std::fputs(" \"captures\": [", f);
    for (size_t k = 0; k < n; ++k) {
        std::fprintf(f,
                     "%s\n  {\n   \"core:sample_start\": %" PRIu64 ",\n   \"core:header_bytes\": %d,\n"
                     "   \"wavepath:board_clock\": %" PRIu64,
                     k ? "," : "", uint64_t(k) * s.numdat, k ? 12 : 8, recs[k].clock);
        char when[40];
        if (recs[k].has_time && first_sample_time(s, recs[k], when, sizeof when))
            std::fprintf(f, ",\n   \"core:datetime\": \"%s\"", when);
        if (recs[k].has_written)
            std::fprintf(f, ",\n   \"wavepath:written_from\": %" PRIu32, recs[k].written_from);
        std::fputs("\n  }", f);
    }
    std::fputs(n ? "\n ],\n" : "],\n", f);
    std::fputs(" \"annotations\": []\n}\n", f);
    return std::fflush(f) == 0 && !std::ferror(f);
}

std::string write_capture_meta_file(const std::string& path, const CaptureSetup& s, const CaptureStamp* recs, size_t n)
{
    if (path.empty())
        return "no file name";
    char* text = nullptr;
    size_t len = 0;
    FILE* f = ::open_memstream(&text, &len);
    if (!f)
        return std::strerror(errno);
    errno = 0;
    const bool made = write_capture_meta(f, s, recs, n);
    const int e = errno;
    const bool closed = std::fclose(f) == 0;
    std::string err;
    if (!made || !closed)
        err = std::strerror(e ? e : ENOMEM);
    // A leftover at the temporary name (ours carries our process id) is
    // nobody's to replace: the description fails rather than touch it.
    std::string failed;
    if (err.empty() && !replace_file(path, path + ".tmp-" + std::to_string(long(::getpid())),
                                     std::string_view(text, len), Leftover::fail, true, failed))
        err = std::strerror(errno);
    std::free(text);
    return err;
}

CaptureLog::CaptureLog(uint32_t expected)
{
    // room for a usual run at once, so that the captures rarely allocate
    try {
        v_.reserve(expected < 4096 ? expected : 4096);
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

void CaptureLog::add(const CaptureStamp& s)
{
    if (failed_)
        return;
    try {
        v_.push_back(s);
    } catch (const std::bad_alloc&) {
        failed_ = true;
        v_.clear();
    }
}

} // namespace recording
