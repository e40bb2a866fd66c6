/*
 * Test doubles for the board: MemImage backs physical memory with a sparse /dev/shm file that
 * BOARD_MEM names while it lives. Reports swaps the board's report sink for one that appends to a
 * file-wide string, and puts the old sink back on destruction. run_child forks a function and
 * pipes back its output, and fail_mmap_at installs a seccomp filter. MemImage and Reports change
 * process-wide state, so the code under test must run inside their lifetimes.
 */
#include "util.hpp"

#include "board/regs.hpp"
#include "board/report.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

MemImage::MemImage()
{
    char tmpl[] = "/dev/shm/boardmem-XXXXXX";
    // mkstemp rewrites the XXXXXX in tmpl in place, so path_ is copied only after it succeeds.
    fd_ = ::mkstemp(tmpl);
    if (fd_ < 0)
        throw std::runtime_error("mkstemp");
    path_ = tmpl;
    // Extending the file fills it with zeros without using storage, so registers never poked read
    // as zero.
    if (::ftruncate(fd_, off_t(board::lock_base) + board::lock_len) != 0)
        throw std::runtime_error("ftruncate");
    ::setenv("BOARD_MEM", path_.c_str(), 1);
}

MemImage::~MemImage()
{
    ::unsetenv("BOARD_MEM");
    ::close(fd_);
    ::unlink(path_.c_str());
}

void MemImage::poke(uint64_t phys, uint32_t v)
{
    if (::pwrite(fd_, &v, 4, off_t(phys)) != 4)
        throw std::runtime_error("pwrite");
}

uint32_t MemImage::peek(uint64_t phys)
{
    uint32_t v = 0;
    if (::pread(fd_, &v, 4, off_t(phys)) != 4)
        throw std::runtime_error("pread");
    return v;
}

namespace {
std::string reported;
board::ReportSink reports_before = nullptr;
void collect(const char* text, size_t len) { reported.append(text, len); }
} // namespace

Reports::Reports()
{
    reported.clear();
    // The previous sink is kept so the destructor can restore it; a nested Reports would clear the
    // same shared string.
    reports_before = board::set_report_sink(collect);
}

Reports::~Reports() { board::set_report_sink(reports_before); }

std::string Reports::take()
{
    std::string s;
    s.swap(reported);
    return s;
}

static std::string drain(int fd)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0)
        s.append(b, size_t(n));
    ::close(fd);
    return s;
}

ChildResult run_child(const std::function<int()>& fn)
{
    int po[2], pe[2];
    if (::pipe(po) != 0 || ::pipe(pe) != 0)
        throw std::runtime_error("pipe");
    // Flushed before fork so that stdio output still buffered is not written twice, once by each
    // process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(po[1], 1);
        ::dup2(pe[1], 2);
        ::close(po[0]);
        ::close(pe[0]);
        int st = fn();
        // _exit skips stdio flushing, so the child's buffered output is flushed here or lost.
        std::fflush(nullptr);
        ::_exit(st);
    }
    ::close(po[1]);
    ::close(pe[1]);
    ChildResult r;
    // Small outputs only: read stdout fully, then stderr.
    r.out = drain(po[0]);
    r.err = drain(pe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

void fail_mmap_at(uint64_t offset, int err)
{
#if defined(__x86_64__)
    // Loads the syscall number, then the low and high 32-bit halves of mmap's offset argument; any
    // mismatch jumps to the final ALLOW, and a full match returns err masked to the
    // SECCOMP_RET_DATA bits.
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(offset), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5]) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(offset >> 32), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
        std::abort();
#else
    (void)offset;
    (void)err;
    std::abort(); // only the native build fakes mapping failures
#endif
}

} // namespace testutil
