#include "recording/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace recording {

bool write_all(int fd, const void* data, size_t n, size_t* written)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (written)
                *written = done;
            return false;
        }
        done += size_t(w);
    }
    if (written)
        *written = done;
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

bool sync_folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems cannot sync a folder (EINVAL): their renames are
    // as durable as they make them.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

bool replace_file(const std::string& path, const std::string& tmp, std::string_view text, Leftover leftover, bool sync,
                  std::string& failed)
{
    failed = tmp;
    const int fd = leftover == Leftover::fail
                       ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)
                       : create_fresh(tmp, leftover == Leftover::remove_with_empty_folder);
    if (fd < 0)
        return false;
    // Synced before the rename: a power cut after it must not leave the new
    // name on a file whose bytes never reached the disk (an empty file).
    bool ok = write_all(fd, text.data(), text.size()) && (!sync || ::fsync(fd) == 0);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) {
        if (::rename(tmp.c_str(), path.c_str()) == 0) {
            if (!sync || sync_folder_of(path))
                return true;
            failed = path; // replaced, but not known to be on the disk
            return false;
        }
        e = errno; // a folder at the final name, say
        failed = path;
    }
    ::unlink(tmp.c_str());
    errno = e;
    return false;
}

} // namespace recording
