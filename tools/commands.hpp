// wavetool's four commands, and what they share beyond the options.
#pragma once

#include "tools/input.hpp"
#include "tools/options.hpp"
#include "tools/sidecar.hpp"

#include <cstdint>
#include <string>

namespace wavetool {

// Each takes the command's arguments, argv[0] being its name, and returns
// the exit status.
int cmd_check(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_csv(int argc, char** argv);
int cmd_plot(int argc, char** argv);

// Reads the sidecar of a stream file, if it has one (`have`). Returns -1 to
// go on, else the exit status after the message. A sidecar that cannot be
// read stops a command that `needs` it (check cannot prove positions without
// it) and one named with --sidecar; the others say so and go on without it,
// as for a recording that has none.
int load_sidecar(const Opts& o, bool needs, Sidecar& sc, bool& have);

// Opens the input: -1 to go on, else the exit status after the message.
int open_input(Input& in, const std::string& path);

std::string plural(uint64_t n, const char* one);

// Says on standard error that the stream ended inside a word.
void warn_tail(const std::string& path, uint64_t bytes);

// "FILE: msg", the input's name first: the status of unusable input.
int fail_input(const Input& in, const std::string& msg);

} // namespace wavetool
