#include "recording/capture_meta.hpp"
#include "board/sample.hpp"
#include "recording/files.hpp"
#include "recording/keys.hpp"
#include "recording/utc.hpp"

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

constexpr int64_t ns_per_tick = 1000000000 / int64_t(board::clock_hz);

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
    return utc_datetime(sec, uint32_t(nsec), out, size);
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

double capture_rate(uint32_t dec) { return board::rate_at(dec ? dec : 1); }

bool wall_clock_plausible(int64_t sec) { return sec >= 1704067200; } // 2024-01-01, before any build of this

namespace {

// `indent` spaces and "key": , the value to follow
void name(FILE* f, int indent, const char* key) { std::fprintf(f, "%*s\"%s\": ", indent, "", key); }

} // namespace

bool write_capture_meta(FILE* f, const CaptureSetup& s, const CaptureStamp* recs, size_t n)
{
    std::fprintf(f, "{\n \"%s\": {\n", key::global);
    name(f, 2, key::datatype);
    std::fprintf(f, "\"%s\",\n", value::datatype);
    name(f, 2, key::version);
    std::fprintf(f, "\"%s\",\n", value::sigmf_version);
    // one SigMF sample is one time step of both channels: 4 bytes
    name(f, 2, key::num_channels);
    std::fprintf(f, "%d,\n", value::num_channels);
    name(f, 2, key::sample_rate);
    std::fprintf(f, "%.17g,\n", capture_rate(s.dec));
    // a name that is not UTF-8 cannot be told in JSON: left out rather than changed
    if (!s.dataset.empty() && valid_utf8(s.dataset)) {
        name(f, 2, key::dataset);
        json_string(f, s.dataset);
        std::fputs(",\n", f);
    }
    if (!s.recorder.empty()) {
        name(f, 2, key::recorder);
        json_string(f, s.recorder);
        std::fputs(",\n", f);
    }
    if (n > 0) {
        name(f, 2, key::trailing_bytes);
        std::fputs("4,\n", f); // the last record's end marker
    }
    name(f, 2, key::extensions);
    std::fputs("[\n   {\n", f);
    name(f, 4, key::extension_name);
    std::fprintf(f, "\"%s\",\n", value::extension);
    name(f, 4, key::extension_version);
    std::fprintf(f, "\"%s\",\n", value::extension_version);
    name(f, 4, key::extension_optional);
    std::fputs("true\n   }\n  ],\n", f);
    name(f, 2, key::records);
    std::fprintf(f, "\"%s\",\n", value::capture_records);
    name(f, 2, key::numdat);
    std::fprintf(f, "%" PRIu32 ",\n", s.numdat);
    name(f, 2, key::dec);
    std::fprintf(f, "%" PRIu32 ",\n", s.dec);
    name(f, 2, key::trg_delay);
    std::fprintf(f, "%" PRIu32 ",\n", s.trg_delay);
    name(f, 2, key::trg_src);
    std::fprintf(f, "%" PRId32 ",\n", s.trg_src);
    name(f, 2, key::trigger_index);
    const int64_t ti = trigger_index(s.trg_delay);
    if (ti >= 0)
        std::fprintf(f, "%" PRId64 ",\n", ti);
    else
        std::fputs("null,\n", f);
    name(f, 2, key::post_trigger_samples);
    std::fprintf(f, "%" PRIu32 ",\n", post_trigger_samples(s.numdat, s.trg_delay));
    name(f, 2, key::first_sample_time);
    std::fprintf(f, "%" PRId64 ",\n", record_time(s.trg_delay, 0));
    name(f, 2, key::ring_length);
    std::fprintf(f, "%" PRIu32 ",\n", board::ring_len);
    name(f, 2, key::record_count);
    std::fprintf(f, "%zu\n },\n", n);
    std::fprintf(f, " \"%s\": [", key::captures);
    for (size_t k = 0; k < n; ++k) {
        std::fputs(k ? ",\n  {\n" : "\n  {\n", f);
        name(f, 3, key::sample_start);
        std::fprintf(f, "%" PRIu64 ",\n", uint64_t(k) * s.numdat);
        name(f, 3, key::header_bytes);
        std::fprintf(f, "%d,\n", k ? 12 : 8);
        name(f, 3, key::board_clock);
        std::fprintf(f, "%" PRIu64, recs[k].clock);
        char when[40];
        if (recs[k].has_time && first_sample_time(s, recs[k], when, sizeof when)) {
            std::fputs(",\n", f);
            name(f, 3, key::datetime);
            std::fprintf(f, "\"%s\"", when);
        }
        if (recs[k].has_written) {
            std::fputs(",\n", f);
            name(f, 3, key::written_from);
            std::fprintf(f, "%" PRIu32, recs[k].written_from);
        }
        std::fputs("\n  }", f);
    }
    std::fputs(n ? "\n ],\n" : "],\n", f);
    std::fprintf(f, " \"%s\": []\n}\n", key::annotations);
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
