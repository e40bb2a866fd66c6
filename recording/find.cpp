#include "recording/find.hpp"

#include "recording/minmax.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace recording {

namespace {

// Words read from the stream file at once where no summary narrows the search.
constexpr uint64_t block_words = 1 << 18;
// Summary records read at once.
constexpr uint64_t chunk_records = 1 << 16;
// Holes of the summary remembered at most; beyond, the rest is read as data
// (a hole reads as zeros either way: only the time differs).
constexpr size_t max_holes = 1 << 20;

int16_t value_at(const uint8_t* w, int ch)
{
    int16_t v;
    std::memcpy(&v, w + 2 * ch, 2);
    return v;
}

struct Search {
    int bin = -1, mm = -1;
    uint64_t words = 0;
    CrossingQuery q;
    uint64_t max_read = UINT64_MAX;
    FindResult r;
    std::vector<uint8_t> buf;
    std::vector<MinMax> recs;
    // the summary's holes, in records [first, end): records of zeros
    std::vector<std::pair<uint64_t, uint64_t>> holes;

    bool is_true(int v) const { return q.above ? v > q.level : v < q.level; }
    bool has_true(const MinMax& m) const
    {
        return q.channel ? is_true(q.above ? m.bmax : m.bmin) : is_true(q.above ? m.amax : m.amin);
    }
    bool has_false(const MinMax& m) const
    {
        return q.channel ? !is_true(q.above ? m.bmin : m.bmax) : !is_true(q.above ? m.amin : m.amax);
    }

    bool pread_all(int fd, void* p, size_t n, uint64_t off)
    {
        auto* c = static_cast<uint8_t*>(p);
        while (n) {
            const ssize_t got = ::pread(fd, c, n, off_t(off));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                r.error = std::strerror(errno);
                return false;
            }
            if (got == 0) {
                r.error = "the file is shorter than it was";
                return false;
            }
            c += got;
            n -= size_t(got);
            off += uint64_t(got);
        }
        return true;
    }

    // Words [a, b) of the stream file into buf.
    bool words_at(uint64_t a, uint64_t b)
    {
        buf.resize(size_t(b - a) * word_bytes);
        return pread_all(bin, buf.data(), buf.size(), a * word_bytes);
    }
    int sample(uint64_t base, uint64_t i) const { return value_at(buf.data() + (i - base) * word_bytes, q.channel); }

    // Whether sample i (i >= base + 1 or i == 0, in buf from base) is a crossing.
    bool crossing(uint64_t base, uint64_t i) const
    {
        return is_true(sample(base, i)) && (i == 0 || !is_true(sample(base, i - 1)));
    }

    // The samples [lo, hi), block by block, without the summary. False on a
    // read error; found or stopped set in r.
    bool scan(uint64_t lo, uint64_t hi)
    {
        if (!q.prev) {
            for (uint64_t a = lo; a < hi; a += block_words) {
                if (r.samples_read >= max_read)
                    return stop(a);
                const uint64_t b = std::min(hi, a + block_words), base = a ? a - 1 : 0;
                if (!words_at(base, b))
                    return false;
                r.samples_read += b - a;
                for (uint64_t i = a; i < b; ++i)
                    if (crossing(base, i))
                        return hit(i);
            }
        } else {
            for (uint64_t b = hi; b > lo;) {
                if (r.samples_read >= max_read)
                    return stop(b);
                const uint64_t a = b - lo > block_words ? b - block_words : lo, base = a ? a - 1 : 0;
                if (!words_at(base, b))
                    return false;
                r.samples_read += b - a;
                for (uint64_t i = b; i-- > a;)
                    if (crossing(base, i))
                        return hit(i);
                b = a;
            }
        }
        return true;
    }

    bool hit(uint64_t i)
    {
        r.found = true;
        r.index = i;
        return true;
    }
    bool stop(uint64_t at)
    {
        r.stopped = true;
        r.stopped_at = at;
        return true;
    }
    bool done() const { return r.found || r.stopped; }

    // Bucket k, whose record is m, looked at for a crossing among its
    // samples [lo, hi); the bucket's samples are held to the record. False on
    // a read error or a record that does not hold (summary_wrong).
    bool bucket(uint64_t k, const MinMax& m, uint64_t lo, uint64_t hi)
    {
        const uint64_t first = k * minmax_bucket_words, end = first + minmax_bucket_words;
        if (r.samples_read >= max_read)
            return stop(q.prev ? end : first);
        const uint64_t base = k ? first - 1 : 0;
        if (!words_at(base, end))
            return false;
        r.samples_read += minmax_bucket_words;
        const MinMax got = reduce_words(buf.data() + (first - base) * word_bytes, minmax_bucket_words);
        if (std::memcmp(&got, &m, sizeof m) != 0) {
            r.summary_wrong = true;
            return false;
        }
        lo = std::max(lo, first);
        hi = std::min(hi, end);
        if (!q.prev) {
            for (uint64_t i = lo; i < hi; ++i)
                if (crossing(base, i))
                    return hit(i);
        } else {
            for (uint64_t i = hi; i-- > lo;)
                if (crossing(base, i))
                    return hit(i);
        }
        return true;
    }

    void find_holes(uint64_t mm_size)
    {
        off_t off = off_t(minmax_header_len);
        while (uint64_t(off) < mm_size && holes.size() < max_holes) {
            off_t d = ::lseek(mm, off, SEEK_DATA);
            if (d < 0 && errno != ENXIO)
                break; // no such knowledge here: all data
            if (d < 0 || uint64_t(d) > mm_size)
                d = off_t(mm_size);
            if (d > off) {
                const uint64_t k0 = (uint64_t(off) - minmax_header_len + minmax_record_len - 1) / minmax_record_len;
                const uint64_t k1 = (uint64_t(d) - minmax_header_len) / minmax_record_len;
                if (k1 > k0)
                    holes.push_back({k0, k1});
            }
            if (uint64_t(d) >= mm_size)
                break;
            const off_t h = ::lseek(mm, d, SEEK_HOLE);
            if (h <= d)
                break;
            off = h;
        }
        if (holes.size() >= max_holes)
            holes.clear();
    }

    // The hole that holds record k, or the first after it (holes.size(): none).
    size_t hole_from(uint64_t k) const
    {
        return size_t(
            std::upper_bound(holes.begin(), holes.end(), k,
                             [](uint64_t x, const std::pair<uint64_t, uint64_t>& h) { return x < h.second; }) -
            holes.begin());
    }

    // Records [a, b) into recs.
    bool records_at(uint64_t a, uint64_t b)
    {
        recs.resize(size_t(b - a));
        return pread_all(mm, recs.data(), recs.size() * sizeof(MinMax), minmax_header_len + a * minmax_record_len);
    }

    MinMax record(uint64_t k)
    {
        const size_t h = hole_from(k);
        if (h < holes.size() && holes[h].first <= k)
            return MinMax{0, 0, 0, 0};
        MinMax m;
        if (!pread_all(mm, &m, sizeof m, minmax_header_len + k * minmax_record_len))
            return MinMax{};
        return m;
    }

    // Whether bucket k may hold a crossing, by its record and its
    // predecessor's: a sample on the level's side, and one off it in the
    // bucket or at the end of the one before.
    bool candidate(uint64_t k, const MinMax& m, const MinMax* before)
    {
        if (!has_true(m))
            return false;
        if (has_false(m) || k == 0)
            return true;
        const MinMax p = before ? *before : record(k - 1);
        return r.error.empty() && has_false(p);
    }

    // Buckets [k0, k1) through their records, first to last or last to first;
    // only samples [lo, hi) count. False on a read error or a wrong record.
    bool buckets(uint64_t k0, uint64_t k1, uint64_t lo, uint64_t hi)
    {
        const bool zero_true = is_true(0);
        const MinMax zero{0, 0, 0, 0};
        if (!q.prev) {
            for (uint64_t k = k0; k < k1 && !done();) {
                const size_t h = hole_from(k);
                if (h < holes.size() && holes[h].first <= k) {
                    // zeros throughout: only the first can follow a sample off the level's side
                    if (zero_true && candidate(k, zero, nullptr) && !bucket(k, zero, lo, hi))
                        return false;
                    k = std::min(k1, holes[h].second);
                    continue;
                }
                const uint64_t e = std::min({k1, h < holes.size() ? holes[h].first : k1, k + chunk_records});
                const uint64_t base = k ? k - 1 : 0;
                if (!records_at(base, e))
                    return false;
                const std::vector<MinMax>& got = recs; // candidate() and bucket() leave recs alone
                for (uint64_t j = k; j < e && !done(); ++j)
                    if (candidate(j, got[j - base], j ? &got[j - 1 - base] : nullptr) &&
                        !bucket(j, got[j - base], lo, hi))
                        return false;
                k = e;
            }
        } else {
            for (uint64_t k = k1; k > k0 && !done();) {
                // buckets [s, k) this round, last first
                const size_t h = hole_from(k - 1);
                if (h < holes.size() && holes[h].first <= k - 1) {
                    const uint64_t s = std::max(k0, holes[h].first);
                    if (zero_true && candidate(s, zero, nullptr) && !bucket(s, zero, lo, hi))
                        return false;
                    k = s;
                    continue;
                }
                uint64_t s = k - k0 > chunk_records ? k - chunk_records : k0;
                if (h > 0)
                    s = std::max(s, std::min(k, holes[h - 1].second));
                const uint64_t base = s ? s - 1 : 0;
                if (!records_at(base, k))
                    return false;
                const std::vector<MinMax>& got = recs; // candidate() and bucket() leave recs alone
                for (uint64_t j = k; j-- > s && !done();)
                    if (candidate(j, got[j - base], j ? &got[j - 1 - base] : nullptr) &&
                        !bucket(j, got[j - base], lo, hi))
                        return false;
                k = s;
            }
        }
        return true;
    }

    // How many buckets of the summary can be taken: whole records, over
    // whole buckets of the samples; 0 without a summary of this format.
    uint64_t usable_records()
    {
        if (mm < 0)
            return 0;
        uint8_t h[minmax_header_len];
        const off_t size = ::lseek(mm, 0, SEEK_END);
        if (size < off_t(minmax_header_len) || !pread_all(mm, h, sizeof h, 0) || !minmax_header_ok(h)) {
            r.error.clear();
            return 0;
        }
        const uint64_t n =
            std::min((uint64_t(size) - minmax_header_len) / minmax_record_len, words / minmax_bucket_words);
        find_holes(uint64_t(size));
        return n;
    }

    void run()
    {
        const uint64_t from = std::min(q.from, words);
        const uint64_t R = usable_records(), covered = R * minmax_bucket_words;
        r.summary_used = R > 0;
        bool ok = true;
        if (!q.prev) {
            if (from < covered)
                ok = buckets(from / minmax_bucket_words, R, from, covered);
            if (ok && !done())
                ok = scan(std::max(from, covered), words);
        } else {
            if (from > covered)
                ok = scan(covered, from);
            if (ok && !done() && from > 0 && R > 0)
                ok = buckets(0, (std::min(from, covered) - 1) / minmax_bucket_words + 1, 0, from);
        }
        if (!ok && r.summary_wrong) {
            // this summary cannot be trusted for the buckets it let pass either
            const bool wrong = true;
            r = FindResult{};
            r.summary_wrong = wrong;
            scan(q.prev ? 0 : from, q.prev ? from : words);
        }
    }
};

} // namespace

FindResult find_crossing(int bin_fd, uint64_t words, int minmax_fd, const CrossingQuery& q, uint64_t max_read)
{
    Search s;
    s.bin = bin_fd;
    s.mm = minmax_fd;
    s.words = words;
    s.q = q;
    s.max_read = max_read;
    s.run();
    if (!s.r.error.empty()) {
        FindResult e;
        e.error = s.r.error;
        return e;
    }
    return s.r;
}

const Loss* find_loss(const std::vector<Loss>& losses, uint64_t from, bool prev)
{
    const auto it = std::lower_bound(losses.begin(), losses.end(), from,
                                     [](const Loss& l, uint64_t x) { return l.sample_start < x; });
    if (!prev)
        return it == losses.end() ? nullptr : &*it;
    return it == losses.begin() ? nullptr : &*(it - 1);
}

} // namespace recording
