// The operator's view: free space, the write rate and what it leads to.
#include "waveview/core/status.hpp"

#include "cli/cli.hpp"
#include "recording/names.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/jsonio.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace wv {

// `cat_` is a reference, so the catalog must outlive this object.
DiskStatus::DiskStatus(const Catalog& cat, Retention r) : cat_(cat), retention_(std::move(r)) {}

void DiskStatus::sample(double now)
{
    {
        // `last_` is set under the lock before the slow work, so a second caller within the same
        // period returns at once. The first call always passes, since `last_` starts at -1e9.
        std::lock_guard<std::mutex> lk(m_);
        if (now - last_ < period)
            return;
        last_ = now;
    }
    // the totals walk the whole listing: not every round
    const bool totals = now - last_totals_ >= window;
    Catalog::Usage u = cat_.usage(totals);
    Shot shot{now, {}};
    for (const auto& [name, bytes] : u.live) {
        uint64_t b = bytes;
        // the min/max file grows with the samples: about one byte in 32 more
        struct stat sb{};
        if (::fstatat(cat_.dirfd(), recording::minmax_name(name).c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(sb.st_mode))
            b += uint64_t(sb.st_size);
        shot.bytes.emplace(name, b);
    }
    // The lock is taken again only after the file system calls, so json() is not held up by them.
    std::lock_guard<std::mutex> lk(m_);
    if (totals) {
        last_totals_ = now;
        have_totals_ = true;
        count_ = u.count;
        total_ = u.bytes;
        oldest_ = u.oldest;
    }
    if (shot.bytes.empty()) {
        // nothing is written: a stream that starts later is measured afresh
        shots_.clear();
        return;
    }
    shots_.push_back(std::move(shot));
    // Keeps at least one shot, and drops those older than `window`. For example, at now = 25 a
    // shot from 14 goes (11 > 10) but one from 15 stays.
    while (shots_.size() > 1 && now - shots_.front().t > window)
        shots_.pop_front();
}

namespace {

nlohmann::json maybe(std::optional<double> v)
{
    // NaN and infinities become JSON null, which JSON numbers cannot hold.
    return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

std::string DiskStatus::json(double wall) const
{
    nlohmann::json j;
    struct statvfs v{};
    std::optional<uint64_t> free, size;
    // Free space counts the blocks available to unprivileged users. If fstatvfs fails, both values
    // stay empty and are sent as null.
    if (::fstatvfs(cat_.dirfd(), &v) == 0) {
        free = uint64_t(v.f_bavail) * v.f_frsize;
        size = uint64_t(v.f_blocks) * v.f_frsize;
    }
    j["free_bytes"] = free ? nlohmann::json(*free) : nlohmann::json(nullptr);
    j["size_bytes"] = size ? nlohmann::json(*size) : nlohmann::json(nullptr);

    std::unique_lock<std::mutex> lk(m_);
    // each recording's growth since the oldest look that saw it
    std::optional<double> rate;
    nlohmann::json streaming = nlohmann::json::array();
    if (!shots_.empty()) {
        const Shot& now = shots_.back();
        for (const auto& [name, bytes] : now.bytes) {
            std::optional<double> r;
            // Shots run oldest first, so the first one holding `name` gives the longest span.
            // Below `least_span` there is no rate. A file that shrank counts as 0 growth; for
            // example, 5,000,000 bytes now against 1,000,000 eight seconds earlier gives 500,000
            // B/s.
            for (const Shot& s : shots_) {
                const auto it = s.bytes.find(name);
                if (it == s.bytes.end())
                    continue;
                const double span = now.t - s.t;
                if (span >= least_span)
                    r = double(bytes >= it->second ? bytes - it->second : 0) / span;
                break;
            }
            // The total rate stays empty unless at least one recording has a rate.
            if (r)
                rate = rate.value_or(0) + *r;
            streaming.push_back({{"name", name}, {"bytes", bytes}, {"rate_bytes_per_s", maybe(r)}});
        }
    }
    j["streaming"] = std::move(streaming);
    j["rate_bytes_per_s"] = maybe(rate);
    std::optional<double> full_in;
    // For example, 1e9 free bytes at 5e5 B/s gives 2000 s.
    if (free && rate && *rate > 0)
        full_in = double(*free) / *rate;
    j["full_in_s"] = maybe(full_in);
    if (have_totals_)
        j["recordings"] = {{"count", count_}, {"bytes", total_}};
    else
        j["recordings"] = nullptr;

    if (!retention_.any()) {
        j["retention"] = nullptr;
    } else {
        // the earliest of the policy's reasons to delete, each when known
        std::optional<double> in;
        std::string by;
        // Keeps the earliest known time and the option behind it. A time already past is clamped
        // to 0.
        auto sooner = [&](std::optional<double> t, const char* why) {
            if (t && (!in || *t < *in)) {
                in = std::max(0.0, *t);
                by = why;
            }
        };
        // Nothing left means now. Without a positive rate, the time is unknown.
        auto at_rate = [&](double left) -> std::optional<double> {
            if (left <= 0)
                return 0.0;
            if (rate && *rate > 0)
                return left / *rate;
            return std::nullopt;
        };
        // The time until free space falls to the policy's minimum at the current rate.
        if (retention_.min_free.given && free && size)
            sooner(at_rate(double(*free) - double(retention_.min_free.of(*size))), "--min-free");
        // Needs the catalog totals, which are present only after a totals round in sample().
        if (retention_.keep_size.given && size && have_totals_)
            sooner(at_rate(double(retention_.keep_size.of(*size)) - double(total_)), "--keep-size");
        if (retention_.keep_days >= 0 && !oldest_.empty()) {
            struct stat sb{};
            // Uses the oldest recording's modification time and `wall`, not the monotonic clock
            // that sample() uses.
            if (::fstatat(cat_.dirfd(), oldest_.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
                sooner(double(sb.st_mtim.tv_sec) + double(retention_.keep_days) * 86400.0 - wall, "--keep-days");
        }
        j["retention"] = {{"policy", retention_.text},
                          {"deletes_in_s", maybe(in)},
                          {"by", by.empty() ? nlohmann::json(nullptr) : nlohmann::json(by)}};
    }
    // The JSON text is built after the lock is released.
    lk.unlock();
    return json_text(j);
}

} // namespace wv
