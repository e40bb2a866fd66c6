// shotgrab's command line: its parameters, their parsing, checks, help text
// and listing.
#pragma once

#include "board/regs.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace grab {

inline constexpr int32_t max_numdat = int32_t(board::ring_len); // a record is at most the ring

// The parameters with their defaults, and whether each was given.
struct Params {
    int32_t TrgSrc = 5;
    int32_t TrgDelay = 16364;
    int32_t Dec = -1;
    int32_t NumDat = 16383;
    uint32_t Count = 1;
    int Verbose = 0, ResetCounter = 0;
    bool TrgSrc_set = false, TrgDelay_set = false, Dec_set = false, NumDat_set = false, Count_set = false;

    bool operator==(const Params&) const = default;
};

// The converters and process_parameter return 0, or -1 after reporting why;
// they only report, the caller ends the program.
int parse_int_param(const char* param_name, const char* value_str, int32_t* result);
int parse_ulong_param(const char* param_name, const char* value_str, uint32_t* result);
int process_parameter(Params& p, const char* arg);
void show_usage(const char* program_name);
void show_parameters(const Params& p);

// The argument loop and the validation into p (from the defaults): nothing to
// go on, else the exit status (0 after --help, 1 after a reported error).
std::optional<int> parse_command_line(Params& p, int argc, char** argv);

} // namespace grab
