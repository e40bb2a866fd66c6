// wavetool summary: the min/max file of a stream file made again, by the very
// writer the receiver uses, so that it holds the same bytes the receiver
// would have written for that stream.
#include "cli/cli.hpp"
#include "recording/files.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "wavetool/commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wavetool {

namespace {

const char* summary_help = "Usage: wavetool summary [--force] NAME.bin\n"
                           "Writes NAME.minmax, the min/max summary beside a stream file, from the stream\n"
                           "file's bytes, as the receiver writes it: for a recording whose summary is\n"
                           "missing, cut short or older than its stream file. A summary that is whole\n"
                           "and newer than its stream file is left as it is. The new summary replaces\n"
                           "the old one in one piece. A stream file that is still being written (the\n"
                           "receiver holds its lock) is refused: its summary is the receiver's.\n"
                           "  --force   write it even when it looks up to date\n";

// Whether the summary at `mm` looks like the one the receiver finished for a
// stream file of this length: this format's header, a record per whole
// bucket, and written no earlier than the stream file.
bool up_to_date(const std::string& mm, const struct stat& bin)
{
    const int fd = ::open(mm.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    uint8_t h[recording::minmax_header_len];
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    uint64_t(st.st_size) == recording::minmax_header_len + uint64_t(bin.st_size) /
                                                                               recording::minmax_bucket_bytes *
                                                                               recording::minmax_record_len &&
                    ::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && recording::minmax_header_ok(h) &&
                    (st.st_mtim.tv_sec > bin.st_mtim.tv_sec ||
                     (st.st_mtim.tv_sec == bin.st_mtim.tv_sec && st.st_mtim.tv_nsec >= bin.st_mtim.tv_nsec));
    ::close(fd);
    return ok;
}

} // namespace

int cmd_summary(int argc, char** argv)
{
    const cli::Opt opts[] = {{"help", false}, {"force", false}};
    bool force = false;
    std::vector<const char*> operands;
    cli::Parser p(argc, argv, opts);
    std::optional<int> refused;
    for (cli::Arg a; next_option(p, a, opts, operands, refused);) {
        if (a.id == 0) {
            std::fputs(summary_help, stdout);
            return 0;
        }
        force = true;
    }
    if (refused)
        return *refused;
    if (operands.size() != 1)
        return fail("summary wants one stream file NAME.bin (see --help)");
    const std::string bin = operands[0];
    if (recording::sidecar_name(bin).empty() || bin.size() < 5 || bin.compare(bin.size() - 4, 4, ".bin") != 0)
        return fail("'" + bin + "' is no stream file NAME.bin");
    const std::string mm = recording::minmax_name(bin);

    const int fd = ::open(bin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(bin + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return fail(bin + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(bin + ": not a regular file");
    // The receiver holds an exclusive lock while it writes; ours, shared,
    // keeps `wavetool prune` from deleting the recording under us.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(bin + " is being written: its summary is the receiver's to write");
        return fail(bin + ": " + std::strerror(errno));
    }
    if (!force && up_to_date(mm, st)) {
        std::printf("%s is up to date\n", mm.c_str());
        return 0;
    }

    // Written under a name of its own, then renamed over the old summary: a
    // viewer reading it meanwhile sees the old one or the new one whole.
    const std::string stem = bin.substr(0, bin.size() - 4);
    recording::MinMaxWriter w(stem + ".rebuilding");
    const std::string tmp = w.name();
    if (!w.open()) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(tmp + ": " + std::strerror(e));
    }
    constexpr size_t chunk = 1 << 20;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    uint64_t at = 0;
    std::string err;
    for (;;) {
        const ssize_t n = ::pread(fd, buf.get(), chunk, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = bin + ": " + std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        if (!w.append(buf.get(), size_t(n))) {
            err = tmp + ": " + std::strerror(errno);
            break;
        }
        at += uint64_t(n);
    }
    if (err.empty() && !w.finish())
        err = tmp + ": " + std::strerror(errno);
    // the writer synced the file; a folder that cannot be synced is
    // as durable as its file system makes it
    bool renamed = false;
    if (err.empty() && !recording::rename_into_place(tmp, mm, true, renamed) && !renamed)
        err = mm + ": " + std::strerror(errno);
    if (!err.empty()) {
        ::unlink(tmp.c_str());
        return fail(err);
    }
    const uint64_t records = at / recording::minmax_bucket_bytes;
    std::printf("%s: %s of %s\n", mm.c_str(), plural(records, "record").c_str(), plural(at / 4, "sample word").c_str());
    warn_tail(bin, at % 4);
    return 0;
}

} // namespace wavetool
