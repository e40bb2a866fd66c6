// mmapfail OFFSET ERRNO -- COMMAND...: runs COMMAND with every mmap of the
// given file offset failing with ERRNO (a seccomp filter, inherited by the
// command and its children). Stands in for a register block the kernel refuses.
#include "util.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: mmapfail OFFSET ERRNO -- COMMAND [ARGS]\n");
        return 2;
    }
    testutil::fail_mmap_at(std::strtoull(argv[1], nullptr, 0), std::atoi(argv[2]));
    ::execvp(argv[4], argv + 4);
    std::perror("mmapfail: exec");
    return 127;
}
