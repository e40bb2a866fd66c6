// shotgrab's command line held against a second, independent reading of its
// documented rules (the --help text, the comments in shotgrab/params.cpp and
// the command-line table of tests/e2e/test_shotgrab.py): the same status, the
// same standard output and standard error to the byte, and, when the line is
// accepted, the same parameters and the same listing.
//
// The input is an argv after the program name: arguments end at a NUL or a
// newline; a last argument needs no terminator.
#include "shotgrab/params.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Serves as argv[0] for parse_command_line and as the program name in the reference's help text,
// so both sides see the same name.
const char* const prog = "shotgrab";

// The reference's mirror of grab::Params. Its member order must match the positional initializer
// in actual_params, and its initializers are the defaults a parse must start from.
struct Params {
    int32_t trg_src = 5, trg_delay = 16364, dec = -1, numdat = 16383;
    uint32_t count = 1;
    int verbose = 0, reset_counter = 0;
    bool trg_src_set = false, trg_delay_set = false, dec_set = false, numdat_set = false, count_set = false;
};

struct Outcome {
    // A status of 1 is failure and 0 is --help.
    int status = -1; // -1 to go on (parse_command_line returns nothing), else the exit status
    std::string out, err;
    Params p;
};

// The exact bytes --help must print on standard output; a single differing byte fails the
// comparison.
std::string help_text()
{
    const std::string p = prog;
    std::string t = "Uso: " + p + " [PARÁMETROS]\n";
    t += "Parámetros (todos opcionales, usar --parametro=valor):\n"
         "  --TrgSrc=NUM    : fuente de trigger, <0: no se escribe (valor por defecto: 5)\n"
         "  --TrgDelay=NUM  : muestras después del trigger, <0: la de la App (valor por defecto: 16364)\n"
         "  --Dec=NUM       : decimación 1..1048575, <0: la de la App (valor por defecto: -1)\n"
         "  --NumDat=NUM    : muestras por captura, 1..16384 (valor por defecto: 16383)\n"
         "  --Count=NUM     : cantidad de capturas, >=1 (valor por defecto: 1)\n"
         "  --verbose       : Activar salida detallada en texto\n"
         "  --resetcounter  : Reinicia el contador de la placa\n"
         "  --help          : Mostrar esta ayuda\n"
         "\n"
         "Ejemplos:\n";
    // Each example is the program name preceded by two spaces, e.g. "  shotgrab --help\n".
    for (const char* example : {" --TrgSrc=10 --NumDat=5000\n", " --Dec=5 --NumDat=200\n", " --help\n"})
        t += "  " + p + example;
    return t;
}

// Rows use a 12-character label, the value, and a marker. Count 3 given on the line prints "
// Count        : 3 (establecido)". Verbose and ResetCounter choose their marker from the value,
// not from a set flag.
std::string listing(const Params& p)
{
    auto mark = [](bool set) { return set ? "(establecido)" : "(valor por defecto)"; };
    auto flag = [](int v) { return v ? "(activo)" : "(por defecto)"; };
    const struct {
        const char* label;
        // long long holds every int32_t value and every uint32_t Count without a sign change.
        long long value;
        const char* how;
    } rows[] = {
        {"TrgSrc      ", p.trg_src, mark(p.trg_src_set)},
        {"TrgDelay    ", p.trg_delay, mark(p.trg_delay_set)},
        {"Dec         ", p.dec, mark(p.dec_set)},
        {"NumDat      ", p.numdat, mark(p.numdat_set)},
        {"Count       ", p.count, mark(p.count_set)},
        {"Verbose     ", p.verbose, flag(p.verbose)},
        {"ResetCounter", p.reset_counter, flag(p.reset_counter)},
    };
    std::string t = "Parámetros establecidos:\n";
    for (const auto& r : rows)
        t += std::string("  ") + r.label + " : " + std::to_string(r.value) + " " + r.how + "\n";
    return t;
}

// A decimal number as strtoll takes it in the C locale: white space, a sign,
// at least one digit, and nothing after. `huge` when its magnitude is beyond
// every limit that matters here (2^32), so that v need not hold it.
bool decimal(const std::string& s, long long& v, bool& huge)
{
    size_t i = 0;
    // Skips space and '\t' through '\r', the C-locale white space, so " 12" parses while "12 "
    // fails below.
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    const size_t first = i;
    unsigned long long mag = 0;
    huge = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        mag = mag * 10 + unsigned(s[i] - '0');
        // Saturating at 2^40 keeps mag from overflowing. Magnitudes between 2^32 and 2^40 are not
        // marked huge but still exceed every hi passed in.
        if (mag > (1ULL << 40)) {
            huge = true;
            mag = 1ULL << 40; // saturate: only "beyond every limit" matters
        }
    }
    // Fails when there are no digits ("", "+", "-") or anything follows them.
    if (i == first || i != s.size())
        return false;
    v = neg ? -(long long)mag : (long long)mag;
    return true;
}

// One `--Name=value` for a known name: false after an error.
template <class T>
bool number(Outcome& o, const std::string& name, const std::string& value, long long lo, long long hi, T& dst)
{
    long long v = 0;
    bool huge = false;
    if (!decimal(value, v, huge)) {
        o.err += "Error: '" + value + "' no es un número entero válido para " + name + "\n";
        return false;
    }
    // A value that is not a number and a value out of range get different messages, both quoting
    // the value as already cut to 31 characters.
    if (huge || v < lo || v > hi) {
        o.err += "Error: '" + value + "' está fuera del rango para " + name + "\n";
        return false;
    }
    // The range check has already run, so the conversion to T keeps the value; Count's range fits
    // uint32_t exactly.
    dst = T(v);
    return true;
}

Outcome& failed(Outcome& o)
{
    o.status = 1;
    return o;
}

Outcome reference(const std::vector<std::string>& args)
{
    Outcome o;
    Params& p = o.p;
    // Leaves out -2147483648: "--Dec=-2147483648" gets the out-of-range message.
    constexpr long long int_lo = -2147483647LL, int_hi = 2147483647LL; // INT32_MIN refused
    for (const std::string& a : args) {
        // --help returns at once and ignores everything after it, even bad arguments, but an
        // earlier bad argument has already returned status 1.
        if (a == "--help") {
            // Built once and reused across every fuzz input.
            static const std::string help = help_text();
            o.out = help;
            o.status = 0;
            return o;
        }
        if (a == "--verbose") {
            p.verbose = 1;
            continue;
        }
        if (a == "--resetcounter") {
            p.reset_counter = 1;
            continue;
        }
        // Refuses an empty argument and single-dash forms. "--verbose=1" passes this check and is
        // refused later as an unknown name.
        if (a.compare(0, 2, "--") != 0) {
            o.err = "Error: Argumento desconocido '" + a + "'\nUse --help para ver la ayuda\n";
            return failed(o);
        }
        const size_t eq = a.find('=');
        if (eq == std::string::npos) {
            o.err = "Error: Formato incorrecto en '" + a + "'. Use --parametro=valor\n";
            return failed(o);
        }
        // The text between "--" and the first '='. "--=5" gives an empty name; more than 29
        // characters is also refused.
        const std::string name = a.substr(2, eq - 2);
        if (name.empty() || name.size() > 29) {
            o.err = "Error: Nombre de parámetro inválido en '" + a + "'\n";
            return failed(o);
        }
        // For example, a 40-digit value keeps 31 digits, which are still out of range, so the
        // error quotes the 31.
        const std::string value = a.substr(eq + 1, 31); // longer values are cut silently
        bool ok;
        // The _set flag is raised before the value is parsed. A repeated name overwrites the
        // earlier value, so the last one given wins.
        if (name == "TrgSrc") {
            p.trg_src_set = true;
            ok = number(o, name, value, int_lo, int_hi, p.trg_src);
        } else if (name == "TrgDelay") {
            p.trg_delay_set = true;
            ok = number(o, name, value, int_lo, int_hi, p.trg_delay);
        } else if (name == "Dec") {
            p.dec_set = true;
            ok = number(o, name, value, int_lo, int_hi, p.dec);
        } else if (name == "NumDat") {
            p.numdat_set = true;
            ok = number(o, name, value, int_lo, int_hi, p.numdat);
        } else if (name == "Count") {
            p.count_set = true;
            // Count accepts 0 here so the check after the loop reports it with its own message,
            // while negatives get the range error.
            ok = number(o, name, value, 0, 4294967295LL, p.count);
        } else {
            o.err = "Error: Parámetro desconocido '" + name + "'\n";
            return failed(o);
        }
        if (!ok)
            return failed(o);
    }
    // The checks run in a fixed order and report only the first failure. NumDat=0 together with
    // Count=0 reports only NumDat.
    o.status = 1;
    if (p.numdat < 1 || p.numdat > 16384)
        o.err = "Error: NumDat debe estar entre 1 y 16384\n";
    else if (p.count == 0)
        o.err = "Error: Count debe ser >= 1\n";
    else if (p.dec == 0 || p.dec > 1048575)
        o.err = "Error: Dec debe estar entre 1 y 1048575 (o <0: la de la App)\n";
    else if (p.trg_src > 31)
        o.err = "Error: TrgSrc debe estar entre 0 y 31 (o <0: no se escribe)\n";
    else {
        // -1 means accepted. The warning goes to stderr only when TrgSrc was given and is 0 or
        // below, since the default of 5 never warns.
        o.status = -1;
        if (p.trg_src_set && p.trg_src <= 0)
            o.err = "shotgrab: aviso: sin fuente de trigger (TrgSrc=" + std::to_string(p.trg_src) +
                    ") la captura espera hasta Ctrl+C\n";
    }
    return o;
}

// Runs f with standard output and standard error written to strings (glibc's
// stdout and stderr are assignable).
template <class F> void captured(std::string& out, std::string& err, F f)
{
    // The streams are swapped so that output goes to memory, and they are restored before closing.
    // The open_memstream buffers are valid only after fclose, then copied and freed. f must return
    // normally or the originals stay replaced.
    char *obuf = nullptr, *ebuf = nullptr;
    size_t olen = 0, elen = 0;
    FILE* o = open_memstream(&obuf, &olen);
    FILE* e = open_memstream(&ebuf, &elen);
    if (!o || !e)
        std::abort();
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = o;
    stderr = e;
    f();
    stdout = saved_out;
    stderr = saved_err;
    std::fclose(o);
    std::fclose(e);
    out.assign(obuf, olen);
    err.assign(ebuf, elen);
    std::free(obuf);
    std::free(ebuf);
}

// shotgrab's parameters in the reference's terms, member for member.
Params actual_params(const grab::Params& g)
{
    // Positional aggregate initialization, so it follows Params' member order rather than the
    // names.
    return {g.TrgSrc,       g.TrgDelay,   g.Dec,          g.NumDat,  g.Count,      g.Verbose,
            g.ResetCounter, g.TrgSrc_set, g.TrgDelay_set, g.Dec_set, g.NumDat_set, g.Count_set};
}

std::string shown(const std::string& s)
{
    std::string r;
    for (unsigned char c : s) {
        // Escapes control bytes, DEL and backslash as \xNN, so a literal backslash in the report
        // always starts an escape. For example, "\n" shows as "\x0a".
        if (c >= 0x20 && c != 0x7f && c != '\\') { // UTF-8 as it is
            r += char(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        }
    }
    return r;
}

[[noreturn]] void differ(const std::vector<std::string>& args, const char* what, const std::string& want,
                         const std::string& got)
{
    std::fprintf(stderr, "shotgrab_params: %s differs for the arguments:", what);
    for (const auto& a : args)
        std::fprintf(stderr, " '%s'", shown(a).c_str());
    std::fprintf(stderr, "\n  documented: %s\n  shotgrab:   %s\n", shown(want).c_str(), shown(got).c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    size_t start = 0;
    // Each NUL or newline ends an argument, and adjacent ones make empty arguments: "a\n\nb" gives
    // "a", "", "b". A final piece counts only if nonempty, so "a\n" gives just "a".
    for (size_t i = 0; i <= size; ++i)
        if (i == size ? i > start : (data[i] == '\0' || data[i] == '\n')) {
            args.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
            start = i + 1;
        }

    // argv points into args, which must outlive the parse. argc excludes the closing nullptr.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog));
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const Outcome want = reference(args);
    Outcome got;
    grab::Params g;
    // A non-default value placed beforehand shows whether the parse resets to the defaults.
    g.NumDat = 7; // whatever it holds before, the parse starts from the defaults
    captured(got.out, got.err,
             [&] { got.status = grab::parse_command_line(g, int(argv.size() - 1), argv.data()).value_or(-1); });

    if (got.status != want.status)
        differ(args, "the status", std::to_string(want.status), std::to_string(got.status));
    if (got.out != want.out)
        differ(args, "standard output", want.out, got.out);
    if (got.err != want.err)
        differ(args, "standard error", want.err, got.err);
    // Parameters and the listing only matter for an accepted line.
    if (want.status != -1)
        return 0;

    std::string list, list_err;
    captured(list, list_err, [&] { grab::show_parameters(g); });
    // The listing must also write nothing to standard error.
    if (list != listing(want.p) || !list_err.empty())
        differ(args, "the parameter listing", listing(want.p), list + list_err);
    const Params p = actual_params(g);
    if (p.trg_src != want.p.trg_src || p.trg_delay != want.p.trg_delay || p.dec != want.p.dec ||
        p.numdat != want.p.numdat || p.count != want.p.count || p.verbose != want.p.verbose ||
        p.reset_counter != want.p.reset_counter || p.trg_src_set != want.p.trg_src_set ||
        p.trg_delay_set != want.p.trg_delay_set || p.dec_set != want.p.dec_set || p.numdat_set != want.p.numdat_set ||
        p.count_set != want.p.count_set)
        differ(args, "the parameters", listing(want.p), listing(p));
    return 0;
}
