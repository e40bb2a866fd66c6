/*
 * Describes a range of a recording's samples as SigMF and serves it as a tar archive without
 * writing it out. export_meta builds the metadata from the sidecar's segments and losses, clipped
 * to [from, to), with times from the timeline. datetime_plus shifts a segment's datetime when the
 * range starts inside that segment. tar_header emits ustar headers, preceded by a pax header where
 * the name or size does not fit. SigmfArchive keeps the headers and metadata in memory and reads
 * sample bytes from the source file on demand, followed by zero padding and two zero end blocks.
 */
#include "recording/export.hpp"
#include "recording/utc.hpp"

#include "recording/keys.hpp"
#include "recording/timeline.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace recording {

namespace {

using ojson = nlohmann::ordered_json;

constexpr uint64_t tar_block = 512;
// The largest size or mtime that 11 octal digits hold (2^33 - 1); larger sizes need a pax "size"
// record.
constexpr uint64_t tar_max_octal_size = 077777777777ULL;

// Zero bytes needed to reach the next block: 700 gives 324, and 512 gives 0.
uint64_t pad_of(uint64_t n) { return (tar_block - n % tar_block) % tar_block; }

std::string octal(uint64_t v, size_t width)
{
    char b[32];
    // Zero-padded to `width`. A value needing more digits prints longer, and put() then cuts it to
    // the field.
    std::snprintf(b, sizeof b, "%0*llo", int(width), static_cast<unsigned long long>(v));
    return b;
}

// One pax record, "LEN key=value\n", LEN counting itself.
std::string pax_record(const std::string& key, const std::string& value)
{
    // The body counts the blank, '=' and newline. LEN grows until its own digits plus the body
    // equal it: key "path" with a 95-byte value gives body 102, and len climbs 103, 104, 105,
    // where 3 + 102 = 105.
    const size_t body = key.size() + value.size() + 3;
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len)
        ++len;
    return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string ustar(const std::string& name, const std::string& prefix, uint64_t size, int64_t mtime, char type)
{
    // Fields at their ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // checksum 148, type 156, magic 257, version 263, prefix 345. Longer strings are cut to the
    // field width.
    std::string h(tar_block, '\0');
    auto put = [&](size_t at, size_t width, const std::string& s) {
        std::memcpy(&h[at], s.data(), std::min(width, s.size()));
    };
    put(0, 100, name);
    put(100, 8, "0000644");
    put(108, 8, "0000000");
    put(116, 8, "0000000");
    put(124, 12, octal(std::min(size, tar_max_octal_size), 11));
    // mtime is clamped to 0 through the octal maximum, so a negative time reads as 0.
    put(136, 12, octal(uint64_t(std::max<int64_t>(0, std::min<int64_t>(mtime, int64_t(tar_max_octal_size)))), 11));
    // The checksum is summed with its own field as eight blanks, then written as six octal digits,
    // a NUL and a blank.
    put(148, 8, "        ");
    h[156] = type;
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    put(345, 155, prefix);
    unsigned sum = 0;
    for (const char c : h)
        sum += static_cast<unsigned char>(c);
    put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
    return h;
}

} // namespace

// Accepts only "YYYY-MM-DDTHH:MM:SS[.digits]Z" and returns empty for anything else. For example,
// "2024-01-01T00:00:59.5Z" plus 1.25 gives "2024-01-01T00:01:00.750000Z".
std::string datetime_plus(const std::string& datetime, double seconds)
{
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0, used = 0;
    // used == 19 requires the fixed-width form to fill the first 19 characters exactly.
    if (std::sscanf(datetime.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &hh, &mi, &ss, &used) != 6 ||
        used != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mi > 59 || ss > 60 || !std::isfinite(seconds))
        return {};
    // the fraction, to the microsecond, and nothing after it but Z
    const char* p = datetime.c_str() + used;
    int64_t us = 0;
    if (*p == '.') {
        int digits = 0;
        // Digits past the sixth are dropped, not rounded; fewer are scaled up, so ".5" becomes
        // 500000 µs.
        for (++p; *p >= '0' && *p <= '9'; ++p, ++digits)
            if (digits < 6)
                us = us * 10 + (*p - '0');
        if (digits == 0)
            return {};
        for (; digits < 6; ++digits)
            us *= 10;
    }
    if (std::strcmp(p, "Z") != 0 || std::fabs(seconds) > 4e11)
        return {};
    // The total in microseconds, with the shift rounded to the microsecond; the 4e11 s bound keeps
    // this inside int64_t.
    const int64_t t = (days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + hh * 3600 + mi * 60 + ss) * 1000000 +
                      us + std::llround(seconds * 1e6);
    // Floor division so that frac stays in 0..999999 for times before the epoch: t = -1 gives secs
    // -1 and frac 999999.
    const int64_t secs = t >= 0 ? t / 1000000 : -((-t + 999999) / 1000000);
    const int64_t frac = t - secs * 1000000;
    const int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    const int64_t rest = secs - days * 86400;
    int64_t yy;
    unsigned mm, dd;
    civil_from_days(days, yy, mm, dd);
    // Years outside 1..9999 are refused, so %04d always gives four digits.
    if (yy < 1 || yy > 9999)
        return {};
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", int(yy), mm, dd, int(rest / 3600),
                  int(rest / 60 % 60), int(rest % 60), int(frac));
    return b;
}

// `sc` may be null, in which case only the global part and one bare capture segment are written.
// All sample_start values are relative to `from`.
std::string export_meta(const SidecarData* sc, const std::string& source, uint64_t from, uint64_t to)
{
    const Timeline tl = make_timeline(sc, 0);
    const double rate = tl.rate_over(from, to);
    ojson g;
    g[key::datatype] = value::datatype;
    g[key::num_channels] = value::num_channels;
    g[key::version] = value::sigmf_version;
    // sample_rate is left out where the timeline has no positive rate over the range.
    if (rate > 0)
        g[key::sample_rate] = rate;
    g[key::recorder] = "wavepath";
    g[key::extensions] = ojson::array({ojson{{key::extension_name, value::extension},
                                             {key::extension_version, value::extension_version},
                                             {key::extension_optional, true}}});
    g["wavepath:source"] = source;
    g["wavepath:source_range"] = ojson{{"from", from}, {"to", to}};

    ojson caps = ojson::array();
    ojson notes = ojson::array();
    uint64_t events = 0, lost = 0;
    bool exact = true;
    if (sc) {
        if (!sc->stream.empty())
            g[key::stream] = sc->stream;
        // the segment that holds `from`, and those that begin inside the range
        size_t first = 0;
        // The last segment starting at or before `from`; if none does, index 0 is used.
        for (size_t i = 0; i < sc->segments.size(); ++i)
            if (sc->segments[i].sample_start <= from)
                first = i;
        for (size_t i = first; i < sc->segments.size() && sc->segments[i].sample_start < to; ++i) {
            const Segment& s = sc->segments[i];
            // A segment cut by the range starts at `from`: one starting at 500 with `from` 1000
            // gets sample_start 0 and its global index moved on by 500.
            const uint64_t at = std::max(s.sample_start, from);
            ojson c;
            c[key::sample_start] = at - from;
            if (s.has_global_index)
                c[key::global_index] = s.global_index + (at - s.sample_start);
            const double t = tl.time_of(at), t0 = tl.time_of(s.sample_start);
            if (!s.datetime.empty()) {
                // The datetime is shifted by the timeline's time between the segment's start and
                // `at`, and left out if datetime_plus cannot read it.
                const std::string dt = at == s.sample_start ? s.datetime : datetime_plus(s.datetime, t - t0);
                if (!dt.empty())
                    c[key::datetime] = dt;
            }
            // The rate is that of the single sample at `at`.
            const double srate = tl.rate_over(at, at + 1);
            if (srate > 0)
                c[key::segment_rate] = srate;
            if (std::isfinite(t))
                c[key::segment_time] = t;
            if (!s.time_source.empty())
                c[key::time_source] = s.time_source;
            caps.push_back(std::move(c));
        }
        for (const Loss& l : sc->losses) {
            // a loss at `from` lies before the range's first sample
            if (l.sample_start <= from || l.sample_start >= to)
                continue;
            ojson a;
            a[key::sample_start] = l.sample_start - from;
            a[key::label] = value::loss_label;
            a[key::comment] = loss_label(l.lost, l.exact, l.cause, l.measured);
            a[key::lost] = l.lost;
            a[key::exact] = l.exact;
            if (!l.cause.empty())
                a[key::cause] = l.cause;
            if (l.events > 1)
                a[key::events] = l.events;
            ++events;
            // The sum stops at UINT64_MAX rather than wrapping.
            lost = lost + l.lost < lost ? UINT64_MAX : lost + l.lost;
            exact = exact && l.exact;
            notes.push_back(std::move(a));
        }
        if (sc->has_unannotated && sc->unannotated_from < to)
            g[key::unannotated] = ojson{{key::from_sample, std::max(sc->unannotated_from, from) - from},
                                        {"note", "the source's losses from here on were only counted, not placed"}};
    }
    // Ensures captures is never empty.
    if (caps.empty())
        caps.push_back(ojson{{key::sample_start, 0}});
    std::string desc = "samples " + std::to_string(from) + " to " + std::to_string(to) + " of " + source;
    if (events) {
        g["wavepath:losses"] = ojson{{"events", events}, {"lost", lost}, {"exact", exact}};
        desc += "; the range holds " + std::to_string(events) + (events == 1 ? " loss: " : " losses: ") +
                (exact ? "" : "at least ") + std::to_string(lost) + " samples lost";
    }
    g["core:description"] = desc;
    ojson doc;
    doc[key::global] = std::move(g);
    doc[key::captures] = std::move(caps);
    doc[key::annotations] = std::move(notes);
    // The replace handler turns invalid UTF-8 in strings, such as a source name, into U+FFFD
    // instead of throwing.
    return doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

std::string tar_header(const std::string& name, uint64_t size, int64_t mtime)
{
    // ustar holds a name of 100 bytes after a prefix of 155 cut at a slash
    std::string n = name, prefix;
    // The name is split at its last slash only when both parts then fit; otherwise it stays whole
    // and goes to pax below.
    if (n.size() > 100)
        if (const size_t slash = n.rfind('/');
            slash != std::string::npos && slash <= 155 && n.size() - slash - 1 <= 100) {
            prefix = n.substr(0, slash);
            n = n.substr(slash + 1);
        }
    std::string pax;
    if (n.size() > 100)
        pax += pax_record("path", name);
    if (size > tar_max_octal_size)
        pax += pax_record("size", std::to_string(size));
    std::string out;
    if (!pax.empty()) {
        // The pax entry (type 'x') and its records, padded to a block, come before the file's own
        // header. The ustar name is then cut to 100 bytes, and an oversized size is clamped inside
        // ustar().
        out = ustar("PaxHeader", "", pax.size(), mtime, 'x') + pax + std::string(pad_of(pax.size()), '\0');
        if (n.size() > 100)
            n = n.substr(0, 100);
    }
    return out + ustar(n, prefix, size, mtime, '0');
}

SigmfArchive::SigmfArchive(const std::string& base, std::string meta, uint64_t data_offset, uint64_t data_bytes,
                           int64_t mtime)
    : data_offset_(data_offset), data_bytes_(data_bytes)
{
    // Layout: base/base.sigmf-meta, its padded text, then the header of base/base.sigmf-data.
    head_ = tar_header(base + "/" + base + ".sigmf-meta", meta.size(), mtime);
    head_ += meta;
    head_.append(pad_of(meta.size()), '\0');
    head_ += tar_header(base + "/" + base + ".sigmf-data", data_bytes, mtime);
    data_at_ = head_.size();
    // The data is padded to a block and followed by two zero blocks that end the archive.
    size_ = data_at_ + data_bytes + pad_of(data_bytes) + 2 * tar_block;
}

// Each call serves one region only (header bytes, file bytes or zeros), so it may return less than
// `n` and callers must loop. It returns 0 past the end and -1 with errno set on failure, including
// ENODATA where the file ends before data_bytes.
int64_t SigmfArchive::read(int fd, uint64_t offset, char* out, uint64_t n) const
{
    if (offset >= size_)
        return 0;
    n = std::min(n, size_ - offset);
    if (offset < data_at_) {
        const uint64_t k = std::min(n, data_at_ - offset);
        std::memcpy(out, head_.data() + offset, k);
        return int64_t(k);
    }
    const uint64_t in_data = offset - data_at_;
    if (in_data < data_bytes_) {
        const uint64_t k = std::min(n, data_bytes_ - in_data);
        for (;;) {
            // pread is retried when a signal interrupts it.
            const ssize_t got = ::pread(fd, out, k, off_t(data_offset_ + in_data));
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)
                errno = ENODATA;
            return got > 0 ? int64_t(got) : -1;
        }
    }
    // Past the data, only padding and the end blocks remain, all zeros.
    std::memset(out, 0, n);
    return int64_t(n);
}

} // namespace recording
