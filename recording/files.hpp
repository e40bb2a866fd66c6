// Writing the files beside a recording: they are made fresh, whatever a
// folder anybody may write holds at their names.
#pragma once

#include <cstddef>
#include <string>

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

} // namespace recording
