// Stream file format: the raw sample words of the stream with the high byte of
// every 16-bit half sign-extended from bit 5 (bit 13 of the 14-bit code); and
// the time of day as the receiver's messages give it.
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

inline std::string time_of_day(const std::tm& t)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

} // namespace server
