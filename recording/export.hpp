// A range of a recording as a standalone SigMF recording: NAME.sigmf-data,
// the range's sample words as stored (ri16_le, two channels), and
// NAME.sigmf-meta, its rate, its segments re-based to the range with their
// true start times, the losses inside it at their new positions, and where
// it was taken from. wavetool cut writes the pair; the viewer sends it as a
// SigMF archive (a POSIX tar of NAME/NAME.sigmf-meta and NAME/NAME.sigmf-data)
// as it reads it. The metadata never name the pair's own file names, so the
// files are the same by whichever name they are written.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstdint>
#include <ctime>
#include <string>

namespace recording {

// The metadata of samples [from, to) of the recording `source` (its file
// name, as the metadata name it) whose sidecar is `sc` (null: none, the
// samples alone). A JSON text ending in a newline.
std::string export_meta(const SidecarData* sc, const std::string& source, uint64_t from, uint64_t to);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" plus `seconds` (to the microsecond, as the
// receiver writes them); empty when `datetime` is no such time or the sum
// leaves years 1 to 9999.
std::string datetime_plus(const std::string& datetime, double seconds);

// The archive's bytes: a member header, the meta text, the data, the tar's
// end. Offsets into it map to the meta text or to stream file bytes, so that
// it is read in pieces of any size without being built.
class SigmfArchive {
public:
    // `base`: the pair's name in the archive (NAME/NAME.sigmf-meta); meta:
    // export_meta's text; data_offset, data_bytes: the range in the stream
    // file; mtime: the members' time.
    SigmfArchive(const std::string& base, std::string meta, uint64_t data_offset, uint64_t data_bytes, int64_t mtime);

    uint64_t size() const { return size_; }
    // Up to n bytes from `offset` of the archive into out; the stream file's
    // bytes from `fd`. The count (0 at the end), or -1 with errno set when
    // the file could not be read (or is shorter than it was).
    int64_t read(int fd, uint64_t offset, char* out, uint64_t n) const;

private:
    std::string head_;     // meta's header, meta, padding, data's header(s)
    uint64_t data_at_ = 0; // in the archive
    uint64_t data_offset_ = 0, data_bytes_ = 0;
    uint64_t size_ = 0;
};

// A POSIX tar member's header (512 bytes; a pax extended header before it
// when the size needs more than 11 octal digits) for a regular file.
std::string tar_header(const std::string& name, uint64_t size, int64_t mtime);

} // namespace recording
