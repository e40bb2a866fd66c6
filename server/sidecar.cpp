/*
 * Keeps the SigMF metadata for one recording as stream events arrive. The event methods only
 * update state; json renders all of it at any point, and write puts that text in place through a
 * temporary file and a rename. Segments map file positions to stream indices and become captures;
 * rates_ records from which stream index each sample rate holds, so datetime can turn an index
 * into wall-clock time after t0.
 */
#include "server/sidecar.hpp"
#include "board/sample.hpp"
#include "server/stream_format.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace stream {

Sidecar::Sidecar(std::string bin, timespec t0) : bin_(std::move(bin)), t0_(t0)
{
    // Assumes a four-character extension: "rec.bin" gives "rec.sigmf-meta".
    meta_ = bin_.substr(0, bin_.size() - 4) + ".sigmf-meta";
    // The first capture starts at file sample 0 and stream index 0; its rate stays 0 (unknown)
    // unless framed() fills it in.
    segments_.push_back({0, 0, 0});
}

// UTC with microseconds, from the accept time and the stream index.
std::string Sidecar::datetime(uint64_t index) const
{
    double secs = 0;
    const Rate* r = nullptr;
    // Takes the last entry at or before index, so rates_ must stay in ascending index order, which
    // dec_change keeps.
    for (const auto& x : rates_)
        if (x.index <= index)
            r = &x;
    // Example: entry {index 1000, rate 2000, secs 0.5} puts index 3000 at 0.5 + 2000/2000 = 1.5 s
    // after t0. With no known rate every time is t0.
    if (r && r->rate > 0)
        secs = r->secs + double(index - r->index) / r->rate;
    int64_t us = int64_t(t0_.tv_sec) * 1000000 + t0_.tv_nsec / 1000 + int64_t(std::llround(secs * 1e6));
    const time_t s = time_t(us / 1000000);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(us % 1000000));
    return b;
}

void Sidecar::framed(const StartEvent& e)
{
    framed_ = true;
    start_ = e;
    // Resets the rate table: the start frame's rate holds from index 0, zero seconds after t0.
    rates_ = {{0, e.rate, 0}};
    segments_.front().rate = e.rate;
}

// A new run of samples, in order of sample_start (a decimation change may
// have been placed ahead of a later loss); one that starts where another one
// does replaces it.
void Sidecar::segment(uint64_t pos, uint64_t index)
{
    double rate = 0; // unknown until a start frame gives it
    for (const auto& x : rates_)
        if (x.index <= index)
            rate = x.rate;
    // Walks back to keep segments_ sorted by file position. Example: starts {0, 500} and pos 300
    // inserts between them; pos 500 overwrites the second.
    auto it = segments_.end();
    while (it != segments_.begin() && std::prev(it)->start > pos)
        --it;
    if (it != segments_.begin() && std::prev(it)->start == pos)
        *std::prev(it) = {pos, index, rate};
    else
        segments_.insert(it, {pos, index, rate});
}

void Sidecar::loss(uint64_t pos, const LossEvent& e)
{
    losses_.push_back({pos, e});
    if (e.cause != wire::end_drop) // nothing follows the end's drop
        segment(pos, e.index);
}

void Sidecar::dec_change(uint64_t pos, const DecEvent& e)
{
    // The new rate holds from e.index on; the samples between here and there
    // are already at it, the streamer says, but still count at the old one.
    const uint64_t ahead = e.index - (pos + (segments_.back().index - segments_.back().start));
    double secs = 0;
    // Time of e.index under the previous rate, where the new rate's seconds begin.
    if (!rates_.empty() && e.index >= rates_.back().index && rates_.back().rate > 0)
        secs = rates_.back().secs + double(e.index - rates_.back().index) / rates_.back().rate;
    // A change behind the last entry is not added, keeping rates_ ascending.
    if (rates_.empty() || e.index >= rates_.back().index)
        rates_.push_back({e.index, board::rate_at(e.dec), secs});
    segment(pos + ahead, e.index);
}

void Sidecar::end(const EndEvent& e)
{
    has_end_ = true;
    end_ = e;
}

void Sidecar::refused(const std::string& why, uint64_t at)
{
    refused_ = why;
    refused_at_ = at;
}

void Sidecar::complete() { complete_ = true; }

std::string Sidecar::json(uint64_t file_bytes) const
{
    using nlohmann::ordered_json;
    ordered_json g;
    g["core:datatype"] = "ri16_le";
    g["core:version"] = "1.2.5";
    g["core:num_channels"] = 2;
    g["core:dataset"] = bin_;
    g["core:recorder"] = "server " WAVEPATH_VERSION;
    if (framed_)
        g["core:sample_rate"] = start_.rate;
    // Each complex sample is two int16 values, four bytes; a finished 1002-byte file reports 2
    // trailing bytes.
    if (complete_ && file_bytes % 4)
        g["core:trailing_bytes"] = file_bytes % 4;
    g["core:extensions"] = ordered_json::array({{{"name", "wavepath"}, {"version", "1.0.0"}, {"optional", true}}});
    g["wavepath:stream"] = framed_ ? "framed" : "raw";
    g["wavepath:complete"] = complete_;
    if (framed_) {
        g["wavepath:decimation"] = start_.dec;
        if (start_.clock_valid)
            g["wavepath:board_clock"] = start_.board_clock;
        g["wavepath:ring_length"] = start_.ring_len;
        g["wavepath:send_min_len"] = start_.send_min_len;
        g["wavepath:streamer"] = start_.version;
    }
    if (has_end_)
        g["wavepath:final"] = {{"samples", end_.samples}, {"wp_glitch", end_.wp_glitch}, {"wp_back", end_.wp_back},
                               {"resync", end_.resync},   {"ext_arm", end_.ext_arm},     {"rearm", end_.rearm},
                               {"overrun", end_.overrun}, {"lost", end_.lost},           {"end_drop", end_.end_drop}};
    if (!refused_.empty())
        g["wavepath:refused"] = {{"reason", refused_}, {"stream_byte", refused_at_}};

    ordered_json caps = ordered_json::array();
    for (const auto& s : segments_) {
        ordered_json c;
        c["core:sample_start"] = s.start;
        c["core:global_index"] = s.index;
        c["core:datetime"] = datetime(s.index);
        // Segments made before any rate was known get no per-capture rate.
        if (s.rate > 0)
            c["wavepath:sample_rate"] = s.rate;
        caps.push_back(std::move(c));
    }
    ordered_json anns = ordered_json::array();
    for (const auto& l : losses_) {
        const char* cause = wire::cause_name(l.e.cause);
        ordered_json a;
        a["core:sample_start"] = l.pos;
        a["core:sample_count"] = 0;
        a["core:label"] = "loss";
        a["core:comment"] = (l.e.exact ? "" : "at least ") + std::to_string(l.e.lost) + " samples lost (" + cause + ")";
        a["wavepath:lost"] = l.e.lost;
        a["wavepath:exact"] = l.e.exact;
        a["wavepath:cause"] = cause;
        anns.push_back(std::move(a));
    }
    ordered_json doc;
    doc["global"] = std::move(g);
    doc["captures"] = std::move(caps);
    doc["annotations"] = std::move(anns);
    return doc.dump(1) + "\n";
}

bool Sidecar::write(uint64_t file_bytes)
{
    const std::string text = json(file_bytes);
    const std::string tmp = meta_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool ok = stream::write_all(fd, text.data(), text.size());
    // A failed close can mean lost data, so it is treated like a failed write; the old metadata
    // stays.
    if (::close(fd) != 0 || !ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // rename replaces the file in one step, so readers see the old text or the new.
    return ::rename(tmp.c_str(), meta_.c_str()) == 0;
}

} // namespace stream
