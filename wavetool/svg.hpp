// plot's picture: SVG panels of the reduced columns, with axes, labels, a
// legend, loss marks and the trigger.
#pragma once

#include "wavetool/reduce.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace wavetool {

// A loss to mark: before sample `sample`, at `x` on the axis.
struct Mark {
    double x;
    uint64_t sample, lost;
    bool exact;
    std::string cause;
    double measured = std::numeric_limits<double>::quiet_NaN(); // seconds without samples, by the board's clock
};

// Samples [i0, i1] of a squeezed time axis, unbroken in time: sample i at
// t0 + (i - i0) / rate seconds.
struct AxisRun {
    double i0, i1, t0, rate;
};

struct Panel {
    std::string title;
    double top = 0; // pixels from the top of the picture
    uint32_t width = 1200, height = 320;
    double x0 = 0, x1 = 0; // axis values of the first and last column
    std::string xlabel;
    double volts_per_code = 0; // 0: the y axis in sample codes
    std::vector<Mark> marks;
    bool trigger = false; // mark the trigger at x = trigger_x
    double trigger_x = 0;
    // Columns placed by their axis value (empty: evenly, first to last), and
    // where a new band begins: samples apart in time are not joined.
    std::vector<double> col_x;
    std::vector<size_t> band_starts;
    // A stream's time axis with its gaps squeezed out: x0, x1, col_x and the
    // marks are sample indices, and each run of samples unbroken in time is
    // labelled with its own stream times, one tick step for all, so that the
    // ticks stay even on either side of a gap however long it was. Empty: x
    // values are the axis's values.
    std::vector<AxisRun> time_runs;
    // Where the time jumps (sample indices): the axis is broken there.
    std::vector<double> breaks;
    // Stretches of a capture record whose samples the ring held from before
    // its acquisition: not drawn, shaded and named.
    std::vector<std::pair<double, double>> unwritten;
    bool post_end = false; // mark the end of a record's post-trigger samples at x = post_end_x
    double post_end_x = 0;
};

// The pixel columns a picture of `width` draws.
inline uint32_t plot_columns(uint32_t width) { return width - 90; }

// Appends one panel: each column a vertical bar from its minimum to its
// maximum, the bars of a channel joined into one band.
void draw_panel(std::string& svg, const std::vector<Column>& cols, const Panel& p);

// The whole picture around the panels.
std::string svg_document(const std::string& panels, uint32_t width, uint32_t height);

} // namespace wavetool
