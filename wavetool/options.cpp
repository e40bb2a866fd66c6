/*
 * Turns a command's words into Opts: parse_options builds a cli option table from the shared known
 * list, keeping the entries the command accepts, then drives cli::Parser through next_option,
 * which gathers operands and reports unusable words, and hands each option to take, which checks
 * its value and sets its field. Options are taken in command-line order, so a repeated one keeps
 * its last value, and the first refused value ends parsing with status 2.
 */
#include "wavetool/options.hpp"

#include "board/regs.hpp"
#include "cli/cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace wavetool {

int fail(const std::string& msg) { return cli::fail(msg, 2); }

int fail_arg(const cli::Arg& a, const cli::Opt* opts)
{
    // An unwanted value is reported under the option's full name from opts, whatever abbreviation
    // was typed; an unknown word is quoted as typed, by its letter for a short form.
    switch (a.what) {
    case cli::Kind::missing_value:
        return fail(std::string("option ") + a.word + " needs a value");
    case cli::Kind::unwanted_value:
        return fail(std::string("option --") + opts[a.id].name + " takes no value");
    default:
        return fail("unknown option " + (a.letter ? std::string("-") + a.letter : std::string(a.word)) +
                    " (see --help)");
    }
}

bool next_option(cli::Parser& p, cli::Arg& a, const cli::Opt* opts, std::vector<const char*>& operands,
                 std::optional<int>& status)
{
    // Operands and the -- that ends the options are passed over without stopping, so operands may
    // stand before, between or after options.
    while (p.next(a)) {
        switch (a.what) {
        case cli::Kind::operand:
            operands.push_back(a.value);
            continue;
        case cli::Kind::end:
            continue;
        case cli::Kind::missing_value:
        case cli::Kind::unwanted_value:
        case cli::Kind::unknown:
            status = fail_arg(a, opts);
            return false;
        case cli::Kind::option:
            return true;
        }
    }
    // Running out of words leaves status untouched, which is how the caller tells the end from a
    // refusal.
    return false;
}

namespace {

struct Known {
    const char* name;
    bool value;
    bool full_only = false; // added after the others: see cli::Opt
};

// Every option of every command; each command takes some of them.
constexpr Known known[] = {
    {"help", false},    {"raw", false},        {"time", false},       {"no-sidecar", false},    {"numdat", true},
    {"dec", true},      {"from", true},        {"to", true},          {"width", true},          {"records", true},
    {"out", true},      {"sidecar", true},     {"fullscale", true},   {"trgdelay", true, true}, {"trgsrc", true, true},
    {"ch", true, true}, {"above", true, true}, {"below", true, true}, {"prev", false, true},    {"loss", false, true},
};
constexpr int n_known = int(sizeof known / sizeof known[0]);

// strtoull would take "-1" and wrap it to a huge value, hence the sign test; empty text, trailing
// characters and overflow (errno ERANGE) are refused too.
bool number(const char* s, uint64_t& v)
{
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s, &end, 10);
    return s[0] != '-' && end != s && *end == '\0' && errno == 0;
}

// One option's value into o: empty when taken, else why not.
std::string take(const std::string& name, const char* v, Opts& o)
{
    // Each branch reads v only for an option that takes a value; prev and loss take none and never
    // touch it.
    if (name == "prev" || name == "loss") {
        (name == "prev" ? o.prev : o.loss) = true;
        return {};
    }
    if (name == "ch") {
        if (std::string(v) != "a" && std::string(v) != "b")
            return "--ch wants a channel, a or b, not '" + std::string(v) + "'";
        o.ch = v[0] == 'a' ? 0 : 1;
        return {};
    }
    if (name == "above" || name == "below") {
        char* end = nullptr;
        errno = 0;
        const long long l = std::strtoll(v, &end, 10);
        if (end == v || *end != '\0' || errno != 0 || l < INT16_MIN || l > INT16_MAX)
            return "--" + name + " wants a level in sample codes, a whole number from -32768 to 32767, not '" +
                   std::string(v) + "'";
        // Repeating one side replaces the level, mixing sides is refused: --above 100 --above 200
        // keeps 200, --above 100 --below 5 fails.
        if (o.level_given && o.above != (name == "above"))
            return "--above and --below: one level at a time";
        o.level_given = true;
        o.above = name == "above";
        o.level = int32_t(l);
        return {};
    }
    if (name == "raw" || name == "time" || name == "no-sidecar") {
        (name == "raw" ? o.raw : name == "time" ? o.time : o.no_sidecar) = true;
        return {};
    }
    if (name == "out" || name == "sidecar") {
        (name == "out" ? o.out : o.sidecar) = v;
        return {};
    }
    if (name == "fullscale") {
        char* end = nullptr;
        const double f = std::strtod(v, &end);
        // An overflowing number parses as infinity, so isfinite also refuses values too large for
        // a double.
        if (end == v || *end != '\0' || !std::isfinite(f) || f <= 0)
            return "--fullscale wants the input's full scale in volts (code -8192), a number above 0, not '" +
                   std::string(v) + "'";
        o.fullscale = f;
        return {};
    }
    if (name == "trgsrc") {
        char* end = nullptr;
        errno = 0;
        const long long t = std::strtoll(v, &end, 10);
        if (end == v || *end != '\0' || errno != 0 || t < -2147483647 || t > 31)
            return "--trgsrc wants shotgrab's TrgSrc, -2147483647 to 31, not '" + std::string(v) + "'";
        o.trgsrc = int32_t(t);
        return {};
    }
    uint64_t n = 0;
    if (!number(v, n))
        return "option --" + name + " wants a whole number, not '" + v + "'";
    if (name == "numdat") {
        if (n < 1 || n > board::ring_len)
            return "--numdat must be 1 to " + std::to_string(board::ring_len);
        o.numdat = uint32_t(n);
    } else if (name == "dec") {
        if (n < 1)
            return "--dec must be at least 1";
        o.dec = n;
    } else if (name == "from") {
        o.from = n;
        o.from_given = true;
    } else if (name == "to") {
        o.to = n;
        o.to_given = true;
    } else if (name == "width") {
        if (n < 200 || n > 10000)
            return "--width must be 200 to 10000 pixels, not " + std::to_string(n);
        o.width = uint32_t(n);
    } else if (name == "trgdelay") {
        if (n > UINT32_MAX)
            return "--trgdelay must be 0 to 4294967295 (TrgDelayReg)";
        o.trgdelay = int64_t(n);
    } else if (name == "records") {
        // Out-of-range counts are clamped rather than refused: 0 becomes 1 and 100 becomes 64.
        o.records = uint32_t(n < 1 ? 1 : n > 64 ? 64 : n);
    }
    return {};
}

} // namespace

std::optional<int> parse_options(int argc, char** argv, const std::vector<std::string>& accepted, const char* help,
                                 Opts& o)
{
    // `known` less the options the command does not take, which are unknown to it
    std::vector<cli::Opt> opts;
    std::vector<int> which; // opts[i] is known[which[i]]
    for (int k = 0; k < n_known; ++k)
        for (const auto& a : accepted)
            if (a == known[k].name || k == 0) {
                opts.push_back({known[k].name, known[k].value, 0, known[k].full_only});
                which.push_back(k);
                break;
            }
    std::vector<const char*> operands;
    cli::Parser p(argc, argv, opts);
    std::optional<int> refused;
    for (cli::Arg a; next_option(p, a, opts.data(), operands, refused);) {
        const std::string name = known[which[size_t(a.id)]].name;
        // --help prints and returns at once, before any later word is examined.
        if (name == "help") {
            std::fputs(help, stdout);
            return 0;
        }
        if (std::string e = take(name, a.value, o); !e.empty())
            return fail(e);
    }
    // next_option stopped at a refused word rather than at the end of the line.
    if (refused)
        return *refused;
    if (!operands.empty())
        o.path = operands[0];
    // OUT in accepted is no option but says the command takes a second operand; more operands than
    // it takes are refused.
    const bool two = std::find(accepted.begin(), accepted.end(), "OUT") != accepted.end();
    if (two && operands.size() > 1)
        o.second = operands[1];
    if (operands.size() > (two ? 2u : 1u))
        return fail(std::string("one input file at a time: '") + operands[two ? 2 : 1] + "'");
    // --from alone is not checked, since to defaults to UINT64_MAX; --from 5 --to 5 is refused as
    // empty.
    if (o.to_given && o.from >= o.to)
        return fail("--from " + std::to_string(o.from) + " is not below --to " + std::to_string(o.to) +
                    ": no samples to show");
    return std::nullopt;
}

} // namespace wavetool
