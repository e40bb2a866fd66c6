#include "cli/cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

const char* prog = "";

// getopt_long's code for opts[i]: above every character, so that neither a
// letter nor the 1 it returns for an operand is taken for an option.
constexpr int code_base = 256;

// In front of a full_only option's name in getopt_long's table: no word a
// user types starts so, so only the word spelt in full, rewritten, meets it.
constexpr char hidden = '\x01';

} // namespace

void set_program(const char* name) { prog = name; }

const char* program() { return prog; }

int fail(const std::string& msg, int status)
{
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return status;
}

Parser::Parser(int argc, char** argv, std::span<const Opt> opts, Rules r)
    : argc_(argc), argv_(argv), opts_(opts), rules_(r)
{
    // '-': operands come back in place, whatever POSIXLY_CORRECT says;
    // ':': a missing value is told apart from an unknown option
    shorts_ = "-:";
    spelt_.reserve(opts.size() + size_t(argc));
    std::vector<const char*> names;
    for (const Opt& o : opts)
        names.push_back(o.full_only ? spelt_.emplace_back(std::string(1, hidden) + o.name).c_str() : o.name);
    // --name and --name=value of a full_only option, up to a "--", read as
    // the hidden name
    words_.assign(argv, argv + argc);
    for (int w = 1; w < argc && std::strcmp(argv[w], "--") != 0; ++w) {
        if (std::strncmp(argv[w], "--", 2) != 0)
            continue;
        const char* name = argv[w] + 2;
        const size_t len = std::strcspn(name, "=");
        for (const Opt& o : opts)
            if (o.full_only && std::strlen(o.name) == len && std::strncmp(name, o.name, len) == 0) {
                words_[size_t(w)] = spelt_.emplace_back("--" + std::string(1, hidden) + name).data();
                break;
            }
    }
    for (size_t i = 0; i < opts.size(); ++i) {
        longs_.push_back({names[i], opts[i].value ? required_argument : no_argument, nullptr, code_base + int(i)});
        if (opts[i].short_name) {
            shorts_ += opts[i].short_name;
            if (opts[i].value)
                shorts_ += ':';
        }
    }
    longs_.push_back({nullptr, 0, nullptr, 0});
    opterr = 0; // the messages are the program's
    optind = 0; // 0, not 1: glibc starts afresh, as for a new command line
}

// Whether the word names the option as spelt in full, for programs that take
// no abbreviation and no --opt=value.
bool Parser::exact(const Arg& a) const
{
    const Opt& o = opts_[size_t(a.id)];
    if (a.word[0] == '-' && a.word[1] != '-')
        return o.short_name && a.word[1] == o.short_name && a.word[2] == '\0';
    const char* name = a.word + 2;
    const char* eq = std::strchr(name, '=');
    if (eq && !rules_.joined)
        return false;
    const size_t len = eq ? size_t(eq - name) : std::strlen(name);
    if (!rules_.abbreviations && (len != std::strlen(o.name) || std::strncmp(name, o.name, len) != 0))
        return false;
    return true;
}

bool Parser::next(Arg& a)
{
    a = Arg{};
    if (done_)
        return false;
    if (operands_from_) {
        if (operands_from_ >= argc_)
            return done_ = true, false;
        a.index = operands_from_++;
        a.word = a.value = argv_[a.index];
        return true;
    }
    // the word getopt_long reads next: it never skips one, operands coming
    // back in place
    const int at = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc_, words_.data(), shorts_.c_str(), longs_.data(), nullptr);
    // a value taken whole from the next word is that word as given
    if (optarg && optind >= 1 && optind - 1 < argc_ && optarg == words_[size_t(optind - 1)])
        optarg = argv_[optind - 1];
    if (c == -1) {
        if (at < argc_ && std::strcmp(argv_[at], "--") == 0) {
            a.what = Kind::end;
            a.index = at;
            a.word = argv_[at];
            operands_from_ = at + 1;
            return true;
        }
        return done_ = true, false;
    }
    a.index = at;
    a.word = argv_[at];
    auto short_id = [&](int ch) {
        for (size_t i = 0; i < opts_.size(); ++i)
            if (opts_[i].short_name && opts_[i].short_name == ch)
                return int(i);
        return -1;
    };
    if (c == 1) {
        a.what = Kind::operand;
        a.value = optarg;
    } else if (c == ':' || c == '?') {
        const int id = optopt >= code_base ? optopt - code_base : c == ':' ? short_id(optopt) : -1;
        if (id >= 0) {
            a.what = c == ':' ? Kind::missing_value : Kind::unwanted_value;
            a.id = id;
        } else {
            a.what = Kind::unknown;
            a.letter = char(optopt);
        }
    } else {
        a.what = Kind::option;
        a.id = c >= code_base ? c - code_base : short_id(c);
        a.value = optarg;
    }
    if (a.id >= 0 && !exact(a)) {
        // a value taken from the next word is that word's own, to be read next
        if (optind == at + 2)
            optind = at + 1;
        a.what = Kind::unknown;
        a.id = -1;
        a.value = nullptr;
    }
    return true;
}

bool parse_size(const std::string& text, SizeArg& out)
{
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno != 0 || !std::isfinite(v) || v < 0)
        return false;
    const std::string unit = end;
    if (unit == "%") {
        if (v > 100)
            return false;
        out = {0, v};
        return true;
    }
    static constexpr struct {
        const char* name;
        int shift;
    } units[] = {{"", 0},     {"B", 0},  {"K", 10},   {"k", 10}, {"KiB", 10}, {"M", 20},
                 {"MiB", 20}, {"G", 30}, {"GiB", 30}, {"T", 40}, {"TiB", 40}};
    for (const auto& u : units)
        if (unit == u.name) {
            const double b = std::ldexp(v, u.shift);
            if (b >= 1.8e19 || (u.shift == 0 && v != std::floor(v)))
                return false;
            out = {uint64_t(b), -1};
            return true;
        }
    return false;
}

std::string size_text(uint64_t bytes)
{
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double v = double(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

} // namespace cli
