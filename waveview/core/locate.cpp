/*
 * Finds which recording in a folder holds a UTC moment, and at which sample. locate lists the
 * folder and keeps the recording names whose local time, read by name_time, is at most a day after
 * the moment. It walks them newest first, reads each one's sidecar through read_for_clock, and
 * asks locate_in to map the moment onto a segment. parse_instant and name_time both read
 * fixed-position fields through digits.
 */
#include "waveview/core/locate.hpp"

#include "recording/files.hpp"
#include "recording/names.hpp"
#include "waveview/core/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wv {

namespace {

// As the catalog reads a sidecar at most.
constexpr uint64_t sidecar_max = 16 << 20;

// Reads n decimal digits starting at s[at] into v. It is false when the string is too short or any
// character is not a digit; n is at most 4 here, so v cannot overflow.
bool digits(const std::string& s, size_t at, size_t n, int& v)
{
    if (at + n > s.size())
        return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

// Seconds since 1970 of the local time in a recording's name, which server
// takes at the connection's accept.
bool name_time(const std::string& name, int64_t& sec)
{
    struct tm tm{};
    int y, mo, d, h, mi, s;
    // The fields sit at fixed positions: the date at 0, 5 and 8, then hour, minute and second at
    // 11, 13 and 15, with no separators checked.
    if (!digits(name, 0, 4, y) || !digits(name, 5, 2, mo) || !digits(name, 8, 2, d) || !digits(name, 11, 2, h) ||
        !digits(name, 13, 2, mi) || !digits(name, 15, 2, s))
        return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A value of -1 lets mktime decide daylight saving from the local zone.
    tm.tm_isdst = -1;
    const time_t t = ::mktime(&tm);
    if (t == time_t(-1))
        return false;
    sec = int64_t(t);
    return true;
}

} // namespace

bool parse_instant(const std::string& s, Instant& t)
{
    int y, mo, d, h, mi, se;
    // The shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", is 20 characters; the upper bound limits
    // how many fraction digits are read.
    if (s.size() < 20 || s.size() > 40 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se) || s.back() != 'Z')
        return false;
    // A second of 60 admits a leap second. Days are checked only against 31, and timegm carries an
    // overflowing day into the next month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    double frac = 0;
    size_t i = 19;
    if (s[i] == '.') {
        double scale = 0.1;
        // Each digit before the final 'Z' adds its place value: ".25Z" gives 0.2 + 0.05 = 0.25.
        for (++i; i < s.size() - 1; ++i, scale /= 10) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            frac += (s[i] - '0') * scale;
        }
        if (i == 20)
            return false;
    }
    // Without a fraction, s[19] must be the 'Z', so the string is exactly 20 characters long.
    if (i != s.size() - 1)
        return false;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    t.sec = int64_t(::timegm(&tm));
    t.frac = frac;
    return true;
}

recording::SidecarData read_for_clock(const std::string& text)
{
    recording::SidecarData sc;
    std::string err;
    // The strict reading is tried first; only when it refuses the sidecar is the lenient reading
    // used.
    if (recording::read_sidecar(text, recording::Mode::strict, sc, err))
        return sc;
    sc = recording::read_sidecar(text);
    // The lenient reading's first segment may lack a datetime; the sidecar's start then stands in
    // for it.
    if (!sc.segments.empty() && sc.segments.front().datetime.empty())
        sc.segments.front().datetime = sc.start;
    return sc;
}

double seconds_between(const Instant& a, const Instant& b) { return double(b.sec - a.sec) + (b.frac - a.frac); }

bool locate_in(const recording::SidecarData& sc, uint64_t words, const Instant& t, uint64_t& sample, size_t& segment)
{
    const auto& segs = sc.segments;
    // Segments are walked from the last one back. Those whose start does not parse, lies past the
    // file, or comes after t are skipped, so the first remaining segment is the latest one that
    // began at or before t.
    for (size_t i = segs.size(); i-- > 0;) {
        const recording::Segment& g = segs[i];
        Instant start;
        if (g.datetime.empty() || !parse_instant(g.datetime, start) || g.sample_start >= words)
            continue;
        const double dt = seconds_between(start, t);
        if (dt < 0)
            continue;
        const double rate = g.sample_rate > 0 ? g.sample_rate : sc.sample_rate;
        const uint64_t end = i + 1 < segs.size() ? std::min(words, segs[i + 1].sample_start) : words;
        // The result is false instead of trying earlier segments, because t falls at or after this
        // segment's start.
        if (!(rate > 0) || end <= g.sample_start)
            return false;
        // a moment typed to the microsecond of a sample's time is that sample,
        // whatever the rounding of the product
        const double k = std::floor(dt * rate + 1e-6);
        // k counts samples from the segment's start: a rate of 1000 and dt of 2.0005 give k =
        // 2000.
        if (k >= double(end - g.sample_start))
            return false; // after this segment's samples: in a gap, or after the file
        sample = g.sample_start + uint64_t(k);
        segment = i;
        return true;
    }
    return false;
}

bool locate(int dirfd, const Instant& t, Located& out, size_t most_read, size_t& read)
{
    read = 0;
    std::vector<std::string> names;
    // The folder is listed through a fresh descriptor opened on it, so dirfd itself stays open.
    // After fdopendir succeeds, closedir closes that descriptor.
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        int64_t began = 0;
        // a recording begins after its name's time: those named more than a
        // day after the moment (whatever the zones) cannot hold it
        if (is_recording_name(n) && name_time(n, began) && began <= t.sec + 86400)
            names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return newer(x, y); });
    for (const std::string& n : names) {
        if (read >= most_read)
            break;
        struct stat sb{};
        // The data file is opened only for its size in sb; recordings whose data file does not
        // open are skipped and not counted.
        const int bfd = recording::open_regular(dirfd, n, UINT64_MAX, sb);
        if (bfd < 0)
            continue;
        ::close(bfd);
        std::string text;
        if (!recording::read_regular(dirfd, recording::sidecar_name(n), sidecar_max, text))
            continue;
        ++read;
        const recording::SidecarData sc = read_for_clock(text);
        uint64_t sample = 0;
        size_t seg = 0;
        // Samples are 4-byte words, so any trailing partial word is ignored. Because names are
        // sorted newest first, the first match is the newest recording that holds t.
        if (sc.error.empty() && locate_in(sc, uint64_t(sb.st_size) / 4, t, sample, seg)) {
            out = {n, sample, seg, sc.segments[seg].datetime};
            return true;
        }
    }
    return false;
}

} // namespace wv
