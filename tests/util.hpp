// Helpers shared by the unit tests: a sparse board memory image and a child
// process whose exit status and standard error can be checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace testutil {

// A sparse file as large as the physical range the programs map, removed on
// destruction; BOARD_MEM points at it while the object lives.
class MemImage {
public:
    MemImage();
    ~MemImage();
    MemImage(const MemImage&) = delete;
    MemImage& operator=(const MemImage&) = delete;
    const std::string& path() const { return path_; }
    void poke(uint64_t phys, uint32_t v);
    uint32_t peek(uint64_t phys);

private:
    std::string path_;
    int fd_ = -1;
};

// While it lives, what the board programs report is collected here instead of
// going to standard error.
class Reports {
public:
    Reports();
    ~Reports();
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;
    // What was reported since the last take (or since construction).
    std::string take();
};

struct ChildResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs fn in a forked child; its return value is the child's exit status.
ChildResult run_child(const std::function<int()>& fn);

// Makes every later mmap of the given file offset fail with err in this process.
void fail_mmap_at(uint64_t offset, int err);
constexpr bool can_fail_mmap()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

} // namespace testutil
