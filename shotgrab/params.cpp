/*
 * Reads shotgrab's command line into a Params that starts from its defaults: parse_command_line
 * handles the bare flags itself, hands each "--name=value" argument to process_parameter, and then
 * checks the final values against each other's ranges. process_parameter splits the name from the
 * value, looks the name up and converts the value through convert_param, which takes a number only
 * when the whole text is one and it lies within bounds. Every failure is reported through
 * board::report and only returns -1 or 1, so ending the program is left to the caller. show_usage
 * and show_parameters print to standard output.
 */
#include "shotgrab/params.hpp"

#include "board/report.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// Messages word for word, Spanish and all: the board's earlier capture program printed them so; lab scripts grep them.
namespace grab {

namespace {

// Built the same way as the `p = {}` in parse_command_line, so the help text shows exactly the
// values a run starts from.
constexpr Params defaults{};
constexpr size_t field_len = 32; // param_name and value_str, terminator included

// strtoll-style conversion of the whole text; false when no digit was taken
// or anything (trailing white space included) follows the number.
bool convert(const char* s, long long& v, bool& overflow)
{
    char* end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first; a leftover ERANGE would
    // otherwise mark a good number as overflowing.
    errno = 0;
    v = std::strtoll(s, &end, 10);
    overflow = errno == ERANGE;
    // "12 " stops at the space and "" stops at s, so both are refused; an overflowing number still
    // returns true here, clamped, and the caller checks overflow.
    return end != s && *end == '\0';
}

const char* mark(bool set) { return set ? "(establecido)" : "(valor por defecto)"; }
const char* flag_mark(int v) { return v ? "(activo)" : "(por defecto)"; }

// Converts the whole value and checks it against lo..hi, reporting either
// failure: true and the value in v, or false.
bool convert_param(const char* param_name, const char* value_str, long long lo, long long hi, long long& v)
{
    bool overflow;
    // The syntax check comes first: "abc" is reported as not a number, while
    // "99999999999999999999" passes it and is then reported as out of range.
    if (!convert(value_str, v, overflow)) {
        board::report("Error: '%s' no es un número entero válido para %s\n", value_str, param_name);
        return false;
    }
    if (overflow || v < lo || v > hi) {
        board::report("Error: '%s' está fuera del rango para %s\n", value_str, param_name);
        return false;
    }
    return true;
}

} // namespace

// The range is -2147483647..2147483647, so any value taken also fits int32_t, and the cast below
// never changes it.
int parse_int_param(const char* param_name, const char* value_str, int32_t* result)
{
    long long v;
    // -2147483648 is refused although it fits
    if (!convert_param(param_name, value_str, -2147483647LL, 2147483647LL, v))
        return -1;
    *result = int32_t(v);
    return 0;
}

// "-1" converts to -1, which is below lo = 0 and is refused, where an unsigned conversion would
// have produced 4294967295.
int parse_ulong_param(const char* param_name, const char* value_str, uint32_t* result)
{
    long long v;
    // converted in 64 bits: a minus sign never wraps round
    if (!convert_param(param_name, value_str, 0, 4294967295LL, v))
        return -1;
    *result = uint32_t(v);
    return 0;
}

// Relies on parse_command_line having already matched the leading "--": the name is copied from
// arg + 2 without checking those two characters again.
int process_parameter(Params& p, const char* arg)
{
    // The first '=' ends the name, so "--Dec=5=3" gets the value "5=3" and fails conversion.
    const char* eq = std::strchr(arg, '=');
    if (!eq) {
        board::report("Error: Formato incorrecto en '%s'. Use --parametro=valor\n", arg);
        return -1;
    }
    const size_t name_len = size_t(eq - arg); // the leading "--" included
    // A name_len below 3 means an empty name ("--=5"); the upper limit keeps the at most 29 copied
    // name characters and the terminator inside param_name.
    if (name_len < 3 || name_len > field_len - 1) {
        board::report("Error: Nombre de parámetro inválido en '%s'\n", arg);
        return -1;
    }
    char param_name[field_len];
    std::memcpy(param_name, arg + 2, name_len - 2);
    param_name[name_len - 2] = '\0';

    char value_str[field_len];
    size_t value_len = std::strlen(eq + 1);
    if (value_len > field_len - 1)
        value_len = field_len - 1; // a longer value is cut without a word
    std::memcpy(value_str, eq + 1, value_len);
    value_str[value_len] = '\0';

    struct {
        const char* name;
        bool* set;
        int32_t* value;
    } const ints[] = {
        {"TrgSrc", &p.TrgSrc_set, &p.TrgSrc},
        {"TrgDelay", &p.TrgDelay_set, &p.TrgDelay},
        {"Dec", &p.Dec_set, &p.Dec},
        {"NumDat", &p.NumDat_set, &p.NumDat},
    };
    // Names match exactly and case-sensitively. The _set flag is raised before conversion, but a
    // failed conversion ends the program anyway.
    for (const auto& q : ints)
        if (!std::strcmp(param_name, q.name)) {
            *q.set = true;
            return parse_int_param(q.name, value_str, q.value);
        }
    if (!std::strcmp(param_name, "Count")) {
        p.Count_set = true;
        return parse_ulong_param("Count", value_str, &p.Count);
    }
    board::report("Error: Parámetro desconocido '%s'\n", param_name);
    return -1;
}

void show_usage(const char* program_name)
{
    std::printf("Uso: %s [PARÁMETROS]\n", program_name);
    std::printf("Parámetros (todos opcionales, usar --parametro=valor):\n");
    std::printf("  --TrgSrc=NUM    : fuente de trigger, <0: no se escribe (valor por defecto: %d)\n",
                int(defaults.TrgSrc));
    std::printf("  --TrgDelay=NUM  : muestras después del trigger, <0: la de la App (valor por defecto: %d)\n",
                int(defaults.TrgDelay));
    std::printf("  --Dec=NUM       : decimación 1..1048575, <0: la de la App (valor por defecto: %d)\n",
                int(defaults.Dec));
    std::printf("  --NumDat=NUM    : muestras por captura, 1..%d (valor por defecto: %d)\n", max_numdat,
                int(defaults.NumDat));
    std::printf("  --Count=NUM     : cantidad de capturas, >=1 (valor por defecto: %d)\n", int(defaults.Count));
    std::printf("  --verbose       : Activar salida detallada en texto\n");
    std::printf("  --resetcounter  : Reinicia el contador de la placa\n");
    std::printf("  --help          : Mostrar esta ayuda\n");
    std::printf("\nEjemplos:\n");
    std::printf("  %s --TrgSrc=10 --NumDat=5000\n", program_name);
    std::printf("  %s --Dec=5 --NumDat=200\n", program_name);
    std::printf("  %s --help\n", program_name);
}

void show_parameters(const Params& p)
{
    std::printf("Parámetros establecidos:\n");
    std::printf("  TrgSrc       : %d %s\n", int(p.TrgSrc), mark(p.TrgSrc_set));
    std::printf("  TrgDelay     : %d %s\n", int(p.TrgDelay), mark(p.TrgDelay_set));
    std::printf("  Dec          : %d %s\n", int(p.Dec), mark(p.Dec_set));
    std::printf("  NumDat       : %d %s\n", int(p.NumDat), mark(p.NumDat_set));
    std::printf("  Count        : %" PRIu32 " %s\n", p.Count, mark(p.Count_set));
    std::printf("  Verbose      : %d %s\n", p.Verbose, flag_mark(p.Verbose));
    std::printf("  ResetCounter : %d %s\n", p.ResetCounter, flag_mark(p.ResetCounter));
}

std::optional<int> parse_command_line(Params& p, int argc, char** argv)
{
    p = {};
    // A repeated parameter simply overwrites the earlier one, so the last occurrence wins.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // --help returns at once. Arguments after it are never looked at, while an invalid
        // argument before it has already ended the run with 1.
        if (!std::strcmp(a, "--help")) {
            show_usage(argv[0]);
            return 0;
        }
        if (!std::strcmp(a, "--verbose")) {
            p.Verbose = 1;
        } else if (!std::strcmp(a, "--resetcounter")) {
            p.ResetCounter = 1;
        } else if (!std::strncmp(a, "--", 2)) {
            if (process_parameter(p, a) != 0)
                return 1;
        } else {
            board::report("Error: Argumento desconocido '%s'\n", a);
            board::report("Use --help para ver la ayuda\n");
            return 1;
        }
    }
    // These checks run on the final values, defaults included, so they hold whether or not the
    // parameter was given.
    if (p.NumDat < 1 || p.NumDat > max_numdat) {
        board::report("Error: NumDat debe estar entre 1 y %d\n", max_numdat);
        return 1;
    }
    if (p.Count == 0) {
        board::report("Error: Count debe ser >= 1\n");
        return 1;
    }
    // Negative values pass here and leave the App's decimation untouched; only 0 and values from
    // 1048576 up are refused.
    if (p.Dec == 0 || p.Dec >= 1048576) {
        board::report("Error: Dec debe estar entre 1 y 1048575 (o <0: la de la App)\n");
        return 1;
    }
    // Negative values mean the source is not written. Anything up to 31 fits the 0x1F mask that
    // capture_run applies to TrgSrcReg.
    if (p.TrgSrc > 31) {
        board::report("Error: TrgSrc debe estar entre 0 y 31 (o <0: no se escribe)\n");
        return 1;
    }
    // Only a warning, and only when given explicitly: with TrgSrc <= 0 the early exit of
    // capture_run's trigger wait never applies, so only conf_complete ends it.
    if (p.TrgSrc_set && p.TrgSrc <= 0)
        board::report("shotgrab: aviso: sin fuente de trigger (TrgSrc=%d) la captura espera hasta Ctrl+C\n",
                      int(p.TrgSrc));
    return std::nullopt;
}

} // namespace grab
