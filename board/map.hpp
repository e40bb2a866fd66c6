// How each board program maps the two register blocks. The device is /dev/mem
// on the board; BOARD_MEM names another file (the simulated board's memory
// image) whose offsets are the same physical addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/mman.h>

namespace board {

const char* mem_path();

// wavepump: page-rounded osc offset, read-only lock block of one page that may
// be missing. The /dev/mem descriptor stays open until the process ends.
struct PumpMap {
    int fd = -1;
    long osc_size = 0;     // the system page size
    uint32_t osc_addr = 0; // osc base rounded down to a page
    void* osc_ptr = MAP_FAILED;
    void* lock_ptr = nullptr; // null when the lock block could not be mapped
    int lock_errno = 0;       // why it could not, when its message waits (report_lock)
};

// Returns nothing when at least the osc block is mapped; otherwise the exit
// status (1: device not opened, 255: osc block not mapped) after reporting why. The
// lock block is read-only unless lock_writable (a framed stream latches the
// board clock once at start).
// The device that cannot be opened is named when it is not /dev/mem (the
// fixed message names /dev/mem whatever BOARD_MEM says). With
// `defer_lock_message`, a missing lock block is only noted in lock_errno and
// pump_report_lock says so later, where the message always came.
std::optional<int> pump_map(PumpMap& m, bool lock_writable = false, bool defer_lock_message = false);
void pump_report_lock(const PumpMap& m);
void pump_unmap(PumpMap& m);

// shotgrab: O_SYNC open, fixed lengths, both blocks read-write and required.
struct GrabMap {
    int fd = -1;
    void* osc_ptr = MAP_FAILED;
    void* lock_ptr = MAP_FAILED;
};

// Returns nothing when both blocks are mapped, else the exit status 1 after
// reporting the failure.
// Whatever was acquired stays in m for grab_unmap.
std::optional<int> grab_map(GrabMap& m);
// Lock block, osc block, descriptor: each only when it was acquired.
void grab_unmap(GrabMap& m);

} // namespace board
