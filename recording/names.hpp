// The names of a recording's files: the stream file NAME.bin, its SigMF
// description NAME.sigmf-meta and its min/max summary NAME.minmax, side by
// side in one folder.
#pragma once

#include <ctime>
#include <string>

namespace recording {

// YYYY-MM-DD_HHMMSS.bin, or YYYY-MM-DD_HHMMSS-N.bin for the N-th file that
// would otherwise carry the same name (N >= 2).
std::string file_name(const std::tm& t, unsigned n = 1);

// Whether `s` is such a name (N without leading zeros, at most 9 digits):
// the only files in a folder that a reader takes for recordings.
bool is_recording_name(const std::string& s);

// Newest first: by time stamp, then by the -N suffix (none counts as 1).
bool newer(const std::string& x, const std::string& y);

// Newest first, and a total order: two names that `newer` cannot tell apart
// (-1 and no suffix) still are two entries.
struct NewestFirst {
    bool operator()(const std::string& x, const std::string& y) const { return newer(x, y) || (!newer(y, x) && x < y); }
};

// Where the sidecar of a stream file is: NAME.sigmf-meta beside NAME.bin (or
// NAME.sigmf-data, a SigMF recording's own name); empty when the name has
// neither ending, or nothing before it.
std::string sidecar_name(const std::string& data_path);

// The other way: NAME.bin for NAME.sigmf-meta; empty when the name does not
// end so, or has nothing before the ending.
std::string bin_of_sidecar(const std::string& meta);

// 2024-03-05_070809-2.bin -> 2024-03-05_070809-2.minmax (a name without .bin
// gets .minmax added).
std::string minmax_name(const std::string& bin);

} // namespace recording
