// wavetool: looks at stream files and capture records, and proves them.
#include "wavetool/commands.hpp"

#include "cli/cli.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints to stderr when no command is given and to stdout for --help or -h. The command list in
// this text and the commands table are kept apart, so a new command needs both.
void usage(FILE* f)
{
    std::fprintf(f, "Usage: wavetool COMMAND [OPTIONS] [FILE]\n"
                    "Looks at the stream files that server writes (signed sample words: two\n"
                    "little-endian int16, channel A first) and at shotgrab's capture records, and\n"
                    "proves them. FILE is a path, or - (the default) for standard input.\n"
                    "\n"
                    "Commands:\n"
                    "  check   prove data of the counter pattern: words in order, gaps found and\n"
                    "          summed, stale, reordered or corrupted words reported with their\n"
                    "          offset; exit status 0 only when the data are sound\n"
                    "  info    word count, and per channel minimum, maximum, mean and RMS\n"
                    "  csv     one line per sample\n"
                    "  plot    an SVG picture of both channels\n"
                    "  meta    the SigMF description of capture records taken without one\n"
                    "  summary write NAME.minmax again from NAME.bin, as the receiver writes it\n"
                    "  prune   delete the oldest whole recordings of a folder: by age, by the\n"
                    "          folder's size or for free space; never one being written\n"
                    "  cut     a range of a stream file as a standalone SigMF recording\n"
                    "  find    where a channel crosses a level, or the next loss\n"
                    "\n"
                    "Every command takes --numdat N to read capture records of N samples instead\n"
                    "of a stream file, and needs none where their description (NAME.sigmf-meta,\n"
                    "shotgrab's SHOTGRAB_META) lies beside them. A stream file NAME.bin may have a sidecar beside it,\n"
                    "NAME.sigmf-meta (server writes one): then the commands know the sample rate,\n"
                    "the segments and every loss, and check proves them too. Options take their\n"
                    "value as --opt N or --opt=N. Run 'wavetool COMMAND --help' for the options\n"
                    "of a command.\n");
}

// A command's name as typed on the command line, and its entry point. The entry point takes argc
// and argv as main does and returns the exit status.
struct Command {
    const char* name;
    int (*run)(int, char**);
};

// main searches this table in order with an exact string match. A name given twice leaves the
// later entry unreachable.
constexpr Command commands[] = {
    {"check", wavetool::cmd_check}, {"info", wavetool::cmd_info}, {"csv", wavetool::cmd_csv},
    {"plot", wavetool::cmd_plot},   {"meta", wavetool::cmd_meta}, {"summary", wavetool::cmd_summary},
    {"prune", wavetool::cmd_prune}, {"cut", wavetool::cmd_cut},   {"find", wavetool::cmd_find},
};

} // namespace

int main(int argc, char** argv)
{
    cli::set_program("wavetool");
    // With no arguments the exit status is 2; asking for help gives 0. A help flag counts only as
    // the first argument, so "wavetool check --help" reaches the command.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // The command sees its own name as argv[0] and its options after it. For example, "wavetool
    // info -" runs cmd_info with argc 2 and argv {"info", "-"}.
    for (const auto& c : commands)
        if (!std::strcmp(argv[1], c.name))
            return c.run(argc - 1, argv + 1);
    // Any other first argument, an option included, is reported as an unknown command with status
    // 2.
    return cli::fail(std::string("unknown command '") + argv[1] + "' (see wavetool --help)", 2);
}
