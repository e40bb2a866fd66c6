#include "waveview/core/catalog.hpp"
#include "recording/counts.hpp"
#include "recording/files.hpp"
#include "recording/names.hpp"
#include "recording/parts.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/core/jsonio.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <sys/inotify.h>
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
constexpr size_t gone_kept = 256;
constexpr off_t sidecar_max = 16 << 20;
// Versions whose changes are kept for pages that follow the changes: at 20
// rounds a second, 12 s of them; a page further behind gets the listing.
constexpr size_t history_kept = 256;

double real_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

int64_t mtime_ns(const struct stat& sb) { return int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec; }

// The monotonic time at which a file with this mtime was last written, as
// far as the clock lets us tell.
double written_at(const struct stat& sb, double mono) { return mono - (real_now() - double(mtime_ns(sb)) / 1e9); }

std::string clock_text()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// The last two spans of a timeline, the last first.
std::array<Timeline::span, 2> tail_of(const Timeline& tl)
{
    const std::vector<Timeline::span>& all = tl.spans();
    std::array<Timeline::span, 2> out{};
    for (size_t i = 0; i < 2 && i < all.size(); ++i)
        out[i] = all[all.size() - 1 - i];
    return out;
}

// The timeline of a sidecar just read, with the losses of the loss file it
// names summed into its counts and the segments they place (as far as a
// timeline keeps them) into its segments; `out` that file's summary. Its
// losses are still in `sc`: the loss file's records come after them.
std::shared_ptr<const Timeline> timeline_with_loss_file(int dirfd, recording::SidecarData& sc,
                                                        const LossFileSummary* prev,
                                                        std::shared_ptr<const LossFileSummary>& out)
{
    out = nullptr;
    if (sc.loss_file.empty())
        return std::make_shared<const Timeline>(Timeline::make(&sc));
    auto s = std::make_shared<LossFileSummary>(summarize_loss_file(dirfd, sc, prev));
    sc.lost = recording::sat_add(sc.lost, s->lost);
    sc.events = recording::sat_add(sc.events, s->events);
    const Unknown unknown = add_loss_file_segments(dirfd, *s, sc, loss_file_segments_most);
    out = s;
    return std::make_shared<const Timeline>(Timeline::make(&sc, unknown.from, unknown.to));
}

// The largest collection file read: some 20000 parts.
constexpr uint64_t collection_max = 4 << 20;

bool is_collection_name(const std::string& file)
{
    static const std::string ext = ".sigmf-collection";
    return file.size() > ext.size() && file.compare(file.size() - ext.size(), ext.size(), ext) == 0;
}

std::string entry_json(const Recording& r)
{
    const uint64_t samples = r.bytes / 4;
    json o = {{"name", r.name},          {"bytes", r.bytes},       {"samples", samples},
              {"live", r.live},          {"sample_rate", nullptr}, {"duration", nullptr},
              {"losses", r.meta.events}, {"lost", r.meta.lost},    {"sidecar", r.meta.present},
              {"complete", nullptr}};
    if (!r.meta_read) { // not known yet: said so, not said to be none
        o["losses"] = o["lost"] = o["sidecar"] = nullptr;
        return json_text(o);
    }
    if (r.meta.stream == "raw") {
        // a raw stream tells the receiver nothing of its losses: unknown, not none
        o["losses"] = nullptr;
        o["lost"] = nullptr;
    }
    // A sidecar written while the stream ran describes its first samples
    // only (a receiver killed before the next rewrite): the losses are those
    // among them, and the rest is said to be undescribed, not lossless.
    if (r.meta.has_described && r.meta.described_samples < samples) {
        o["undescribed"] = samples - r.meta.described_samples;
        if (r.meta.described_samples == 0)
            o["losses"] = o["lost"] = nullptr;
    }
    if (r.meta.rate > 0) {
        o["sample_rate"] = r.meta.rate;
        // the stream's time at the end of the last sample, as every reply times it
        o["duration"] = nullptr;
        // the span that holds the last sample; none with a rate (a loss
        // file's losses not placed there) times nothing
        for (const Timeline::span& sp : r.tail)
            if (samples > sp.start || samples == 0) {
                if (sp.rate > 0)
                    o["duration"] = samples == 0 ? 0.0 : sp.t0 + double(samples - sp.start) / sp.rate;
                break;
            }
    }
    if (r.meta.complete >= 0)
        o["complete"] = r.meta.complete == 1;
    if (!r.meta.stream.empty())
        o["stream"] = r.meta.stream;
    if (!r.meta.start.empty())
        o["start"] = r.meta.start;
    if (!r.meta.error.empty())
        o["sidecar_error"] = recording::sidecar_name(r.name) + ": " + r.meta.error;
    if (!r.notice.empty())
        o["notice"] = r.notice;
    if (r.loss_file && !r.loss_file->error.empty())
        o["loss_file_error"] = r.loss_file->error;
    if (!r.collection.empty()) {
        o["collection"] = r.collection;
        o["part"] = r.meta.part;
        o["parts"] = r.parts ? json(r.parts) : json(nullptr);
        if (!r.collection_error.empty())
            o["collection_error"] = r.collection_error;
    }
    return json_text(o);
}

// The sidecar beside a recording as it is now, against what the recording
// last saw of it.
struct SidecarLook {
    bool same = true;
    std::optional<recording::SidecarData> meta; // none: keep what there is
    int64_t mtime_ns = 0, size = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    double written = -1e9;
    bool read = false;     // it was read (or tried)
    bool deferred = false; // it changed, and was not read: may_read false
};

SidecarLook look_at_sidecar(int dirfd, const Recording& r, double now, bool may_read)
{
    SidecarLook l;
    const std::string name = recording::sidecar_name(r.name);
    struct stat sb{};
    if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) {
        if (r.meta.present || r.meta_size != -1) {
            l.same = false;
            l.meta = recording::SidecarData{};
            l.mtime_ns = r.meta_mtime_ns;
            l.ino = r.meta_ino;
            l.written = r.meta_changed;
        }
        return l;
    }
    if (mtime_ns(sb) == r.meta_mtime_ns && sb.st_size == r.meta_size && sb.st_ino == r.meta_ino)
        return l;
    if (!may_read) {
        l.deferred = true;
        return l;
    }
    l.same = false;
    l.read = true;
    l.mtime_ns = mtime_ns(sb);
    l.size = sb.st_size;
    l.ino = sb.st_ino;
    l.dev = sb.st_dev;
    l.written = written_at(sb, now);
    if (sb.st_size > sidecar_max) {
        l.meta = recording::SidecarData{};
        l.meta->present = true;
        l.meta->error = "larger than 16 MiB, not read";
        return l;
    }
    // never waited for (a FIFO put there after the look), and judged by
    // what was opened
    std::string text;
    struct stat fb{};
    if (!recording::read_regular(dirfd, name, sidecar_max, text, false, nullptr, &fb)) {
        l.size = -1; // replaced between the look and the read: next time
        return l;
    }
    l.mtime_ns = mtime_ns(fb);
    l.size = fb.st_size;
    l.ino = fb.st_ino;
    l.dev = fb.st_dev;
    l.meta = recording::read_sidecar(text);
    return l;
}

// A file that /api/captures may list: NAME.bin or NAME.sigmf-meta of no
// recording's.
bool capture_like(const std::string& file)
{
    auto ends = [&](std::string_view tail) { return file.size() > tail.size() && file.ends_with(tail); };
    return (ends(".bin") || ends(".sigmf-meta")) && !is_recording_name(file) &&
           !is_recording_name(recording::bin_of_sidecar(file));
}

// The recording that a name in the folder stands for: NAME.bin itself, or
// the recording whose sidecar NAME.sigmf-meta is; empty for any other file.
std::string recording_of(const std::string& file)
{
    if (is_recording_name(file))
        return file;
    if (std::string bin = recording::bin_of_sidecar(file); is_recording_name(bin))
        return bin;
    return {};
}

} // namespace

Catalog::Catalog(int dirfd, std::string dir, double read_budget)
    : dirfd_(dirfd), dir_(std::move(dir)), read_budget_(read_budget)
{
    // Told by the kernel which files changed, a round looks only at those:
    // a folder of months of recordings costs nothing while nothing changes.
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(dirfd_);
        const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(notify_fd_, self.c_str(), mask) < 0) {
            ::close(notify_fd_);
            notify_fd_ = -1;
        }
    }
}

Catalog::~Catalog()
{
    if (notify_fd_ >= 0)
        ::close(notify_fd_);
}

Catalog::seen_as Catalog::refresh(const std::string& name, double now, const struct stat* known)
{
    struct stat sb{};
    if (known)
        sb = *known;
    else if (::fstatat(dirfd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
        return seen_as::absent;
    auto it = recs_.find(name);
    const bool fresh = it == recs_.end();
    Recording seen_first; // what a recording not seen before has seen of its sidecar: nothing
    seen_first.name = name;
    // The sidecar is read without the lock: it may take a while. One that
    // changed past this round's time for reading is left for a round after.
    SidecarLook l = look_at_sidecar(dirfd_, fresh ? seen_first : it->second.rec, now, may_read());
    read_any_ |= l.read;
    std::array<Timeline::span, 2> tail{};
    std::shared_ptr<const LossFileSummary> loss_file;
    if (l.meta) {
        // the losses go to those kept for a page that asked for them lately,
        // if it did; the listing needs only their count and sum
        auto read = std::make_shared<sidecar_read>();
        read->dev = l.dev;
        read->ino = l.ino;
        read->size = l.size;
        read->mtime_ns = l.mtime_ns;
        read->timeline =
            timeline_with_loss_file(dirfd_, *l.meta, fresh ? nullptr : it->second.rec.loss_file.get(), read->loss_file);
        loss_file = read->loss_file;
        read->losses = std::move(l.meta->losses);
        l.meta->losses = {};
        l.meta->segments = {};
        read->summary = *l.meta;
        tail = tail_of(*read->timeline);
        keep_read(name, std::move(read), true);
    }
    // the collection this part belongs to, as its sidecar (new or as before) says
    std::string collection, collection_error;
    uint64_t parts = 0;
    {
        const recording::SidecarData& m = l.meta ? *l.meta : fresh ? seen_first.meta : it->second.rec.meta;
        if (!m.collection.empty() && m.part > 0) {
            collection = m.collection;
            look_at_collection(collection, name, m.part, parts, collection_error);
        }
    }
    std::lock_guard<std::mutex> lk(m_);
    if (fresh) {
        it = recs_.try_emplace(name).first;
        it->second.rec.name = name;
        it->second.rec.changed = written_at(sb, now);
    }
    Recording& r = it->second.rec;
    const uint64_t bytes = r.bytes;
    const bool live = r.live;
    const std::string notice = r.notice;
    const int64_t meta_mtime = r.meta_mtime_ns, meta_size = r.meta_size;
    const bool meta_read = r.meta_read;
    if (l.deferred) {
        pending_.insert(name);
    } else {
        r.meta_read = true;
        pending_.erase(name);
    }
    if (fresh) {
    } else if (sb.st_ino != r.ino || sb.st_dev != r.dev) {
        r.notice = "replaced by another file at " + clock_text();
        r.changed = now;
    } else if (uint64_t(sb.st_size) < r.bytes) {
        r.notice = "truncated from " + std::to_string(r.bytes) + " to " + std::to_string(sb.st_size) + " bytes at " +
                   clock_text();
        r.changed = now;
    } else if (uint64_t(sb.st_size) != r.bytes) {
        r.changed = now;
    }
    r.bytes = uint64_t(sb.st_size);
    r.dev = sb.st_dev;
    r.ino = sb.st_ino;
    const bool same_collection =
        r.collection == collection && r.parts == parts && r.collection_error == collection_error;
    r.collection = std::move(collection);
    r.parts = parts;
    r.collection_error = std::move(collection_error);
    if (!l.same) {
        r.meta_mtime_ns = l.mtime_ns;
        r.meta_size = l.size;
        r.meta_ino = l.ino;
        r.meta_changed = l.written;
        if (l.meta) {
            r.meta = std::move(*l.meta);
            r.loss_file = loss_file;
            std::copy(tail.begin(), tail.end(), r.tail);
        }
    }
    r.live = now - r.changed < growing_for || (r.meta.complete == 0 && now - r.meta_changed < sidecar_fresh_for);
    if (r.live)
        live_.insert(name);
    else
        live_.erase(name);
    if (!fresh && r.bytes == bytes && r.live == live && r.notice == notice && r.meta_mtime_ns == meta_mtime &&
        r.meta_size == meta_size && r.meta_read == meta_read && same_collection)
        return seen_as::same;
    it->second.json = entry_json(r);
    return seen_as::changed;
}

bool Catalog::scan()
{
    const double now = mono_now();
    std::set<std::string> changed, removed, seen;
    int fd = ::dup(dirfd_);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::rewinddir(d);
    // newest first, as the listing shows them: the sidecars read in this
    // scan's time are those a page shows first
    std::map<std::string, struct stat, NewestFirst> found;
    std::vector<std::string> captures;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!is_recording_name(name)) {
            if (capture_like(name))
                captures.push_back(name);
            continue;
        }
        struct stat sb{};
        if (::fstatat(dirfd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
            continue;
        found.emplace(name, sb);
    }
    ::closedir(d);
    scan_captures(captures);
    start_round(now, read_budget_);
    for (const auto& [name, sb] : found) {
        seen.insert(name);
        if (refresh(name, now, &sb) == seen_as::changed)
            changed.insert(name);
    }
    for (const auto& [name, e] : recs_)
        if (!seen.count(name))
            removed.insert(name);
    return commit(changed, removed);
}

// The names that changed since the last round; false when the kernel lost
// count of them (its queue overflowed) or stopped watching.
bool Catalog::read_notifications(std::set<std::string>& dirty)
{
    alignas(inotify_event) char buf[65536];
    bool complete = true;
    for (;;) {
        const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return complete && (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK);
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW)
                complete = false;
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
                // the folder itself is gone: rounds are scans from now on
                ::close(notify_fd_);
                notify_fd_ = -1;
                return false;
            }
            if (ev->len) {
                const std::string file(ev->name, ::strnlen(ev->name, ev->len));
                const std::string rec = recording_of(file);
                if (!rec.empty())
                    dirty.insert(rec);
                else if (is_collection_name(file))
                    collections_changed_.insert(recording::base_name(file));
                else if (capture_like(file))
                    captures_dirty_ = true;
            }
        }
    }
}

bool Catalog::update()
{
    const double now = mono_now();
    std::set<std::string> dirty;
    if (notify_fd_ < 0 || now >= next_scan_ || !read_notifications(dirty)) {
        next_scan_ = now + rescan_period;
        return scan();
    }
    if (captures_dirty_) {
        captures_dirty_ = false;
        captures_changed();
    }
    add_parts_of_changed(dirty);
    std::set<std::string> changed, removed;
    start_round(now, std::min(read_budget_, round_read_budget));
    auto look = [&](const std::string& name) {
        const seen_as s = refresh(name, now, nullptr);
        if (s == seen_as::changed)
            changed.insert(name);
        else if (s == seen_as::absent && recs_.count(name))
            removed.insert(name);
    };
    for (const std::string& name : dirty)
        look(name);
    // then the sidecars not read yet, newest first, for the rest of the
    // round's time
    while (!pending_.empty() && may_read()) {
        const std::string name = *pending_.begin();
        look(name);
        if (pending_.count(name)) { // gone meanwhile
            std::lock_guard<std::mutex> lk(m_);
            pending_.erase(name);
        }
    }
    // a recording stops being live when nothing happened to it for a while
    for (auto it = live_.begin(); it != live_.end();) {
        const std::string name = *it++;
        if (dirty.count(name))
            continue;
        const auto r = recs_.find(name);
        if (r == recs_.end())
            continue;
        Recording& rec = r->second.rec;
        if (now - rec.changed < growing_for || (rec.meta.complete == 0 && now - rec.meta_changed < sidecar_fresh_for))
            continue;
        std::lock_guard<std::mutex> lk(m_);
        rec.live = false;
        r->second.json = entry_json(rec);
        live_.erase(name);
        changed.insert(name);
    }
    return commit(changed, removed);
}

void Catalog::look_at_collection(const std::string& base, const std::string& name, uint64_t part, uint64_t& parts,
                                 std::string& error)
{
    parts = 0;
    const std::string file = base + ".sigmf-collection";
    // a plain base name in this folder: no sidecar points a reader elsewhere
    if (base.empty() || base[0] == '.' || base.find('/') != std::string::npos || base.size() > 200) {
        error = "core:collection is not a plain name in this folder";
        return;
    }
    struct stat sb{};
    if (::fstatat(dirfd_, file.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        error = file + ": " + std::strerror(errno);
        return;
    }
    collection_seen& c = collections_[base];
    c.used = ++collections_clock_;
    if (c.size != sb.st_size || c.mtime_ns != mtime_ns(sb) || c.ino != sb.st_ino || c.dev != sb.st_dev) {
        c = collection_seen{};
        c.used = collections_clock_;
        std::string text, why;
        struct stat fb{};
        if (!recording::read_regular(dirfd_, file, collection_max, text, false, &why, &fb)) {
            c.error = file + ": " + (why.empty() ? std::strerror(errno) : why);
            fb = sb;
        } else {
            recording::Collection got;
            std::string err;
            if (recording::read_collection(text, got, err)) {
                for (recording::PartRef& p : got.parts)
                    c.names.push_back(std::move(p.name));
            } else {
                c.error = file + ": " + err;
            }
        }
        c.dev = fb.st_dev;
        c.ino = fb.st_ino;
        c.size = fb.st_size;
        c.mtime_ns = mtime_ns(fb);
    }
    if (!c.error.empty())
        error = c.error;
    else if (part > c.names.size() || c.names[part - 1] + ".bin" != name)
        error = file + " does not list " + name + " as part " + std::to_string(part);
    else
        parts = c.names.size();
    while (collections_.size() > collections_kept) {
        auto oldest = collections_.begin();
        for (auto k = collections_.begin(); k != collections_.end(); ++k)
            if (k->second.used < oldest->second.used)
                oldest = k;
        collections_.erase(oldest);
    }
}

void Catalog::add_parts_of_changed(std::set<std::string>& dirty)
{
    if (collections_changed_.empty())
        return;
    for (const auto& [name, e] : recs_)
        if (!e.rec.collection.empty() && collections_changed_.count(e.rec.collection))
            dirty.insert(name);
    collections_changed_.clear();
}

bool Catalog::commit(std::set<std::string>& changed, std::set<std::string>& removed)
{
    if (changed.empty() && removed.empty())
        return false;
    std::lock_guard<std::mutex> lk(m_);
    for (const std::string& name : removed) {
        recs_.erase(name);
        live_.erase(name);
        pending_.erase(name);
        gone_.push_back(name);
        if (gone_.size() > gone_kept)
            gone_.pop_front();
    }
    for (const std::string& name : changed)
        std::erase(gone_, name);
    ++version_;
    history_.push_back({version_, {changed.begin(), changed.end()}, {removed.begin(), removed.end()}});
    if (history_.size() > history_kept)
        history_.pop_front();
    cv_.notify_all();
    return true;
}

uint64_t Catalog::version() const
{
    std::lock_guard<std::mutex> lk(m_);
    return version_;
}

std::string Catalog::listing_json(uint64_t* version) const { return *listing(version); }

std::shared_ptr<const std::string> Catalog::listing(uint64_t* version) const
{
    std::lock_guard<std::mutex> lk(m_);
    if (listing_version_ != version_) {
        std::string s =
            "{\"dir\":" + json_text(dir_) + ",\"version\":" + std::to_string(version_) + ",\"recordings\":[";
        bool first = true;
        for (const auto& [name, e] : recs_) {
            if (!first)
                s += ',';
            first = false;
            s += e.json;
        }
        s += "],\"gone\":" + json_text(gone_) + "}";
        listing_ = std::make_shared<const std::string>(std::move(s));
        listing_version_ = version_;
    }
    if (version)
        *version = version_;
    return listing_;
}

std::optional<std::string> Catalog::changes_json(uint64_t since, uint64_t* version) const
{
    std::lock_guard<std::mutex> lk(m_);
    if (since > version_ || history_.empty() || history_.front().version > since + 1)
        return std::nullopt;
    if (changes_since_ != since || changes_version_ != version_) {
        std::set<std::string, NewestFirst> names;
        for (auto it = history_.rbegin(); it != history_.rend() && it->version > since; ++it) {
            names.insert(it->changed.begin(), it->changed.end());
            names.insert(it->removed.begin(), it->removed.end());
        }
        std::string s = "{\"version\":" + std::to_string(version_) + ",\"recordings\":[", removed;
        bool first = true;
        for (const std::string& name : names) {
            const auto e = recs_.find(name);
            if (e == recs_.end()) {
                removed += (removed.empty() ? "" : ",") + json_text(name);
                continue;
            }
            if (!first)
                s += ',';
            first = false;
            s += e->second.json;
        }
        s += "],\"removed\":[" + removed + "]}";
        changes_ = std::move(s);
        changes_since_ = since;
        changes_version_ = version_;
    }
    if (version)
        *version = version_;
    return changes_;
}

void Catalog::start_round(double now, double budget)
{
    read_until_ = now + budget;
    read_any_ = false;
}

bool Catalog::may_read() const { return !read_any_ || mono_now() < read_until_; }

std::optional<Recording> Catalog::find(const std::string& name) const
{
    std::optional<Recording> r;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = recs_.find(name);
        if (it == recs_.end())
            return std::nullopt;
        r = it->second.rec;
    }
    // not read by the rounds yet: read for this request (and kept with its
    // losses, which the request is about to ask for)
    if (!r->meta_read)
        if (const auto read = read_for_losses(name)) {
            r->meta = read->summary;
            r->meta_read = true;
            r->loss_file = read->loss_file;
            if (read->timeline) {
                const auto tail = tail_of(*read->timeline);
                std::copy(tail.begin(), tail.end(), r->tail);
            }
        }
    return r;
}

std::vector<recording::Loss> Catalog::losses_between(const std::string& name, uint64_t from, uint64_t to, size_t most,
                                                     size_t& omitted, std::string* why) const
{
    std::vector<recording::Loss> out;
    omitted = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!recs_.count(name))
            return out;
    }
    const std::shared_ptr<const sidecar_read> read = read_for_losses(name);
    if (!read)
        return out;
    const std::vector<recording::Loss>& all = read->losses;
    auto first = std::lower_bound(all.begin(), all.end(), from,
                                  [](const recording::Loss& l, uint64_t s) { return l.sample_start < s; });
    auto last =
        std::upper_bound(first, all.end(), to, [](uint64_t s, const recording::Loss& l) { return s < l.sample_start; });
    const size_t n = size_t(last - first);
    out.assign(first, first + std::min(n, most));
    omitted = n - out.size();
    if (read->loss_file) {
        // the loss file's records all lie after the sidecar's own losses
        std::string err;
        size_t more = 0;
        std::vector<recording::Loss> rest =
            loss_file_between(dirfd_, *read->loss_file, from, to, most - out.size(), more, err);
        out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        omitted += more;
        if (why)
            *why = !err.empty() ? err : read->loss_file->error;
    }
    return out;
}

std::shared_ptr<const LossFileSummary> Catalog::loss_file(const std::string& name) const
{
    const std::shared_ptr<const sidecar_read> read = read_for_losses(name);
    return read ? read->loss_file : nullptr;
}

std::shared_ptr<const Timeline> Catalog::timeline(const std::string& name) const
{
    static const auto unknown = std::make_shared<const Timeline>(Timeline::make(nullptr));
    const std::shared_ptr<const sidecar_read> read = read_for_losses(name);
    return read && read->timeline ? read->timeline : unknown;
}

// The sidecar of a recording as it is now, read for its losses unless the
// same file was read lately; none when there is none to read.
std::shared_ptr<const Catalog::sidecar_read> Catalog::read_for_losses(const std::string& name) const
{
    const std::string meta = recording::sidecar_name(name);
    struct stat sb{};
    if (::fstatat(dirfd_, meta.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
        return nullptr;
    {
        std::lock_guard<std::mutex> lk(reads_m_);
        auto it = reads_.find(name);
        if (it != reads_.end() && it->second.r->dev == sb.st_dev && it->second.r->ino == sb.st_ino &&
            it->second.r->size == sb.st_size && it->second.r->mtime_ns == mtime_ns(sb)) {
            it->second.used = ++reads_clock_;
            return it->second.r;
        }
    }
    // the loss file summed before, carried on: only its new records are read
    std::shared_ptr<const LossFileSummary> prev;
    {
        std::lock_guard<std::mutex> lk(reads_m_);
        if (auto it = reads_.find(name); it != reads_.end())
            prev = it->second.r->loss_file;
    }
    if (!prev) {
        std::lock_guard<std::mutex> lk(m_);
        if (auto it = recs_.find(name); it != recs_.end())
            prev = it->second.rec.loss_file;
    }
    auto read = std::make_shared<sidecar_read>();
    std::string text;
    struct stat fb{};
    if (sb.st_size > sidecar_max) {
        read->summary.present = true;
        read->summary.error = "larger than 16 MiB, not read";
        fb = sb;
    } else if (!recording::read_regular(dirfd_, meta, sidecar_max, text, false, nullptr, &fb)) {
        return nullptr;
    } else {
        read->summary = recording::read_sidecar(text);
        read->timeline = timeline_with_loss_file(dirfd_, read->summary, prev.get(), read->loss_file);
        read->losses = std::move(read->summary.losses);
        read->summary.losses = {};
        read->summary.segments = {};
    }
    read->dev = fb.st_dev;
    read->ino = fb.st_ino;
    read->size = fb.st_size;
    read->mtime_ns = mtime_ns(fb);
    std::shared_ptr<const sidecar_read> r = read;
    keep_read(name, std::move(read), false);
    return r;
}

// Keeps a sidecar's losses for the next requests (`only_if_kept`: in place
// of those of an older reading of it, else not at all), within the bounds:
// the ones asked for longest ago go first.
void Catalog::keep_read(const std::string& name, std::shared_ptr<sidecar_read> r, bool only_if_kept) const
{
    std::lock_guard<std::mutex> lk(reads_m_);
    auto it = reads_.find(name);
    if (it == reads_.end()) {
        if (only_if_kept)
            return;
        it = reads_.emplace(name, kept_read{}).first;
    }
    it->second.used = ++reads_clock_;
    it->second.r = std::move(r);
    auto held = [&] {
        size_t n = 0;
        for (const auto& [k, v] : reads_)
            n += v.r->losses.size();
        return n;
    };
    while (reads_.size() > 1 && (reads_.size() > sidecars_cached || held() > losses_cached)) {
        auto oldest = reads_.end();
        for (auto k = reads_.begin(); k != reads_.end(); ++k)
            if (k != it && (oldest == reads_.end() || k->second.used < oldest->second.used))
                oldest = k;
        reads_.erase(oldest);
    }
}

size_t Catalog::losses_held() const
{
    std::lock_guard<std::mutex> lk(reads_m_);
    size_t n = 0;
    for (const auto& [k, v] : reads_)
        n += v.r->losses.size();
    return n;
}

size_t Catalog::pending() const
{
    std::lock_guard<std::mutex> lk(m_);
    return pending_.size();
}

bool Catalog::gone(const std::string& name) const
{
    std::lock_guard<std::mutex> lk(m_);
    return std::find(gone_.begin(), gone_.end(), name) != gone_.end();
}

Catalog::Usage Catalog::usage(bool totals) const
{
    std::lock_guard<std::mutex> lk(m_);
    Usage u;
    for (const std::string& name : live_)
        if (const auto it = recs_.find(name); it != recs_.end())
            u.live.emplace_back(name, it->second.rec.bytes);
    if (totals) {
        u.count = recs_.size();
        for (const auto& [name, e] : recs_)
            u.bytes += e.rec.bytes;
        if (!recs_.empty())
            u.oldest = recs_.rbegin()->first;
    }
    return u;
}

void Catalog::scan_captures(const std::vector<std::string>& names)
{
    // FNV-1a over what a listing of them shows; a folder of very many such
    // files has its names folded in alone past the first few thousand, so
    // that a scan stays cheap whatever is written there
    constexpr size_t looked_at_most = 4096;
    uint64_t h = 1469598103934665603ull;
    auto fold = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    };
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
        fold(sorted[i].data(), sorted[i].size() + 1);
        struct stat sb{};
        if (i < looked_at_most && ::fstatat(dirfd_, sorted[i].c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
            const int64_t v[] = {int64_t(sb.st_size), int64_t(sb.st_mtim.tv_sec), int64_t(sb.st_mtim.tv_nsec),
                                 int64_t(sb.st_ino), int64_t(sb.st_mode)};
            fold(v, sizeof v);
        }
    }
    if (h != captures_sig_) {
        const bool first = captures_sig_ == 0;
        captures_sig_ = h;
        if (!first)
            captures_changed();
    }
}

void Catalog::captures_changed()
{
    std::lock_guard<std::mutex> lk(m_);
    ++captures_version_;
    cv_.notify_all();
}

uint64_t Catalog::captures_version() const
{
    std::lock_guard<std::mutex> lk(m_);
    return captures_version_;
}

uint64_t Catalog::wait(uint64_t seen, uint64_t seen_captures, std::chrono::milliseconds timeout,
                       uint64_t& captures) const
{
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, timeout, [&] { return version_ != seen || captures_version_ != seen_captures || stop_; });
    captures = captures_version_;
    return version_;
}

uint64_t Catalog::wait(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, timeout, [&] { return version_ != seen || stop_; });
    return version_;
}

void Catalog::stop()
{
    std::lock_guard<std::mutex> lk(m_);
    stop_ = true;
    cv_.notify_all();
}

} // namespace wv
