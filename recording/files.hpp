// Writing the files beside a recording: they are made fresh, whatever a
// folder anybody may write holds at their names, and replaced so that a
// crash or a power cut at any moment leaves either the old file whole or the
// new one whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace recording {

// Writes all n bytes with direct system writes, going on after interruptions;
// false (errno set) on an error. `written`, when given, is how many of them
// reached the file, also after a failure (a disk that filled mid-write).
bool write_all(int fd, const void* p, size_t n, size_t* written = nullptr);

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

// What replace_file does with something already at the temporary name.
enum class Leftover {
    fail,                     // it is not ours: the replacement fails (EEXIST)
    remove,                   // removed as create_fresh does
    remove_with_empty_folder, // the same, an empty folder included
};

// Replaces `path` by a file holding `text`: written whole at `tmp` (beside
// it, so that the rename stays in one file system), synced, renamed over
// `path`, then the folder synced, so that the rename itself survives a power
// cut. A reader, a kill or a power cut at any moment finds the old file or
// the new one, never a mix or nothing. `sync` false leaves out both syncs
// (what they cost is measured against that). False with errno set and
// `failed` the name it failed on; no temporary file is left behind.
bool replace_file(const std::string& path, const std::string& tmp, std::string_view text, Leftover leftover, bool sync,
                  std::string& failed);

// The last steps of replace_file for a file written otherwise (in pieces, by
// a writer of its own): `tmp`, written whole and, when `sync`, synced, is
// renamed over `path`, then the folder synced when `sync`. False with errno
// set when either fails; `renamed` says whether `path` is now the new file
// (when it is not, `tmp` is still there, for the caller to remove).
bool rename_into_place(const std::string& tmp, const std::string& path, bool sync, bool& renamed);

// Syncs the folder that holds `path`, so that the names made, removed or
// renamed in it are on the disk. False (errno set) when it cannot.
bool sync_folder_of(const std::string& path);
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
