// The retention policy a folder of recordings is kept by: the options of
// `wavetool prune`, read where other programs only need to know them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// The options of `wavetool prune` that the folder is kept by, as the viewer
// is told them (--retention "--keep-days 90 --min-free 5%") and the receiver
// reads them from PRUNE_OPTIONS, to say when deleting starts.
struct Retention {
    struct Size {
        bool given = false;
        uint64_t bytes = 0;
        double percent = -1; // >= 0: a share of the file system
        std::string text;    // as given, for messages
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

} // namespace cli
