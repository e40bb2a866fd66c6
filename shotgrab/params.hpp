// shotgrab's command line: process-wide parameters, their parsing, checks,
// help text and listing.
#pragma once

#include <cstdint>
#include <cstdio>

namespace grab {

extern int32_t TrgSrc, TrgDelay, Dec, NumDat;
extern uint32_t Count;
extern int Verbose, ResetCounter;
extern bool TrgSrc_set, TrgDelay_set, Dec_set, NumDat_set, Count_set;

inline constexpr int32_t max_numdat = 16384;

// Back to the defaults (a fresh parse inside one test process).
void reset_params();

int parse_int_param(const char* param_name, const char* value_str, int32_t* result);
int parse_ulong_param(const char* param_name, const char* value_str, uint32_t* result);
int process_parameter(const char* arg);
void show_usage(const char* program_name);
void show_parameters();

// The argument loop and the validation: -1 to go on, else the exit status
// (0 after --help, 1 after a reported error).
int parse_command_line(int argc, char** argv);

} // namespace grab
