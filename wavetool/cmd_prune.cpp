// wavetool prune: retention for a folder of recordings. Deletes whole
// recordings (NAME.bin and every file named NAME.*), oldest first, never one
// that the receiver is writing, in memory bounded whatever the folder holds.
//
// The folder is read as a stream, more than once: a pass picks the oldest
// recordings after a cursor into a batch of at most `batch` (their names are
// time stamps, so the oldest are those with the smallest names), a second pass
// finds the files named after them, and then they are deleted in order for as
// long as the policy asks; the next batch starts after the last. Memory is a
// batch and its files' names, never the folder.
#include "cli/cli.hpp"
#include "cli/retention.hpp"
#include "recording/files.hpp"
#include "recording/parts.hpp"
#include "recording/sidecar_reader.hpp"
#include "wavetool/commands.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace wavetool {

namespace {

const char* prune_help = "Usage: wavetool prune [--keep-days N] [--keep-size SIZE] [--min-free SIZE] [--dry-run] DIR\n"
                         "Deletes whole recordings from the folder DIR, oldest first (by the time in\n"
                         "their names): NAME.bin and every file named NAME.* beside it (its\n"
                         "NAME.sigmf-meta, NAME.minmax and any other). A recording the receiver is\n"
                         "still writing (it holds a lock on NAME.bin) is never deleted. Only files\n"
                         "named as recordings are (YYYY-MM-DD_HHMMSS.bin, YYYY-MM-DD_HHMMSS-N.bin and\n"
                         "the files named after them); symbolic links, folders and anything else are\n"
                         "left alone and never followed. Each deletion is printed with its reason.\n"
                         "A part of a stream stored in parts leaves its NAME.sigmf-collection first:\n"
                         "the collection is rewritten without it (keeping its name, that of the first\n"
                         "part, also when that part goes) or deleted with its last part. While the\n"
                         "receiver still writes a stream (it holds a lock on its first part), every\n"
                         "part of it is kept; the parts of a stream that ended without being marked\n"
                         "complete (its receiver was killed) are pruned like any others.\n"
                         "  --keep-days N     delete recordings last written more than N days ago\n"
                         "  --keep-size SIZE  delete the oldest recordings until all of them together\n"
                         "                    take at most SIZE\n"
                         "  --min-free SIZE   delete the oldest recordings until the folder's file system\n"
                         "                    has at least SIZE free\n"
                         "  --dry-run         delete nothing; print what would be deleted\n"
                         "SIZE is a number of bytes with an optional unit K, M, G or T (powers of 1024;\n"
                         "KiB, MiB, GiB, TiB too), or a percentage of the file system's size (5%).\n"
                         "Exit status: 0 when the folder keeps the policy, 1 when it still breaks a\n"
                         "size limit (what is left is in use) or a file could not be deleted, 2 on\n"
                         "an error in the command line or the folder.\n";

// A recording's name in order: the time stamp YYYYMMDDHHMMSS as a number,
// then N of the -N that a second recording of the same second gets (1 without).
struct Key {
    uint64_t stamp = 0;
    uint32_t n = 0;
    auto operator<=>(const Key&) const = default;
};

// The recording name at the front of `s`, "YYYY-MM-DD_HHMMSS" and maybe "-N"
// (N from 2, no leading zero, as the receiver makes it): its length, 0 when
// there is none.
size_t parse_stem(const char* s, Key& k)
{
    static constexpr char pat[] = "dddd-dd-dd_dddddd";
    uint64_t v = 0;
    for (size_t i = 0; i + 1 < sizeof pat; ++i) {
        if (pat[i] == 'd') {
            if (s[i] < '0' || s[i] > '9')
                return 0;
            v = v * 10 + uint64_t(s[i] - '0');
        } else if (s[i] != pat[i]) {
            return 0;
        }
    }
    k.stamp = v;
    k.n = 1;
    size_t i = sizeof pat - 1;
    if (s[i] == '-') {
        size_t j = i + 1;
        if (s[j] < '1' || s[j] > '9')
            return 0;
        uint64_t n = 0;
        for (; s[j] >= '0' && s[j] <= '9'; ++j) {
            if (j - i > 9)
                return 0;
            n = n * 10 + uint64_t(s[j] - '0');
        }
        if (n < 2)
            return 0;
        k.n = uint32_t(n);
        i = j;
    }
    return i;
}

enum class Kind { none, bin, other };

// Whether `name` is a recording's stream file NAME.bin, another file named
// after a recording (NAME.something), or neither.
Kind classify(const char* name, Key& k)
{
    const size_t i = parse_stem(name, k);
    if (!i || name[i] != '.' || name[i + 1] == '\0')
        return Kind::none;
    return std::strcmp(name + i, ".bin") == 0 ? Kind::bin : Kind::other;
}

size_t stem_len(const char* name)
{
    Key k;
    return parse_stem(name, k);
}

std::string stem_of(const Key& k)
{
    char d[24];
    std::snprintf(d, sizeof d, "%014" PRIu64, k.stamp);
    char s[48];
    std::snprintf(s, sizeof s, "%.4s-%.2s-%.2s_%.6s", d, d + 4, d + 6, d + 8);
    if (k.n > 1)
        std::snprintf(s + 17, sizeof s - 17, "-%" PRIu32, k.n);
    return s;
}

std::string human(uint64_t b) { return cli::size_text(b); }

using Size = cli::Retention::Size;

struct Policy {
    int64_t keep_days = -1; // -1: not given
    Size keep_size, min_free;
    bool dry = false;
};

// One recording of a batch: its key, what its stream file was when seen, and
// where the names of its other files are in the batch's list.
struct Rec {
    Key key;
    int64_t mtime = 0;
    uint64_t seen = 0, stored = 0; // files named after it found; of them, names kept
    size_t first = 0;              // its names: names[first, first + stored)
};

// A file named after recs_[rec]: the part of its name after the stem (".minmax"),
// short enough as a rule to need no memory beyond the entry's own.
struct Named {
    uint32_t rec;
    std::string suffix;
};

struct Result {
    uint64_t bytes = 0, blocks = 0, files = 0;
};

class Pruner {
public:
    Pruner(DIR* d, std::string path, const Policy& p, size_t batch)
        : dir_(d), fd_(dirfd(d)), path_(std::move(path)), p_(p), batch_(batch),
          names_cap_(std::max<size_t>(64, 4 * batch))
    {}
    int run();

private:
    DIR* dir_;
    int fd_;
    std::string path_;
    Policy p_;
    size_t batch_, names_cap_;
    int64_t cutoff_ = 0; // a stream file last written before this (s) has expired
    std::vector<Rec> recs_;
    std::vector<Named> names_;
    uint64_t total_ = 0;     // bytes of the recordings' files, as counted by the last pass
    uint64_t dry_bytes_ = 0; // what a dry run has pretended to delete, still counted in total_
    uint64_t freed_est_ = 0; // bytes of blocks freed by our deletions so far
    uint64_t free0_ = 0;     // free bytes when we started
    uint64_t fs_size_ = 0;
    uint64_t deleted_ = 0, deleted_files_ = 0, deleted_bytes_ = 0, in_use_ = 0;
    bool failed_ = false;
    bool regather_ = false;        // the names of the batch's recordings after the one deleted must be found again
    bool keep_collection_ = false; // the recording's NAME.sigmf-collection lists other parts: it stays

    bool select(const Key& cursor, uint64_t& expired, bool& more);
    bool gather(size_t from, size_t to);
    uint64_t free_now() const;
    uint64_t total_now() const { return total_ - dry_bytes_; }
    bool size_short() const { return p_.keep_size.given && total_now() > p_.keep_size.of(fs_size_); }
    bool free_short() const { return p_.min_free.given && free_now() < p_.min_free.of(fs_size_); }
    enum class Outcome { deleted, in_use, gone, failed };
    Outcome remove(size_t i, const std::string& why, Result& r);
    bool remove_names(const Rec& rec, size_t from, size_t to, Result& r);
    std::string why(const Rec& rec) const;
    enum class Part { whole, live, failed, done };
    Part leave_collection(const Rec& rec, Result& r);
    bool first_part_written(const std::string& stem) const;
    bool expired(const Rec& rec) const { return p_.keep_days >= 0 && rec.mtime < cutoff_; }
};

uint64_t Pruner::free_now() const
{
    struct statvfs v{};
    uint64_t now = 0;
    if (::fstatvfs(fd_, &v) == 0)
        now = uint64_t(v.f_bavail) * v.f_frsize;
    // A file still open elsewhere (a viewer) frees its space only when closed:
    // what we deleted counts as freed, or we would go on deleting for it.
    return std::max(now, free0_ + freed_est_);
}

// A pass over the folder: the size of every recording's files, and the
// oldest `batch_` recordings after the cursor (sorted), how many of those after
// the cursor have expired, and whether more than the batch lie after it.
bool Pruner::select(const Key& cursor, uint64_t& expired, bool& more)
{
    recs_.clear();
    total_ = 0;
    expired = 0;
    more = false;
    const auto trim = [&] {
        std::nth_element(recs_.begin(), recs_.begin() + long(batch_), recs_.end(),
                         [](const Rec& a, const Rec& b) { return a.key < b.key; });
        recs_.resize(batch_);
        more = true;
    };
    ::rewinddir(dir_);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (!e)
            break;
        Key k;
        const Kind kind = classify(e->d_name, k);
        if (kind == Kind::none || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN))
            continue;
        struct stat st{};
        if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        total_ += uint64_t(st.st_size);
        if (kind != Kind::bin || !(cursor < k))
            continue;
        Rec r;
        r.key = k;
        r.mtime = st.st_mtim.tv_sec;
        expired += this->expired(r);
        recs_.push_back(r);
        if (recs_.size() >= 2 * batch_)
            trim();
    }
    if (errno != 0) {
        cli::fail(path_ + ": " + std::strerror(errno), 2);
        return false;
    }
    if (recs_.size() > batch_)
        trim();
    std::sort(recs_.begin(), recs_.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
    return true;
}

// A pass that finds the files named after recs_[from, to), other than their
// stream files, and keeps as many of their names as the list takes.
bool Pruner::gather(size_t from, size_t to)
{
    names_.clear();
    for (size_t i = from; i < to; ++i)
        recs_[i].seen = recs_[i].stored = 0;
    ::rewinddir(dir_);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (!e)
            break;
        Key k;
        if (classify(e->d_name, k) != Kind::other || e->d_type == DT_DIR)
            continue;
        const auto it = std::lower_bound(recs_.begin() + long(from), recs_.begin() + long(to), k,
                                         [](const Rec& r, const Key& key) { return r.key < key; });
        if (it != recs_.begin() + long(to) && it->key == k) {
            ++it->seen;
            if (names_.size() < names_cap_) {
                names_.push_back({uint32_t(it - recs_.begin()), e->d_name + stem_len(e->d_name)});
                ++it->stored;
            }
        }
    }
    if (errno != 0) {
        cli::fail(path_ + ": " + std::strerror(errno), 2);
        return false;
    }
    std::sort(names_.begin(), names_.end(), [](const Named& a, const Named& b) { return a.rec < b.rec; });
    size_t at = 0;
    for (size_t i = from; i < to; ++i) {
        recs_[i].first = at;
        at += recs_[i].stored;
    }
    return true;
}

std::string Pruner::why(const Rec& rec) const
{
    if (expired(rec)) {
        const int64_t days = (int64_t(std::time(nullptr)) - rec.mtime) / 86400;
        return "last written " + std::to_string(days) + " days ago, more than --keep-days " +
               std::to_string(p_.keep_days);
    }
    if (size_short())
        return "the recordings take " + human(total_now()) + ", more than --keep-size " + p_.keep_size.text;
    return human(free_now()) + " free, less than --min-free " + p_.min_free.text;
}

// Deletes names_[from, to), files named after `rec` (its lock held); false
// when one could not be deleted. Symbolic links and anything else that is no
// regular file stay.
bool Pruner::remove_names(const Rec& rec, size_t from, size_t to, Result& r)
{
    bool ok = true;
    for (size_t j = from; j < to; ++j) {
        const std::string n = stem_of(rec.key) + names_[j].suffix;
        if (keep_collection_ && names_[j].suffix == ".sigmf-collection")
            continue;
        struct stat st{};
        if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (!S_ISREG(st.st_mode)) {
            std::printf("left %s: not a regular file (named after %s.bin)\n", n.c_str(), stem_of(rec.key).c_str());
            continue;
        }
        if (!p_.dry && ::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "wavetool: %s/%s: %s\n", path_.c_str(), n.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        r.bytes += uint64_t(st.st_size);
        r.blocks += uint64_t(st.st_blocks) * 512;
        ++r.files;
    }
    return ok;
}

// A part of a stream in parts (its sidecar names a collection) leaves the
// collection before its files go, so that no collection ever names a part
// that is gone: the collection is rewritten whole without it (replace_file),
// or deleted with its last part. It keeps its name (that of the first part)
// when that part goes first, which the other parts' sidecars give. A
// collection that does not say the stream is complete may belong to a stream
// that the receiver is still writing, which rewrites it at each cut: then
// its parts stay. The receiver holds the first part's lock from its creation
// until the collection is final, so a first part that we can lock (or that
// is gone) means a receiver that ended without finishing the collection (it
// was killed); it never comes back to rewrite it, so its parts go by the
// usual rules. A collection that cannot be read (none, or not one) is no
// concern of ours.
Pruner::Part Pruner::leave_collection(const Rec& rec, Result& r)
{
    keep_collection_ = false;
    const std::string stem = stem_of(rec.key);
    constexpr uint64_t most = 16 << 20; // far above the receiver's largest sidecar or collection
    std::string text;
    recording::SidecarData sc;
    std::string err;
    if (!recording::read_regular(fd_, stem + ".sigmf-meta", most, text) ||
        !recording::read_sidecar(text, recording::Mode::lenient, sc, err))
        return Part::whole;
    const std::string& coll = sc.collection;
    if (coll.empty() || coll.find('/') != std::string::npos || coll[0] == '.' || coll.size() > 200)
        return Part::whole;
    const std::string coll_file = coll + ".sigmf-collection";
    recording::Collection c;
    if (!recording::read_regular(fd_, coll_file, most, text) || !recording::read_collection(text, c, err))
        return Part::whole;
    if (!c.complete && coll != stem && first_part_written(coll)) {
        std::printf("kept %s.bin: part of a stream still being written (%s.bin is locked by the receiver)\n",
                    stem.c_str(), coll.c_str());
        return Part::live;
    }
    std::vector<recording::PartRef> left;
    for (auto& p : c.parts)
        if (p.name != stem)
            left.push_back(std::move(p));
    keep_collection_ = coll == stem && !left.empty();
    if (left.size() == c.parts.size() || p_.dry)
        return Part::done;
    const std::string path = path_ + "/" + coll_file;
    if (left.empty()) {
        struct stat st{};
        if (::fstatat(fd_, coll_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            r.bytes += uint64_t(st.st_size);
            r.blocks += uint64_t(st.st_blocks) * 512;
        }
        if (::unlinkat(fd_, coll_file.c_str(), 0) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "wavetool: %s: %s\n", path.c_str(), std::strerror(errno));
            return Part::failed;
        }
        std::printf("deleted %s: its last part goes\n", coll_file.c_str());
        return Part::done;
    }
    struct stat before{}, after{};
    const bool sized = ::fstatat(fd_, coll_file.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    std::string failed;
    if (!recording::write_collection(path, left, c.complete, true, failed, c.stopped)) {
        std::fprintf(stderr, "wavetool: %s: %s\n", failed.c_str(), std::strerror(errno));
        return Part::failed;
    }
    // the shorter list is counted as freed, as the sizes go
    if (sized && ::fstatat(fd_, coll_file.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && after.st_size < before.st_size)
        total_ -= std::min(total_, uint64_t(before.st_size - after.st_size));
    std::printf("rewrote %s: %s left\n", coll_file.c_str(), plural(left.size(), "part").c_str());
    return Part::done;
}

// Whether a receiver holds the lock of the stream file `stem`.bin. The
// caller holds the lock of another part, so this one is tried as shared:
// the receiver's is exclusive. A file that cannot be opened is not written.
bool Pruner::first_part_written(const std::string& stem) const
{
    const std::string bin = stem + ".bin";
    const int fd = ::openat(fd_, bin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    const bool locked =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Deletes recording recs_[i] whole, if nobody is writing it: the files
// named after it first, its stream file last, so that one interrupted leaves
// a recording that the next run finds again.
Pruner::Outcome Pruner::remove(size_t i, const std::string& reason, Result& r)
{
    Rec& rec = recs_[i];
    const std::string bin = stem_of(rec.key) + ".bin";
    const int fd = ::openat(fd_, bin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return Outcome::gone; // deleted meanwhile, or a link put in its place
        std::fprintf(stderr, "wavetool: %s/%s: %s\n", path_.c_str(), bin.c_str(), std::strerror(errno));
        return Outcome::failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{}, now{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Outcome::gone;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            std::printf("kept %s: being written\n", bin.c_str());
            return Outcome::in_use;
        }
        std::fprintf(stderr, "wavetool: %s/%s: %s\n", path_.c_str(), bin.c_str(), std::strerror(errno));
        return Outcome::failed;
    }
    // the name may have been given to another file between the open and the lock
    if (::fstatat(fd_, bin.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
        return Outcome::gone;
    switch (leave_collection(rec, r)) {
    case Part::live:
        return Outcome::in_use;
    case Part::failed:
        return Outcome::failed;
    case Part::whole:
    case Part::done:
        break;
    }
    bool ok = true;
    if (rec.stored == rec.seen) {
        ok = remove_names(rec, rec.first, rec.first + rec.stored, r);
    } else {
        // More files named after it than the list holds: passes of their own,
        // each deleting what it found, until one finds them all. The list no
        // longer holds the rest of the batch's names after this.
        regather_ = true;
        for (;;) {
            if (!gather(i, i + 1))
                return Outcome::failed;
            const bool all = rec.stored == rec.seen;
            ok = remove_names(rec, rec.first, rec.first + rec.stored, r);
            if (!ok || all || p_.dry)
                break;
        }
    }
    if (!ok)
        return Outcome::failed;
    if (!p_.dry && ::unlinkat(fd_, bin.c_str(), 0) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "wavetool: %s/%s: %s\n", path_.c_str(), bin.c_str(), std::strerror(errno));
        return Outcome::failed;
    }
    r.bytes += uint64_t(st.st_size);
    r.blocks += uint64_t(st.st_blocks) * 512;
    ++r.files;
    const uint64_t others = r.files - 1;
    std::printf("%s %s%s, %s: %s\n", p_.dry ? "would delete" : "deleted", bin.c_str(),
                others ? (" and " + plural(others, "file") + " named after it").c_str() : "", human(r.bytes).c_str(),
                reason.c_str());
    return Outcome::deleted;
}

int Pruner::run()
{
    struct statvfs v{};
    if (::fstatvfs(fd_, &v) != 0)
        return cli::fail(path_ + ": " + std::strerror(errno), 2);
    free0_ = uint64_t(v.f_bavail) * v.f_frsize;
    fs_size_ = uint64_t(v.f_blocks) * v.f_frsize;
    cutoff_ = int64_t(std::time(nullptr)) - p_.keep_days * 86400;

    Key cursor{0, 0};
    for (;;) {
        uint64_t expired = 0;
        bool more = false;
        if (!select(cursor, expired, more))
            return 2;
        if (recs_.empty() || (!expired && !size_short() && !free_short()))
            break;
        if (!gather(0, recs_.size()))
            return 2;
        bool done = false;
        for (size_t i = 0; i < recs_.size(); ++i) {
            const Rec& rec = recs_[i];
            const bool old = this->expired(rec);
            expired -= old;
            if (!old && !size_short() && !free_short()) {
                if (!expired) {
                    done = true; // nothing later has expired, and the sizes hold
                    break;
                }
                continue;
            }
            Result r;
            const Outcome o = remove(i, why(rec), r);
            if (regather_) {
                regather_ = false;
                if (!gather(i + 1, recs_.size()))
                    return 2;
            }
            if (o == Outcome::in_use)
                ++in_use_;
            if (o == Outcome::failed)
                failed_ = true;
            if (o != Outcome::deleted)
                continue;
            ++deleted_;
            deleted_files_ += r.files;
            deleted_bytes_ += r.bytes;
            freed_est_ += r.blocks;
            if (p_.dry)
                dry_bytes_ += r.bytes;
            else
                total_ -= std::min(total_, r.bytes);
        }
        if (done || !more)
            break;
        cursor = recs_.back().key;
    }
    // total_ is the last pass's count less what was deleted since
    std::printf("%s %s (%s, %s); the recordings take %s, %s free%s\n", p_.dry ? "would delete" : "deleted",
                plural(deleted_, "recording").c_str(), plural(deleted_files_, "file").c_str(),
                human(deleted_bytes_).c_str(), human(total_now()).c_str(), human(free_now()).c_str(),
                in_use_ ? ("; " + std::to_string(in_use_) + " being written kept").c_str() : "");
    if (size_short()) {
        cli::fail(path_ + ": the recordings still take " + human(total_now()) + ", more than --keep-size " +
                      p_.keep_size.text + ": nothing left that may be deleted",
                  1);
        return 1;
    }
    if (free_short()) {
        cli::fail(path_ + ": still " + human(free_now()) + " free, less than --min-free " + p_.min_free.text +
                      ": no recording left that may be deleted",
                  1);
        return 1;
    }
    return failed_ ? 1 : 0;
}

// Batches of this many recordings: some 15 MiB at most (a recording is 48 bytes,
// twice a batch of them while a pass picks the oldest, and the names of its
// other files 40 bytes each, up to four a recording), and a folder of a million
// files is read a dozen times at worst. WAVETOOL_PRUNE_BATCH sets another
// (the tests use small ones to make many batches of a small folder).
constexpr size_t default_batch = 65536;

} // namespace

int cmd_prune(int argc, char** argv)
{
    const cli::Opt opts[] = {
        {"help", false}, {"keep-days", true}, {"keep-size", true}, {"min-free", true}, {"dry-run", false}};
    Policy p;
    std::vector<const char*> operands;
    cli::Parser parser(argc, argv, opts);
    std::optional<int> refused;
    for (cli::Arg a; next_option(parser, a, opts, operands, refused);) {
        const std::string name = opts[a.id].name;
        if (name == "help") {
            std::fputs(prune_help, stdout);
            return 0;
        }
        if (name == "dry-run") {
            p.dry = true;
        } else if (name == "keep-days") {
            char* end = nullptr;
            errno = 0;
            const long long d = std::strtoll(a.value, &end, 10);
            if (end == a.value || *end || errno || d < 0 || d > 1000000 || a.value[0] == '+' ||
                std::isspace(static_cast<unsigned char>(a.value[0])))
                return fail(std::string("--keep-days wants a whole number of days, not '") + a.value + "'");
            p.keep_days = d;
        } else if (!cli::parse_size(std::string_view(a.value), name == "keep-size" ? p.keep_size : p.min_free)) {
            return fail("--" + name + " wants a size such as 500M, 20G or 5%, not '" + a.value + "'");
        }
    }
    if (refused)
        return *refused;
    if (operands.size() != 1)
        return fail("prune wants one folder DIR (see --help)");
    if (p.keep_days < 0 && !p.keep_size.given && !p.min_free.given)
        return fail("prune needs --keep-days, --keep-size or --min-free: nothing says what to delete");
    const std::string path = operands[0];
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(path + ": a symbolic link; give the folder itself");
        return fail(path + ": " + std::strerror(e));
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return fail(path + ": " + std::strerror(errno));
    }
    size_t batch = default_batch;
    if (const char* s = std::getenv("WAVETOOL_PRUNE_BATCH"); s && *s) {
        const long long b = std::atoll(s);
        if (b >= 1 && b <= 1 << 24)
            batch = size_t(b);
    }
    Pruner pr(d, path, p, batch);
    const int st = pr.run();
    ::closedir(d);
    return st;
}

} // namespace wavetool
