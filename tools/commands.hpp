// wavetool's four commands, and what they share beyond the options.
#pragma once

#include "tools/input.hpp"
#include "tools/options.hpp"
#include "tools/timeline.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavetool {

// Each takes the command's arguments, argv[0] being its name, and returns
// the exit status.
int cmd_check(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_csv(int argc, char** argv);
int cmd_plot(int argc, char** argv);

// How a command takes the sidecar: check needs it to prove positions; info
// and plot go on without one that cannot be read; csv reads it only for its
// time column (or when named), since nothing else in it changes a line.
enum class SidecarUse { needed, optional, for_time };

// What a command starts from: its options, its sidecar if it has one, and
// its input.
struct Start {
    Opts o;
    recording::SidecarData sc;
    bool have_sc = false;
    Input in;
    const recording::SidecarData* sidecar() const { return have_sc ? &sc : nullptr; }
};

// Reads the command line and the sidecar, and opens the input: nothing to go on,
// else the exit status. For a time column the rate must be known, from the
// sidecar or --dec.
std::optional<int> start(int argc, char** argv, const std::vector<std::string>& accepted, const char* help,
                         SidecarUse use, Start& s);

std::string plural(uint64_t n, const char* one);

// Says on standard error that the stream ended inside a word.
void warn_tail(const std::string& path, uint64_t bytes);

// "FILE: msg", the input's name first: the status of unusable input.
int fail_input(const Input& in, const std::string& msg);

} // namespace wavetool
