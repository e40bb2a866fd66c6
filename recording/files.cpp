#include "recording/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace recording {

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

} // namespace recording
