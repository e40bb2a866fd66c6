// NAME.sigmf-meta beside NAME.bin: a SigMF description of the recording that
// is valid JSON at every moment. It is written whole to a temporary name and
// renamed over the old one, so a reader (or a crash) never sees half a file.
#pragma once

#include "server/frames.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace stream {

class Sidecar {
public:
    // bin: the stream file's name; t0: when the connection was accepted, the
    // time of the first sample.
    Sidecar(std::string bin, timespec t0);

    void framed(const StartEvent& e);
    // pos: samples in the file before the event.
    void loss(uint64_t pos, const LossEvent& e);
    void dec_change(uint64_t pos, const DecEvent& e);
    void end(const EndEvent& e);
    void refused(const std::string& why, uint64_t at);
    void complete();

    // Replaces the file; false (errno set) when it cannot.
    bool write(uint64_t file_bytes);
    const std::string& name() const { return meta_; }

    // The text the file would get (tests).
    std::string json(uint64_t file_bytes) const;

private:
    struct Segment {
        uint64_t start, index;
        double rate; // 0: unknown
    };
    struct Loss {
        uint64_t pos;
        LossEvent e;
    };
    std::string bin_, meta_;
    timespec t0_;
    bool framed_ = false, complete_ = false, has_end_ = false;
    StartEvent start_;
    EndEvent end_;
    std::vector<Segment> segments_;
    std::vector<Loss> losses_;
    std::string refused_;
    uint64_t refused_at_ = 0;
    // The sample clock is the truth for every later segment's time: from
    // each stream index on, the rate and the seconds after t0 there.
    struct Rate {
        uint64_t index;
        double rate, secs;
    };
    std::vector<Rate> rates_;

    std::string datetime(uint64_t index) const;
    void segment(uint64_t pos, uint64_t index);
};

} // namespace stream
