/*
 * Writes and reads the files beside a recording through raw descriptors. write_all loops until
 * every byte is written. create_fresh clears a leftover at a name and creates the file with
 * O_EXCL. replace_file chains create_fresh, write_all, an optional fsync and rename_into_place,
 * which renames and then syncs the folder through sync_folder_of. open_regular opens a file
 * someone else may have placed and checks the opened descriptor's own status, and read_regular
 * reads such a file whole within max_bytes, with refuse closing, filling `why` and setting errno
 * on each failure.
 */
#include "recording/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace recording {

bool write_all(int fd, const void* data, size_t n, size_t* written)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        // A write may take fewer bytes than asked, so the loop resumes from p + done until all n
        // are out.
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
        // unlink removes a file, link or FIFO without opening it; ENOENT means the name was
        // already free.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            if (errno != EISDIR || !remove_empty_folder)
                return -1;
            // rmdir removes only an empty folder.
            if (::rmdir(path.c_str()) != 0) {
                errno = EISDIR; // a folder with something in it: not ours to empty
                return -1;
            }
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        // Only EEXIST, something created at the name since the unlink, earns another try; after
        // four, -1 with errno EEXIST from the last open.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool sync_folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // For example "a/b/c" gives "a/b", "/x" gives "/" and a bare "c" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems cannot sync a folder (EINVAL): their renames are
    // as durable as they make them.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    // Saved before close, so the caller sees fsync's or open's error rather than close's.
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

bool replace_file(const std::string& path, const std::string& tmp, std::string_view text, Leftover leftover, bool sync,
                  std::string& failed)
{
    failed = tmp;
    // With Leftover::fail an existing temporary is left alone and open fails with EEXIST.
    const int fd = leftover == Leftover::fail
                       ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)
                       : create_fresh(tmp, leftover == Leftover::remove_with_empty_folder);
    if (fd < 0)
        return false;
    // Synced before the rename: a power cut after it must not leave the new
    // name on a file whose bytes never reached the disk (an empty file).
    bool ok = write_all(fd, text.data(), text.size()) && (!sync || ::fsync(fd) == 0);
    // e keeps the first failure, since close or a later call may overwrite errno.
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) {
        bool renamed = false;
        if (rename_into_place(tmp, path, sync, renamed))
            return true;
        failed = path; // a folder at the final name, say; or replaced, but not known to be on the disk
        // After a successful rename tmp no longer exists, so nothing is unlinked; only the folder
        // sync failed, and errno is its own.
        if (renamed)
            return false;
        e = errno;
    }
    ::unlink(tmp.c_str());
    errno = e;
    return false;
}

bool rename_into_place(const std::string& tmp, const std::string& path, bool sync, bool& renamed)
{
    renamed = ::rename(tmp.c_str(), path.c_str()) == 0;
    return renamed && (!sync || sync_folder_of(path));
}

namespace {

const char* kind_of(mode_t m)
{
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISCHR(m))
        return "a character device";
    if (S_ISBLK(m))
        return "a block device";
    if (S_ISSOCK(m))
        return "a socket";
    return "not a regular file";
}

int refuse(int fd, int e, std::string* why, std::string text)
{
    if (fd >= 0)
        ::close(fd);
    if (why)
        *why = std::move(text);
    errno = e;
    return -1;
}

} // namespace

int open_regular(int dirfd, const std::string& name, uint64_t max_bytes, struct stat& sb, bool follow_links,
                 std::string* why)
{
    // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int e = errno;
        // With O_NOFOLLOW, ELOOP means the final name component is a symbolic link.
        return refuse(-1, e, why, e == ELOOP && !follow_links ? "a symbolic link, not followed" : std::strerror(e));
    }
    if (::fstat(fd, &sb) != 0) {
        const int e = errno;
        return refuse(fd, e, why, std::strerror(e));
    }
    if (S_ISDIR(sb.st_mode))
        return refuse(fd, EISDIR, why, std::strerror(EISDIR));
    if (!S_ISREG(sb.st_mode))
        return refuse(fd, EINVAL, why, std::string(kind_of(sb.st_mode)) + ", not a regular file");
    // The size comes from fstat on the descriptor, so a name swapped after the open cannot pass
    // the check.
    if (uint64_t(sb.st_size) > max_bytes)
        return refuse(fd, EFBIG, why,
                      "larger than " + std::to_string(max_bytes) + " bytes (" + std::to_string(sb.st_size) +
                          "), not read");
    return fd;
}

bool read_regular(int dirfd, const std::string& name, uint64_t max_bytes, std::string& text, bool follow_links,
                  std::string* why, struct stat* sbp)
{
    struct stat sb{};
    const int fd = open_regular(dirfd, name, max_bytes, sb, follow_links, why);
    if (fd < 0)
        return false;
    if (sbp)
        *sbp = sb;
    text.clear();
    // as large as it says, and one byte more to see it grew past the bound
    text.resize(size_t(sb.st_size) + 1);
    size_t got = 0;
    for (;;) {
        // A full buffer grows to twice its size plus 64 KiB, capped at max_bytes + 1; with
        // max_bytes 1000 a full 101-byte buffer becomes 1001 bytes.
        if (got == text.size()) {
            if (got > max_bytes)
                break;
            const uint64_t most = max_bytes < UINT64_MAX ? max_bytes + 1 : max_bytes;
            text.resize(size_t(std::min<uint64_t>(most, uint64_t(text.size()) * 2 + 65536)));
        }
        const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            const int e = errno;
            text.clear();
            // refuse always returns -1, so this returns false.
            return refuse(fd, e, why, std::strerror(e)) == 0;
        }
        if (r == 0)
            break;
        got += size_t(r);
    }
    ::close(fd);
    text.resize(got);
    // More than max_bytes read means the file grew past the bound while being read.
    if (got > max_bytes) {
        text.clear();
        return refuse(-1, EFBIG, why, "larger than " + std::to_string(max_bytes) + " bytes, not read") == 0;
    }
    return true;
}

} // namespace recording
