#include "wavepump/pump.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace pump {

uint32_t buf_i[buf_len];
volatile sig_atomic_t stop_req = 0;

void on_term(int) { stop_req = 1; }

uint32_t parse_send_min_len(const char* arg)
{
    uint32_t v = uint32_t(std::atoi(arg));
    if (v == 0)
        v = 1;
    if (v > max_send_min_len)
        v = max_send_min_len;
    return v;
}

int nice_from_env(const char* env)
{
    int v = -10;
    if (env && *env)
        v = std::atoi(env);
    return v < -20 ? -20 : v > 19 ? 19 : v;
}

void print_stats(const Counters& c, const char* when)
{
#define PUMP_STAT_FORMAT(name, bits, event) " " #name "=%" PRIu##bits
#define PUMP_STAT_VALUE(name, bits, event) , c.cnt_##name
    board::report("[%s]" WIRE_END_STATS(PUMP_STAT_FORMAT) "\n", when WIRE_END_STATS(PUMP_STAT_VALUE));
#undef PUMP_STAT_FORMAT
#undef PUMP_STAT_VALUE
}

int send_failed(int connection, const Counters& c)
{
    // an interruption during a stop request ends the program too, but it is
    // no error to report
    if (errno != EINTR)
        board::report_errno("[-] send");
    print_stats(c, "-");
    ::close(connection);
    return 1;
}

std::optional<int> send_all(int connection, uint32_t n, const Counters& c)
{
    const char* p = reinterpret_cast<const char*>(buf_i);
    size_t left = size_t(n) * sizeof(uint32_t);
    while (left != 0) {
        const ssize_t r = ::send(connection, p, left, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR && !stop_req)
                continue;
            return send_failed(connection, c);
        }
        p += r;
        left -= size_t(r);
    }
    return std::nullopt;
}

} // namespace pump
