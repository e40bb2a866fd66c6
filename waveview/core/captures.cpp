/*
 * Lists the folder's capture files, meaning .bin files not named like recordings together with
 * their .sigmf-meta descriptions, and reads single records of them for the page. Every entry point
 * goes through look(): it stats the .bin, opens the description, and reuses a parsed description
 * cached by its name until that file's device, inode, size or mtime changes. list() collects
 * candidate names from the directory; describe() and record() first check that a name is a plain
 * file name ending in ".bin". record() then reads one fixed-size record with pread and splits its
 * words into two signed channels. The cache is shared across callers under m_.
 */
#include "waveview/core/captures.hpp"

#include "board/regs.hpp"
#include "recording/capture_desc.hpp"
#include "recording/capture_meta.hpp"
#include "recording/files.hpp"
#include "recording/names.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/jsonio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

namespace {

// Strictly longer than the tail, so a file named just ".bin" does not match.
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Assumes `name` ends with `tail`.
std::string stem_of(const std::string& name, const std::string& tail)
{
    return name.substr(0, name.size() - tail.size());
}

// A name the folder can hold directly: nothing that leads elsewhere.
bool plain_name(const std::string& s)
{
    // 255 is the usual length limit for one directory entry.
    return !s.empty() && s.size() <= 255 && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

// Arrays and objects nested deeper than any description's: refused before
// the JSON reader meets them.
bool too_deep(const std::string& text)
{
    // Counts nesting outside strings. A backslash skips the next character, so an escaped quote
    // does not end a string, and brackets inside strings are never counted.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"')
            in_string = true;
        else if ((c == '[' || c == '{') && ++depth > max_json_depth)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    // An unbalanced or malformed text is not refused here; the JSON reader judges it.
    return false;
}

// An 8-byte clock, numdat 4-byte sample words, then a 4-byte end marker: numdat 1000 gives 4012
// bytes.
uint64_t record_bytes(uint32_t numdat) { return uint64_t(numdat) * 4 + 12; }

// pread leaves the descriptor's offset alone. An early EOF (0) or an error other than EINTR
// returns false before n bytes are read.
bool read_all(int fd, char* p, size_t n, off_t at)
{
    while (n) {
        const ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

} // namespace

// The returned bool means "list it". `out` is filled either way, with f.missing explaining
// anything that cannot be drawn.
bool Captures::look(const std::string& bin, cached& out)
{
    const std::string meta = stem_of(bin, ".bin") + ".sigmf-meta";
    CaptureFile f;
    f.name = bin;
    struct stat bsb{};
    const bool have_bin = ::fstatat(dirfd_, bin.c_str(), &bsb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(bsb.st_mode);
    if (have_bin)
        f.bytes = uint64_t(bsb.st_size);
    struct stat msb{};
    std::string why;
    // The opened descriptor is used only to learn that the description exists and to stat it, and
    // is closed straight away. The text is read later, only on a cache miss.
    const int fd = recording::open_regular(dirfd_, meta, desc_max, msb, false, &why);
    if (fd < 0) {
        // ENOENT gets a hint on how to produce the description; any other failure gives the reason
        // open_regular reported.
        f.missing = errno == ENOENT
                        ? "no description " + meta + " beside it (shotgrab writes one when run with SHOTGRAB_META)"
                        : meta + ": " + why;
        out = cached{};
        out.f = f;
        // A .bin with no readable description is still listed; with neither file there is nothing
        // to list.
        return have_bin;
    }
    ::close(fd);
    // The lock covers both the cache lookup and the parse, so two requests do not parse the same
    // description at once.
    std::lock_guard<std::mutex> lk(m_);
    auto it = cache_.find(meta);
    const int64_t mtime = int64_t(msb.st_mtim.tv_sec) * 1000000000 + msb.st_mtim.tv_nsec;
    // The cache key is the description's name; any change in device, inode, size or mtime means it
    // is read again.
    if (it == cache_.end() || it->second.dev != msb.st_dev || it->second.ino != msb.st_ino ||
        it->second.size != msb.st_size || it->second.mtime_ns != mtime) {
        // Each failure fills in f.missing and stops the chain; only a full parse fills in the
        // record fields below.
        cached c;
        c.dev = msb.st_dev;
        c.ino = msb.st_ino;
        c.size = msb.st_size;
        c.mtime_ns = mtime;
        std::string text, err;
        recording::CaptureDesc d;
        if (!recording::read_regular(dirfd_, meta, desc_max, text, false, &why))
            c.f.missing = meta + ": " + why;
        else if (too_deep(text))
            c.f.missing = meta + ": nested deeper than a description is";
        else if (!recording::is_capture_desc(text))
            c.f.missing = meta + " does not describe capture records (it has no wavepath:NumDat)";
        else if ((c.is_capture = true), !recording::parse_capture_desc(text, d, err))
            c.f.missing = meta + ": " + err;
        else if (d.clocks.empty())
            c.f.missing = meta + " describes no records";
        else {
            c.f.numdat = d.numdat;
            c.f.trg_delay = d.trg_delay;
            c.f.records = d.clocks.size();
            c.f.rate = d.rate;
            c.f.post_trigger = recording::post_trigger_samples(d.numdat, d.trg_delay);
            // A trigger delay of a full ring or more overwrote the trigger sample, so there is no
            // index for it.
            c.f.trigger_index = d.trg_delay < board::ring_len ? 0 : -1;
            c.f.first_datetime = d.times.front();
            c.times = std::move(d.times);
            c.clocks = std::move(d.clocks);
            c.written_from = std::move(d.written_from);
        }
        // a folder of many files cannot grow the cache past its listing
        if (cache_.size() >= 2 * listed_max)
            cache_.clear();
        it = cache_.insert_or_assign(meta, std::move(c)).first;
    }
    // The cached entry belongs to the description, so the name and size of this particular .bin
    // are put back on the copy.
    out = it->second;
    out.f.name = bin;
    out.f.bytes = f.bytes;
    // Without the .bin, a description is listed under its own name, and only when it describes
    // capture records.
    if (!have_bin) {
        // a lone sidecar of something else is no capture
        if (!out.is_capture)
            return false;
        out.f.name = meta;
        out.f.missing = "the records " + bin + " are missing: " + meta + " describes them" +
                        (out.f.missing.empty() ? "" : " (" + out.f.missing + ")");
        return true;
    }
    // A description that failed to parse is reported as it is; its size is not checked.
    if (!out.f.missing.empty())
        return true;
    // 10 records of numdat 1000 need 40120 bytes; any other size means the file does not match and
    // cannot be drawn.
    const uint64_t want = out.f.records * record_bytes(out.f.numdat);
    if (f.bytes != want)
        out.f.missing = bin + " holds " + std::to_string(f.bytes) + " bytes, not the " + std::to_string(want) +
                        " of the " + std::to_string(out.f.records) + " records of NumDat " +
                        std::to_string(out.f.numdat) + " that " + meta + " describes";
    else
        out.f.described = true;
    return true;
}

std::vector<CaptureFile> Captures::list(size_t& omitted)
{
    omitted = 0;
    std::set<std::string> bins, metas;
    // Opens a fresh directory descriptor, so the readdir position of dirfd_ is not disturbed.
    const int fd = ::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return {};
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        // Names of recordings and their sidecars belong to the catalog and are skipped here.
        if (ends_with(n, ".bin") && !is_recording_name(n))
            bins.insert(n);
        else if (ends_with(n, ".sigmf-meta") && !is_recording_name(stem_of(n, ".sigmf-meta") + ".bin"))
            metas.insert(n);
    }
    ::closedir(d);
    // a description whose records are gone is listed by the name they had
    for (const std::string& m : metas)
        bins.insert(stem_of(m, ".sigmf-meta") + ".bin");
    // The sets keep names sorted and without duplicates, so a .bin and its description become one
    // entry.
    std::vector<CaptureFile> out;
    for (const std::string& b : bins) {
        // Counted before look(), so the omitted count can include names that look would not have
        // listed.
        if (out.size() >= listed_max) {
            ++omitted;
            continue;
        }
        cached c;
        if (!look(b, c))
            continue;
        out.push_back(std::move(c.f));
    }
    return out;
}

bool Captures::describe(const std::string& name, CaptureFile& f)
{
    if (!plain_name(name) || !ends_with(name, ".bin"))
        return false;
    cached c;
    // A .bin that is missing is listed under its description's name, so a different name here
    // means there is no such file.
    if (!look(name, c) || c.f.name != name)
        return false;
    f = c.f;
    return true;
}

bool Captures::record(const std::string& name, uint64_t k, CaptureRecord& r, std::string& err, int& status)
{
    // Each failure below sets its own status: 404 unknown, 409 not drawable or changed, 400 record
    // out of range.
    status = 404;
    cached c;
    if (!plain_name(name) || !ends_with(name, ".bin") || !look(name, c) || c.f.name != name) {
        err = "no capture file named '" + name + "'";
        return false;
    }
    if (!c.f.described) {
        status = 409;
        err = name + " cannot be drawn: " + c.f.missing;
        return false;
    }
    if (k >= c.f.records) {
        status = 400;
        err = "record: " + std::to_string(k) + " is past the last record of " + name + " (" +
              std::to_string(c.f.records) + " records, from 0)";
        return false;
    }
    struct stat sb{};
    std::string why;
    const int fd = recording::open_regular(dirfd_, name, UINT64_MAX, sb, false, &why);
    if (fd < 0) {
        err = name + ": " + why;
        return false;
    }
    const uint32_t n = c.f.numdat;
    std::vector<char> raw(size_t(record_bytes(n)));
    // Checks the size again on the descriptor actually opened, because the file may have changed
    // since look().
    const bool ok = uint64_t(sb.st_size) == c.f.records * record_bytes(n) &&
                    read_all(fd, raw.data(), raw.size(), off_t(k * record_bytes(n)));
    ::close(fd);
    if (!ok) {
        status = 409;
        err = name + " changed while it was read; ask again";
        return false;
    }
    // Little-endian, so the result does not depend on the host's byte order.
    auto le32 = [&](size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + at;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    r.record = k;
    // The low word comes first, giving a 64-bit board clock.
    r.board_clock = uint64_t(le32(0)) | uint64_t(le32(4)) << 32;
    // The marker word follows the last sample, at byte 8 + 4·numdat.
    r.marker_ok = le32(8 + size_t(n) * 4) == 0xFFFFFFFFu;
    r.datetime = k < c.times.size() ? c.times[k] : "";
    r.unwritten_first = r.unwritten_end = 0;
    // A negative written_from, or none for record k, leaves an empty range [0, 0).
    if (k < c.written_from.size() && c.written_from[k] >= 0) {
        r.unwritten_first = c.f.post_trigger;
        r.unwritten_end = uint32_t(c.written_from[k]);
    }
    r.a.resize(n);
    r.b.resize(n);
    r.t.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t w = le32(8 + size_t(j) * 4);
        // The low 16 bits are channel a and the high 16 bits are channel b, each a signed
        // two's-complement value.
        r.a[j] = int16_t(uint16_t(w & 0xFFFF));
        r.b[j] = int16_t(uint16_t(w >> 16));
        r.t[j] = recording::record_time(c.f.trg_delay, j);
    }
    return true;
}

} // namespace wv
