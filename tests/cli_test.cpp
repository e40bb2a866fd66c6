/*
 * Tests the command-line parser and its error reporter. read_all puts a program name in front of
 * the words, calls the parser's next() until it returns false, and renders each argument as
 * "kind:detail@index", checking that the reported word is the one at that index. The case table
 * runs every command line under two rule sets: loose, with abbreviations and --opt=value, and
 * strict, with neither. The later tests separate those two rules, check that operands keep their
 * place under POSIXLY_CORRECT and that each parser starts at its own argv, and capture what fail
 * prints on standard error.
 */
#include "cli/cli.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr cli::Opt opts[] = {
    {"help", false, 'h'},     {"numdat", true},     {"no-sidecar", false},
    {"port", true, 'p'},      {"stop-after", true}, {"stop-after-samples", true},
    {"nudge", true, 0, true}, // full_only: added later, it leaves --nu naming numdat
};

// Every argument the parser gives, one "kind:detail@index" each, in order.
std::string read_all(std::vector<std::string> words, cli::Rules r)
{
    // With the program name at argv[0], every index the parser reports is a position in words, so
    // words[index] is the word it read.
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // Like main's argv, the array ends with a null pointer after the last word.
    argv.push_back(nullptr);
    std::string out;
    cli::Parser p(int(words.size()), argv.data(), opts, r);
    for (cli::Arg a; p.next(a);) {
        if (!out.empty())
            out += ' ';
        switch (a.what) {
        case cli::Kind::option:
            // A null value prints nothing, while an empty one prints "="; so "--numdat=" renders
            // as "option:numdat=" and "--help" as "option:help".
            out += std::string("option:") + opts[a.id].name + (a.value ? "=" + std::string(a.value) : "");
            break;
        case cli::Kind::operand:
            out += std::string("operand:") + a.value;
            break;
        case cli::Kind::unknown:
            // A letter marks an unknown short option. For "-hx" the parser first reports the whole
            // word, then the letter x, both at the same index.
            out += std::string("unknown:") + a.word + (a.letter ? std::string("/") + a.letter : "");
            break;
        case cli::Kind::missing_value:
            out += std::string("missing:") + opts[a.id].name;
            break;
        case cli::Kind::unwanted_value:
            out += std::string("unwanted:") + opts[a.id].name;
            break;
        case cli::Kind::end:
            out += "end";
            break;
        }
        out += "@" + std::to_string(a.index);
        // Every kind, end and missing included, must name the word at its own index; a missing
        // value points at the option, not past the last word.
        EXPECT_EQ(a.word, words[size_t(a.index)]) << out;
    }
    return out;
}

struct Case {
    std::vector<std::string> words;
    const char* loose;  // abbreviations and --opt=value
    const char* strict; // neither
};

// Each case pairs a command line with what loose and strict rules give; cases alike under both
// show behaviour neither rule touches.
const Case cases[] = {
    {{}, "", ""},
    {{"a", "--numdat", "5", "b"},
     "operand:a@1 option:numdat=5@2 operand:b@4",
     "operand:a@1 option:numdat=5@2 operand:b@4"},
    {{"--numdat=5"}, "option:numdat=5@1", "unknown:--numdat=5@1"},
    {{"--numdat="}, "option:numdat=@1", "unknown:--numdat=@1"},
    // a value is the next word, whatever it looks like
    {{"--numdat", "--help"}, "option:numdat=--help@1", "option:numdat=--help@1"},
    {{"--num", "5"}, "option:numdat=5@1", "unknown:--num@1 operand:5@2"},
    {{"--n", "5"}, "unknown:--n@1 operand:5@2", "unknown:--n@1 operand:5@2"}, // numdat or no-sidecar
    {{"--nu", "5"}, "option:numdat=5@1", "unknown:--nu@1 operand:5@2"},
    {{"--nudge", "3"}, "option:nudge=3@1", "option:nudge=3@1"},
    {{"--nudge=3"}, "option:nudge=3@1", "unknown:--nudge=3@1"},
    {{"--nud", "3"}, "unknown:--nud@1 operand:3@2", "unknown:--nud@1 operand:3@2"},
    {{"--numdat", "--nudge"}, "option:numdat=--nudge@1", "option:numdat=--nudge@1"},
    {{"--", "--nudge"}, "end@1 operand:--nudge@2", "end@1 operand:--nudge@2"},
    {{"--stop-after", "1"}, "option:stop-after=1@1", "option:stop-after=1@1"},
    {{"--stop", "1"}, "unknown:--stop@1 operand:1@2", "unknown:--stop@1 operand:1@2"},
    {{"--numdat"}, "missing:numdat@1", "missing:numdat@1"},
    {{"--num"}, "missing:numdat@1", "unknown:--num@1"},
    {{"--help=1"}, "unwanted:help@1", "unknown:--help=1@1"},
    {{"--bogus", "x"}, "unknown:--bogus@1 operand:x@2", "unknown:--bogus@1 operand:x@2"},
    {{"-h", "-p", "80"}, "option:help@1 option:port=80@2", "option:help@1 option:port=80@2"},
    {{"-p"}, "missing:port@1", "missing:port@1"},
    {{"-x"}, "unknown:-x/x@1", "unknown:-x/x@1"},
    // a short option stands alone in its word
    {{"-hx"}, "unknown:-hx@1 unknown:-hx/x@1", "unknown:-hx@1 unknown:-hx/x@1"},
    {{"-p80"}, "unknown:-p80@1", "unknown:-p80@1"},
    {{"-", "a"}, "operand:-@1 operand:a@2", "operand:-@1 operand:a@2"},
    {{"a", "--", "--help", "-x"},
     "operand:a@1 end@2 operand:--help@3 operand:-x@4",
     "operand:a@1 end@2 operand:--help@3 operand:-x@4"},
    {{"--"}, "end@1", "end@1"},
    {{"--numdat", "--"}, "option:numdat=--@1", "option:numdat=--@1"},
    {{""}, "operand:@1", "operand:@1"},
};

TEST(CliParser, ReadsEachWordInOrder)
{
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.words, {.abbreviations = true, .joined = true}), c.loose) << c.words.size();
        EXPECT_EQ(read_all(c.words, {.abbreviations = false, .joined = false}), c.strict) << c.words.size();
    }
}

TEST(CliParser, AbbreviationsAndJoinedValuesApartFromEachOther)
{
    // Each rule works alone: joined values without abbreviations, then abbreviations without
    // joined values.
    EXPECT_EQ(read_all({"--numdat=5", "--num", "6"}, {.abbreviations = false, .joined = true}),
              "option:numdat=5@1 unknown:--num@2 operand:6@3");
    EXPECT_EQ(read_all({"--num", "6", "--num=5"}, {.abbreviations = true, .joined = false}),
              "option:numdat=6@1 unknown:--num=5@3");
}

TEST(CliParser, OperandsStayInPlaceEvenWhenPosixlyCorrect)
{
    ::setenv("POSIXLY_CORRECT", "1", 1);
    // The variable is set before the parser is built. The operand must still come first, in argv
    // order, and not after the options.
    const std::string got = read_all({"a", "--numdat", "5"}, {});
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(got, "operand:a@1 option:numdat=5@2");
}

TEST(CliParser, StartsAfreshForEachCommandLine)
{
    // the second line would be read from the first one's place otherwise
    EXPECT_EQ(read_all({"a", "b", "--numdat", "1"}, {}), "operand:a@1 operand:b@2 option:numdat=1@3");
    // This parser must begin at index 1, not where the previous parser stopped, or "--help" would
    // be skipped.
    EXPECT_EQ(read_all({"--help"}, {}), "option:help@1");
}

TEST(CliFail, PrintsProgramAndMessageOnStandardErrorAndReturnsTheStatus)
{
    // Unlinked at once, the file lives only as long as fd stays open.
    char path[] = "/tmp/cli_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // Flushing before the swap keeps earlier buffered error output out of the file; the flush at
    // the end pushes fail's text in before stderr is restored.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    cli::set_program("someprog");
    // fail returns the status it is given, so a caller can write return cli::fail(...).
    const int st = cli::fail("--port: not a port number: 'x' (0..65535)", 2);
    const int st1 = cli::fail("x", 1);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(st1, 1);
    EXPECT_STREQ(cli::program(), "someprog");
    std::string text(256, '\0');
    // The offset sits at the end after the writes through stderr, so pread reads from zero without
    // moving it.
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    ASSERT_GE(n, 0);
    text.resize(size_t(n));
    EXPECT_EQ(text, "someprog: --port: not a port number: 'x' (0..65535)\nsomeprog: x\n");
}

} // namespace
