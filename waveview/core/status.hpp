// The operator's view of a folder of recordings: the free space of its file
// system, the rate at which the recordings being written grow, how long
// until the disk is full (or until a retention policy starts deleting) at
// that rate, and which recordings are being written now.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

class Catalog;

// The options of `wavetool prune` that the folder is kept by, as the viewer
// is told them (--retention "--keep-days 90 --min-free 5%").
struct Retention {
    struct Size {
        bool given = false;
        uint64_t bytes = 0;
        double percent = -1; // >= 0: a share of the file system
        uint64_t of(uint64_t fs_size) const
        {
            return percent >= 0 ? uint64_t(double(fs_size) * percent / 100.0) : bytes;
        }
    };
    std::string text; // as given
    int64_t keep_days = -1;
    Size keep_size, min_free;
    bool any() const { return keep_days >= 0 || keep_size.given || min_free.given; }
};

// A size as `wavetool prune` reads it: bytes with an optional unit K, M, G,
// T (powers of 1024; KiB, MiB, GiB, TiB too), or a percentage (5%).
bool parse_size(std::string_view s, Retention::Size& out);
// The words of `text` (separated by blanks; each option's value after a
// blank or '='): --keep-days N, --keep-size SIZE, --min-free SIZE, and
// --dry-run, which changes nothing here. Empty when read, else why not.
std::string parse_retention(std::string_view text, Retention& out);

class DiskStatus {
public:
    // Growth is measured over the last `window` seconds, from samples taken
    // a second apart at most.
    static constexpr double window = 10.0;
    static constexpr double period = 1.0;
    // A recording seen for less than this has no rate yet.
    static constexpr double least_span = 0.9;

    DiskStatus(const Catalog& cat, Retention r = {});
    // Looks at the sizes of the recordings being written (monotonic
    // seconds), once a period at most: the background loop calls it often.
    void sample(double now);
    // GET /api/status's reply; `wall` the time in seconds since 1970.
    std::string json(double wall) const;

private:
    struct Shot {
        double t;
        std::map<std::string, uint64_t> bytes; // NAME.bin and NAME.minmax together
    };
    const Catalog& cat_;
    Retention retention_;
    mutable std::mutex m_;
    std::deque<Shot> shots_;
    double last_ = -1e9, last_totals_ = -1e9;
    uint64_t count_ = 0, total_ = 0;
    bool have_totals_ = false;
    std::string oldest_;
};

} // namespace wv
