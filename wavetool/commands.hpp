// wavetool's four commands, and what they share beyond the options.
#pragma once

#include "recording/capture_desc.hpp"
#include "recording/timeline.hpp"
#include "wavetool/input.hpp"
#include "wavetool/options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavetool {

using recording::CaptureDesc;
using recording::is_capture_desc;
using recording::make_timeline;
using recording::parse_capture_desc;
using recording::Timeline;

// Each takes the command's arguments, argv[0] being its name, and returns
// the exit status.
int cmd_check(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_csv(int argc, char** argv);
int cmd_plot(int argc, char** argv);
int cmd_meta(int argc, char** argv);
int cmd_summary(int argc, char** argv);
int cmd_prune(int argc, char** argv);
int cmd_cut(int argc, char** argv);
int cmd_find(int argc, char** argv);

// How a command takes the sidecar: check needs it to prove positions; info
// and plot go on without one that cannot be read; csv reads it only for its
// time column (or when named), since nothing else in it changes a line.
enum class SidecarUse { needed, optional, for_time };

// Where the samples of capture records lie in time around the trigger, once
// the trigger delay in force is known (--trgdelay, or the records'
// description beside them).
struct TriggerAxis {
    bool known = false;
    uint32_t delay = 0;
    double rate = 0; // samples per second; 0: unknown, times in samples
    // Sample j of a record, in samples from the trigger (negative: before it).
    int64_t time_of(uint32_t j) const;
    // In seconds; the rate must be known.
    double seconds_of(uint32_t j) const { return double(time_of(j)) / rate; }
};

// A run of a record's samples that are consecutive in time: samples j0..j1
// (inclusive) at t0..t1 samples from the trigger. A record is at most two:
// from its start up to the last sample written (the trigger's ring position
// on), then the rest of the ring, written one lap earlier.
struct TimeRun {
    uint32_t j0, j1;
    int64_t t0, t1;
};

// The runs of samples [from, to) of a record, in time order.
std::vector<TimeRun> time_runs(const TriggerAxis& axis, uint32_t from, uint32_t to);

// The runs of a record that its acquisition wrote: `runs` less the samples
// `u` that the description names as the ring's from before it (they start
// where the samples after the trigger end).
std::vector<TimeRun> written_runs(const std::vector<TimeRun>& runs, const TriggerAxis& axis,
                                  const CaptureDesc::Unwritten& u);

// What a command starts from: its options, its sidecar if it has one, and
// its input; for capture records the description beside them, if any.
struct Start {
    Opts o;
    recording::SidecarData sc;
    bool have_sc = false;
    CaptureDesc cap;
    bool have_cap = false;
    Input in;
    // Set by a command that writes records whole: --from and --to, which
    // pick samples, are refused for them rather than left unused.
    bool whole_records = false;
    const recording::SidecarData* sidecar() const { return have_sc ? &sc : nullptr; }
    // The trigger axis of the records: --trgdelay over the description, --dec
    // over its rate.
    TriggerAxis trigger_axis() const;
};

// Reads the command line and the sidecar, and opens the input: nothing to go on,
// else the exit status. For a time column the rate must be known, from the
// sidecar or --dec.
std::optional<int> start(int argc, char** argv, const std::vector<std::string>& accepted, const char* help,
                         SidecarUse use, Start& s);

std::string plural(uint64_t n, const char* one);

// The description of capture records FILE beside them: FILE.sigmf-meta for
// FILE.bin (as shotgrab writes it with SHOTGRAB_META=FILE.sigmf-meta); empty
// for standard input.
std::string capture_desc_path(const std::string& data_path);

// Says on standard error that the stream ended inside a word.
void warn_tail(const std::string& path, uint64_t bytes);

// "FILE: msg", the input's name first: the status of unusable input.
int fail_input(const Input& in, const std::string& msg);

// The message for an output path that is the input (the same file, by device
// and inode, whatever the names): writing it would replace what it is made
// from. Empty when it is not (or does not exist yet).
std::string output_is_input(const std::string& out, const Input& in);

} // namespace wavetool
