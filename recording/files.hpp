// Writing the files beside a recording: they are made fresh, whatever a
// folder anybody may write holds at their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace recording {

// Writes all n bytes with direct system writes, going on after interruptions;
// false (errno set) on an error.
bool write_all(int fd, const void* p, size_t n);

// Creates `path` as a new file, write-only, for a file beside a recording
// whose name is new. Whatever sits there already is a leftover of no
// recording: a file, a symbolic link or a FIFO is removed first, never
// written through, followed or opened (another name of that file, or where
// the link points, stays as it was); an empty folder too when
// `remove_empty_folder` says so. Anything else there (a folder) fails the
// creation with EISDIR. The file is made with O_EXCL and O_NOFOLLOW, so
// nothing planted between the removal and the creation is written through
// either, and with O_NONBLOCK, so nothing at the name can make it wait. The
// descriptor, or -1 with errno set.
int create_fresh(const std::string& path, bool remove_empty_folder = false);

// Opens `name` (relative to the folder `dirfd`, or AT_FDCWD) to read a file
// that someone else may have put there: with O_NONBLOCK, so that a FIFO or a
// device at the name cannot make the open wait (and a regular file reads as
// ever); without following a final symbolic link unless `follow_links`; and
// then checked on the descriptor itself, not on the name, which may have been
// swapped meanwhile: a regular file of at most `max_bytes`. Its status in
// `sb`. The descriptor, or -1 with errno set: ELOOP for a link, EISDIR for
// a folder, EINVAL for anything else but a regular file, EFBIG for one that
// is too large; `why` (when given) then says it in words.
int open_regular(int dirfd, const std::string& name, uint64_t max_bytes, struct stat& sb, bool follow_links = false,
                 std::string* why = nullptr);

// The whole of such a file, read through open_regular(): false with errno
// set (and `why` in words) when it cannot be opened or read, or grew past
// `max_bytes` while read.
bool read_regular(int dirfd, const std::string& name, uint64_t max_bytes, std::string& text, bool follow_links = false,
                  std::string* why = nullptr, struct stat* sb = nullptr);

} // namespace recording
