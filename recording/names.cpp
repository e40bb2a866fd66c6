/*
 * Builds and recognises recording names of the form YYYY-MM-DD_HHMMSS.bin with an optional -N
 * suffix. It orders them by timestamp and then suffix, and maps a data file's name to its
 * sidecar's and summary's names and back.
 */
#include "recording/names.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace recording {

namespace {

constexpr std::string_view bin_ext = ".bin", sidecar_ext = ".sigmf-meta", minmax_ext = ".minmax";

bool ends_with(const std::string& s, std::string_view ext)
{
    return s.size() >= ext.size() && s.compare(s.size() - ext.size(), ext.size(), ext) == 0;
}

bool digits(const std::string& s, size_t at, size_t n)
{
    for (size_t i = at; i < at + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The -N suffix of a recording name (1 when there is none).
uint64_t suffix(const std::string& s) { return s.size() > 21 ? std::strtoull(s.c_str() + 18, nullptr, 10) : 1; }

} // namespace

// With n of 0 or 1 there is no suffix; n = 3 puts "-3" before ".bin", which is the form
// is_recording_name accepts.
std::string file_name(const std::tm& t, unsigned n)
{
    char buf[64];
    if (n <= 1)
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d_%02d%02d%02d.bin", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
    else
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d_%02d%02d%02d-%u.bin", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, n);
    return buf;
}

bool is_recording_name(const std::string& s)
{
    // 2024-03-05_070809.bin, 2024-03-05_070809-12.bin
    if (s.size() < 21 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        s[10] != '_' || !digits(s, 11, 6))
        return false;
    // The first 17 characters are the timestamp, and exactly ".bin" after them is a name without a
    // suffix.
    if (s.compare(17, std::string::npos, ".bin") == 0)
        return true;
    // A suffix is '-' followed by one to nine digits with no leading zero, so "-0" and "-01" are
    // refused; the shortest such name has 23 characters.
    if (s[17] != '-' || s.size() < 23 || s[18] < '1' || s[18] > '9' || s.compare(s.size() - 4, 4, ".bin") != 0)
        return false;
    return s.size() - 4 - 18 <= 9 && digits(s, 18, s.size() - 4 - 18);
}

bool newer(const std::string& x, const std::string& y)
{
    // The fixed-width, zero-padded timestamps compare as strings in time order. Only equal
    // timestamps fall back to the suffix, compared as a number, so -10 is newer than -9.
    const int c = x.compare(0, 17, y, 0, 17);
    if (c != 0)
        return c > 0;
    return suffix(x) > suffix(y);
}

std::string sidecar_name(const std::string& data_path)
{
    for (std::string_view ext : {bin_ext, std::string_view(".sigmf-data")}) {
        // "dir/.bin" names no recording: the sidecar would be "dir/.sigmf-meta"
        if (data_path.size() > ext.size() && ends_with(data_path, ext) &&
            data_path[data_path.size() - ext.size() - 1] != '/')
            return data_path.substr(0, data_path.size() - ext.size()) + std::string(sidecar_ext);
    }
    // A name ending in neither extension gives an empty name.
    return {};
}

std::string bin_of_sidecar(const std::string& meta)
{
    if (meta.size() <= sidecar_ext.size() || !ends_with(meta, sidecar_ext))
        return {};
    return meta.substr(0, meta.size() - sidecar_ext.size()) + std::string(bin_ext);
}

std::string minmax_name(const std::string& bin)
{
    if (ends_with(bin, bin_ext))
        return bin.substr(0, bin.size() - bin_ext.size()) + std::string(minmax_ext);
    // A name without .bin gets .minmax appended instead of replacing anything.
    return bin + std::string(minmax_ext);
}

} // namespace recording
