// The operator's view of a folder of recordings: the free space of its file
// system, the rate at which the recordings being written grow, how long
// until the disk is full (or until a retention policy starts deleting) at
// that rate, and which recordings are being written now.
#pragma once

#include "cli/retention.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

using cli::Retention;

class Catalog;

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
