// The one way every route opens what a request asks for: the recording by
// its name (or the 404 that says why not), its follower read on for a while,
// its timeline and losses, and the range resolved to samples of the file;
// and the one way each part is written in a reply.
#pragma once

#include "waveview/core/catalog.hpp"
#include "waveview/core/explore.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/timeline.hpp"
#include "waveview/http/query.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace wv {

// A request's recording and the window of it asked for, in samples of the
// file, [from, to).
struct Window {
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    std::string name;
    std::optional<Recording> rec; // none: a file that the listing does not show (yet)
    std::shared_ptr<Follower> f;
    std::unique_lock<std::mutex> lock; // f's
    std::shared_ptr<const Timeline> tl;
    uint64_t n = 0; // samples read so far
    uint64_t file_samples = 0;
    uint64_t epoch = 0; // the follower's, when it was looked at
    uint64_t from = 0, to = 0;
    int fd = -1;         // the recording, for reading samples in blocks
    bool direct = false; // read from fd
    SampleReader read;   // from it, else through the follower
};

// How a range's ends are placed among the samples.
enum class Fit {
    clip,   // ends past the samples move inside them (the envelopes)
    strict, // a start at or past the end is refused, an end past it moves to it
};

class Windows {
public:
    Windows(Catalog& cat, Followers& fl, std::string dir) : cat_(cat), fl_(fl), dir_(std::move(dir)) {}

    // Looks the recording up, reads it on until `read_until` (monotonic
    // seconds; at least a block) with its follower locked, and places `range`
    // in it; else why not.
    std::optional<Refusal> open(const std::string& name, const Range& range, Fit fit, double read_until, Window& w);
    // Reads the window's samples straight from the file the follower has
    // just looked at by the same name, as long as it holds them; a FIFO or a
    // link in its place is not waited for or followed.
    void read_direct(Window& w);
    // The follower dropped after it failed: `msg` and `status` as the reply.
    Refusal failed(Window& w, int status, const std::string& msg);

    // The losses at samples [from, to] of a listed recording (none for
    // another), `most` at most.
    // `why`, when given, says why some of them could not be read.
    std::vector<recording::Loss> losses(const Window& w, uint64_t from, uint64_t to, size_t most, size_t& omitted,
                                        std::string* why = nullptr) const;

    // What every explore reply says about the recording and the window.
    nlohmann::json head(const Window& w) const;

    Catalog& catalog() { return cat_; }

private:
    Catalog& cat_;
    Followers& fl_;
    std::string dir_;
};

// A loss as every reply writes it; its time in the stream's time.
nlohmann::json loss_json(const recording::Loss& l, const Timeline& tl);
// A timeline's span as every reply writes it.
nlohmann::json span_json(const Timeline::span& sp);
// A number, or null where it is not one (no JSON reader takes inf or nan).
nlohmann::json number_or_null(double v);

} // namespace wv
