// wavetool's command lines: the options the commands share, read by cli's
// parser (--opt N and --opt=N, unique abbreviations, -- ends them).
#pragma once

#include "board/sample.hpp"
#include "cli/cli.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavetool {

// "wavetool: msg" on standard error; returns 2, the status of unusable input.
int fail(const std::string& msg);

// The message and status for a word of the command line that is no usable
// option: a value missing or not wanted, or an option nobody knows.
int fail_arg(const cli::Arg& a, const cli::Opt* opts);

// The next option of a command line into `a`, gathering the operands met on
// the way; false at the end, or at a word that is no usable option, for
// which `status` is then fail_arg's.
bool next_option(cli::Parser& p, cli::Arg& a, const cli::Opt* opts, std::vector<const char*>& operands,
                 std::optional<int>& status);

struct Opts {
    std::string path = "-";
    uint32_t numdat = 0; // 0: a stream file
    bool raw = false;
    uint64_t dec = 0; // 0: unknown, sample index on the time axis
    uint64_t from = 0, to = UINT64_MAX;
    bool from_given = false, to_given = false;
    uint32_t width = 1200, height = 320, records = 4;
    double fullscale = 0; // the full scale in volts (board::full_scale_code); 0: sample codes
    std::string out;
    bool time = false;       // csv: a time column
    bool no_sidecar = false; // the data alone, whatever lies beside them
    std::string sidecar;     // a sidecar named on the command line
    int64_t trgdelay = -1;   // capture records: the trigger delay in force (TrgDelayReg); -1 unknown
    int32_t trgsrc = 5;      // meta: the trigger source shotgrab was given
    // find: the channel (0 A, 1 B; -1 not given), the level and its side, the
    // direction, or the losses instead
    int ch = -1;
    bool level_given = false, above = true, prev = false, loss = false;
    int32_t level = 0;
    std::string second; // cut: the second operand, OUT

    // The rate --dec gives; 0 without it.
    double dec_rate() const { return dec ? board::rate_at(dec) : 0; }
    // Seconds that i samples take at --dec (which must be given).
    double dec_seconds(uint64_t i) const { return double(i) / board::rate_at(dec); }
};

// Reads the options that a command accepts ("numdat", "raw", ...) from
// argv[1..argc), argv[0] being the command's name. Returns nothing to go on, else
// the exit status: 0 after --help (printed), 2 after a message.
std::optional<int> parse_options(int argc, char** argv, const std::vector<std::string>& accepted, const char* help,
                                 Opts& o);

} // namespace wavetool
