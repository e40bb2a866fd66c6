/*
 * Opens the memory device (/dev/mem, or the file BOARD_MEM names) and maps the osc and lock
 * register blocks in two ways. pump_map rounds the osc offset down to a page and goes on without
 * the lock block. grab_map maps fixed lengths and needs both blocks. Each map function records in
 * its struct what it acquired, so the matching unmap releases only that. pump_map can hold the
 * lock-block failure in lock_errno for pump_report_lock to print later.
 */
#include "board/map.hpp"
#include "board/regs.hpp"
#include "board/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace board {

const char* mem_path()
{
    // An unset BOARD_MEM and an empty one both fall back to /dev/mem.
    const char* p = std::getenv("BOARD_MEM");
    return (p && *p) ? p : "/dev/mem";
}

std::optional<int> pump_map(PumpMap& m, bool lock_writable, bool defer_lock_message)
{
    m.fd = ::open(mem_path(), O_RDWR);
    if (m.fd < 0) {
        // errno is saved because getenv and strcmp run before report_errno, which must still print
        // the open's own failure.
        const int e = errno;
        // the line before the fixed one, which stays the last as ever
        if (std::strcmp(mem_path(), "/dev/mem") != 0)
            report("[-] Cannot open %s (BOARD_MEM): %s\n", mem_path(), std::strerror(e));
        errno = e;
        report_errno("[-] Error trying to open /dev/mem");
        return 1;
    }
    m.osc_size = ::sysconf(_SC_PAGESIZE);
    // Negating the page size as uint32_t gives a mask that clears the in-page bits: with 4096,
    // -4096 is 0xFFFFF000, and the 1 MiB aligned osc_base 0x40100000 stays unchanged.
    m.osc_addr = osc_base & uint32_t(-m.osc_size);
    m.osc_ptr = ::mmap(nullptr, osc_len, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, off_t(m.osc_addr));
    if (m.osc_ptr == MAP_FAILED) {
        report("[-] osc mmap() failed: %d\n", errno);
        return 255;
    }
    const int prot = lock_writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* lp = ::mmap(nullptr, size_t(m.osc_size), prot, MAP_SHARED, m.fd, off_t(lock_base));
    if (lp == MAP_FAILED) {
        // pump_map still succeeds here: only lock_ptr is null, and lock_errno keeps the reason for
        // a message now or later.
        m.lock_errno = errno;
        m.lock_ptr = nullptr;
        if (!defer_lock_message)
            pump_report_lock(m);
    } else {
        m.lock_ptr = lp;
    }
    return std::nullopt;
}

void pump_report_lock(const PumpMap& m)
{
    // Silent after a successful mapping or when no failure was recorded.
    if (!m.lock_ptr && m.lock_errno)
        report("[-] lock mmap() failed: %d (decimation taken as 128, stream_cmd not checked)\n", m.lock_errno);
}

void pump_unmap(PumpMap& m)
{
    // Resetting each pointer makes a second call harmless. The descriptor is left open.
    if (m.osc_ptr != MAP_FAILED) {
        ::munmap(m.osc_ptr, osc_len);
        m.osc_ptr = MAP_FAILED;
    }
    if (m.lock_ptr) {
        ::munmap(m.lock_ptr, size_t(m.osc_size));
        m.lock_ptr = nullptr;
    }
}

std::optional<int> grab_map(GrabMap& m)
{
    m.fd = ::open(mem_path(), O_RDWR | O_SYNC);
    if (m.fd < 0) {
        report_errno("[-] Error trying to open /dev/mem");
        return 1;
    }
    m.osc_ptr = ::mmap(nullptr, osc_len, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, off_t(osc_base));
    if (m.osc_ptr == MAP_FAILED) {
        report("[-] osc mmap() failed: %d\n", errno);
        return 1;
    }
    m.lock_ptr = ::mmap(nullptr, lock_len, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, off_t(lock_base));
    if (m.lock_ptr == MAP_FAILED) {
        report("[-] lock mmap() failed: %d\n", errno);
        // The osc mapping and the descriptor stay in m, so the caller's grab_unmap can release
        // them.
        return 1;
    }
    return std::nullopt;
}

void grab_unmap(GrabMap& m)
{
    if (m.lock_ptr != MAP_FAILED) {
        ::munmap(m.lock_ptr, lock_len);
        m.lock_ptr = MAP_FAILED;
    }
    if (m.osc_ptr != MAP_FAILED) {
        ::munmap(m.osc_ptr, osc_len);
        m.osc_ptr = MAP_FAILED;
    }
    if (m.fd >= 0) {
        ::close(m.fd);
        m.fd = -1;
    }
}

} // namespace board
