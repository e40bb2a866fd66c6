#include "server/stream_format.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace server {

// Built twice, for AVX2 and for plain x86-64, and chosen when the program
// loads: it runs at memory speed either way.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void sign_extend(uint8_t* p, size_t n, uint64_t offset)
{
    // The parity of a byte inside an aligned-length block is the parity of
    // the block's first byte, so one mask serves the whole piece.
    const uint64_t bit5 = (offset & 1) ? 0x0020002000200020ull : 0x2000200020002000ull;
    typedef uint64_t u64x4 __attribute__((vector_size(32)));
    const u64x4 m = {bit5, bit5, bit5, bit5};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        u64x4 w;
        std::memcpy(&w, p + i, 32);
        const u64x4 s = w & m;
        w |= (s << 1) | (s << 2);
        std::memcpy(p + i, &w, 32);
    }
    for (; i < n; ++i)
        if (((offset + i) & 1) && (p[i] & 0x20))
            p[i] |= 0xC0;
}

bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

int create_fresh(const std::string& path, bool remove_empty_folder)
{
    // Something planted again between the removal and the creation makes
    // O_EXCL fail: removed again, a few times, then given up.
    for (int tries = 0; tries < 4; ++tries) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            if (errno != EISDIR || !remove_empty_folder)
                return -1;
            if (::rmdir(path.c_str()) != 0) {
                errno = EISDIR; // a folder with something in it: not ours to empty
                return -1;
            }
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace server
