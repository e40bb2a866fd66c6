// wavepump: streams the oscilloscope's ring buffer to a receiver over TCP.
#include "board/map.hpp"
#include "wavepump/pump.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The production seam: the mapped registers plus the connection.
struct BoardHw : board::MemBus {
    int connection = -1;
    void send_words(uint32_t n) { pump::send_all(connection, n); }
};

void raise_priority()
{
    const int v = pump::nice_from_env(std::getenv("STREAM_NICE"));
    if (v != 0 && ::setpriority(PRIO_PROCESS, 0, v) != 0)
        std::fprintf(stderr, "[!] setpriority(%d) failed: %s (normal priority)\n", v, std::strerror(errno));
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        std::fprintf(stderr, "[!] mlockall failed: %s\n", std::strerror(errno));
    std::fprintf(stderr, "[+] nice %d\n", ::getpriority(PRIO_PROCESS, 0));
}

void install_stop_signals()
{
    // No SA_RESTART: a stop signal cuts a blocking send or sleep short.
    struct sigaction sa{};
    sa.sa_handler = pump::on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::puts("<host> <port> <send_min_len>");
        return 1;
    }
    hostent* he = ::gethostbyname(argv[1]);
    if (!he) {
        std::fprintf(stderr, "[-] Host not found: %s \n", argv[1]);
        return 1;
    }
    const uint32_t send_min_len = pump::parse_send_min_len(argv[3]);

    BoardHw hw;
    hw.connection = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = std::atoi(argv[2]);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port & 0xFFFF));
    std::memcpy(&addr.sin_addr, he->h_addr_list[0],
                size_t(he->h_length) < sizeof addr.sin_addr ? size_t(he->h_length) : sizeof addr.sin_addr);
    if (::connect(hw.connection, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "[-] Error trying to connect to the host %s:%d\n", inet_ntoa(addr.sin_addr),
                     ntohs(addr.sin_port));
        ::close(hw.connection);
        return 1;
    }
    std::fprintf(stderr, "[+] Connected with %s:%d\n", inet_ntoa(addr.sin_addr), ntohs(addr.sin_port));

    raise_priority();
    install_stop_signals();
    std::memset(pump::buf_i, 0, sizeof pump::buf_i);

    board::PumpMap map;
    if (int st = board::pump_map(map); st != 0)
        return st;
    hw.osc = static_cast<volatile uint32_t*>(map.osc_ptr);
    hw.lock = static_cast<volatile uint32_t*>(map.lock_ptr);

    pump::Loop s;
    s.send_min_len = send_min_len;
    pump::loop_start(hw, s);
    pump::main_loop(hw, s);

    if (s.cmd_stop)
        std::fprintf(stderr, "[+] stream_cmd = 0: stopping\n");
    if (s.buf_addr != 0)
        pump::send_all(hw.connection, s.buf_addr);
    board::pump_unmap(map);
    ::close(hw.connection);
    pump::print_stats("+ Finished sending");
    return 0;
}
