// Stream file format: the raw sample words of the stream with the high byte of
// every 16-bit half sign-extended from bit 5 (bit 13 of the 14-bit code), and
// the time-stamped file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace server {

// Sign-extends a received piece in place. `offset` is the stream offset of
// p[0]; bytes at odd stream offsets are the high bytes. Only bits 6-7 are ever
// set, never cleared: the sender keeps them 0.
void sign_extend(uint8_t* p, size_t n, uint64_t offset);

// Writes all n bytes with direct system writes, going on after interruptions;
// false (errno set) on an error.
bool write_all(int fd, const void* p, size_t n);

// Creates `path` as a new file, write-only, for a file beside a recording
// whose name is new. Whatever sits there already is a leftover of no
// recording: a file, a symbolic link or a FIFO is removed first, never
// written through, followed or opened (another name of that file, or where
// the link points, stays as it was); an empty folder too when
// `remove_empty_folder` says so. Anything else there (a folder) fails the
// creation with EISDIR. The file is made with O_EXCL and O_NOFOLLOW, so
// nothing planted between the removal and the creation is written through
// either, and with O_NONBLOCK, so nothing at the name can make it wait. The
// descriptor, or -1 with errno set.
int create_fresh(const std::string& path, bool remove_empty_folder = false);

// YYYY-MM-DD_HHMMSS.bin, or YYYY-MM-DD_HHMMSS-N.bin for the N-th file that
// would otherwise carry the same name (N >= 2).
inline std::string file_name(const std::tm& t, unsigned n = 1)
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

inline std::string time_of_day(const std::tm& t)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

} // namespace server
