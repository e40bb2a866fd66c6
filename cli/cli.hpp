// The command lines of the PC programs: messages as "PROGRAM: message" on
// standard error, and options read with getopt_long in command line order.
// Each program keeps its own texts: the reader says what it found, the
// program words it (lab scripts and tests match those words).
#pragma once

#include <cstdint>
#include <getopt.h>
#include <span>
#include <string>
#include <vector>

namespace cli {

// The name every message starts with; set once, first thing in main.
void set_program(const char* name);
const char* program();

// "PROGRAM: msg" on standard error; returns `status`, the exit status to end with.
int fail(const std::string& msg, int status);

// A size as the programs take it: bytes, with a binary unit (K, M, G, T, also
// KiB ... TiB; B or none for bytes, whole), or a share of the file system
// ("2%", at most 100). No sign, no leading space, nothing after the unit.
struct SizeArg {
    uint64_t bytes = 0;
    double percent = -1; // >= 0: a percentage, and bytes is 0
};
bool parse_size(const std::string& text, SizeArg& out);
// A size as the programs write it: "512 B", "1.5 KiB", "41.2 GiB" (powers of
// 1024, one decimal).
std::string size_text(uint64_t bytes);

struct Opt {
    const char* name;    // long name, without "--"
    bool value;          // takes a value
    char short_name = 0; // also -C, when not 0
    // Only as spelt in full: an option added later that would make a prefix
    // ambiguous which used to name one option (plot's --t for --to) leaves
    // every old abbreviation as it was.
    bool full_only = false;
};

struct Rules {
    bool abbreviations = true; // --num for --numdat, when it names one option only
    bool joined = true;        // --opt=value as well as --opt value
};

enum class Kind {
    option,         // opts[id] was given, with `value` when it takes one
    operand,        // a word that is no option (also every word after "--")
    unknown,        // no option of ours (`letter`: the letter of an unknown -C)
    missing_value,  // opts[id] ends the command line without its value
    unwanted_value, // --opt=value for opts[id], which takes none
    end,            // "--": the words after it are operands
};

struct Arg {
    Kind what = Kind::operand;
    int id = -1;                 // into the option table
    const char* value = nullptr; // an option's value, an operand's text
    const char* word = nullptr;  // the command line word it came from, as given
    int index = 0;               // the word's place in argv
    char letter = 0;
};

// Reads argv[1..argc) in order, one argument per next(). Words are never
// reordered: a program that cares where an operand stands sees it there.
// getopt_long keeps its state in globals: one parser at a time.
class Parser {
public:
    Parser(int argc, char** argv, std::span<const Opt> opts, Rules r = {});
    // The next argument; false after the last.
    bool next(Arg& a);

private:
    bool exact(const Arg& a) const;

    int argc_;
    char** argv_;                    // as given: the words messages quote
    std::vector<std::string> spelt_; // the words getopt_long reads, full_only names hidden from prefixes
    std::vector<char*> words_;
    std::span<const Opt> opts_;
    Rules rules_;
    std::string shorts_;
    std::vector<::option> longs_;
    int operands_from_ = 0; // after "--": the index of the next operand
    bool done_ = false;
};

} // namespace cli
