// wavetool cut: a range of a stream file as a standalone SigMF recording.
#include "recording/export.hpp"
#include "recording/files.hpp"
#include "recording/reduce.hpp"
#include "wavetool/commands.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace wavetool {

namespace {

const char* cut_help = "Usage: wavetool cut [--from I] [--to I] [--sidecar F | --no-sidecar] NAME.bin OUT\n"
                       "Writes samples I <= index < I of a stream file as a standalone SigMF recording:\n"
                       "OUT.sigmf-data, the samples as stored (ri16_le, two channels, A first), and\n"
                       "OUT.sigmf-meta, their rate, their segments with sample 0 at the first sample\n"
                       "taken and each segment's true core:datetime, the losses inside the range at\n"
                       "their new positions (annotations, and wavepath:losses, their count and sum),\n"
                       "and the source (wavepath:source, wavepath:source_range). Neither file may\n"
                       "exist yet. The viewer's GET /api/export gives the same two files.\n"
                       "  --from I, --to I   the range, in sample indices (default: the whole file);\n"
                       "                     --to at most the file's whole words\n"
                       "  --sidecar F        the sidecar to read (default NAME.sigmf-meta beside it)\n"
                       "  --no-sidecar       leave the sidecar out: samples without rate or times\n";

// Keeps what follows the last '/': "dir/a.bin" gives "a.bin", and "a.bin" stays as it is. It names
// the source in the exported metadata.
std::string base_name(const std::string& p)
{
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// A new file, never one that is there (nor through a link): -1 with the
// message written.
int create_new(const std::string& path)
{
    // O_CREAT with O_EXCL fails with EEXIST if anything is already at the path. O_NOFOLLOW makes
    // the open fail if the last component is a symbolic link. The mode 0644 is then reduced by the
    // umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(path + ": " + std::strerror(errno) + (errno == EEXIST ? " (cut never replaces a file)" : ""));
    return fd;
}

// Bytes [off, off + n) of `in` to `out`, in the kernel where it can.
bool copy_range(int in, uint64_t off, uint64_t n, int out)
{
    // copy_file_range advances pos itself; the pread path advances it by hand. Either way, a
    // fallback resumes exactly where the kernel copy stopped.
    loff_t pos = loff_t(off);
    bool kernel = true;
    std::vector<char> buf;
    while (n) {
        ssize_t got;
        if (kernel) {
            // Each call asks for at most 1 GiB. The four errno values listed mean the kernel copy
            // cannot be used here, so the loop switches to pread and write for the rest and
            // retries without counting anything.
            got = ::copy_file_range(in, &pos, out, nullptr, size_t(std::min<uint64_t>(n, 1 << 30)), 0);
            if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernel = false;
                continue;
            }
        } else {
            // The 1 MiB buffer is allocated only once the fallback is taken.
            buf.resize(1 << 20);
            got = ::pread(in, buf.data(), size_t(std::min<uint64_t>(n, buf.size())), pos);
            if (got > 0 && !recording::write_all(out, buf.data(), size_t(got)))
                return false;
            if (got > 0)
                pos += got;
        }
        // An interrupted call, on either path, is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes before n is used up means the source is now shorter than the range.
        // ENODATA lets cmd_cut say so instead of reporting a write error.
        if (got == 0)
            errno = ENODATA; // the file is shorter than it was
        if (got <= 0)
            return false;
        n -= uint64_t(got);
    }
    return true;
}

} // namespace

int cmd_cut(int argc, char** argv)
{
    Start s;
    if (const auto st =
            start(argc, argv, {"from", "to", "sidecar", "no-sidecar", "OUT"}, cut_help, SidecarUse::needed, s))
        return *st;
    const Opts& o = s.o;
    // o.second is the OUT name; both output paths are formed from it.
    if (o.second.empty())
        return fail("cut needs a stream file and the name of the recording to write: wavetool cut NAME.bin OUT");
    if (o.numdat)
        return fail(o.path + " holds capture records: cut takes a range of a stream file");
    if (!s.in.regular())
        return fail_input(s.in, "not a regular file: cut reads a range of a stream file");
    // Only whole words count: a 4002-byte file holds 1000 samples, and the 2 trailing bytes are
    // never copied.
    const uint64_t words = s.in.size() / recording::word_bytes;
    const uint64_t to = o.to_given ? o.to : words;
    if (to > words)
        return fail_input(s.in,
                          "--to " + std::to_string(to) + " is past the end (" + plural(words, "whole sample") + ")");
    // This also refuses an empty range and a --from at or past the end. For example, with 1000
    // words, --from 1000 and --to 1000 are rejected.
    if (o.from >= to)
        return fail_input(s.in, "--from " + std::to_string(o.from) + " is not before the end (" +
                                    plural(words, "whole sample") + "): no samples to cut");
    const std::string meta = recording::export_meta(s.sidecar(), base_name(o.path), o.from, to);
    const std::string data_path = o.second + ".sigmf-data", meta_path = o.second + ".sigmf-meta";
    const int dfd = create_new(data_path);
    if (dfd < 0)
        return 2;
    const int mfd = create_new(meta_path);
    // If the metadata file cannot be created, the data file just made is removed, so no half pair
    // is left behind.
    if (mfd < 0) {
        ::close(dfd);
        ::unlink(data_path.c_str());
        return 2;
    }
    // the samples first: a metadata file says the pair is whole
    std::string err;
    // Word indices become byte offsets: --from 10 with 4-byte words starts copying at byte 40.
    if (!copy_range(s.in.fd(), o.from * recording::word_bytes, (to - o.from) * recording::word_bytes, dfd))
        err =
            (errno == ENODATA ? o.path + ": the file is shorter than it was" : data_path + ": " + std::strerror(errno));
    else if (!recording::write_all(mfd, meta.data(), meta.size()))
        err = meta_path + ": " + std::strerror(errno);
    // Both descriptors are always closed. A close error is reported only if nothing failed
    // earlier, so the first error is the one shown.
    if (::close(dfd) != 0 && err.empty())
        err = data_path + ": " + std::strerror(errno);
    if (::close(mfd) != 0 && err.empty())
        err = meta_path + ": " + std::strerror(errno);
    // Any error removes both files, so either the whole pair exists or neither does.
    if (!err.empty()) {
        ::unlink(meta_path.c_str());
        ::unlink(data_path.c_str());
        return fail(err + ": nothing written");
    }
    // A loss counts only if its first sample after the gap lies strictly inside the range. With
    // --from 100 and --to 200, losses at 100, 150 and 200 give a count of 1, because the gap at
    // 100 lies before the range's first sample.
    uint64_t losses = 0;
    if (s.have_sc)
        for (const auto& l : s.sc.losses)
            losses += l.sample_start > o.from && l.sample_start < to;
    std::printf("%s: samples %" PRIu64 " to %" PRIu64 " of %s (%s%s)\n", data_path.c_str(), o.from, to, o.path.c_str(),
                plural(to - o.from, "sample").c_str(),
                losses ? (", " + std::to_string(losses) + (losses == 1 ? " loss" : " losses") + " inside").c_str()
                       : "");
    return 0;
}

} // namespace wavetool
