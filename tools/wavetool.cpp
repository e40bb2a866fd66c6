// wavetool: looks at stream files and capture records, and proves them.
#include "tools/check.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* prog = "wavetool";

void usage(FILE* f)
{
    std::fprintf(f,
                 "Usage: wavetool COMMAND [OPTIONS] [FILE]\n"
                 "Looks at the stream files that server writes and proves them.\n"
                 "FILE is a path, or - (the default) for standard input.\n"
                 "\n"
                 "Commands:\n"
                 "  check   prove a stream of the counter pattern: words in order, gaps found\n"
                 "          and summed, stale, reordered or corrupted words reported with their\n"
                 "          offset; exit status 0 only when the data are sound\n"
                 "\n"
                 "Run 'wavetool COMMAND --help' for the options of a command.\n");
}

// Reads a whole-word stream in large blocks; a tail shorter than a word is
// counted, not used.
class WordReader {
public:
    explicit WordReader(int fd) : fd_(fd), buf_(1 << 18) {}
    // Returns the number of whole words now in data(); 0 at the end. -1 on error.
    ssize_t next()
    {
        for (;;) {
            ssize_t n = ::read(fd_, reinterpret_cast<char*>(buf_.data()) + have_, buf_.size() * 4 - have_);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (n == 0) {
                tail_ = have_;
                have_ = 0;
                return 0;
            }
            have_ += size_t(n);
            const size_t words = have_ / 4;
            if (words == 0)
                continue;
            carry_ = have_ % 4;
            ready_ = words;
            return ssize_t(words);
        }
    }
    const uint32_t* data() const { return buf_.data(); }
    // Moves the bytes after the last whole word to the front for the next read.
    void consume()
    {
        if (carry_)
            std::memmove(buf_.data(), reinterpret_cast<char*>(buf_.data()) + ready_ * 4, carry_);
        have_ = carry_;
        carry_ = 0;
    }
    size_t tail() const { return tail_; }

private:
    int fd_;
    std::vector<uint32_t> buf_;
    size_t have_ = 0, carry_ = 0, ready_ = 0, tail_ = 0;
};

int open_input(const std::string& path)
{
    if (path == "-")
        return 0;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        std::fprintf(stderr, "%s: %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return fd;
}

int cmd_check(int argc, char** argv)
{
    bool raw = false;
    std::string path = "-";
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf("Usage: wavetool check [--raw] [FILE]\n"
                        "Proves a stream of the counter pattern (boardsim --pattern counter): each\n"
                        "word's sample number must be the one before plus 1, or larger (a gap, whose\n"
                        "missing samples are summed). A word that repeats or goes back (stale, from\n"
                        "an earlier lap, or reordered) or whose halves are not well-formed sample\n"
                        "words (corrupted) is a fault, reported with its byte offset, and so is a\n"
                        "file that ends inside a word.\n"
                        "  --raw   the words are raw sample words as sent (bits 14-15 and 30-31 zero),\n"
                        "          not a stream file's sign-extended words\n"
                        "Exit status: 0 sound, 1 not sound, 2 unusable input.\n");
            return 0;
        }
        if (a == "--raw")
            raw = true;
        else if (a.size() > 1 && a[0] == '-')
            return std::fprintf(stderr, "%s check: unknown option %s\n", prog, a.c_str()), 2;
        else
            path = a;
    }
    int fd = open_input(path);
    if (fd < 0)
        return 2;
    wavetool::StreamChecker chk(raw);
    WordReader rd(fd);
    ssize_t n;
    while ((n = rd.next()) > 0) {
        chk.feed(rd.data(), size_t(n));
        rd.consume();
    }
    if (n < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", prog, path.c_str(), std::strerror(errno));
        return 2;
    }
    chk.finish(rd.tail());
    const auto& r = chk.result();
    std::printf("words: %" PRIu64 "\n", r.words);
    std::printf("gaps: %" PRIu64 "\n", r.gaps);
    std::printf("missing samples: %" PRIu64 "\n", r.missing);
    std::printf("faults: %" PRIu64 "\n", r.fault_count);
    for (const auto& f : r.faults)
        std::printf("  offset %" PRIu64 ": %s\n", f.offset, f.what.c_str());
    if (r.fault_count > r.faults.size())
        std::printf("  ... and %" PRIu64 " more\n", r.fault_count - r.faults.size());
    if (r.trailing)
        std::printf("trailing bytes: %" PRIu64 " (the file ends inside a word)\n", r.trailing);
    std::printf("result: %s\n", r.sound() ? "sound" : "NOT SOUND");
    return r.sound() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    if (cmd == "check")
        return cmd_check(argc - 2, argv + 2);
    std::fprintf(stderr, "%s: unknown command '%s' (see wavetool --help)\n", prog, cmd.c_str());
    return 2;
}
