/*
 * Keeps an in-memory catalog of the folder's recordings and publishes it as a JSON listing that
 * other threads read and wait on. scan() walks the folder, updates the private map recs_ from each
 * file's stat and its sidecar, and on any change copies that map into shown_, rebuilds the cached
 * JSON, bumps the version and wakes waiters, all under m_. Readers (version, listing_json, find,
 * gone, wait) touch only shown_, json_, gone_ and version_ under the same lock. The constructor
 * runs rebuild() once so the listing exists, with no recordings, before the first scan.
 */
#include "waveview/catalog.hpp"
#include "waveview/clock.hpp"
#include "waveview/jsonio.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

namespace {

using json = nlohmann::json;

// A recording counts as growing this long after its size last changed.
constexpr double growing_for = 2.0;
// server rewrites a running stream's sidecar at least once a second, so one
// that says "not complete" but has not been rewritten for this long belongs
// to a receiver that is gone.
constexpr double sidecar_fresh_for = 5.0;
// Bounds how many vanished names gone_ remembers; the oldest are dropped first.
constexpr size_t gone_kept = 256;
constexpr off_t sidecar_max = 16 << 20;

// Wall-clock seconds since the epoch, used only to measure how old an mtime is.
double real_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Whole nanoseconds, so two stats compare exactly.
int64_t mtime_ns(const struct stat& sb) { return int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec; }

// The monotonic time at which a file with this mtime was last written, as
// far as the clock lets us tell.
double written_at(const struct stat& sb, double mono) { return mono - (real_now() - double(mtime_ns(sb)) / 1e9); }

// True when s holds n decimal digits starting at `at`; false if the range runs past the end. n of
// 0 gives true.
bool digits(const std::string& s, size_t at, size_t n)
{
    for (size_t i = at; i < at + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The -N suffix of a recording name (1 when there is none).
uint64_t suffix(const std::string& s) { return s.size() > 21 ? std::strtoull(s.c_str() + 18, nullptr, 10) : 1; }

// Local time of day, HH:MM:SS, stamped into notices.
std::string clock_text()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

} // namespace

// Checks the fixed 17-character stamp first; positions are hard-coded, so the length test must
// come before any index.
bool is_recording_name(const std::string& s)
{
    // 2024-03-05_070809.bin, 2024-03-05_070809-12.bin
    if (s.size() < 21 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        s[10] != '_' || !digits(s, 11, 6))
        return false;
    // Exactly 21 characters: the stamp followed directly by ".bin".
    if (s.compare(17, std::string::npos, ".bin") == 0)
        return true;
    // A suffix needs at least one digit (length 23 or more) and may not start with 0, so "-0" and
    // "-01" are refused.
    if (s[17] != '-' || s.size() < 23 || s[18] < '1' || s[18] > '9' || s.compare(s.size() - 4, 4, ".bin") != 0)
        return false;
    // Between 1 and 9 suffix digits; "…-12.bin" has length 24, and 24-4-18 gives 2.
    return s.size() - 4 - 18 <= 9 && digits(s, 18, s.size() - 4 - 18);
}

bool newer(const std::string& x, const std::string& y)
{
    // The stamps are fixed-width digits, so byte order is time order.
    const int c = x.compare(0, 17, y, 0, 17);
    if (c != 0)
        return c > 0;
    // Equal stamps: the larger -N sorts first, and a name with no suffix counts as 1.
    return suffix(x) > suffix(y);
}

// Assumes a name ending in ".bin"; it drops the last four characters.
std::string sidecar_name(const std::string& bin) { return bin.substr(0, bin.size() - 4) + ".sigmf-meta"; }

// rebuild runs here without the lock; no other thread can see the object yet.
catalog::catalog(int dirfd, std::string dir) : dirfd_(dirfd), dir_(std::move(dir)) { rebuild(); }

// Refreshes r.meta only when the sidecar's mtime, size or inode differs from what was last
// recorded, so an unchanged sidecar costs a single stat.
void catalog::read_sidecar(recording& r, double now)
{
    const std::string name = sidecar_name(r.name);
    struct stat sb{};
    // Missing, or not a regular file: a symlink is not followed.
    if (::fstatat(dirfd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) {
        if (r.meta.present)
            r.meta = {};
        // Size -1 never matches a real file, so a sidecar that appears later is read.
        r.meta_size = -1;
        return;
    }
    // Same file, unchanged: keep the parsed result.
    if (mtime_ns(sb) == r.meta_mtime_ns && sb.st_size == r.meta_size && sb.st_ino == r.meta_ino)
        return;
    r.meta_mtime_ns = mtime_ns(sb);
    r.meta_size = sb.st_size;
    r.meta_ino = sb.st_ino;
    // Records when the sidecar was written; scan compares this with sidecar_fresh_for.
    r.meta_changed = written_at(sb, now);
    // Too large: marked as present with an error, so the listing says why it was not read.
    if (sb.st_size > sidecar_max) {
        r.meta = {};
        r.meta.present = true;
        r.meta.error = "larger than 16 MiB, not read";
        return;
    }
    int fd = ::openat(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        r.meta_size = -1; // replaced between the look and the read: next time
        return;
    }
    std::string text;
    char buf[65536];
    // Reads to EOF, retrying on EINTR. A read error ends the loop like EOF, and whatever text was
    // read is still parsed.
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, size_t(got));
        // Stops once past the cap, in case the file grew after the stat.
        if (text.size() > size_t(sidecar_max))
            break;
    }
    ::close(fd);
    r.meta = parse_sidecar(text);
}

// Runs on one thread. It alone writes recs_, so recs_ needs no lock until it is published.
bool catalog::scan()
{
    const double now = mono_now();
    bool changed = false;
    std::map<std::string, bool> seen;
    // The copy gets its own DIR, so closedir does not close dirfd_. The copy shares dirfd_'s
    // offset, which a previous scan left at the end; rewinddir resets it.
    int fd = ::dup(dirfd_);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!is_recording_name(name))
            continue;
        struct stat sb{};
        if (::fstatat(dirfd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
            continue;
        seen[name] = true;
        // Creates an empty entry for a new name. `fresh` picks the branch below.
        auto [it, fresh] = recs_.try_emplace(name);
        recording& r = it->second;
        // A copy of the entry before this round, used to decide whether the listing must change.
        const recording before = r;
        if (fresh) {
            r.name = name;
            r.changed = written_at(sb, now);
        } else if (sb.st_ino != r.ino || sb.st_dev != r.dev) {
            r.notice = "replaced by another file at " + clock_text();
            r.changed = now;
        } else if (uint64_t(sb.st_size) < r.bytes) {
            r.notice = "truncated from " + std::to_string(r.bytes) + " to " + std::to_string(sb.st_size) +
                       " bytes at " + clock_text();
            r.changed = now;
        } else if (uint64_t(sb.st_size) != r.bytes) {
            r.changed = now;
        }
        r.bytes = uint64_t(sb.st_size);
        r.dev = sb.st_dev;
        r.ino = sb.st_ino;
        read_sidecar(r, now);
        // Live while the file grew within the last 2 s, or while a sidecar marked incomplete was
        // rewritten within the last 5 s.
        r.live = now - r.changed < growing_for || (r.meta.complete == 0 && now - r.meta_changed < sidecar_fresh_for);
        if (fresh || r.bytes != before.bytes || r.live != before.live || r.notice != before.notice ||
            r.meta_mtime_ns != before.meta_mtime_ns || r.meta_size != before.meta_size)
            changed = true;
    }
    ::closedir(d);
    // Collected first, because erasing during the loop over recs_ would invalidate it.
    std::vector<std::string> vanished;
    for (auto& [name, r] : recs_)
        if (!seen.count(name))
            vanished.push_back(name);
    for (auto& name : vanished) {
        recs_.erase(name);
        changed = true;
    }
    // Nothing changed: no lock, no version bump, and waiters keep sleeping.
    if (!changed)
        return false;
    std::lock_guard<std::mutex> lk(m_);
    for (auto& name : vanished) {
        gone_.push_back(name);
        if (gone_.size() > gone_kept)
            gone_.pop_front();
    }
    // A name that came back is no longer reported as gone.
    for (auto& [name, r] : recs_)
        std::erase(gone_, name);
    // Copies the whole map so readers under m_ never see recs_ while scan is changing it.
    shown_ = recs_;
    rebuild();
    ++version_;
    // Wakes every wait(), whether it is waiting for a new version or for stop.
    cv_.notify_all();
    return true;
}

// Called with m_ held, except from the constructor. Sorts pointers into shown_, so shown_ must not
// change while the JSON is built.
void catalog::rebuild()
{
    std::vector<const recording*> order;
    for (auto& [name, r] : shown_)
        order.push_back(&r);
    std::sort(order.begin(), order.end(), [](auto* x, auto* y) { return newer(x->name, y->name); });
    json list = json::array();
    for (const recording* r : order) {
        // Four bytes per sample. Duration is samples divided by rate: 8,000,000 bytes gives
        // 2,000,000 samples, which at 1e6 per second is 2.0 s.
        const uint64_t samples = r->bytes / 4;
        json o = {{"name", r->name},
                  {"bytes", r->bytes},
                  {"samples", samples},
                  {"live", r->live},
                  {"sample_rate", nullptr},
                  {"duration", nullptr},
                  {"losses", r->meta.losses.size()},
                  {"lost", r->meta.lost},
                  {"sidecar", r->meta.present},
                  {"complete", nullptr}};
        // Rate and duration stay null when the sidecar gave no rate.
        if (r->meta.rate > 0) {
            o["sample_rate"] = r->meta.rate;
            o["duration"] = double(samples) / r->meta.rate;
        }
        // complete stays null when the sidecar had no complete field (value -1).
        if (r->meta.complete >= 0)
            o["complete"] = r->meta.complete == 1;
        if (!r->meta.stream.empty())
            o["stream"] = r->meta.stream;
        if (!r->meta.start.empty())
            o["start"] = r->meta.start;
        if (!r->meta.error.empty())
            o["sidecar_error"] = sidecar_name(r->name) + ": " + r->meta.error;
        if (!r->notice.empty())
            o["notice"] = r->notice;
        list.push_back(std::move(o));
    }
    json_ = json_text(json{{"dir", dir_}, {"recordings", std::move(list)}, {"gone", gone_}});
}

uint64_t catalog::version() const
{
    std::lock_guard<std::mutex> lk(m_);
    return version_;
}

std::string catalog::listing_json() const
{
    std::lock_guard<std::mutex> lk(m_);
    return json_;
}

std::optional<recording> catalog::find(const std::string& name) const
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = shown_.find(name);
    if (it == shown_.end())
        return std::nullopt;
    return it->second;
}

bool catalog::gone(const std::string& name) const
{
    std::lock_guard<std::mutex> lk(m_);
    return std::find(gone_.begin(), gone_.end(), name) != gone_.end();
}

uint64_t catalog::wait(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lk(m_);
    // The predicate guards against spurious wakeups. On timeout the unchanged version is returned,
    // so the caller cannot tell a timeout apart except by comparing versions.
    cv_.wait_for(lk, timeout, [&] { return version_ != seen || stop_; });
    return version_;
}

void catalog::stop()
{
    std::lock_guard<std::mutex> lk(m_);
    // Set under m_ so a waiter cannot check the predicate and then miss this notify.
    stop_ = true;
    cv_.notify_all();
}

} // namespace wv
