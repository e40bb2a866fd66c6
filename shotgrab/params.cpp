#include "shotgrab/params.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace grab {

int32_t TrgSrc, TrgDelay, Dec, NumDat;
uint32_t Count;
int Verbose, ResetCounter;
bool TrgSrc_set, TrgDelay_set, Dec_set, NumDat_set, Count_set;

namespace {

constexpr int32_t def_trg_src = 5;
constexpr int32_t def_trg_delay = 16364;
constexpr int32_t def_dec = -1;
constexpr int32_t def_numdat = 16383;
constexpr uint32_t def_count = 1;
constexpr size_t field_len = 32; // param_name and value_str, terminator included

// strtoll-style conversion of the whole text; false when no digit was taken
// or anything (trailing white space included) follows the number.
bool convert(const char* s, long long& v, bool& overflow)
{
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s, &end, 10);
    overflow = errno == ERANGE;
    return end != s && *end == '\0';
}

const char* mark(bool set) { return set ? "(establecido)" : "(valor por defecto)"; }
const char* flag_mark(int v) { return v ? "(activo)" : "(por defecto)"; }

} // namespace

void reset_params()
{
    TrgSrc = def_trg_src;
    TrgDelay = def_trg_delay;
    Dec = def_dec;
    NumDat = def_numdat;
    Count = def_count;
    Verbose = ResetCounter = 0;
    TrgSrc_set = TrgDelay_set = Dec_set = NumDat_set = Count_set = false;
}

namespace {

// Converts the whole value and checks it against lo..hi, printing the message
// for either failure. 0 and the value in v, or -1.
int convert_param(const char* param_name, const char* value_str, long long lo, long long hi, long long& v)
{
    bool overflow;
    if (!convert(value_str, v, overflow)) {
        std::fprintf(stderr, "Error: '%s' no es un número entero válido para %s\n", value_str, param_name);
        return -1;
    }
    if (overflow || v < lo || v > hi) {
        std::fprintf(stderr, "Error: '%s' está fuera del rango para %s\n", value_str, param_name);
        return -1;
    }
    return 0;
}

} // namespace

int parse_int_param(const char* param_name, const char* value_str, int32_t* result)
{
    long long v;
    // -2147483648 is refused although it fits
    if (convert_param(param_name, value_str, -2147483647LL, 2147483647LL, v) != 0)
        return -1;
    *result = int32_t(v);
    return 0;
}

int parse_ulong_param(const char* param_name, const char* value_str, uint32_t* result)
{
    long long v;
    // converted in 64 bits: a minus sign never wraps round
    if (convert_param(param_name, value_str, 0, 4294967295LL, v) != 0)
        return -1;
    *result = uint32_t(v);
    return 0;
}

int process_parameter(const char* arg)
{
    const char* eq = std::strchr(arg, '=');
    if (!eq) {
        std::fprintf(stderr, "Error: Formato incorrecto en '%s'. Use --parametro=valor\n", arg);
        return -1;
    }
    const size_t name_len = size_t(eq - arg); // the leading "--" included
    if (name_len < 3 || name_len > field_len - 1) {
        std::fprintf(stderr, "Error: Nombre de parámetro inválido en '%s'\n", arg);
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
        {"TrgSrc", &TrgSrc_set, &TrgSrc},
        {"TrgDelay", &TrgDelay_set, &TrgDelay},
        {"Dec", &Dec_set, &Dec},
        {"NumDat", &NumDat_set, &NumDat},
    };
    for (const auto& p : ints)
        if (!std::strcmp(param_name, p.name)) {
            *p.set = true;
            return parse_int_param(p.name, value_str, p.value);
        }
    if (!std::strcmp(param_name, "Count")) {
        Count_set = true;
        return parse_ulong_param("Count", value_str, &Count);
    }
    std::fprintf(stderr, "Error: Parámetro desconocido '%s'\n", param_name);
    return -1;
}

void show_usage(const char* program_name)
{
    std::printf("Uso: %s [PARÁMETROS]\n", program_name);
    std::printf("Parámetros (todos opcionales, usar --parametro=valor):\n");
    std::printf("  --TrgSrc=NUM    : fuente de trigger, <0: no se escribe (valor por defecto: %d)\n", def_trg_src);
    std::printf("  --TrgDelay=NUM  : muestras después del trigger, <0: la de la App (valor por defecto: %d)\n",
                def_trg_delay);
    std::printf("  --Dec=NUM       : decimación 1..1048575, <0: la de la App (valor por defecto: %d)\n", def_dec);
    std::printf("  --NumDat=NUM    : muestras por captura, 1..%d (valor por defecto: %d)\n", max_numdat, def_numdat);
    std::printf("  --Count=NUM     : cantidad de capturas, >=1 (valor por defecto: %d)\n", int(def_count));
    std::printf("  --verbose       : Activar salida detallada en texto\n");
    std::printf("  --resetcounter  : Reinicia el contador de la placa\n");
    std::printf("  --help          : Mostrar esta ayuda\n");
    std::printf("\nEjemplos:\n");
    std::printf("  %s --TrgSrc=10 --NumDat=5000\n", program_name);
    std::printf("  %s --Dec=5 --NumDat=200\n", program_name);
    std::printf("  %s --help\n", program_name);
}

void show_parameters()
{
    std::printf("Parámetros establecidos:\n");
    std::printf("  TrgSrc       : %d %s\n", int(TrgSrc), mark(TrgSrc_set));
    std::printf("  TrgDelay     : %d %s\n", int(TrgDelay), mark(TrgDelay_set));
    std::printf("  Dec          : %d %s\n", int(Dec), mark(Dec_set));
    std::printf("  NumDat       : %d %s\n", int(NumDat), mark(NumDat_set));
    std::printf("  Count        : %" PRIu32 " %s\n", Count, mark(Count_set));
    std::printf("  Verbose      : %d %s\n", Verbose, flag_mark(Verbose));
    std::printf("  ResetCounter : %d %s\n", ResetCounter, flag_mark(ResetCounter));
}

int parse_command_line(int argc, char** argv)
{
    reset_params();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help")) {
            show_usage(argv[0]);
            return 0;
        }
        if (!std::strcmp(a, "--verbose")) {
            Verbose = 1;
        } else if (!std::strcmp(a, "--resetcounter")) {
            ResetCounter = 1;
        } else if (!std::strncmp(a, "--", 2)) {
            if (process_parameter(a) != 0)
                return 1;
        } else {
            std::fprintf(stderr, "Error: Argumento desconocido '%s'\n", a);
            std::fprintf(stderr, "Use --help para ver la ayuda\n");
            return 1;
        }
    }
    if (NumDat < 1 || NumDat > max_numdat) {
        std::fprintf(stderr, "Error: NumDat debe estar entre 1 y %d\n", max_numdat);
        return 1;
    }
    if (Count == 0) {
        std::fprintf(stderr, "Error: Count debe ser >= 1\n");
        return 1;
    }
    if (Dec == 0 || Dec >= 1048576) {
        std::fprintf(stderr, "Error: Dec debe estar entre 1 y 1048575 (o <0: la de la App)\n");
        return 1;
    }
    if (TrgSrc > 31) {
        std::fprintf(stderr, "Error: TrgSrc debe estar entre 0 y 31 (o <0: no se escribe)\n");
        return 1;
    }
    if (TrgSrc_set && TrgSrc <= 0)
        std::fprintf(stderr, "shotgrab: aviso: sin fuente de trigger (TrgSrc=%d) la captura espera hasta Ctrl+C\n",
                     int(TrgSrc));
    return -1;
}

} // namespace grab
